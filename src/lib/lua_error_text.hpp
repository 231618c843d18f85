/* lua_error_text.hpp: writing a Lua error value to standard error */
#pragma once

#include <lua.hpp>

#include <cstdio>

/* Writes the value on top of L's stack as its text reads (never as a format,
   no newline added), or "unknown error" when it has no text form. The value
   stays on the stack. */
inline void write_lua_error(lua_State *L)
{
	size_t len = 0;
	const char *text = lua_isstring(L, -1) ? lua_tolstring(L, -1, &len) : nullptr;
	if (text)
		fwrite(text, 1, len, stderr);
	else
		fputs("unknown error", stderr);
}
