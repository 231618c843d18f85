/* luaplugin.cpp: the plugin host, loading plugin files into namespace tables and calling their hooks */
#include "lib/luaplugin.hpp"
#include "lib/lua_error_text.hpp"

#include <lua.hpp>

#include <glob.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

/*
 * Lua errors long-jump over C++ frames, so nothing in this file holds an
 * object with a destructor across a Lua API call: entry strings are plain
 * malloc'd buffers and the glob result is a C struct released by hand.
 */

/* The directory walk's working path: plugin prefix, subdirectory, "*.lua". */
static char pbuf[4096];

/* Defines the global "loader", which runs a plugin file inside its namespace
   table. Level 0 keeps the compiler's message free of a position in this chunk. */
static const char module_loader[] =
	"function loader(namespace, filename)\n"
	"	setmetatable(namespace, { __index = _G })\n"
	"	local chunk, message = loadfile(filename)\n"
	"	if type(chunk) == \"function\" then\n"
	"		setfenv(chunk, namespace)\n"
	"		chunk()\n"
	"	else\n"
	"		error(message, 0)\n"
	"	end\n"
	"end\n";

static const char pattern[] = "*.lua";

static luaplugin_report_fn *report_fn;
static void *report_priv;

void luaplugin_set_report(luaplugin_report_fn *fn, void *priv)
{
	report_fn = fn;
	report_priv = priv;
}

/* The error value on top of the stack, from the entry's file or hook: to
   the report callback when one is set, else to standard error. */
static void report_lua_error(lua_State *L, const luaplugin_entry *e)
{
	if (!report_fn) {
		write_lua_error(L);
		return;
	}
	size_t len = sizeof "unknown error" - 1;
	const char *text = "unknown error";
	if (lua_isstring(L, -1))
		text = lua_tolstring(L, -1, &len);
	report_fn(e, text, len, report_priv);
}

static void write_too_long(const char *path)
{
	fputs("tessaryd: plugin path too long, skipped: ", stderr);
	fputs(path, stderr);
	fputs("\n", stderr);
}

/*
 * Walks the dotted name from the global table. A get pushes the value found,
 * or nothing when a value that is neither nil nor a table is in the way; a set
 * stores the value the caller pushed and removes it. Missing tables on the
 * way are created in both modes.
 */
static void access_plugin_table(lua_State *L, const char *name, bool set)
{
	/* For a set the value sits at base, so everything above it is ours. */
	int base = lua_gettop(L);
	int keep = set ? base - 1 : base;

	lua_pushvalue(L, LUA_GLOBALSINDEX);
	for (const char *part = name;;) {
		const char *dot = strchr(part, '.');
		size_t len = dot ? (size_t)(dot - part) : strlen(part);

		lua_pushlstring(L, part, len);          /* cur key */
		lua_pushvalue(L, -1);
		lua_rawget(L, -3);                      /* cur key found */

		if (!lua_isnil(L, -1) && !lua_istable(L, -1)) {
			lua_settop(L, keep);
			return;
		}
		if (dot) {
			if (lua_isnil(L, -1)) {
				lua_pop(L, 1);
				lua_createtable(L, 0, 1);       /* cur key new */
				lua_pushvalue(L, -1);
				lua_insert(L, -4);              /* new cur key new */
				lua_settable(L, -3);            /* new cur */
				lua_pop(L, 1);
			} else {
				lua_insert(L, -3);              /* found cur key */
				lua_pop(L, 2);
			}
			part = dot + 1;
			continue;
		}
		if (set) {
			lua_pop(L, 1);
			lua_pushvalue(L, base);
			lua_settable(L, -3);
			lua_settop(L, keep);
		} else if (lua_isnil(L, -1)) {
			lua_pop(L, 1);
			lua_gettable(L, -2);                /* cur value */
			lua_remove(L, -2);
		} else {
			lua_insert(L, -3);
			lua_pop(L, 2);
		}
		return;
	}
}

/*
 * The namespace walk, the hook read and the read and clear of the global
 * "loader" run metamethods (a strict-globals guard on _G, say), and a Lua
 * error outside a protected call ends the process. So each runs inside a
 * protected call of its own.
 */

/* (module as light userdata, value) -> nothing; stores the value under the module name */
static int store_namespace(lua_State *L)
{
	const char *module = static_cast<const char *>(lua_touserdata(L, 1));
	lua_remove(L, 1);
	access_plugin_table(L, module, true);
	return 0;
}

/* (module as light userdata, hook name) -> the value under the name in the
   plugin's namespace table, or nil when there is no such table */
static int fetch_hook(lua_State *L)
{
	const char *module = static_cast<const char *>(lua_touserdata(L, 1));
	access_plugin_table(L, module, false);
	if (lua_gettop(L) == 2 || !lua_istable(L, -1))
		return 0;
	lua_pushvalue(L, 2);
	lua_gettable(L, -2);
	return 1;
}

/* () -> the function that the loader text stored in the global "loader",
   which is cleared: from here on only the stack holds it */
static int take_loader(lua_State *L)
{
	lua_getglobal(L, "loader");
	lua_pushnil(L);
	lua_setglobal(L, "loader");
	return 1;
}

/* Publishes the value on top of the stack under the module name, or writes
   why it could not; the value is removed in every case. */
static void publish(lua_State *L, const luaplugin_entry *e)
{
	const char *module = e->module;
	lua_pushcfunction(L, store_namespace);
	lua_insert(L, -2);
	lua_pushlightuserdata(L, const_cast<char *>(module));
	lua_insert(L, -2);
	if (lua_pcall(L, 2, 0, 0) != 0) {
		report_lua_error(L, e);
		lua_pop(L, 1);
	}
}

/* Module name from the path below the plugin directory: cut at the last '.',
   every '/' turned into '.'. */
static char *module_of(const char *below)
{
	const char *dot = strrchr(below, '.');
	size_t len = dot ? (size_t)(dot - below) : strlen(below);
	char *module = static_cast<char *>(malloc(len + 1));
	if (!module)
		return nullptr;
	for (size_t i = 0; i < len; i++)
		module[i] = below[i] == '/' ? '.' : below[i];
	module[len] = '\0';
	return module;
}

static luaplugin_entry *find_entry(luaplugin_ctx *ctx, const char *filename)
{
	for (luaplugin_list *l = ctx->list.next; l != &ctx->list; l = l->next) {
		luaplugin_entry *e = luaplugin_entry_of(l);
		if (strcmp(e->filename, filename) == 0)
			return e;
	}
	return nullptr;
}

/* A registry entry for the path at the tail, or null when memory ran out. */
static luaplugin_entry *new_entry(luaplugin_ctx *ctx, const char *path, size_t prefix_len)
{
	luaplugin_entry *e = static_cast<luaplugin_entry *>(calloc(1, sizeof *e));
	if (!e)
		return nullptr;
	e->ctx = ctx;
	e->filename = strdup(path);
	e->module = module_of(path + prefix_len);
	if (!e->filename || !e->module) {
		free(e->filename);
		free(e->module);
		free(e);
		return nullptr;
	}
	e->list.prev = ctx->list.prev;
	e->list.next = &ctx->list;
	ctx->list.prev->next = &e->list;
	ctx->list.prev = &e->list;
	return e;
}

/*
 * One directory level. pbuf holds the plugin prefix (prefix_len bytes) and the
 * level's path below it, ending at level_end; the caller has checked that the
 * pattern and its NUL fit behind level_end.
 */
static void __luaplugin_scan(luaplugin_ctx *ctx, size_t prefix_len, size_t level_end)
{
	glob_t gl;
	memset(&gl, 0, sizeof gl);
	memcpy(pbuf + level_end, pattern, sizeof pattern);

	if (glob(pbuf, GLOB_MARK | GLOB_NOSORT | GLOB_NOESCAPE, nullptr, &gl) == 0) {
		for (size_t i = 0; i < gl.gl_pathc; i++) {
			const char *path = gl.gl_pathv[i];
			size_t len = strlen(path);
			struct stat st;

			if (len <= prefix_len || memcmp(path, pbuf, prefix_len) != 0) {
				fprintf(stderr, "[%s] sanity check failed in %s(%d)!\n",
					"src/lib/luaplugin.cpp", "__luaplugin_scan", 261);
				continue;
			}
			if (path[len - 1] == '/') {
				if (len + sizeof pattern > sizeof pbuf) {
					write_too_long(path);
					continue;
				}
				memcpy(pbuf + prefix_len, path + prefix_len, len - prefix_len);
				__luaplugin_scan(ctx, prefix_len, len);
				pbuf[prefix_len] = '\0';
				continue;
			}
			if (stat(path, &st) != 0 || !S_ISREG(st.st_mode))
				continue;

			luaplugin_entry *e = find_entry(ctx, path);
			if (!e)
				e = new_entry(ctx, path, prefix_len);
			if (!e)
				continue;
			e->generation = ctx->generation;
			e->reload = e->mtime < st.st_mtime;
			e->mtime = st.st_mtime;
		}
	}
	globfree(&gl);
}

/* Runs the entry's file in a new namespace table published under its module. */
static void load_entry(lua_State *L, luaplugin_entry *e)
{
	/* loader, table, its copy, the protected walk's three, file name */
	if (!lua_checkstack(L, 10))
		return;
	if (luaL_loadstring(L, module_loader) != 0 || lua_pcall(L, 0, LUA_MULTRET, 0) != 0) {
		lua_pop(L, 1);
		return;
	}
	/* A failed read or clear counts as a failed loader text. */
	lua_pushcfunction(L, take_loader);
	if (lua_pcall(L, 0, 1, 0) != 0) {
		report_lua_error(L, e);
		lua_pop(L, 1);
		return;
	}

	e->loaded = true;
	e->reload = false;

	lua_createtable(L, 0, 0);
	lua_pushvalue(L, -1);
	publish(L, e);
	lua_pushstring(L, e->filename);
	if (lua_pcall(L, 2, 0, 0) != 0) {
		report_lua_error(L, e);
		lua_pop(L, 1);
	}
}

static void free_entry(luaplugin_ctx *ctx, luaplugin_entry *e)
{
	if (e->loaded && ctx->L) {
		lua_pushnil(ctx->L);
		publish(ctx->L, e);
	}
	e->list.prev->next = e->list.next;
	e->list.next->prev = e->list.prev;
	e->list.next = nullptr;
	e->list.prev = nullptr;
	free(e->filename);
	free(e->module);
	free(e);
}

int luaplugin_init(luaplugin_ctx *ctx, const char *path)
{
	ctx->list.next = &ctx->list;
	ctx->list.prev = &ctx->list;
	ctx->generation = 0;
	ctx->L = nullptr;
	ctx->path = path;

	ctx->L = luaL_newstate();
	if (!ctx->L)
		return -12;
	luaL_openlibs(ctx->L);
	return 0;
}

void luaplugin_scan(luaplugin_ctx *ctx)
{
	/* Without a state nothing could be loaded, so the directory is not read. */
	if (!ctx->L)
		return;

	int n = snprintf(pbuf, sizeof pbuf, "%s/", ctx->path);
	ctx->generation++;
	if (n < 0 || (size_t)n + sizeof pattern > sizeof pbuf) {
		/* Nothing is registered, so every entry goes as vanished. */
		write_too_long(ctx->path);
	} else {
		__luaplugin_scan(ctx, (size_t)n, (size_t)n);
	}

	for (luaplugin_list *l = ctx->list.next, *next; l != &ctx->list; l = next) {
		next = l->next;
		luaplugin_entry *e = luaplugin_entry_of(l);
		if (e->generation < ctx->generation)
			free_entry(ctx, e);
		else if (e->reload)
			load_entry(ctx->L, e);
	}
}

int luaplugin_call(luaplugin_entry *e, int nargs)
{
	lua_State *L = e->ctx->L;
	if (!L)
		return -2;

	int base = lua_gettop(L) - nargs - 1;
	luaL_checklstring(L, -(nargs + 1), nullptr);

	/* the fetch function and its two arguments */
	if (!lua_checkstack(L, 3)) {
		lua_settop(L, base);
		return -2;
	}
	lua_pushcfunction(L, fetch_hook);
	lua_pushlightuserdata(L, e->module);
	lua_pushvalue(L, base + 1);
	int status = lua_pcall(L, 2, 1, 0);
	if (status != 0) {
		report_lua_error(L, e);
		lua_settop(L, base);
		return status;
	}
	if (!lua_isfunction(L, -1)) {
		lua_settop(L, base);
		return -2;
	}
	lua_replace(L, base + 1);

	status = lua_pcall(L, nargs, 0, 0);
	if (status != 0) {
		report_lua_error(L, e);
		lua_pop(L, 1);
	}
	return status;
}

void luaplugin_done(luaplugin_ctx *ctx)
{
	if (ctx->L) {
		lua_close(ctx->L);
		ctx->L = nullptr;
	}
	for (luaplugin_list *l = ctx->list.next, *next; l != &ctx->list; l = next) {
		next = l->next;
		free_entry(ctx, luaplugin_entry_of(l));
	}
}
