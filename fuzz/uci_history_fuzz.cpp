/* uci_history_fuzz.cpp: fuzzes the change-file reader and applier from memory on a small fixed package */
#include <uci.h>

#include "../libuci/src/internal.hpp"
#include "fuzz_memory.hpp"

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
	FILE *in = fuzz::open_input(kPackage, sizeof kPackage - 1);
	if (!in)
		abort();
	uci_package *p = nullptr;
	if (uci_import(ctx, in, "fuzz", &p, true) != UCI_OK)
		abort();
	fclose(in);
	return p;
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

	FILE *in = fuzz::open_input(data, size);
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
		FILE *again = fuzz::open_input(lines.data, lines.len);
		int replayed = 0;
		if (!again || libuci::changes_apply_stream(other, replay, again, &replayed) != UCI_OK)
			abort();
		fclose(again);
		if (replayed != applied || fuzz::export_text(other, replay, false) != fuzz::export_text(ctx, p, false)) {
			fprintf(stderr, "change lines do not read back the same\n");
			abort();
		}
		std::string text = fuzz::export_text(other, replay, false);
		uci_context *check = uci_alloc_context();
		FILE *t = fuzz::open_input(text.data(), text.size());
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
