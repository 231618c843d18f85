/* tool.hpp: what the `uci` command's option handling and its commands share */
#pragma once

#include <uci.h>

#include <cstdio>
#include <string>
#include <vector>

struct tool_options {
	const char *progname = "uci";
	const char *confdir = nullptr;        /* null: the library's default (UCI_CONFDIR) */
	std::string conf2dir = "/var/run/uci"; /* empty: no override directory */
	const char *savedir = nullptr;        /* null: the library's default */
	std::vector<std::string> overlays;    /* read-only change directories (-p) */
	bool commit_off = false;              /* -P: commit does nothing */
	bool quiet = false;
	bool strict = true;
	bool export_names = false;
	bool real_names = false;              /* -X */
	bool merge = false;
	std::string separator = " ";
	FILE *input = nullptr;                /* -f, or stdin */
};

/* Exit statuses: the library's error numbers come from add only. */
enum tool_status { status_ok = 0, status_error = 1, status_usage = 255 };

/* One context for a run of the tool; in batch mode the packages are dropped
   after every command, so that each one reads the files afresh. */
struct tool_session {
	const tool_options &opt;
	uci_context *ctx = nullptr;
	bool in_batch = false;

	explicit tool_session(const tool_options &o);
	~tool_session();
	tool_session(const tool_session &) = delete;
	tool_session &operator=(const tool_session &) = delete;

	bool ok() const { return ctx != nullptr; }
	void forget_packages();
};

/* Runs one command (words[0], case-insensitive) with its arguments; status_usage
   when the command or its argument count is unknown. */
int run_command(tool_session &s, const std::vector<std::string> &words);
