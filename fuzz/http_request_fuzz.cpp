/* http_request_fuzz.cpp: fuzzes the web server's request reader in an embedded Lua, with the checks of http_request_checks.lua */
#include <lua.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

#ifdef TESSARYD_LIBFUZZER
/* The Lua libraries are not instrumented, so libFuzzer learns what the
   reader did from these counters: one for each edge between two lines run
   in the web server's modules. */
constexpr size_t edge_count = 1 << 16;
__attribute__((used, section("__libfuzzer_extra_counters"))) uint8_t lua_edges[edge_count];

uintptr_t previous_line;

bool in_http_modules(const char *source)
{
	static const char *last_source;
	static bool last_verdict;
	if (source != last_source) {
		last_source = source;
		last_verdict = strstr(source, "/tessaryd/http/") != nullptr;
	}
	return last_verdict;
}

void count_line(lua_State *L, lua_Debug *ar)
{
	if (!lua_getinfo(L, "S", ar) || !in_http_modules(ar->source))
		return;
	uintptr_t line = (reinterpret_cast<uintptr_t>(ar->source) * 0x9E3779B1u) ^ static_cast<uintptr_t>(ar->currentline);
	line = (line ^ (line >> 16)) * 0x85EBCA6Bu;
	size_t edge = (line ^ (previous_line >> 1)) % edge_count;
	previous_line = line;
	if (lua_edges[edge] != 0xFF)
		lua_edges[edge]++;
}
#endif

/* A Lua state whose registry holds the checks at checks_ref; made once. */
lua_State *checks_state;
int checks_ref = LUA_NOREF;

/* Makes the state, the reader found in the build tree's module directory
   and no C module loaded; false with the reason on standard error. */
bool start()
{
	lua_State *L = luaL_newstate();
	if (!L)
		return false;
	luaL_openlibs(L);
	lua_getglobal(L, "package");
	lua_pushstring(L, TESSARYD_LUA_MODULE_DIR "/?.lua");
	lua_setfield(L, -2, "path");
	lua_pushstring(L, "");
	lua_setfield(L, -2, "cpath");
	lua_pop(L, 1);
	if (luaL_loadfile(L, HTTP_REQUEST_CHECKS) != 0 || lua_pcall(L, 0, 1, 0) != 0 || !lua_isfunction(L, -1)) {
		fprintf(stderr, "http_request_fuzz: %s\n", lua_isstring(L, -1) ? lua_tostring(L, -1) : "no checks");
		lua_close(L);
		return false;
	}
	checks_ref = luaL_ref(L, LUA_REGISTRYINDEX);
#ifdef TESSARYD_LIBFUZZER
	lua_sethook(L, count_line, LUA_MASKLINE, 0);
#endif
	checks_state = L;
	return true;
}

} /* namespace */

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (!checks_state && !start())
		abort();
	lua_State *L = checks_state;
#ifdef TESSARYD_LIBFUZZER
	previous_line = 0;
#endif
	lua_rawgeti(L, LUA_REGISTRYINDEX, checks_ref);
	lua_pushlstring(L, reinterpret_cast<const char *>(data), size);
	if (lua_pcall(L, 1, 0, 0) != 0) {
		fprintf(stderr, "http_request_fuzz: %s\n", lua_tostring(L, -1));
		abort();
	}
	return 0;
}
