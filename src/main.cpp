/* main.cpp: start-up, the listener and the connection workers */
#include "lib/luaplugin.hpp"
#include "log.hpp"
#include "forkcost.hpp"
#include "signal.hpp"
#include "sockio.hpp"
#include "uci.hpp"

#include <lua.hpp>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

static const char default_plugin_path[] = "/usr/lib/tessaryd/plugins/";

/* Borrowed by the plugin host for the life of the process: argv[1], a value
   inside the configuration context (never released), or a copy of the
   default. */
static const char *plugin_path;
static int port;
static struct timeval timeout;
static luaplugin_ctx ctx;
static luaplugin_entry *e;

/* Runs one hook over every plugin, in registry order. */
static void run_hook(const char *name)
{
	for (luaplugin_list *l = ctx.list.next; l != &ctx.list; l = l->next) {
		e = luaplugin_entry_of(l);
		lua_pushstring(ctx.L, name);
		luaplugin_call(e, 0);
	}
}

static void load_orvel(const char *dir)
{
	/* Every later step needs the state, so there is no going on without it. */
	if (luaplugin_init(&ctx, dir) != 0) {
		fputs("tessaryd: cannot create the Lua state\n", stderr);
		exit(1);
	}
	luaplugin_scan(&ctx);
	run_hook("initialize");
	run_hook("register");
	run_hook("filter");
}

[[noreturn]] static void serve(int listener, int fd)
{
	close(listener);
	forkcost_worker_start(ctx.L);
	setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
	setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
	sockio_publish(ctx.L, fd);
	run_hook("accept");
	luaplugin_done(&ctx);
	sockio_release(fd);
	exit(0);
}

[[noreturn]] static void listen_and_serve(void)
{
	/* Refused rather than cut to its low 16 bits, which would listen on a
	   port nobody configured; 0 (also what text without digits reads as)
	   would listen on a port the kernel picks and nobody is told. */
	if (port < 1 || port > 65535) {
		fprintf(stderr, "tessaryd: port %d is out of range (1-65535)\n", port);
		exit(1);
	}

	struct sockaddr_in addr;
	memset(&addr, 0, sizeof(addr));
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_ANY);
	addr.sin_port = htons(static_cast<uint16_t>(port));

	int listener = socket(AF_INET, SOCK_STREAM, 0);
	if (listener < 0) {
		perror("server: socket");
		exit(1);
	}
	int reuse = 1;
	if (setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) < 0) {
		perror("setsockopt");
		exit(1);
	}
	if (bind(listener, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) < 0) {
		int saved = errno;
		close(listener);
		errno = saved;
		perror("server: bind");
		exit(1);
	}
	if (listen(listener, 10) < 0) {
		perror("listen");
		exit(1);
	}

	/* Output that the start-up hooks left in a stream's buffer (stdout, or a
	   file they opened) would otherwise be written again by every worker
	   that flushes or closes its copy. */
	fflush(nullptr);

	for (;;) {
		struct sockaddr_storage peer;
		static_assert(sizeof(peer) == 128);
		socklen_t peer_len = sizeof(peer);
		signal_quiet_wait = 1;
		int fd = accept(listener, reinterpret_cast<struct sockaddr *>(&peer), &peer_len);
		signal_quiet_wait = 0;
		if (fd < 0) {
			perror("accept");
			continue;
		}
		if (fork() == 0)
			serve(listener, fd);
		/* Also when fork failed: the client then sees its connection closed. */
		close(fd);
	}
}

int main(int argc, char **argv)
{
	static uci_context *uci;

	forkcost_start();
	log_start(1);
	timeout.tv_usec = 0;
	uci = ucix_init("tessaryd");
	if (uci) {
		plugin_path = ucix_get_option(uci, "tessaryd", "tessaryd", "path");
		port = ucix_get_option_int(uci, "tessaryd", "tessaryd", "port", 80);
		timeout.tv_sec = ucix_get_option_int(uci, "tessaryd", "tessaryd", "timeout", 90);
	} else {
		port = 8080;
		timeout.tv_sec = 90;
	}
	if (!plugin_path) {
		plugin_path = strdup(default_plugin_path);
		/* The literal lives as long as the process, too. */
		if (!plugin_path)
			plugin_path = default_plugin_path;
	}
	setup_signals();
	if (argc == 2) {
		load_orvel(argv[1]);
		port = 8080;
	} else {
		load_orvel(plugin_path);
	}
	forkcost_before_first_fork(ctx.L);
	listen_and_serve();
}
