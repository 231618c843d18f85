/* uci_module.cpp: the Lua module "uci": cursors over our UCI library for plugins and lua5.1 scripts */
#include <uci.h>
#include <uci_ext.h>

#include <cstdlib>
#include <cstring>

#include <lua.hpp>

/* Every function here may raise through a Lua call (memory errors, argument
   checks), so nothing with a destructor lives in them: contexts are owned by
   cursor userdata, whose __gc frees them, and lookup strings are copied into
   userdata that the collector takes. */

namespace {

const char cursor_meta[] = "uci.cursor";
/* Registry key of the cursor that the module's own functions share. */
const char default_cursor_key[] = "uci.default_cursor";
const char default_conf2dir[] = "/var/run/uci";
constexpr size_t max_dir = 4096;

struct cursor {
	uci_context *ctx;
	char conf2dir[max_dir];   /* empty: no override directory */
};

/* ---- cursors ---- */

bool make_context(cursor *c)
{
	c->ctx = uci_alloc_context();
	strcpy(c->conf2dir, default_conf2dir);
	return c->ctx != nullptr;
}

cursor *new_cursor(lua_State *L)
{
	cursor *c = static_cast<cursor *>(lua_newuserdata(L, sizeof(cursor)));
	c->ctx = nullptr;
	luaL_getmetatable(L, cursor_meta);
	lua_setmetatable(L, -2);
	if (!make_context(c))
		luaL_error(L, "failed to get UCI context");
	return c;
}

cursor *default_cursor(lua_State *L)
{
	lua_getfield(L, LUA_REGISTRYINDEX, default_cursor_key);
	cursor *c = static_cast<cursor *>(lua_touserdata(L, -1));
	lua_pop(L, 1);
	if (c && !c->ctx && !make_context(c))
		luaL_error(L, "failed to get UCI context");
	if (c)
		return c;
	c = new_cursor(L);
	lua_setfield(L, LUA_REGISTRYINDEX, default_cursor_key);
	return c;
}

/* The cursor at index when it is one of ours, else null. */
cursor *as_cursor(lua_State *L, int index)
{
	void *u = lua_touserdata(L, index);
	if (!u || !lua_getmetatable(L, index))
		return nullptr;
	luaL_getmetatable(L, cursor_meta);
	bool ours = lua_rawequal(L, -1, -2);
	lua_pop(L, 2);
	return ours ? static_cast<cursor *>(u) : nullptr;
}

/* The cursor a function works on: its first argument when called as a
   method, else the shared one; *base is the index of the first argument
   after it. */
cursor *get_cursor(lua_State *L, int *base)
{
	if (cursor *c = as_cursor(L, 1)) {
		*base = 2;
		if (!c->ctx)
			luaL_error(L, "failed to get UCI context");
		return c;
	}
	*base = 1;
	return default_cursor(L);
}

/* ---- results ---- */

/* Pushes the context's error as "uci: MESSAGE". */
void push_error(lua_State *L, uci_context *ctx)
{
	char text[512] = "uci: Out of memory";
	char *msg = nullptr;
	uci_get_errorstr(ctx, &msg, "uci");
	if (msg) {
		strncpy(text, msg, sizeof text - 1);
		text[sizeof text - 1] = '\0';
		free(msg);
	}
	lua_pushstring(L, text);
}

int fail_with(lua_State *L, uci_context *ctx, int code, bool nil_first)
{
	ctx->err = code;
	if (nil_first)
		lua_pushnil(L);
	else
		lua_pushboolean(L, 0);
	push_error(L, ctx);
	return 2;
}

int nil_error(lua_State *L, uci_context *ctx, int code) { return fail_with(L, ctx, code, true); }
int false_error(lua_State *L, uci_context *ctx, int code) { return fail_with(L, ctx, code, false); }

int push_true(lua_State *L)
{
	lua_pushboolean(L, 1);
	return 1;
}

/* ---- loading ---- */

/* The package in memory, else read from the override directory when that
   holds it, else from the configuration directory. */
int load_package(cursor *c, const char *name, uci_package **p)
{
	return uci_ext_load(c->ctx, c->conf2dir, name, p);
}

/* Looks up a tuple string ("P.S.O=V"); it is copied into userdata left on
   the stack, which the record then points into. */
int lookup_tuple(lua_State *L, cursor *c, int index, uci_ptr *ptr)
{
	size_t len;
	const char *tuple = lua_tolstring(L, index, &len);
	char *text = static_cast<char *>(lua_newuserdata(L, len + 1));
	memcpy(text, tuple, len + 1);
	return uci_ext_lookup_ptr(c->ctx, c->conf2dir, ptr, text);
}

/* Looks up separate package, section and option arguments from base on, at
   most parts of them; a nil ends the address early. The strings are
   borrowed from the stack. */
int lookup_parts(lua_State *L, cursor *c, int base, int parts, uci_ptr *ptr)
{
	memset(ptr, 0, sizeof *ptr);
	ptr->package = luaL_checkstring(L, base);
	if (parts >= 2 && !lua_isnoneornil(L, base + 1)) {
		ptr->section = luaL_checkstring(L, base + 1);
		if (parts >= 3 && !lua_isnoneornil(L, base + 2))
			ptr->option = luaL_checkstring(L, base + 2);
	}
	if (ptr->section && ptr->section[0] == '@')
		ptr->flags = uci_ptr::UCI_LOOKUP_EXTENDED;
	return uci_ext_lookup_ptr(c->ctx, c->conf2dir, ptr, nullptr);
}

/* One tuple string, or up to parts separate arguments. */
int lookup(lua_State *L, cursor *c, int base, int parts, uci_ptr *ptr)
{
	if (lua_type(L, base) == LUA_TSTRING && lua_isnoneornil(L, base + 1))
		return lookup_tuple(L, c, base, ptr);
	return lookup_parts(L, c, base, parts, ptr);
}

bool complete(const uci_ptr &ptr)
{
	return ptr.flags & uci_ptr::UCI_LOOKUP_COMPLETE;
}

/* ---- tables ---- */

void push_option(lua_State *L, const uci_option *o)
{
	if (o->type == UCI_TYPE_STRING) {
		lua_pushstring(L, o->v.string);
		return;
	}
	lua_newtable(L);
	int i = 1;
	uci_element *e;
	uci_foreach_element(&o->v.list, e) {
		lua_pushstring(L, e->name);
		lua_rawseti(L, -2, i++);
	}
}

/* index < 0 leaves ".index" out. */
void push_section(lua_State *L, const uci_section *s, int index)
{
	lua_newtable(L);
	uci_element *e;
	uci_foreach_element(&s->options, e) {
		push_option(L, uci_to_option(e));
		lua_setfield(L, -2, e->name);
	}
	lua_pushboolean(L, s->anonymous);
	lua_setfield(L, -2, ".anonymous");
	lua_pushstring(L, s->type);
	lua_setfield(L, -2, ".type");
	lua_pushstring(L, s->e.name);
	lua_setfield(L, -2, ".name");
	if (index >= 0) {
		lua_pushinteger(L, index);
		lua_setfield(L, -2, ".index");
	}
}

/* ---- the functions ---- */

int l_get(lua_State *L)
{
	int base;
	cursor *c = get_cursor(L, &base);
	uci_ptr ptr;
	if (lookup(L, c, base, 3, &ptr) != UCI_OK)
		return nil_error(L, c->ctx, c->ctx->err);
	/* No section given, or none found: either is an invalid request. */
	if (!ptr.s)
		return nil_error(L, c->ctx, UCI_ERR_INVAL);
	if (!complete(ptr))
		return nil_error(L, c->ctx, UCI_ERR_NOTFOUND);
	if (ptr.o) {
		push_option(L, ptr.o);
		return 1;
	}
	lua_pushstring(L, ptr.s->type);
	lua_pushstring(L, ptr.s->e.name);
	return 2;
}

int l_get_all(lua_State *L)
{
	int base;
	cursor *c = get_cursor(L, &base);
	uci_ptr ptr;
	if (lookup(L, c, base, 3, &ptr) != UCI_OK)
		return nil_error(L, c->ctx, c->ctx->err);
	if (!complete(ptr))
		return nil_error(L, c->ctx, UCI_ERR_NOTFOUND);
	if (ptr.o) {
		push_option(L, ptr.o);
	} else if (ptr.s) {
		push_section(L, ptr.s, -1);
	} else {
		lua_newtable(L);
		int index = 0;
		uci_element *e;
		uci_foreach_element(&ptr.p->sections, e) {
			push_section(L, uci_to_section(e), index++);
			lua_setfield(L, -2, e->name);
		}
	}
	return 1;
}

/* An empty value deletes, as scripts expect: "" would read as true. */
int set_value(cursor *c, uci_ptr *ptr, const char *value)
{
	ptr->value = value;
	return uci_ext_set(c->ctx, ptr);
}

/* A table value: one item makes a list of one; with more, the first is set
   as a string and the others are appended, which makes it a list. */
int set_list(lua_State *L, cursor *c, uci_ptr *ptr, int table)
{
	size_t n = lua_objlen(L, table);
	if (!ptr->option)
		return c->ctx->err = UCI_ERR_INVAL;
	if (n == 1 && ptr->o && uci_delete(c->ctx, ptr) != UCI_OK)
		return c->ctx->err;
	for (size_t i = 1; i <= n; i++) {
		lua_rawgeti(L, table, static_cast<int>(i));
		uci_ptr item;
		memset(&item, 0, sizeof item);
		item.package = ptr->package;
		item.section = ptr->section;
		item.option = ptr->option;
		item.value = lua_tostring(L, -1);
		int r = !item.value ? UCI_ERR_INVAL
		        : (i == 1 && n > 1) ? uci_set(c->ctx, &item) : uci_add_list(c->ctx, &item);
		lua_pop(L, 1);
		if (r != UCI_OK)
			return c->ctx->err = r;
	}
	return UCI_OK;
}

int l_set(lua_State *L)
{
	int base;
	cursor *c = get_cursor(L, &base);
	int nargs = lua_gettop(L) - base + 1;
	uci_ptr ptr;
	if (nargs <= 1) {
		luaL_checkstring(L, base);
		if (lookup_tuple(L, c, base, &ptr) != UCI_OK)
			return false_error(L, c->ctx, c->ctx->err);
		if (!ptr.value || set_value(c, &ptr, ptr.value) != UCI_OK)
			return false_error(L, c->ctx, ptr.value ? c->ctx->err : UCI_ERR_INVAL);
		return push_true(L);
	}
	if (nargs == 2)
		return false_error(L, c->ctx, UCI_ERR_INVAL);
	int parts = nargs >= 4 ? 3 : 2;
	int value = base + parts;
	bool table = lua_istable(L, value);
	if (table && lua_objlen(L, value) == 0)
		return luaL_error(L, "Cannot set an uci option to an empty table value");
	if (!table)
		luaL_checkstring(L, value);
	if (lookup_parts(L, c, base, parts, &ptr) != UCI_OK)
		return false_error(L, c->ctx, c->ctx->err);
	int r = table ? set_list(L, c, &ptr, value) : set_value(c, &ptr, lua_tostring(L, value));
	if (r != UCI_OK)
		return false_error(L, c->ctx, c->ctx->err);
	return push_true(L);
}

int l_add(lua_State *L)
{
	int base;
	cursor *c = get_cursor(L, &base);
	const char *pkg = luaL_checkstring(L, base);
	const char *type = luaL_checkstring(L, base + 1);
	uci_package *p;
	uci_section *s;
	if (load_package(c, pkg, &p) != UCI_OK || uci_add_section(c->ctx, p, type, &s) != UCI_OK)
		return nil_error(L, c->ctx, c->ctx->err);
	lua_pushstring(L, s->e.name);
	return 1;
}

int l_delete(lua_State *L)
{
	int base;
	cursor *c = get_cursor(L, &base);
	uci_ptr ptr;
	if (lookup(L, c, base, 3, &ptr) != UCI_OK)
		return false_error(L, c->ctx, c->ctx->err);
	if (uci_delete(c->ctx, &ptr) != UCI_OK)
		return false_error(L, c->ctx, c->ctx->err);
	return push_true(L);
}

/* rename and reorder take their new name or position as the last argument
   (or the tuple's value); the arguments before it are the address. */
int address_and_value(lua_State *L, cursor *c, int base, int max_parts, uci_ptr *ptr, const char **value)
{
	int nargs = lua_gettop(L) - base + 1;
	*value = nullptr;
	if (nargs <= 1) {
		luaL_checkstring(L, base);
		int r = lookup_tuple(L, c, base, ptr);
		*value = ptr->value;
		return r;
	}
	if (nargs - 1 > max_parts)
		return c->ctx->err = UCI_ERR_INVAL;
	*value = luaL_checkstring(L, base + nargs - 1);
	return lookup_parts(L, c, base, nargs - 1, ptr);
}

int l_rename(lua_State *L)
{
	int base;
	cursor *c = get_cursor(L, &base);
	uci_ptr ptr;
	const char *name;
	if (address_and_value(L, c, base, 3, &ptr, &name) != UCI_OK)
		return false_error(L, c->ctx, c->ctx->err);
	if (!name)
		return false_error(L, c->ctx, UCI_ERR_INVAL);
	if (!complete(ptr))
		return false_error(L, c->ctx, UCI_ERR_NOTFOUND);
	ptr.value = name;
	if (uci_rename(c->ctx, &ptr) != UCI_OK)
		return false_error(L, c->ctx, c->ctx->err);
	return push_true(L);
}

int l_reorder(lua_State *L)
{
	int base;
	cursor *c = get_cursor(L, &base);
	uci_ptr ptr;
	const char *pos;
	if (address_and_value(L, c, base, 2, &ptr, &pos) != UCI_OK || !pos || ptr.option || !ptr.s)
		return false_error(L, c->ctx, UCI_ERR_INVAL);
	char *end;
	long n = strtol(pos, &end, 10);
	if (!*pos || *end || n < 0 || n > 1000000)
		return false_error(L, c->ctx, UCI_ERR_INVAL);
	if (uci_reorder_section(c->ctx, ptr.s, static_cast<int>(n)) != UCI_OK)
		return false_error(L, c->ctx, c->ctx->err);
	return push_true(L);
}

uci_section *find_section(uci_package *p, const char *name, int *index)
{
	*index = 0;
	uci_element *e;
	uci_foreach_element(&p->sections, e) {
		if (strcmp(e->name, name) == 0)
			return uci_to_section(e);
		(*index)++;
	}
	return nullptr;
}

int l_foreach(lua_State *L)
{
	int base;
	cursor *c = get_cursor(L, &base);
	const char *pkg = luaL_checkstring(L, base);
	const char *type = lua_isnoneornil(L, base + 1) ? nullptr : luaL_checkstring(L, base + 1);
	if (!lua_isfunction(L, base + 2))
		return luaL_error(L, "Invalid argument");
	uci_package *p;
	if (load_package(c, pkg, &p) != UCI_OK) {
		lua_pushboolean(L, 0);
		return 1;
	}
	/* The callback may change or unload the package, so the walk goes over
	   a list of names taken now, finding each section again by name. */
	lua_newtable(L);
	int names = lua_gettop(L);
	int count = 0;
	uci_element *e;
	uci_foreach_element(&p->sections, e) {
		if (!type || strcmp(uci_to_section(e)->type, type) == 0) {
			lua_pushstring(L, e->name);
			lua_rawseti(L, names, ++count);
		}
	}
	bool ran = false;
	for (int i = 1; i <= count && c->ctx; i++) {
		p = uci_ext_loaded_package(c->ctx, pkg);
		if (!p)
			break;
		lua_rawgeti(L, names, i);
		int index;
		uci_section *s = find_section(p, lua_tostring(L, -1), &index);
		lua_pop(L, 1);
		if (!s)
			continue;
		lua_pushvalue(L, base + 2);
		push_section(L, s, index);
		lua_call(L, 1, 1);
		ran = true;
		bool stop = lua_isboolean(L, -1) && !lua_toboolean(L, -1);
		lua_pop(L, 1);
		if (stop)
			break;
	}
	lua_pushboolean(L, ran);
	return 1;
}

/* Adds one change to the changes table at the top of the stack. */
void add_change(lua_State *L, const uci_history *h)
{
	lua_getfield(L, -1, h->section);
	if (lua_isnil(L, -1)) {
		lua_pop(L, 1);
		lua_newtable(L);
		lua_pushvalue(L, -1);
		lua_setfield(L, -3, h->section);
	}
	const char *key = h->e.name ? h->e.name : ".type";
	const char *value = h->cmd == UCI_CMD_REMOVE || !h->value ? "" : h->value;
	if (h->cmd == UCI_CMD_LIST_ADD) {
		lua_getfield(L, -1, key);
		if (!lua_istable(L, -1)) {
			lua_newtable(L);
			if (lua_isstring(L, -2)) {
				lua_pushvalue(L, -2);
				lua_rawseti(L, -2, 1);
			}
			lua_remove(L, -2);
			lua_pushvalue(L, -1);
			lua_setfield(L, -3, key);
		}
		lua_pushstring(L, value);
		lua_rawseti(L, -2, static_cast<int>(lua_objlen(L, -2)) + 1);
		lua_pop(L, 1);
	} else {
		lua_pushstring(L, value);
		lua_setfield(L, -2, key);
	}
	lua_pop(L, 1);
}

/* A second cursor with the same directories reads what is saved now; the
   first one's package may hold a state of the save file from before its
   own save or commit. */
cursor *reader_like(lua_State *L, cursor *c)
{
	cursor *r = new_cursor(L);
	strcpy(r->conf2dir, c->conf2dir);
	bool ok = uci_set_confdir(r->ctx, c->ctx->confdir) == UCI_OK &&
	          uci_set_savedir(r->ctx, c->ctx->savedir) == UCI_OK;
	uci_element *e;
	uci_foreach_element(&c->ctx->history_path, e)
		ok = ok && uci_add_history_path(r->ctx, e->name) == UCI_OK;
	if (!ok)
		luaL_error(L, "failed to get UCI context");
	return r;
}

/* Pushes package name's saved and pending changes, or nothing when there are none. */
bool push_package_changes(lua_State *L, cursor *c, cursor *reader, const char *name)
{
	uci_package *saved = nullptr;
	load_package(reader, name, &saved);
	uci_package *mine = uci_ext_loaded_package(c->ctx, name);
	bool any = (saved && !uci_list_empty(&saved->saved_history)) || (mine && !uci_list_empty(&mine->history));
	if (!any)
		return false;
	lua_newtable(L);
	uci_element *e;
	if (saved) {
		uci_foreach_element(&saved->saved_history, e)
			add_change(L, uci_to_history(e));
	}
	if (mine) {
		uci_foreach_element(&mine->history, e)
			add_change(L, uci_to_history(e));
	}
	return true;
}

int l_changes(lua_State *L)
{
	int base;
	cursor *c = get_cursor(L, &base);
	const char *only = lua_isnoneornil(L, base) ? nullptr : luaL_checkstring(L, base);
	cursor *reader = reader_like(L, c);
	lua_newtable(L);
	if (only) {
		if (push_package_changes(L, c, reader, only))
			lua_setfield(L, -2, only);
		return 1;
	}
	char **list = nullptr;
	if (uci_list_configs(c->ctx, &list) != UCI_OK)
		return 1;
	/* The name list is copied into Lua first, so no allocation of ours is
	   held across the calls below. */
	lua_newtable(L);
	int n = 0;
	for (char **name = list; *name; name++) {
		lua_pushstring(L, *name);
		lua_rawseti(L, -2, ++n);
	}
	free(list);
	for (int i = 1; i <= n; i++) {
		lua_rawgeti(L, -1, i);
		const char *name = lua_tostring(L, -1);
		if (push_package_changes(L, c, reader, name))
			lua_setfield(L, -4, name);
		lua_pop(L, 1);
	}
	lua_pop(L, 1);
	return 1;
}

int l_save(lua_State *L)
{
	int base;
	cursor *c = get_cursor(L, &base);
	uci_package *p = uci_ext_loaded_package(c->ctx, luaL_checkstring(L, base));
	if (p && uci_save(c->ctx, p) != UCI_OK)
		return false_error(L, c->ctx, c->ctx->err);
	return push_true(L);
}

/* Commits what the cursor and the save file hold; the changes of add_delta
   directories stay out of the file but in the cursor's copy. */
int l_commit(lua_State *L)
{
	int base;
	cursor *c = get_cursor(L, &base);
	uci_package *p;
	if (load_package(c, luaL_checkstring(L, base), &p) != UCI_OK || uci_ext_commit(c->ctx, &p) != UCI_OK)
		return false_error(L, c->ctx, c->ctx->err);
	return push_true(L);
}

int l_revert(lua_State *L)
{
	int base;
	cursor *c = get_cursor(L, &base);
	uci_ptr ptr;
	if (lookup(L, c, base, 3, &ptr) != UCI_OK || uci_revert(c->ctx, &ptr) != UCI_OK)
		return false_error(L, c->ctx, c->ctx->err);
	return push_true(L);
}

int l_load(lua_State *L)
{
	int base;
	cursor *c = get_cursor(L, &base);
	const char *name = luaL_checkstring(L, base);
	if (uci_package *p = uci_ext_loaded_package(c->ctx, name))
		uci_unload(c->ctx, p);
	uci_package *p;
	if (load_package(c, name, &p) != UCI_OK)
		return false_error(L, c->ctx, c->ctx->err);
	return push_true(L);
}

int l_unload(lua_State *L)
{
	int base;
	cursor *c = get_cursor(L, &base);
	uci_package *p = uci_ext_loaded_package(c->ctx, luaL_checkstring(L, base));
	if (p)
		uci_unload(c->ctx, p);
	lua_pushboolean(L, p != nullptr);
	return 1;
}

int l_list_configs(lua_State *L)
{
	int base;
	cursor *c = get_cursor(L, &base);
	char **list = nullptr;
	if (uci_list_configs(c->ctx, &list) != UCI_OK)
		return false_error(L, c->ctx, c->ctx->err);
	/* Copied to a scratch userdata first, so nothing of ours is held while
	   the table is filled. */
	size_t bytes = 0, count = 0;
	for (char **n = list; *n; n++, count++)
		bytes += strlen(*n) + 1;
	char *copy = static_cast<char *>(lua_newuserdata(L, bytes + 1));
	char *at = copy;
	for (char **n = list; *n; n++) {
		size_t len = strlen(*n) + 1;
		memcpy(at, *n, len);
		at += len;
	}
	free(list);
	lua_newtable(L);
	int i = 0;
	at = copy;
	for (size_t k = 0; k < count; k++) {
		if (!strchr(at, '.')) {
			lua_pushstring(L, at);
			lua_rawseti(L, -2, ++i);
		}
		at += strlen(at) + 1;
	}
	return 1;
}

int l_get_confdir(lua_State *L)
{
	int base;
	cursor *c = get_cursor(L, &base);
	lua_pushstring(L, c->ctx->confdir);
	return 1;
}

int l_get_savedir(lua_State *L)
{
	int base;
	cursor *c = get_cursor(L, &base);
	lua_pushstring(L, c->ctx->savedir);
	return 1;
}

int l_get_conf2dir(lua_State *L)
{
	int base;
	cursor *c = get_cursor(L, &base);
	lua_pushstring(L, c->conf2dir);
	return 1;
}

int set_dir(lua_State *L, int (*setter)(uci_context *, const char *))
{
	int base;
	cursor *c = get_cursor(L, &base);
	if (setter(c->ctx, luaL_checkstring(L, base)) != UCI_OK)
		return false_error(L, c->ctx, c->ctx->err);
	return push_true(L);
}

int l_set_confdir(lua_State *L) { return set_dir(L, uci_set_confdir); }
int l_set_savedir(lua_State *L) { return set_dir(L, uci_set_savedir); }

int l_set_conf2dir(lua_State *L)
{
	int base;
	cursor *c = get_cursor(L, &base);
	size_t len;
	const char *dir = luaL_checklstring(L, base, &len);
	if (len >= max_dir)
		return false_error(L, c->ctx, UCI_ERR_INVAL);
	memcpy(c->conf2dir, dir, len + 1);
	return push_true(L);
}

int l_add_delta(lua_State *L)
{
	int base;
	cursor *c = get_cursor(L, &base);
	const char *dir = luaL_checkstring(L, base);
	bool known = strcmp(dir, c->ctx->savedir) == 0;
	uci_element *e;
	uci_foreach_element(&c->ctx->history_path, e)
		known = known || strcmp(e->name, dir) == 0;
	if (known)
		return false_error(L, c->ctx, UCI_ERR_DUPLICATE);
	if (uci_add_history_path(c->ctx, dir) != UCI_OK)
		return false_error(L, c->ctx, c->ctx->err);
	return push_true(L);
}

/* Closing a closed cursor does nothing; on the module it frees the shared
   context, which the next call makes again. */
int l_close(lua_State *L)
{
	cursor *c = as_cursor(L, 1);
	if (!c) {
		lua_getfield(L, LUA_REGISTRYINDEX, default_cursor_key);
		c = static_cast<cursor *>(lua_touserdata(L, -1));
		lua_pop(L, 1);
	}
	if (c) {
		uci_free_context(c->ctx);
		c->ctx = nullptr;
	}
	return 0;
}

/* __gc: a closed cursor has nothing left to free. */
int l_gc(lua_State *L)
{
	cursor *c = static_cast<cursor *>(luaL_checkudata(L, 1, cursor_meta));
	uci_free_context(c->ctx);
	c->ctx = nullptr;
	return 0;
}

int l_cursor(lua_State *L)
{
	int nargs = lua_gettop(L);
	cursor *c = new_cursor(L);
	int r = UCI_OK;
	if (nargs >= 2 && lua_type(L, 2) == LUA_TSTRING)
		r = uci_set_savedir(c->ctx, lua_tostring(L, 2));
	if (r == UCI_OK && nargs >= 1 && lua_type(L, 1) == LUA_TSTRING)
		r = uci_set_confdir(c->ctx, lua_tostring(L, 1));
	if (r != UCI_OK)
		return luaL_error(L, "failed to get UCI context");
	return 1;
}

const luaL_Reg functions[] = {
	{"add", l_add},
	{"add_delta", l_add_delta},
	{"add_history", l_add_delta},
	{"changes", l_changes},
	{"close", l_close},
	{"commit", l_commit},
	{"cursor", l_cursor},
	{"delete", l_delete},
	{"foreach", l_foreach},
	{"get", l_get},
	{"get_all", l_get_all},
	{"get_conf2dir", l_get_conf2dir},
	{"get_confdir", l_get_confdir},
	{"get_savedir", l_get_savedir},
	{"list_configs", l_list_configs},
	{"load", l_load},
	{"rename", l_rename},
	{"reorder", l_reorder},
	{"revert", l_revert},
	{"save", l_save},
	{"set", l_set},
	{"set_conf2dir", l_set_conf2dir},
	{"set_confdir", l_set_confdir},
	{"set_savedir", l_set_savedir},
	{"unload", l_unload},
	{nullptr, nullptr},
};

} /* namespace */

extern "C" int luaopen_uci(lua_State *L)
{
	/* The cursors' metatable carries the same functions as the module. */
	luaL_newmetatable(L, cursor_meta);
	luaL_register(L, nullptr, functions);
	lua_pushvalue(L, -1);
	lua_setfield(L, -2, "__index");
	lua_pushcfunction(L, l_gc);
	lua_setfield(L, -2, "__gc");
	lua_pop(L, 1);

	luaL_register(L, "uci", functions);
	lua_pushcfunction(L, l_gc);
	lua_setfield(L, -2, "__gc");
	return 1;
}
