/* uci.cpp: the daemon's configuration layer over the UCI library */
#include "uci.hpp"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <uci.h>

#include "log.hpp"

/* The one lookup record of the layer, shared by every context. Each lookup
   clears it first, so what it holds lasts only until the next operation. */
static uci_ptr ptr;

/* The package loaded by the latest successful ucix_init; the two saves write
   it. p_ctx is the context it lives in, kept so that the saves can tell a
   live package from one that was freed under them. */
static uci_package *p;
static uci_context *p_ctx;

/* Clears the record, names the entry and resolves it. The strings are only
   pointed at, never copied. */
static int lookup(uci_context *ctx, const char *package, const char *section,
                  const char *option, const char *value)
{
	memset(&ptr, 0, sizeof ptr);
	ptr.package = package;
	ptr.section = section;
	ptr.option = option;
	ptr.value = value;
	return uci_lookup_ptr(ctx, &ptr, nullptr, true);
}

/* A lookup result counts as found only with every name resolved. */
static bool found(int ret)
{
	return ret == UCI_OK && (ptr.flags & uci_ptr::UCI_LOOKUP_COMPLETE);
}

/* Logs the load failure and releases the context nobody will get to see;
   the message needs confdir, so the context goes last. */
static void load_failed(uci_context *ctx, const char *config_file)
{
	log_printf("%s/%s is missing or corrupt\n", ctx->confdir, config_file);
	uci_free_context(ctx);
}

/* A context the library could not allocate gives null without a log line:
   the caller already treats null as a missing configuration. */
uci_context *ucix_init(const char *config_file)
{
	uci_context *ctx = uci_alloc_context();
	if (!ctx)
		return nullptr;
	uci_add_history_path(ctx, "/var/state");
	uci_set_savedir(ctx, "/var/state/");

	/* Loaded into a local first, so a failed load leaves p as it was. */
	uci_package *loaded = nullptr;
	if (uci_load(ctx, config_file, &loaded) != UCI_OK) {
		load_failed(ctx, config_file);
		return nullptr;
	}
	p = loaded;
	p_ctx = ctx;
	return ctx;
}

uci_context *ucix_init_path(const char *path, const char *config_file)
{
	uci_context *ctx = uci_alloc_context();
	if (!ctx)
		return nullptr;
	if (path)
		uci_set_confdir(ctx, path);
	if (uci_load(ctx, config_file, nullptr) != UCI_OK) {
		load_failed(ctx, config_file);
		return nullptr;
	}
	return ctx;
}

void ucix_cleanup(uci_context *ctx)
{
	if (!ctx)
		return;
	/* p dies with its context; forgetting it keeps the saves off freed memory. */
	if (ctx == p_ctx) {
		p = nullptr;
		p_ctx = nullptr;
	}
	uci_free_context(ctx);
}

const char *ucix_get_option(uci_context *ctx, const char *package, const char *section,
                            const char *option)
{
	if (!found(lookup(ctx, package, section, option, nullptr)))
		return nullptr;
	uci_element *e = ptr.last;
	if (e->type == UCI_TYPE_SECTION)
		return uci_to_section(e)->type;
	if (e->type == UCI_TYPE_OPTION) {
		uci_option *o = uci_to_option(e);
		return o->type == UCI_TYPE_STRING ? o->v.string : nullptr;
	}
	/* The path ended at the package: no section was named. */
	return nullptr;
}

int ucix_get_option_int(uci_context *ctx, const char *package, const char *section,
                        const char *option, int def)
{
	const char *text = ucix_get_option(ctx, package, section, option);
	if (!text)
		return def;
	long v = strtol(text, nullptr, 10);
	if (v > INT_MAX)
		return INT_MAX;
	if (v < INT_MIN)
		return INT_MIN;
	return static_cast<int>(v);
}

/* A heap copy that the caller frees with free(). */
static char *copy_text(const char *text)
{
	size_t len = strlen(text) + 1;
	char *copy = static_cast<char *>(malloc(len));
	if (copy)
		memcpy(copy, text, len);
	return copy;
}

/* On an allocation failure the values copied so far stay linked and the call
   still returns 0: the list is always whole, only shorter. */
int ucix_get_option_list(uci_context *ctx, const char *package, const char *section,
                         const char *option, ucix_list_link *head)
{
	if (!found(lookup(ctx, package, section, option, nullptr)) ||
	    ptr.last->type != UCI_TYPE_OPTION)
		return 1;
	uci_option *o = uci_to_option(ptr.last);
	if (o->type != UCI_TYPE_LIST)
		return 0;

	uci_element *e;
	uci_foreach_element(&o->v.list, e) {
		auto *node = static_cast<ucix_list_node *>(malloc(sizeof(ucix_list_node)));
		if (!node)
			break;
		node->value = copy_text(e->name ? e->name : "");
		if (!node->value) {
			free(node);
			break;
		}
		/* Each value goes right behind the head, so the list reads last value first. */
		node->prev = head;
		node->next = head->next;
		head->next->prev = node;
		head->next = node;
	}
	return 0;
}

void ucix_for_each_section_type(uci_context *ctx, const char *package, const char *type,
                                void (*cb)(const char *name, void *priv), void *priv)
{
	if (lookup(ctx, package, nullptr, nullptr, nullptr) != UCI_OK || !ptr.p)
		return;
	/* Held here rather than read from the record, which the callback's own
	   reads overwrite. */
	uci_package *pkg = ptr.p;
	uci_element *e;
	uci_foreach_element(&pkg->sections, e) {
		if (strcmp(uci_to_section(e)->type, type) == 0)
			cb(e->name, priv);
	}
}

int ucix_add_option(uci_context *ctx, const char *package, const char *section,
                    const char *option, const char *value)
{
	int ret = lookup(ctx, package, section, option, value ? value : "");
	if (ret != UCI_OK)
		return ret;
	return uci_set(ctx, &ptr);
}

void ucix_add_option_int(uci_context *ctx, const char *package, const char *section,
                         const char *option, int value)
{
	char text[64];
	snprintf(text, sizeof text, "%d", value);
	ucix_add_option(ctx, package, section, option, text);
}

int ucix_add_section(uci_context *ctx, const char *package, const char *section,
                     const char *type)
{
	int ret = lookup(ctx, package, section, nullptr, type);
	if (ret != UCI_OK)
		return ret;
	return uci_set(ctx, &ptr);
}

int ucix_del(uci_context *ctx, const char *package, const char *section, const char *option)
{
	int ret = lookup(ctx, package, section, option, nullptr);
	if (ret != UCI_OK)
		return ret;
	return uci_delete(ctx, &ptr);
}

/* True when the record's package is p itself, in the context that loaded it. */
static bool record_holds_p(uci_context *ctx)
{
	return p && ctx == p_ctx && ptr.p == p;
}

/* A revert frees the package and loads it again; when that package is p,
   p follows it to the new object (null if the library could not reload). */
int ucix_revert(uci_context *ctx, const char *package, const char *section, const char *option)
{
	int ret = lookup(ctx, package, section, option, nullptr);
	if (ret != UCI_OK)
		return ret;
	bool follow = record_holds_p(ctx);
	ret = uci_revert(ctx, &ptr);
	if (follow)
		p = ptr.p;
	return ret;
}

/* p is usable only while it is still one of its context's loaded packages;
   the check compares addresses and never reads through p. */
static bool p_is_loaded()
{
	if (!p || !p_ctx)
		return false;
	uci_element *e;
	uci_foreach_element(&p_ctx->root, e) {
		if (uci_to_package(e) == p)
			return true;
	}
	return false;
}

/* Both saves write p, whatever context they are given; with no live p they
   give UCI_ERR_INVAL and write nothing. */
int ucix_save(uci_context *ctx)
{
	uci_set_savedir(ctx, "/tmp/.uci");
	if (!p_is_loaded())
		return UCI_ERR_INVAL;
	return uci_save(ctx, p);
}

int ucix_save_state(uci_context *ctx)
{
	if (!p_is_loaded())
		return UCI_ERR_INVAL;
	return uci_save(ctx, p);
}

/* A commit re-reads the package into a new object, handed back through the
   record; when the committed package is p, p follows it as a revert does. */
int ucix_commit(uci_context *ctx, const char *package)
{
	if (lookup(ctx, package, nullptr, nullptr, nullptr) != UCI_OK)
		return 1;
	bool follow = record_holds_p(ctx);
	int ret = uci_commit(ctx, &ptr.p, false);
	if (follow)
		p = ptr.p;
	return ret;
}
