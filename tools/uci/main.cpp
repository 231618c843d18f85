/* main.cpp: the `uci` command: reads and changes UCI configuration packages */
#include "tool.hpp"

#include <cerrno>
#include <cstring>
#include <getopt.h>
#include <strings.h>

namespace {

// Writes to stderr even when help was asked for, so stdout carries nothing but command output. It
// does not exit; the caller picks the status, status_ok for help and status_usage for a bad
// command line.
void usage(const char *progname)
{
	fprintf(stderr,
	        "Usage: %s [<options>] <command> [<arguments>]\n"
	        "\n"
	        "Commands:\n"
	        "\tbatch\n"
	        "\texport     [<config>]\n"
	        "\timport     [<config>]\n"
	        "\tchanges    [<config>]\n"
	        "\tcommit     [<config>]\n"
	        "\tadd        <config> <section-type>\n"
	        "\tadd_list   <config>.<section>.<option>=<string>\n"
	        "\tdel_list   <config>.<section>.<option>=<string>\n"
	        "\tshow       [<config>[.<section>[.<option>]]]\n"
	        "\tget        <config>.<section>[.<option>]\n"
	        "\tset        <config>.<section>[.<option>]=<value>\n"
	        "\tdelete     <config>.<section>[.<option>[=<index>]]\n"
	        "\trename     <config>.<section>[.<option>]=<name>\n"
	        "\trevert     <config>[.<section>[.<option>]]\n"
	        "\treorder    <config>.<section>=<position>\n"
	        "\n"
	        "Options:\n"
	        "\t-c <path>  take the packages from this directory (default: /etc/config)\n"
	        "\t-C <path>  take a package from this directory when it holds one\n"
	        "\t           (default: /var/run/uci; '' turns it off)\n"
	        "\t-d <str>   put this between list items in show and get (default: a space)\n"
	        "\t-f <file>  read batch or import input from this file, not standard input\n"
	        "\t-m         import: merge the input into the existing package\n"
	        "\t-n         export: write the generated names of unnamed sections\n"
	        "\t-N         export: leave those names out (the default)\n"
	        "\t-p <path>  also apply the changes saved in this directory, never write it\n"
	        "\t-P <path>  save changes in this directory; commit then does nothing\n"
	        "\t-q         print no error messages\n"
	        "\t-s         stop at the first syntax error of a package (the default)\n"
	        "\t-S         skip lines with syntax errors, reporting each\n"
	        "\t-t <path>  save changes in this directory (default: /tmp/.uci)\n"
	        "\t-X         show: print the real names of unnamed sections\n"
	        "\n",
	        progname);
}

} /* namespace */

// Options fill opt, the remaining arguments become the command words, and a single session runs
// them; its result becomes the exit status unless the final flush fails. opt is declared before
// the session because the session keeps a reference to it, and its char pointers point into argv,
// which lasts for the whole run.
int main(int argc, char **argv)
{
	tool_options opt;
	opt.progname = argv[0];
	opt.input = stdin;
	FILE *input_file = nullptr;

	int c;
	while ((c = getopt(argc, argv, "c:C:d:f:mnNp:P:qsSt:X")) != -1) {
		switch (c) {
		case 'c': opt.confdir = optarg; break;
		case 'C': opt.conf2dir = optarg; break;
		case 'd': opt.separator = optarg; break;
		case 'f':
			// A second -f is refused, since a plain overwrite would lose the handle of the first
			// file.
			if (input_file) {
				fprintf(stderr, "Too many input files.\n");
				return status_error;
			}
			input_file = fopen(optarg, "r");
			if (!input_file) {
				fprintf(stderr, "%s: %s\n", opt.progname, strerror(errno));
				return status_error;
			}
			opt.input = input_file;
			break;
		case 'm': opt.merge = true; break;
		case 'n': opt.export_names = true; break;
		case 'N': opt.export_names = false; break;
		case 'p': opt.overlays.emplace_back(optarg); break;
		// -P and -t set the same two fields, so the later one wins: "-P /a -t /b" saves in /b with
		// commit working, while "-t /b -P /a" saves in /a with commit off.
		case 'P': opt.savedir = optarg; opt.commit_off = true; break;
		case 'q': opt.quiet = true; break;
		case 's': opt.strict = true; break;
		case 'S': opt.strict = false; break;
		case 't': opt.savedir = optarg; opt.commit_off = false; break;
		case 'X': opt.real_names = true; break;
		default:
			/* getopt has said what was wrong. */
			usage(opt.progname);
			return status_usage;
		}
	}

	// optind is the index of the first argument getopt did not consume: for "uci -q get a.b" it is
	// 2, giving the words "get" and "a.b".
	std::vector<std::string> words(argv + optind, argv + argc);
	if (words.size() == 1 && strcasecmp(words[0].c_str(), "help") == 0) {
		usage(opt.progname);
		return status_ok;
	}
	if (words.empty()) {
		usage(opt.progname);
		return status_usage;
	}

	int status;
	{
		// The inner block destroys the session before the input file it can reach through opt is
		// closed, and before stdout is flushed.
		tool_session session(opt);
		if (!session.ok()) {
			fprintf(stderr, "%s: Out of memory\n", opt.progname);
			status = status_error;
		} else {
			status = run_command(session, words);
			if (status == status_usage)
				usage(opt.progname);
		}
	}
	// input_file stays null without -f, so stdin is never closed here.
	if (input_file)
		fclose(input_file);
	// Output is buffered, so a write error such as a full disk may show up only now. It replaces
	// status_ok alone; an earlier failure keeps its own number.
	if (fflush(stdout) != 0 && status == status_ok)
		status = status_error;
	return status;
}
