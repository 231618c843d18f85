/* uci_batch_fuzz.cpp: fuzzes the reader of `uci batch` input from memory, with a quoting round trip */
#include "batch_reader.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

/* A word in single quotes, which take everything but a quote literally. */
std::string quote(const std::string &word)
{
	std::string out = "'";
	for (char c : word) {
		if (c == '\'')
			out += "'\\''";
		else
			out += c;
	}
	return out + "'";
}

std::vector<std::vector<std::string>> read_all(std::string_view input, int lines)
{
	std::vector<std::vector<std::string>> commands;
	batch_reader reader(input);
	batch_command cmd;
	batch_error err;
	int last_line = 0;
	for (;;) {
		batch_step step = reader.next(cmd, err);
		if (step == batch_step::end)
			break;
		int line = step == batch_step::command ? cmd.line : err.line;
		/* Progress is made and positions stay inside the input. */
		if (line < last_line || line > lines || (step == batch_step::command && cmd.words.empty()) ||
		    (step == batch_step::error && (!err.reason || err.byte < 0)))
			abort();
		last_line = line;
		if (step == batch_step::command)
			commands.push_back(cmd.words);
	}
	return commands;
}

} /* namespace */

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string_view input(reinterpret_cast<const char *>(data), size);
	int lines = 1;
	for (char c : input)
		lines += c == '\n';
	std::vector<std::vector<std::string>> commands = read_all(input, lines);

	/* Written back with every word quoted, the commands read the same. */
	std::string again;
	for (const auto &words : commands) {
		for (const std::string &w : words) {
			if (w.find('\n') != std::string::npos)
				abort();
			again += quote(w) + " ";
		}
		again += "\n";
	}
	if (read_all(again, static_cast<int>(commands.size()) + 1) != commands)
		abort();
	return 0;
}
