/* fuzz_memory.hpp: the fuzzers' streams over memory, for reading inputs and for exports */
#pragma once

#include <uci.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz {

/* A stream that reads size bytes at data. fmemopen refuses an empty
   buffer, yet an empty input is a valid file. */
inline FILE *open_input(const void *data, size_t size)
{
	static char empty[1];
	return fmemopen(size ? const_cast<void *>(data) : empty, size, "r");
}

/* The export of p, or of every package in ctx when p is null; a failed
   export ends the run. */
inline std::string export_text(uci_context *ctx, uci_package *p, bool header)
{
	char *data = nullptr;
	size_t size = 0;
	FILE *out = open_memstream(&data, &size);
	if (!out || uci_export(ctx, out, p, header) != UCI_OK)
		abort();
	fclose(out);
	std::string text(data, size);
	free(data);
	return text;
}

} /* namespace fuzz */
