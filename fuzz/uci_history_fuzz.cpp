/* uci_history_fuzz.cpp: fuzzes the change-file reader and applier from memory on a small fixed package */
#include <uci.h>

#include "../libuci/src/internal.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

/* Anonymous sections here are named cfg047905 (the route) and cfg066d96. */
const char kPackage[] = "config interface lan\n"
			"\toption proto static\n"
			"\tlist dns 1.1.1.1\n"
			"config interface wan\n"
			"\toption proto dhcp\n"
			"config route\n"
			"\toption target 0.0.0.0\n"
			"config interface\n";

uci_package *load_fixed(uci_context *ctx)
{
	FILE *in = fmemopen(const_cast<char *>(kPackage), sizeof kPackage - 1, "r");
	if (!in)
		abort();
	uci_package *p = nullptr;
	if (uci_import(ctx, in, "fuzz", &p, true) != UCI_OK)
		abort();
	fclose(in);
	return p;
}

std::string export_text(uci_context *ctx, uci_package *p)
{
	char *data = nullptr;
	size_t size = 0;
	FILE *out = open_memstream(&data, &size);
	if (!out || uci_export(ctx, out, p, false) != UCI_OK)
		abort();
	fclose(out);
	std::string text(data, size);
	free(data);
	return text;
}

} /* namespace */

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	uci_context *ctx = uci_alloc_context();
	if (!ctx)
		return 0;
	uci_set_confdir(ctx, "/nonexistent/uci-fuzz");
	uci_set_savedir(ctx, "/nonexistent/uci-fuzz");
	uci_package *p = load_fixed(ctx);

	static char empty[1];
	FILE *in = fmemopen(size ? const_cast<uint8_t *>(data) : reinterpret_cast<uint8_t *>(empty), size, "r");
	if (!in)
		abort();
	int applied = 0;
	int r = libuci::changes_apply_stream(ctx, p, in, &applied);
	fclose(in);
	if (r != UCI_OK && r != UCI_ERR_MEM)
		abort();

	/* Every line kept as read must format back into a line that reads the
	   same way, and applying the changes must leave a tree that exports to
	   parseable text. */
	libuci::buf lines;
	uci_element *e;
	uci_foreach_element(&p->saved_history, e) {
		if (!libuci::changes_format(lines, "fuzz", uci_to_history(e)))
			abort();
	}
	uci_package *replay = nullptr;
	{
		uci_context *other = uci_alloc_context();
		if (!other)
			abort();
		other->flags = static_cast<uci_flags>(other->flags & ~UCI_FLAG_SAVED_HISTORY);
		replay = load_fixed(other);
		FILE *again = fmemopen(lines.data ? lines.data : empty, lines.len, "r");
		int replayed = 0;
		if (!again || libuci::changes_apply_stream(other, replay, again, &replayed) != UCI_OK)
			abort();
		fclose(again);
		if (replayed != applied || export_text(other, replay) != export_text(ctx, p)) {
			fprintf(stderr, "change lines do not read back the same\n");
			abort();
		}
		std::string text = export_text(other, replay);
		uci_context *check = uci_alloc_context();
		FILE *t = fmemopen(text.data(), text.size(), "r");
		uci_package *q = nullptr;
		if (!check || !t || uci_import(check, t, "fuzz", &q, true) != UCI_OK) {
			fprintf(stderr, "tree after changes does not export to a valid file:\n%s\n", text.c_str());
			abort();
		}
		fclose(t);
		uci_free_context(check);
		uci_free_context(other);
	}
	libuci::buf_free(lines);
	uci_free_context(ctx);
	return 0;
}
