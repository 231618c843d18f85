/* check.cpp: tessaryd-check, loads the plugin directory as the daemon does and reports what fails */
#include "lib/luaplugin.hpp"
#include "log.hpp"
#include "uci.hpp"

#include <lua.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <strings.h>
#include <sys/stat.h>

/*
 * The daemon reports a broken plugin with one line on standard error and
 * serves on all the same. This check runs the same plugin host on the same
 * directory, with the same start-up hook passes, and exits 1 when anything
 * failed, so that a service manager can refuse the start. It opens no
 * socket: it only says which port the daemon will bind and whether that
 * port is held now.
 *
 * Exit status: 0 nothing failed; 1 a failure; 2 a wrong command line.
 */

static const char default_plugin_path[] = "/usr/lib/tessaryd/plugins/";

static const char *plugin_path;
static int port;
static luaplugin_ctx ctx;
/* What the host is doing when it reports an error: "load" or the hook's name. */
static const char *step;
static int failures;

/* The plugin's path, with one '/' after the directory also when the
   directory is given with a trailing one. */
static void write_plugin_name(FILE *out, const luaplugin_entry *e)
{
	size_t dir_len = strlen(plugin_path);
	size_t skip = dir_len > 0 && plugin_path[dir_len - 1] == '/' ? 1 : 0;
	fwrite(e->filename, 1, dir_len, out);
	fputs(e->filename + dir_len + skip, out);
}

/* One failure: "FILE: STEP: TEXT" on a line of its own. Lines of a longer
   text (the paths that a failed require tried) follow indented. */
static void report(const luaplugin_entry *e, const char *text, size_t len, void *)
{
	while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r'))
		len--;
	failures++;
	write_plugin_name(stderr, e);
	fprintf(stderr, ": %s: ", step);
	for (size_t i = 0; i < len; i++) {
		fputc(text[i], stderr);
		if (text[i] == '\n' && i + 1 < len && text[i + 1] != '\t')
			fputc('\t', stderr);
	}
	fputc('\n', stderr);
}

/* The settings, read as the daemon's start-up reads them. */
static uci_context *read_settings(int argc, char **argv)
{
	uci_context *uci = ucix_init("tessaryd");
	if (uci) {
		plugin_path = ucix_get_option(uci, "tessaryd", "tessaryd", "path");
		port = ucix_get_option_int(uci, "tessaryd", "tessaryd", "port", 80);
	} else {
		port = 8080;
	}
	if (!plugin_path)
		plugin_path = default_plugin_path;
	if (argc == 2) {
		plugin_path = argv[1];
		port = 8080;
	}
	return uci;
}

static void run_hook(const char *name)
{
	step = name;
	for (luaplugin_list *l = ctx.list.next; l != &ctx.list; l = l->next) {
		lua_pushstring(ctx.L, name);
		luaplugin_call(luaplugin_entry_of(l), 0);
	}
}

/* Loads every plugin and runs the three start-up hook passes; the number
   of plugins found. */
static int check_plugins(void)
{
	struct stat st;
	const char *why = nullptr;
	if (stat(plugin_path, &st) != 0)
		why = strerror(errno);
	else if (!S_ISDIR(st.st_mode))
		why = "not a directory";
	if (why) {
		failures++;
		fprintf(stderr, "tessaryd-check: %s: %s\n", plugin_path, why);
		return 0;
	}
	if (luaplugin_init(&ctx, plugin_path) != 0) {
		failures++;
		fputs("tessaryd-check: cannot create the Lua state\n", stderr);
		return 0;
	}
	luaplugin_set_report(report, nullptr);
	step = "load";
	luaplugin_scan(&ctx);

	int plugins = 0;
	for (luaplugin_list *l = ctx.list.next; l != &ctx.list; l = l->next) {
		const luaplugin_entry *e = luaplugin_entry_of(l);
		plugins++;
		/* The host loads only files dated after the epoch. */
		if (!e->loaded) {
			failures++;
			write_plugin_name(stderr, e);
			fputs(": load: not loaded: its modification time is not after 1970\n", stderr);
		}
	}
	if (plugins == 0) {
		failures++;
		fprintf(stderr, "tessaryd-check: %s: holds no plugin (no *.lua file)\n", plugin_path);
		return 0;
	}
	run_hook("initialize");
	run_hook("register");
	run_hook("filter");
	return plugins;
}

/* 1 when a socket listens on port at an address that a bind to every IPv4
   address collides with: any IPv4 one, and IPv6's any address or a
   v4-mapped one (a dual-stack socket takes IPv4 too); 0 when none does; -1
   when the tables cannot be read. Through /proc/self, since a service with
   ProcSubset=pid has no /proc/net link. */
static int port_held(int wanted)
{
	int held = -1;
	for (const char *table : { "/proc/self/net/tcp", "/proc/self/net/tcp6" }) {
		FILE *f = fopen(table, "re");
		if (!f)
			continue;
		if (held < 0)
			held = 0;
		char line[512];
		while (fgets(line, sizeof line, f)) {
			char addr[33];
			unsigned local_port, state;
			if (sscanf(line, " %*u: %32[0-9A-Fa-f]:%x %*s %x", addr, &local_port, &state) != 3)
				continue;
			/* 0A: listening */
			if (state != 0x0A || local_port != static_cast<unsigned>(wanted))
				continue;
			size_t len = strlen(addr);
			bool ipv4 = len == 8;
			bool ipv6_any = len == 32 && strspn(addr, "0") == 32;
			bool ipv4_mapped = len == 32 && strncasecmp(addr, "0000000000000000FFFF0000", 24) == 0;
			if (ipv4 || ipv6_any || ipv4_mapped)
				held = 1;
		}
		fclose(f);
	}
	return held;
}

static void check_port(void)
{
	/* The daemon refuses these after its start-up hooks, with status 1. */
	if (port < 1 || port > 65535) {
		failures++;
		fprintf(stderr, "tessaryd-check: port %d is out of range (1-65535): the daemon will exit with status 1\n",
			port);
		return;
	}
	printf("tessaryd-check: the daemon will listen on port %d of every IPv4 address\n", port);
	switch (port_held(port)) {
	case 1:
		fprintf(stderr,
			"tessaryd-check: port %d is already held by a listening socket: the daemon cannot bind it while it is"
			" (a running tessaryd holds its own)\n", port);
		break;
	case -1:
		printf("tessaryd-check: cannot read /proc/self/net/tcp to tell whether port %d is free\n", port);
		break;
	}
}

int main(int argc, char **argv)
{
	if (argc > 2) {
		fputs("usage: tessaryd-check [plugin-directory]\n", stderr);
		return 2;
	}
	/* The check's lines and those of plugins, in the order written, also
	   into a journal's pipe. */
	setvbuf(stdout, nullptr, _IOLBF, 0);
	/* The configuration layer's "missing or corrupt" line goes to standard
	   output with the check's other lines, not to syslog. */
	log_start(0);
	uci_context *uci = read_settings(argc, argv);

	int plugins = check_plugins();
	check_port();
	if (failures)
		fprintf(stderr, "tessaryd-check: %s: %d failure%s\n", plugin_path, failures, failures == 1 ? "" : "s");
	else
		printf("tessaryd-check: %s: %d plugin%s loaded, start-up hooks ran without error\n", plugin_path,
		       plugins, plugins == 1 ? "" : "s");
	if (ctx.list.next)
		luaplugin_done(&ctx);
	if (uci)
		ucix_cleanup(uci);
	fflush(nullptr);
	return failures ? 1 : 0;
}
