/* no_lua_state_shim.c: LD_PRELOAD library under which no Lua state can be created */
#include <stddef.h>

struct lua_State;

struct lua_State *luaL_newstate(void)
{
	return NULL;
}
