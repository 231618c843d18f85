/* forkcost.hpp: what keeps a fork per connection cheap, without changing what a plugin sees */
#pragma once

struct lua_State;

/* First thing in main: notes the allocator that a new Lua state gets, so
   that a worker can tell whether a plugin has installed its own. */
void forkcost_start(void);

/* After the start-up hooks, before the listening socket is made: readies
   the parent's heap (and, in builds that ask for them, runs the collector
   and keeps the loaded libraries) for the forks to come. Makes no other Lua
   call; with no build option on, L is not touched. */
void forkcost_before_first_fork(lua_State *L);

/* First thing in a worker: unless a plugin installed an allocator of its
   own, its Lua state no longer frees the small blocks that it inherited, so
   that dropping them and closing the state do not write to every inherited
   page. */
void forkcost_worker_start(lua_State *L);
