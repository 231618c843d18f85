/* lua_uci_host.cpp: runs a Lua test script in a real Lua state that loads uci.so from a given directory, so that the module runs under the build's sanitizers */
#include <cstdio>

#include <lua.hpp>

/* argv: module directory, script, then the script's own arguments. */
int main(int argc, char **argv)
{
	if (argc < 3) {
		fprintf(stderr, "usage: %s MODULE_DIR SCRIPT [ARG...]\n", argv[0]);
		return 2;
	}
	lua_State *L = luaL_newstate();
	if (!L)
		return 2;
	luaL_openlibs(L);

	lua_getglobal(L, "package");
	lua_pushfstring(L, "%s/?.so", argv[1]);
	lua_setfield(L, -2, "cpath");
	lua_pop(L, 1);

	lua_newtable(L);
	for (int i = 2; i < argc; i++) {
		lua_pushstring(L, argv[i]);
		lua_rawseti(L, -2, i - 2);
	}
	lua_setglobal(L, "arg");

	int status = 0;
	if (luaL_dofile(L, argv[2]) != 0) {
		fprintf(stderr, "%s\n", lua_tostring(L, -1));
		status = 1;
	}
	/* Closing the state collects every cursor left, which a leak check then sees. */
	lua_close(L);
	return status;
}
