/* luaplugin.hpp: the plugin host, one Lua state and a registry of plugin files */
#pragma once

#include <cstdint>
#include <cstddef>
#include <ctime>

struct lua_State;

/* Link of a circular doubly linked list. */
struct luaplugin_list {
	luaplugin_list *next;
	luaplugin_list *prev;
};

struct luaplugin_ctx {
	const char *path;     /* plugin directory, borrowed for the context's life */
	lua_State *L;         /* null when it could not be made, and after luaplugin_done */
	int32_t generation;   /* raised by every scan */
	luaplugin_list list;  /* registry sentinel, entries in the order first found */
};

struct luaplugin_entry {
	luaplugin_ctx *ctx;
	luaplugin_list list;
	time_t mtime;
	int32_t generation;
	bool loaded;
	bool reload;
	char *filename;       /* plugin directory, '/', path below it */
	char *module;         /* dotted module name */
};

/* The entry whose registry link is given. */
inline luaplugin_entry *luaplugin_entry_of(luaplugin_list *link)
{
	return reinterpret_cast<luaplugin_entry *>(
		reinterpret_cast<char *>(link) - offsetof(luaplugin_entry, list));
}

/* 0, or -12 when no Lua state can be made. */
int luaplugin_init(luaplugin_ctx *ctx, const char *path);
/* Brings the registry and the plugin namespaces in line with the directory.
   Does nothing on a context without a Lua state. */
void luaplugin_scan(luaplugin_ctx *ctx);
/* The caller has pushed the hook name and nargs arguments; they are consumed.
   0 on success, -2 when there is no such hook (or the context has no Lua
   state), or the failed call's status. A metamethod that raises while the
   namespace or the hook is looked up is reported like a failing hook: its
   error text on standard error, the status of the failed call returned. The
   name must be a string or a number: anything else raises a Lua error
   outside any protected call. */
int luaplugin_call(luaplugin_entry *e, int nargs);
/* Closes the Lua state and releases every entry. */
void luaplugin_done(luaplugin_ctx *ctx);

/* Receives the text of each Lua error that loading a plugin or calling one
   of its hooks raised (text is not NUL-terminated), in place of the plain
   write of that text to standard error. Null, the default, keeps that
   write; the daemon never sets one, the plugin check does. */
using luaplugin_report_fn = void(const luaplugin_entry *e, const char *text, size_t len, void *priv);
void luaplugin_set_report(luaplugin_report_fn *fn, void *priv);
