/* staticlibs.cpp: the Lua libraries of the fully static build, with the bundled plugins' C modules linked in */

/*
 * Linked only with TESSARYD_STATIC. This definition of luaL_openlibs takes
 * the place of the Lua archive's own, so the plugin host is unchanged: it
 * opens the same standard libraries and then enters the C modules that the
 * bundled plugins require (lua-posix's, lua-cjson, tessaryd.conn and uci) in
 * package.preload, where require finds them before it searches the C path.
 * A static executable cannot load C modules from shared objects, so these
 * are the only C modules its plugins can require.
 */
#include <lua.hpp>

extern "C" {
#define POSIX_MODULES(X)                                                                          \
	X(ctype) X(dirent) X(errno) X(fcntl) X(fnmatch) X(getopt) X(glob) X(grp) X(libgen) X(poll) \
	X(pwd) X(sched) X(signal) X(stdio) X(stdlib) X(sys_msg) X(sys_resource) X(sys_socket)      \
	X(sys_stat) X(sys_statvfs) X(sys_time) X(sys_times) X(sys_utsname) X(sys_wait) X(syslog)   \
	X(termio) X(time) X(unistd) X(utime)
#define DECLARE(name) int luaopen_posix_##name(lua_State *L);
POSIX_MODULES(DECLARE)
#undef DECLARE
int luaopen_cjson(lua_State *L);
int luaopen_cjson_safe(lua_State *L);
int luaopen_tessaryd_conn(lua_State *L);
int luaopen_uci(lua_State *L);
}

namespace {

struct preloaded {
	const char *name;
	lua_CFunction open;
};

/* By the names that require is given, but with '_' for '.' after "posix."
   (posix.sys_stat for posix.sys.stat), as the C names have them. */
#define ENTRY(name) { "posix." #name, luaopen_posix_##name },
const preloaded c_modules[] = {
	POSIX_MODULES(ENTRY)
	{ "cjson", luaopen_cjson },
	{ "cjson.safe", luaopen_cjson_safe },
	{ "tessaryd.conn", luaopen_tessaryd_conn },
	{ "uci", luaopen_uci },
};
#undef ENTRY

const luaL_Reg standard_libs[] = {
	{ "", luaopen_base },
	{ LUA_LOADLIBNAME, luaopen_package },
	{ LUA_TABLIBNAME, luaopen_table },
	{ LUA_IOLIBNAME, luaopen_io },
	{ LUA_OSLIBNAME, luaopen_os },
	{ LUA_STRLIBNAME, luaopen_string },
	{ LUA_MATHLIBNAME, luaopen_math },
	{ LUA_DBLIBNAME, luaopen_debug },
};

} // namespace

extern "C" void luaL_openlibs(lua_State *L)
{
	for (const luaL_Reg &lib : standard_libs) {
		lua_pushcfunction(L, lib.func);
		lua_pushstring(L, lib.name);
		lua_call(L, 1, 0);
	}
	lua_getglobal(L, LUA_LOADLIBNAME);
	lua_getfield(L, -1, "preload");
	for (const preloaded &m : c_modules) {
		char name[32];
		size_t i = 0;
		for (; m.name[i] && i + 1 < sizeof name; i++)
			name[i] = m.name[i] == '_' ? '.' : m.name[i];
		name[i] = '\0';
		lua_pushcfunction(L, m.open);
		lua_setfield(L, -2, name);
	}
	lua_pop(L, 2);
}
