/* fork-c.c: the bare fork-per-connection server that the benchmarks hold tessaryd against */

/*
 * The parent does what tessaryd's parent does per connection and no more:
 * accept, fork, close, and a SIGCHLD handler that reaps with a WNOHANG loop.
 * The child reads the request once, writes a fixed answer shaped like
 * tessaryd's answer to /hello, and exits. Usage: fork-c PORT (on 127.0.0.1).
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

static const char answer[] =
	"HTTP/1.1 200 OK\r\n"
	"Date: Thu, 01 Jan 2026 00:00:00 GMT\r\n"
	"Server: fork-c\r\n"
	"Content-Type: text/plain; charset=utf-8\r\n"
	"X-Content-Type-Options: nosniff\r\n"
	"Content-Length: 14\r\n"
	"Connection: close\r\n"
	"\r\n"
	"Hello, world!\n";

static void reap(int sig)
{
	int saved = errno;
	(void)sig;
	while (waitpid(-1, NULL, WNOHANG) > 0)
		;
	errno = saved;
}

static void serve(int fd)
{
	char request[4096];
	if (read(fd, request, sizeof request) > 0)
		send(fd, answer, sizeof answer - 1, MSG_NOSIGNAL);
	close(fd);
	_exit(0);
}

int main(int argc, char **argv)
{
	if (argc != 2) {
		fputs("usage: fork-c PORT\n", stderr);
		return 2;
	}
	struct sigaction sa;
	memset(&sa, 0, sizeof sa);
	sigemptyset(&sa.sa_mask);
	sa.sa_handler = reap;
	sa.sa_flags = SA_RESTART;
	sigaction(SIGCHLD, &sa, NULL);

	struct sockaddr_in addr;
	memset(&addr, 0, sizeof addr);
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	addr.sin_port = htons((unsigned short)atoi(argv[1]));

	int one = 1;
	int listener = socket(AF_INET, SOCK_STREAM, 0);
	if (listener < 0 || setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0 ||
	    bind(listener, (struct sockaddr *)&addr, sizeof addr) < 0 || listen(listener, 10) < 0) {
		perror("fork-c");
		return 1;
	}
	for (;;) {
		int fd = accept(listener, NULL, NULL);
		if (fd < 0)
			continue;
		if (fork() == 0) {
			close(listener);
			serve(fd);
		}
		close(fd);
	}
}
