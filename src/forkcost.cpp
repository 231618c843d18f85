/* forkcost.cpp: the order of the fork-cost steps, from the start of main to the worker's first act */
#include "forkcost.hpp"

#include "forkcost_heap.hpp"
#include "lib/lua_error_text.hpp"

#include <lua.hpp>

#include <cstddef>
#include <cstring>
#include <dlfcn.h>
#include <link.h>

/*
 * Build switches. The two options are off by default because a plugin can
 * tell them apart (docs/plugins.md, "What a worker inherits"); each is set
 * by a CMake option of the same name.
 *
 * TESSARYD_FORKCOST_COLLECT: a full collection before the listening socket
 *   is made, so that workers start between two collector cycles.
 * TESSARYD_FORKCOST_KEEP_LIBRARIES: the shared objects that start-up loaded
 *   stay loaded for the life of the process (RTLD_NODELETE), so that a
 *   worker's lua_close unmaps nothing.
 *
 * For the benchmark's baselines: FORKCOST_WORKER_ALLOCATOR=0 keeps Lua's
 * allocator in workers; FORKCOST_HUGE_PAGES_FROM_KB moves the heap size in
 * use from which the parent's heap gets huge pages (bench/RESULTS.md,
 * "Fork-cost measures").
 */
#ifndef TESSARYD_FORKCOST_COLLECT
#define TESSARYD_FORKCOST_COLLECT 0
#endif
#ifndef TESSARYD_FORKCOST_KEEP_LIBRARIES
#define TESSARYD_FORKCOST_KEEP_LIBRARIES 0
#endif
#ifndef FORKCOST_WORKER_ALLOCATOR
#define FORKCOST_WORKER_ALLOCATOR 1
#endif
#ifndef FORKCOST_HUGE_PAGES_FROM_KB
#define FORKCOST_HUGE_PAGES_FROM_KB 1024
#endif

namespace {

/* The allocator and its data that luaL_newstate gives a state. */
lua_Alloc lua_own_alloc;
void *lua_own_ud;

#if TESSARYD_FORKCOST_COLLECT
int collect(lua_State *L)
{
	lua_gc(L, LUA_GCCOLLECT, 0);
	return 0;
}

/* Finishes a cycle of the collector: workers then start between two cycles
   instead of in the middle of one, whose next steps would write the marks of
   every inherited object into inherited pages. A plugin sees it: start-up
   garbage is finalized here, once, instead of in every worker's lua_close;
   weak tables lose what only they held; a stopped collector runs again. */
void collect_before_first_fork(lua_State *L)
{
	/* Protected: a finalizer may raise. */
	if (lua_cpcall(L, collect, nullptr) != 0) {
		write_lua_error(L);
		lua_pop(L, 1);
	}
}
#endif

#if TESSARYD_FORKCOST_KEEP_LIBRARIES
/* Every shared object loaded from a file stays loaded: a worker's lua_close
   still calls dlclose on each C module that the plugins loaded, which then
   only drops a reference instead of unmapping the module and its libraries
   in every worker. A plugin sees it: the modules' destructors run at the
   worker's exit, after its connection is closed, instead of inside
   lua_close. */
void keep_libraries(void)
{
	void *self = dlopen(nullptr, RTLD_LAZY);
	if (!self)
		return;
	struct link_map *map = nullptr;
	/* The program itself has no name and the vDSO no path. */
	if (dlinfo(self, RTLD_DI_LINKMAP, &map) == 0)
		for (; map; map = map->l_next) {
			if (!strchr(map->l_name, '/'))
				continue;
			void *again = dlopen(map->l_name, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
			if (again)
				dlclose(again);
		}
	dlclose(self);
}
#endif

} // namespace

void forkcost_start(void)
{
	heap_note_start();
	lua_State *L = luaL_newstate();
	if (!L)
		return;
	lua_own_alloc = lua_getallocf(L, &lua_own_ud);
	lua_close(L);
}

/*
 * The order: the collection first, since its finalizers may still load or
 * drop things; then the libraries, which loading has finished with; the heap
 * last, since every step before it allocates or frees, and what the heap
 * looks like when it is settled is what workers inherit. All of it before
 * the listening socket is made: from then on the parent makes no Lua call.
 */
void forkcost_before_first_fork(lua_State *L)
{
#if TESSARYD_FORKCOST_COLLECT
	if (L)
		collect_before_first_fork(L);
#else
	(void)L;
#endif
#if TESSARYD_FORKCOST_KEEP_LIBRARIES
	keep_libraries();
#endif
	heap_settle(size_t{FORKCOST_HUGE_PAGES_FROM_KB} << 10);
}

void forkcost_worker_start(lua_State *L)
{
	/* A plugin's allocator (a bound, a pool) stays in force. */
	if (FORKCOST_WORKER_ALLOCATOR && lua_own_alloc)
		(void)heap_worker_allocator(L, lua_own_alloc, lua_own_ud);
}
