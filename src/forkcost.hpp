/* forkcost.hpp: what keeps a fork per connection cheap: the parent's state before its first fork, and the worker's start */
#pragma once

struct lua_State;

/* First thing in main, before anything is allocated: the heap starts on a
   2 MB boundary, so that all of it can later be held in huge pages. */
void forkcost_align_heap(void);

/* Once, after the start-up hooks and before the first fork: hands the
   heap's free pages back to the system and asks for the rest in huge
   pages, so that each fork copies fewer page-table entries. The Lua heap
   is not collected here: a full collection leaves thousands of free blocks
   in malloc's bins, and a worker's first malloc (the buffer of a read)
   walks them, copying most of the inherited heap. */
void forkcost_settle(void);

/* In the parent, before the accept loop: the kernel reaps ended workers
   itself, so no SIGCHLD is delivered and no waitpid made per connection.
   Children that ended before are reaped here. */
void forkcost_parent_children(void);

/* First thing in a worker: SIGCHLD goes back to the reaping handler, so
   programs that plugins start can be waited for as usual; and the Lua
   state takes its memory from a region of the worker's own, so that new
   blocks do not land on pages shared with the parent and closing the
   state does not free inherited blocks one by one (finalizers and file
   closes still run). */
void forkcost_worker_start(lua_State *L);
