/* batch_reader.hpp: splits the input of `uci batch` into commands, with the configuration file's quoting rules */
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct batch_command {
	std::vector<std::string> words;
	int line = 0;            /* 1-based line the command starts on */
};

struct batch_error {
	const char *reason = nullptr;   /* null when there is none */
	int line = 0;
	int byte = 0;
};

enum class batch_step { command, error, end };

/* Reads commands from an input held in memory. A line (or a part of one up to
   a ';') is one command; words are separated by blanks and may be quoted as
   in configuration files. A quote left open at the end of a line is an error
   of that line only: the next line is read as a command of its own. */
class batch_reader {
public:
	explicit batch_reader(std::string_view input) : in_(input) {}

	/* The next command, an error (the rest of that line is skipped) or the end. */
	batch_step next(batch_command &cmd, batch_error &err);

private:
	std::string_view in_;
	size_t pos_ = 0;
	int line_ = 1;
	size_t line_start_ = 0;

	bool at_end() const { return pos_ >= in_.size(); }
	void skip_line();
	void new_line();
};
