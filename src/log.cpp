/* log.cpp: the daemon's one log sink, syslog or standard output */
#include "log.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

static int daemonize;

/* Longest text a line carries; the rest is cut, as vsnprintf cuts it. */
static constexpr size_t log_text_max = 255;

void log_start(int flag)
{
	daemonize = flag;
	/* No options: no pid in the line, no console fallback, and the
	   connection to syslog is made on the first line. */
	openlog("tessaryd", 0, 0);
}

void log_printf(const char *fmt, ...)
{
	char buf[log_text_max + 1];
	va_list ap;

	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);

	if (daemonize)
		syslog(LOG_USER | LOG_CRIT, "%s", buf);
	else
		fputs(buf, stdout);
}

/* Appends src to buf at *len, never past cap; no libc formatting, which is
   not async-signal-safe. */
static void append(char *buf, size_t cap, size_t *len, const char *src, size_t max)
{
	for (size_t i = 0; i < max && src[i] != '\0' && *len < cap; i++)
		buf[(*len)++] = src[i];
}

static void write_all(int fd, const char *buf, size_t len)
{
	while (len > 0) {
		ssize_t n = write(fd, buf, len);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return;
		buf += n;
		len -= static_cast<size_t>(n);
	}
}

/* One datagram to the local syslog socket, on a socket of its own: the
   one that syslog() keeps may be in use by the interrupted code. */
static void send_to_syslog(const char *line, size_t len)
{
	struct sockaddr_un addr;
	memset(&addr, 0, sizeof(addr));
	addr.sun_family = AF_UNIX;
	memcpy(addr.sun_path, "/dev/log", sizeof("/dev/log"));

	int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return;
	if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) == 0)
		send(fd, line, len, MSG_NOSIGNAL);
	close(fd);
}

void log_signal_line(const char *text)
{
	int saved = errno;

	if (daemonize) {
		/* "<10>": LOG_USER|LOG_CRIT, then the identity that log_start set. */
		static const char head[] = "<10>tessaryd: ";
		char line[sizeof(head) + log_text_max + 1];
		size_t len = 0;
		append(line, sizeof(line) - 1, &len, head, sizeof(head) - 1);
		append(line, sizeof(line) - 1, &len, text, log_text_max);
		line[len] = '\0';
		send_to_syslog(line, len);
	} else {
		write_all(STDOUT_FILENO, text, strnlen(text, log_text_max));
	}

	errno = saved;
}
