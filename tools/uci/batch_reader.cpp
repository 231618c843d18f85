/* batch_reader.cpp: the word splitter of `uci batch` */
#include "batch_reader.hpp"

namespace {

bool blank(char c)
{
	return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

} /* namespace */

void batch_reader::new_line()
{
	pos_++;
	line_++;
	line_start_ = pos_;
}

void batch_reader::skip_line()
{
	while (!at_end() && in_[pos_] != '\n')
		pos_++;
	if (!at_end())
		new_line();
}

batch_step batch_reader::next(batch_command &cmd, batch_error &err)
{
	cmd.words.clear();
	err = batch_error{};
	for (;;) {
		/* Between words: blanks, a continuation, or the end of a command. */
		while (!at_end() && blank(in_[pos_]))
			pos_++;
		if (!at_end() && in_[pos_] == '\\' && pos_ + 1 < in_.size() && in_[pos_ + 1] == '\n') {
			pos_++;
			new_line();
			continue;
		}
		if (cmd.words.empty())
			cmd.line = line_;
		if (at_end()) {
			if (cmd.words.empty())
				return batch_step::end;
			return batch_step::command;
		}
		char c = in_[pos_];
		if (c == '#') {
			skip_line();
			if (cmd.words.empty())
				continue;
			return batch_step::command;
		}
		if (c == '\n' || c == ';') {
			if (c == '\n')
				new_line();
			else
				pos_++;
			if (cmd.words.empty())
				continue;
			return batch_step::command;
		}

		/* One word, glued from unquoted, single- and double-quoted pieces. */
		std::string word;
		bool quoted_piece = false;
		while (!at_end()) {
			c = in_[pos_];
			if (blank(c) || c == '\n' || c == ';' || c == '#')
				break;
			if (c == '\\') {
				if (pos_ + 1 >= in_.size()) {
					pos_++;
					break;
				}
				if (in_[pos_ + 1] == '\n') {
					/* A continuation inside a word: leading blanks of the
					   next line end the word. */
					pos_++;
					new_line();
					continue;
				}
				word += in_[pos_ + 1];
				pos_ += 2;
				continue;
			}
			if (c == '\'' || c == '"') {
				/* Where the quote opened, for the message: a continuation
				   may carry the string onto later lines. */
				const char quote = c;
				const int open_line = line_;
				const int open_byte = static_cast<int>(pos_ - line_start_);
				pos_++;
				bool closed = false;
				while (!at_end()) {
					char q = in_[pos_];
					if (q == quote) {
						pos_++;
						closed = true;
						break;
					}
					if (q == '\n')
						break;
					if (quote == '"' && q == '\\' && pos_ + 1 < in_.size()) {
						if (in_[pos_ + 1] == '\n') {
							pos_++;
							new_line();
							continue;
						}
						word += in_[pos_ + 1];
						pos_ += 2;
						continue;
					}
					word += q;
					pos_++;
				}
				if (!closed) {
					err.reason = quote == '\'' ? "unterminated '" : "unterminated \"";
					err.line = open_line;
					err.byte = open_byte;
					skip_line();
					cmd.words.clear();
					return batch_step::error;
				}
				quoted_piece = true;
				continue;
			}
			word += c;
			pos_++;
		}
		if (!word.empty() || quoted_piece)
			cmd.words.push_back(std::move(word));
	}
}
