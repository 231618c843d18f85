/* forkcost.hpp: what keeps a fork per connection cheap: the parent's heap and libraries before its first fork, and the worker's Lua allocator */
#pragma once

struct lua_State;

/* First thing in main, before anything is allocated: the heap starts on a
   2 MB boundary, so that all of it can later be held in huge pages. */
void forkcost_align_heap(void);

/* The last step of start-up, after the start-up hooks: finishes a cycle of
   Lua's collector, so that workers start from a state between two cycles
   instead of one that the parent left in its middle, whose next steps would
   write the marks of every inherited object into inherited pages. Garbage
   that start-up left is finalized here, once, as a collection during the
   hooks would have done; an error raised by a finalizer is written to
   standard error. */
void forkcost_collect(lua_State *L);

/* Once, after the start-up hooks and before the first fork. Fills the free
   blocks left between the heap's live blocks, so that a worker's new blocks
   come from the heap's end instead of landing on inherited pages, each write
   copying one more of them; hands free pages back to the system; and, for a
   heap large enough to gain from it, asks for huge pages, so that each fork
   copies fewer page-table entries. */
void forkcost_settle(void);

/* Once, after the start-up hooks and before the first fork: every shared
   object loaded by then stays loaded for the life of the process. A
   worker's lua_close still calls dlclose on each C module that the plugins
   loaded (the package library's finalizer), which then only drops a
   reference instead of unmapping the module and its libraries again in
   every worker; the modules' destructors run when the worker exits. */
void forkcost_keep_libraries(void);

/* Once, before the first fork: runs, in a Lua state of its own that is
   closed again, the library calls of Lua's standard functions that workers
   make, so that a shared Lua library binds them in the parent. Its calls
   into the C library are otherwise bound lazily, in every worker again,
   each worker copying the library's page of call addresses. The plugins'
   state is not touched. True when the calls ran; nothing depends on it. */
bool forkcost_bind_lua(void);

/* First thing in a worker: its Lua state no longer frees blocks that it
   inherited from the parent, so that closing the state does not write to
   every inherited page (finalizers and file closes still run). Its own
   blocks are malloc's, freed as usual. */
void forkcost_worker_start(lua_State *L);
