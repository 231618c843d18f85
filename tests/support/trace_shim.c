/* trace_shim.c: LD_PRELOAD library that reports a few of a process's calls to a test's socket */

/*
 * With TESSARYD_TEST_TRACE naming a unix datagram socket, these calls are
 * reported there, one datagram each, before they go on to the C library
 * unchanged:
 *   "PID glob PATTERN"                    glob() and glob64()
 *   "PID setsockopt SO_RCVTIMEO SEC USEC" likewise SO_SNDTIMEO
 *   "PID setsockopt SO_REUSEADDR N"
 *   "PID setsockopt LEVEL NAME"           any other option
 *   "PID exit STATUS", "PID _exit STATUS"
 * It lets a test see settings that leave no other trace outside the
 * process: the plugin directory searched, the connection time-outs, and the
 * status that a worker ends with even though the daemon reaps it. Only
 * async-signal-safe calls are made, since _exit is called from signal
 * handlers.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <glob.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

static struct sockaddr_un target;
static int have_target;

static int (*real_glob)(const char *, int, int (*)(const char *, int), glob_t *);
static int (*real_glob64)(const char *, int, int (*)(const char *, int), glob64_t *);
static int (*real_setsockopt)(int, int, int, const void *, socklen_t);
static void (*real_exit)(int);
static void (*real__exit)(int);

__attribute__((constructor)) static void shim_init(void)
{
	real_glob = (int (*)(const char *, int, int (*)(const char *, int), glob_t *))dlsym(RTLD_NEXT, "glob");
	real_glob64 = (int (*)(const char *, int, int (*)(const char *, int), glob64_t *))dlsym(RTLD_NEXT, "glob64");
	real_setsockopt = (int (*)(int, int, int, const void *, socklen_t))dlsym(RTLD_NEXT, "setsockopt");
	real_exit = (void (*)(int))dlsym(RTLD_NEXT, "exit");
	real__exit = (void (*)(int))dlsym(RTLD_NEXT, "_exit");

	const char *path = getenv("TESSARYD_TEST_TRACE");
	if (path && *path && strlen(path) < sizeof(target.sun_path)) {
		target.sun_family = AF_UNIX;
		strcpy(target.sun_path, path);
		have_target = 1;
	}
}

struct line {
	char text[4200];
	size_t len;
};

static void put(struct line *l, const char *s)
{
	while (*s && l->len < sizeof(l->text))
		l->text[l->len++] = *s++;
}

static void put_long(struct line *l, long v)
{
	char digits[24];
	int n = 0;
	unsigned long u = v < 0 ? 0UL - (unsigned long)v : (unsigned long)v;
	do
		digits[n++] = (char)('0' + u % 10);
	while ((u /= 10) != 0);
	if (v < 0)
		put(l, "-");
	while (n > 0 && l->len < sizeof(l->text))
		l->text[l->len++] = digits[--n];
}

static void start(struct line *l, const char *what)
{
	l->len = 0;
	put_long(l, (long)getpid());
	put(l, " ");
	put(l, what);
}

static void send_line(const struct line *l)
{
	if (!have_target)
		return;
	int saved = errno;
	int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd >= 0) {
		sendto(fd, l->text, l->len, 0, (const struct sockaddr *)&target, sizeof(target));
		close(fd);
	}
	errno = saved;
}

static void report_glob(const char *pattern)
{
	struct line l;
	start(&l, "glob ");
	put(&l, pattern ? pattern : "(null)");
	send_line(&l);
}

int glob(const char *pattern, int flags, int (*errfunc)(const char *, int), glob_t *pglob)
{
	report_glob(pattern);
	return real_glob(pattern, flags, errfunc, pglob);
}

int glob64(const char *pattern, int flags, int (*errfunc)(const char *, int), glob64_t *pglob)
{
	report_glob(pattern);
	return real_glob64(pattern, flags, errfunc, pglob);
}

int setsockopt(int fd, int level, int name, const void *value, socklen_t len)
{
	struct line l;
	start(&l, "setsockopt ");
	if (level == SOL_SOCKET && (name == SO_RCVTIMEO || name == SO_SNDTIMEO) &&
	    value && len >= sizeof(struct timeval)) {
		const struct timeval *tv = value;
		put(&l, name == SO_RCVTIMEO ? "SO_RCVTIMEO " : "SO_SNDTIMEO ");
		put_long(&l, (long)tv->tv_sec);
		put(&l, " ");
		put_long(&l, (long)tv->tv_usec);
	} else if (level == SOL_SOCKET && name == SO_REUSEADDR && value && len >= sizeof(int)) {
		put(&l, "SO_REUSEADDR ");
		put_long(&l, *(const int *)value);
	} else {
		put_long(&l, level);
		put(&l, " ");
		put_long(&l, name);
	}
	send_line(&l);
	return real_setsockopt(fd, level, name, value, len);
}

static void report_exit(const char *what, int status)
{
	struct line l;
	start(&l, what);
	put_long(&l, status);
	send_line(&l);
}

void exit(int status)
{
	report_exit("exit ", status);
	real_exit(status);
	__builtin_unreachable();
}

void _exit(int status)
{
	report_exit("_exit ", status);
	real__exit(status);
	__builtin_unreachable();
}
