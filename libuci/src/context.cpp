/* context.cpp: the library context, its directories, and error reporting */
#include "internal.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace libuci;

namespace {

/* Built-in defaults; ctx->confdir and ctx->savedir point here until a setter
   or the environment gives a private copy, which is then ours to free. */
char default_confdir[] = UCI_CONFDIR;
char default_savedir[] = UCI_SAVEDIR;

const char *const error_texts[] = {
	"Success",
	"Out of memory",
	"Invalid argument",
	"Entry not found",
	"I/O error",
	"Parse error",
	"Duplicate entry",
	"Unknown error",
};

// Compares addresses, not text: a caller's copy of the default path is heap memory and gets freed,
// while the two static arrays must never reach free.
void free_dir(char *dir)
{
	if (dir != default_confdir && dir != default_savedir)
		free(dir);
}

int set_dir(uci_context *ctx, char **slot, const char *dir)
{
	if (int r = start_call(ctx, dir != nullptr))
		return r;
	// The copy is made before the old value is released, so a failed strdup leaves the setting as
	// it was, and dir may even be the context's current string.
	char *copy = strdup(dir);
	if (!copy)
		return ctx->err = UCI_ERR_MEM;
	free_dir(*slot);
	*slot = copy;
	return UCI_OK;
}

} /* namespace */

extern "C" uci_context *uci_alloc_context(void)
{
	uci_context *ctx = static_cast<uci_context *>(calloc(1, sizeof(uci_context)));
	if (!ctx)
		return nullptr;
	// calloc leaves the links null, and a list loop would follow them; each head has to point to
	// itself first.
	list_init(&ctx->root);
	list_init(&ctx->backends);
	list_init(&ctx->history_path);
	list_init(&ctx->hooks);
	list_init(&ctx->plugins);
	ctx->flags = static_cast<uci_flags>(UCI_FLAG_STRICT | UCI_FLAG_SAVED_HISTORY);
	ctx->confdir = default_confdir;
	ctx->savedir = default_savedir;

	/* Tests and tools point the default configuration directory elsewhere
	   without touching the machine's own. */
	const char *env = getenv("UCI_CONFDIR");
	// An empty variable counts as unset.
	if (env && *env) {
		char *copy = strdup(env);
		if (!copy) {
			free(ctx);
			return nullptr;
		}
		ctx->confdir = copy;
	}

	/* The one built-in backend; it carries no functions of its own, the
	   file handling is the library's. */
	uci_backend *b = static_cast<uci_backend *>(calloc(1, sizeof(uci_backend)));
	char *bname = strdup("file");
	// Both allocations are checked together, as free accepts null for whichever failed. free_dir
	// releases the copy from the environment, if there is one, and leaves the default alone.
	if (!b || !bname) {
		free(b);
		free(bname);
		free_dir(ctx->confdir);
		free(ctx);
		return nullptr;
	}
	b->e.type = UCI_TYPE_BACKEND;
	b->e.name = bname;
	list_add_tail(&ctx->backends, &b->e.list);
	ctx->backend = b;
	return ctx;
}

extern "C" void uci_free_context(uci_context *ctx)
{
	if (!ctx)
		return;
	// The loop relies on package_free to unlink the package from the root list; otherwise it would
	// not end.
	while (!uci_list_empty(&ctx->root))
		package_free(uci_to_package(list_to_element(ctx->root.next)));
	while (!uci_list_empty(&ctx->history_path)) {
		uci_element *e = list_to_element(ctx->history_path.next);
		// Unlink before freeing, because the link lies inside the memory being freed.
		list_del(&e->list);
		free(e->name);
		free(e);
	}
	while (!uci_list_empty(&ctx->backends)) {
		uci_element *e = list_to_element(ctx->backends.next);
		list_del(&e->list);
		free(e->name);
		free(uci_to_backend(e));
	}
	free_dir(ctx->confdir);
	free_dir(ctx->savedir);
	free(ctx->pctx);
	free(ctx->buf);
	free(ctx);
}

extern "C" int uci_set_confdir(uci_context *ctx, const char *dir)
{
	// The null test comes first, since the member's address must not be formed from a null
	// context.
	return ctx ? set_dir(ctx, &ctx->confdir, dir) : UCI_ERR_INVAL;
}

extern "C" int uci_set_savedir(uci_context *ctx, const char *dir)
{
	return ctx ? set_dir(ctx, &ctx->savedir, dir) : UCI_ERR_INVAL;
}

extern "C" int uci_add_history_path(uci_context *ctx, const char *dir)
{
	if (int r = start_call(ctx, dir != nullptr))
		return r;
	uci_element *e = static_cast<uci_element *>(calloc(1, sizeof(uci_element)));
	char *copy = strdup(dir);
	if (!e || !copy) {
		free(e);
		free(copy);
		return ctx->err = UCI_ERR_MEM;
	}
	e->type = UCI_TYPE_PATH;
	e->name = copy;
	// Appending keeps the directories in the order they were added; one added twice is listed
	// twice.
	list_add_tail(&ctx->history_path, &e->list);
	return UCI_OK;
}

extern "C" int uci_set_backend(uci_context *ctx, const char *name)
{
	if (int r = start_call(ctx, name != nullptr))
		return r;
	uci_element *e;
	// A name that matches nothing leaves the current backend in place.
	uci_foreach_element(&ctx->backends, e) {
		if (strcmp(e->name, name) == 0) {
			ctx->backend = uci_to_backend(e);
			return UCI_OK;
		}
	}
	return ctx->err = UCI_ERR_NOTFOUND;
}

extern "C" bool uci_validate_text(const char *str)
{
	return str && valid_text(str);
}

extern "C" void uci_get_errorstr(uci_context *ctx, char **dest, const char *prefix)
{
	if (!dest)
		return;
	*dest = nullptr;
	if (!ctx)
		return;
	int err = ctx->err;
	// A code outside the table is reported as "Unknown error" instead of reading past its end.
	const char *msg = error_texts[(err < 0 || err >= UCI_ERR_LAST) ? UCI_ERR_UNKNOWN : err];

	buf b;
	// After the first failed append the others are skipped, and *dest stays null, so a caller
	// never gets a cut-off text.
	bool ok = true;
	if (prefix) {
		ok = ok && buf_puts(b, prefix);
		ok = ok && buf_puts(b, ": ");
	}
	if (ctx->func) {
		ok = ok && buf_puts(b, ctx->func);
		ok = ok && buf_puts(b, ": ");
	}
	ok = ok && buf_puts(b, msg);
	if (ok && err == UCI_ERR_PARSE && ctx->pctx && ctx->pctx->reason) {
		char where[64];
		snprintf(where, sizeof where, ") at line %d, byte %d", ctx->pctx->line, ctx->pctx->byte);
		ok = buf_puts(b, " (") && buf_puts(b, ctx->pctx->reason) && buf_puts(b, where);
	}
	if (ok && !b.data)
		ok = buf_reserve(b, 1);
	if (!ok) {
		buf_free(b);
		return;
	}
	*dest = b.data;
}

extern "C" void uci_perror(uci_context *ctx, const char *prefix)
{
	char *text = nullptr;
	uci_get_errorstr(ctx, &text, prefix);
	if (text) {
		fprintf(stderr, "%s\n", text);
		free(text);
	} else {
		fprintf(stderr, "%s%s%s\n", prefix ? prefix : "", prefix ? ": " : "", error_texts[UCI_ERR_MEM]);
	}
}

namespace libuci {

// Clears the error left by an earlier call, or records UCI_ERR_INVAL for bad arguments. Callers
// return at once on a nonzero result.
int start_call(uci_context *ctx, bool args_ok)
{
	if (!ctx)
		return UCI_ERR_INVAL;
	ctx->err = args_ok ? UCI_OK : UCI_ERR_INVAL;
	return ctx->err;
}

// Makes room for need characters plus the terminator, so the capacity must exceed need: for an
// empty buffer, 63 gives 64 bytes and 64 gives 128.
bool buf_reserve(buf &b, size_t need)
{
	if (need < b.cap)
		return true;
	size_t cap = b.cap ? b.cap : 64;
	while (cap <= need) {
		if (cap > (SIZE_MAX / 2))
			return false;
		cap *= 2;
	}
	char *d = static_cast<char *>(realloc(b.data, cap));
	// On failure the old storage is still valid and still owned by the buffer.
	if (!d)
		return false;
	d[b.len] = '\0';
	b.data = d;
	b.cap = cap;
	return true;
}

/* The buffer is NUL-terminated as soon as it has any storage. */
bool buf_append(buf &b, const char *s, size_t n)
{
	if (!buf_reserve(b, b.len + n))
		return false;
	// s must not point into this buffer, as the growth above may have moved its storage.
	memcpy(b.data + b.len, s, n);
	b.len += n;
	b.data[b.len] = '\0';
	return true;
}

bool buf_push(buf &b, char c)
{
	return buf_append(b, &c, 1);
}

bool buf_puts(buf &b, const char *s)
{
	return buf_append(b, s, strlen(s));
}

void buf_clear(buf &b)
{
	// The storage is kept for reuse; buf_free releases it.
	b.len = 0;
	if (b.data)
		b.data[0] = '\0';
}

void buf_free(buf &b)
{
	free(b.data);
	// Back to the empty state, so the buffer can be filled or freed again.
	b = buf{};
}

bool valid_name(const char *s)
{
	if (!s || !*s)
		return false;
	for (; *s; s++) {
		unsigned char c = static_cast<unsigned char>(*s);
		// Explicit ranges keep the test independent of the locale: "lan_2" passes, "lan-2" does
		// not.
		if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
			return false;
	}
	return true;
}

bool valid_type(const char *s)
{
	if (!s || !*s)
		return false;
	for (; *s; s++) {
		unsigned char c = static_cast<unsigned char>(*s);
		// Wider than valid_name, taking printable ASCII except the space: "lan-2" passes, "my
		// type" does not.
		if (c < 0x21 || c > 0x7e)
			return false;
	}
	return true;
}

bool valid_text(const char *s)
{
	for (; *s; s++) {
		unsigned char c = static_cast<unsigned char>(*s);
		// Tabs pass and newlines do not. The unsigned cast lets bytes from 0x80 up, as in UTF-8,
		// pass; as signed characters they would be negative and refused.
		if (c < 0x20 && c != '\t')
			return false;
	}
	return true;
}

} /* namespace libuci */
