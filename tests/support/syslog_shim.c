/* syslog_shim.c: LD_PRELOAD library that hands a process's syslog lines to a test's socket */

/*
 * With TESSARYD_TEST_SYSLOG naming a unix datagram socket, every syslog()
 * line (also through __syslog_chk and vsyslog) goes there as one datagram
 * "<PRI>IDENT: MESSAGE", the message formatted with the caller's own format
 * and nothing added: no time stamp, no pid, no newline. A connect() to the
 * AF_UNIX address "/dev/log" is sent to the same socket instead, so code
 * that writes to syslog's socket itself is seen too. Without the variable
 * every call goes to the C library unchanged. No root is needed, and the
 * machine's syslog never sees a test's lines.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

static struct sockaddr_un target;
static int have_target;
static char ident[128];
static int facility = LOG_USER;

static int (*real_connect)(int, const struct sockaddr *, socklen_t);
static void (*real_openlog)(const char *, int, int);
static void (*real_vsyslog)(int, const char *, va_list);
static void (*real_closelog)(void);

/* Resolved once at load time: connect() may be called from a signal
   handler, where dlsym is not safe. */
__attribute__((constructor)) static void shim_init(void)
{
	real_connect = (int (*)(int, const struct sockaddr *, socklen_t))dlsym(RTLD_NEXT, "connect");
	real_openlog = (void (*)(const char *, int, int))dlsym(RTLD_NEXT, "openlog");
	real_vsyslog = (void (*)(int, const char *, va_list))dlsym(RTLD_NEXT, "vsyslog");
	real_closelog = (void (*)(void))dlsym(RTLD_NEXT, "closelog");

	const char *path = getenv("TESSARYD_TEST_SYSLOG");
	if (path && *path && strlen(path) < sizeof(target.sun_path)) {
		target.sun_family = AF_UNIX;
		strcpy(target.sun_path, path);
		have_target = 1;
	}
	snprintf(ident, sizeof(ident), "%s", program_invocation_short_name);
}

static int is_dev_log(const struct sockaddr *addr, socklen_t len)
{
	static const char dev_log[] = "/dev/log";
	const struct sockaddr_un *un = (const struct sockaddr_un *)addr;
	return addr && len >= offsetof(struct sockaddr_un, sun_path) + sizeof(dev_log) &&
	       un->sun_family == AF_UNIX && memcmp(un->sun_path, dev_log, sizeof(dev_log)) == 0;
}

int connect(int fd, const struct sockaddr *addr, socklen_t len)
{
	if (have_target && is_dev_log(addr, len))
		return real_connect(fd, (const struct sockaddr *)&target, sizeof(target));
	return real_connect(fd, addr, len);
}

void openlog(const char *id, int option, int fac)
{
	if (!have_target) {
		real_openlog(id, option, fac);
		return;
	}
	snprintf(ident, sizeof(ident), "%s", id ? id : program_invocation_short_name);
	/* As the C library does: a facility of 0 keeps the current one. */
	if (fac != 0 && (fac & ~LOG_FACMASK) == 0)
		facility = fac;
}

void closelog(void)
{
	if (!have_target)
		real_closelog();
}

void vsyslog(int pri, const char *fmt, va_list ap)
{
	if (!have_target) {
		real_vsyslog(pri, fmt, ap);
		return;
	}
	if ((pri & LOG_FACMASK) == 0)
		pri |= facility;

	int saved = errno;
	char line[8192];
	int head = snprintf(line, sizeof(line), "<%d>%s: ", pri, ident);
	if (head < 0 || (size_t)head >= sizeof(line))
		return;
	errno = saved; /* for %m */
	int body = vsnprintf(line + head, sizeof(line) - (size_t)head, fmt, ap);
	if (body < 0)
		return;
	size_t len = (size_t)head + (size_t)body;
	if (len >= sizeof(line))
		len = sizeof(line) - 1;

	int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd >= 0) {
		sendto(fd, line, len, 0, (const struct sockaddr *)&target, sizeof(target));
		close(fd);
	}
	errno = saved;
}

void syslog(int pri, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vsyslog(pri, fmt, ap);
	va_end(ap);
}

/* The fortified entry points that _FORTIFY_SOURCE builds call instead. */
void __vsyslog_chk(int pri, int flag, const char *fmt, va_list ap)
{
	(void)flag;
	vsyslog(pri, fmt, ap);
}

void __syslog_chk(int pri, int flag, const char *fmt, ...)
{
	va_list ap;
	(void)flag;
	va_start(ap, fmt);
	vsyslog(pri, fmt, ap);
	va_end(ap);
}
