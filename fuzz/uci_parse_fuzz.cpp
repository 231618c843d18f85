/* uci_parse_fuzz.cpp: fuzzes the configuration file parser from memory, with an export round trip */
#include <uci.h>

#include "fuzz_memory.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Parses the same input three times, each in a new context: strictly as one package, leniently as
// one package, and strictly as a stream that names its own packages. Whatever parses is exported,
// read again and exported once more, and both texts must match; a few lookups then run on the
// tree. Rejected input is no failure.
int import(uci_context *ctx, const char *data, size_t size, bool single)
{
	FILE *in = fuzz::open_input(data, size);
	if (!in)
		return -1;
	uci_package *p = nullptr;
	int r = uci_import(ctx, in, single ? "fuzz" : nullptr, &p, single);
	fclose(in);
	return r;
}

/* Whatever parsed must export to text that parses back to the same text. */
void round_trip(uci_context *ctx, bool single)
{
	std::string first = fuzz::export_text(ctx, nullptr, !single);
	uci_context *again = uci_alloc_context();
	if (!again)
		abort();
	// The second context keeps its default strict flag, so even a tree from the lenient pass must
	// export to text that parses strictly.
	if (import(again, first.data(), first.size(), single) != UCI_OK) {
		fprintf(stderr, "exported text does not parse:\n%s\n", first.c_str());
		abort();
	}
	if (fuzz::export_text(again, nullptr, !single) != first) {
		fprintf(stderr, "export is not stable:\n%s\n", first.c_str());
		abort();
	}
	uci_free_context(again);
}

void lookups(uci_context *ctx)
{
	static const char *const paths[] = {"fuzz.@[0]", "fuzz.@[-1].a", "fuzz.@interface[1]", "fuzz.lan.proto"};
	for (const char *path : paths) {
		char text[64];
		// The lookup takes a non-const string, so it gets a writable copy instead of the literal.
		// Its result is ignored.
		snprintf(text, sizeof text, "%s", path);
		uci_ptr ptr;
		uci_lookup_ptr(ctx, &ptr, text, true);
	}
}

} /* namespace */

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const char *text = reinterpret_cast<const char *>(data);
	for (int pass = 0; pass < 3; pass++) {
		uci_context *ctx = uci_alloc_context();
		if (!ctx)
			return 0;
		/* Configuration directories point nowhere, so lookups never load files. */
		uci_set_confdir(ctx, "/nonexistent/uci-fuzz");
		uci_set_savedir(ctx, "/nonexistent/uci-fuzz");
		bool single = pass < 2;
		if (pass == 1)
			ctx->flags = static_cast<uci_flags>(ctx->flags & ~UCI_FLAG_STRICT);
		if (import(ctx, text, size, single) == UCI_OK) {
			round_trip(ctx, single);
			lookups(ctx);
		}
		char *msg = nullptr;
		uci_get_errorstr(ctx, &msg, "fuzz");
		free(msg);
		uci_free_context(ctx);
	}
	return 0;
}
