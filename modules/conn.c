/* conn.c: the Lua module tessaryd.conn: the connection's socket, the few system calls the web plugins make, and error numbers */

/*
 * The module finds the connection's descriptor in a connection function
 * (sockio_read and its siblings carry it as their one upvalue) and works on
 * that descriptor with plain system calls; it never calls into the daemon.
 * It also has the clock, file facts, syslog line and process id that the
 * bundled plugins need, so that the daemon's parent, whose every mapping
 * each fork copies, loads no larger library for them.
 * Misuse raises; a failing system call returns nil and errno.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/time.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <lua.h>
#include <lauxlib.h>

static int push_failure(lua_State *L, int err)
{
	lua_pushnil(L);
	lua_pushinteger(L, err);
	return 2;
}

/* descriptor(fn): the integer upvalue of a C function with exactly one upvalue. */
static int conn_descriptor(lua_State *L)
{
	luaL_argcheck(L, lua_iscfunction(L, 1), 1, "connection function expected");
	if (lua_getupvalue(L, 1, 1) == NULL || lua_getupvalue(L, 1, 2) != NULL)
		return luaL_argerror(L, 1, "a function with one upvalue expected");
	luaL_argcheck(L, lua_type(L, -1) == LUA_TNUMBER, 1, "its upvalue is not a descriptor");
	lua_pushinteger(L, lua_tointeger(L, -1));
	return 1;
}

static int check_fd(lua_State *L, int arg)
{
	lua_Integer fd = luaL_checkinteger(L, arg);
	luaL_argcheck(L, fd >= 0 && fd <= 0x7fffffff, arg, "not a descriptor");
	return (int)fd;
}

/* Pushes the address text and port of an IPv4 or IPv6 socket address. */
static int push_address(lua_State *L, const struct sockaddr_storage *sa)
{
	char text[INET6_ADDRSTRLEN];
	int port;

	if (sa->ss_family == AF_INET) {
		const struct sockaddr_in *in = (const struct sockaddr_in *)sa;
		inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
		port = ntohs(in->sin_port);
	} else if (sa->ss_family == AF_INET6) {
		const struct sockaddr_in6 *in6 = (const struct sockaddr_in6 *)sa;
		inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
		port = ntohs(in6->sin6_port);
	} else {
		return push_failure(L, EAFNOSUPPORT);
	}
	lua_pushstring(L, text);
	lua_pushinteger(L, port);
	return 2;
}

typedef int (*address_call)(int, struct sockaddr *, socklen_t *);

static int push_address_of(lua_State *L, address_call call)
{
	int fd = check_fd(L, 1);
	struct sockaddr_storage sa;
	socklen_t len = sizeof sa;

	if (call(fd, (struct sockaddr *)&sa, &len) != 0)
		return push_failure(L, errno);
	return push_address(L, &sa);
}

/* peer(fd): the address and port of the other end; or nil, errno. */
static int conn_peer(lua_State *L)
{
	return push_address_of(L, getpeername);
}

/* sockname(fd): this end's address and port; or nil, errno. (lua-posix
   33.4's getsockname gives a record without an address.) */
static int conn_sockname(lua_State *L)
{
	return push_address_of(L, getsockname);
}

/* Sets a TCP option to on or off; true, or nil and errno. */
static int set_tcp_option(lua_State *L, int option)
{
	int fd = check_fd(L, 1);
	int value;

	luaL_checktype(L, 2, LUA_TBOOLEAN);
	value = lua_toboolean(L, 2);
	if (setsockopt(fd, IPPROTO_TCP, option, &value, sizeof value) != 0)
		return push_failure(L, errno);
	lua_pushboolean(L, 1);
	return 1;
}

/* nodelay(fd, on): small writes leave at once instead of waiting for an ACK. */
static int conn_nodelay(lua_State *L)
{
	return set_tcp_option(L, TCP_NODELAY);
}

/* cork(fd, on): while on, writes are held back until a full segment or uncorking. */
static int conn_cork(lua_State *L)
{
	return set_tcp_option(L, TCP_CORK);
}

static double monotonic_seconds(void)
{
	struct timespec t;

	clock_gettime(CLOCK_MONOTONIC, &t);
	return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

/* shutdown_write(fd): ends the sending side (a half-close), so that the peer
   reads the end of what was sent while its own input can still be read and
   dropped; true, or nil and errno. */
static int conn_shutdown_write(lua_State *L)
{
	if (shutdown(check_fd(L, 1), SHUT_WR) != 0)
		return push_failure(L, errno);
	lua_pushboolean(L, 1);
	return 1;
}

/* duplicate(fd): a second descriptor of fd's socket (close-on-exec), which
   another library may close without ending the connection; or nil and
   errno. */
static int conn_duplicate(lua_State *L)
{
	int fd = fcntl(check_fd(L, 1), F_DUPFD_CLOEXEC, 0);

	if (fd < 0)
		return push_failure(L, errno);
	lua_pushinteger(L, fd);
	return 1;
}

/* clock(): seconds on a clock that only goes forward (CLOCK_MONOTONIC). */
static int conn_clock(lua_State *L)
{
	lua_pushnumber(L, monotonic_seconds());
	return 1;
}

/* wait(fd, seconds[, "write"]): true once fd is readable (writable with
   "write"), has hung up or has an error (the call that follows tells
   which); false when the time ran out; nil and errno when poll failed. An
   interrupted poll goes on for the time left. */
static int conn_wait(lua_State *L)
{
	static const char *const directions[] = { "read", "write", NULL };
	int fd = check_fd(L, 1);
	lua_Number seconds = luaL_checknumber(L, 2);
	short events = luaL_checkoption(L, 3, "read", directions) == 1 ? POLLOUT : POLLIN;
	double stop;

	luaL_argcheck(L, seconds >= 0, 2, "seconds must not be negative");
	stop = monotonic_seconds() + seconds;
	for (;;) {
		struct pollfd p = { .fd = fd, .events = events };
		double left = (stop - monotonic_seconds()) * 1000;
		/* Whole milliseconds, rounded up so that the wait is never short. */
		int ms = left <= 0 ? 0 : left >= INT_MAX ? INT_MAX : (int)left + ((int)left < left);
		int n = poll(&p, 1, ms);

		if (n == 0 && left > INT_MAX)
			continue; /* longer than one poll can wait */
		if (n >= 0) {
			lua_pushboolean(L, n > 0);
			return 1;
		}
		if (errno != EINTR)
			return push_failure(L, errno);
	}
}

/* peek(fd, n): up to n bytes that have arrived, left in place for the next
   read; nil, 0 at end of stream; nil and errno (EAGAIN when nothing has
   come). Never waits. */
static int conn_peek(lua_State *L)
{
	int fd = check_fd(L, 1);
	lua_Integer n = luaL_checkinteger(L, 2);
	char buf[64];
	ssize_t got;

	luaL_argcheck(L, n > 0 && n <= (lua_Integer)sizeof buf, 2, "between 1 and 64 bytes");
	do
		got = recv(fd, buf, (size_t)n, MSG_PEEK | MSG_DONTWAIT);
	while (got < 0 && errno == EINTR);
	if (got < 0)
		return push_failure(L, errno);
	if (got == 0)
		return push_failure(L, 0);
	lua_pushlstring(L, buf, (size_t)got);
	return 1;
}

static double timeval_seconds(const struct timeval *t)
{
	return (double)t->tv_sec + (double)t->tv_usec * 1e-6;
}

/* timeouts(fd): the receive and send time-outs of the socket in seconds
   (0: none); or nil and errno. */
static int conn_timeouts(lua_State *L)
{
	int fd = check_fd(L, 1);
	struct timeval rcv, snd;
	socklen_t len = sizeof rcv;

	if (getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rcv, &len) != 0)
		return push_failure(L, errno);
	len = sizeof snd;
	if (getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &snd, &len) != 0)
		return push_failure(L, errno);
	lua_pushnumber(L, timeval_seconds(&rcv));
	lua_pushnumber(L, timeval_seconds(&snd));
	return 2;
}

/* stat(path): "file", "directory" or "other", the size in bytes and the
   modification time in seconds, of what path names after symbolic links;
   or nil and errno. */
static int conn_stat(lua_State *L)
{
	const char *path = luaL_checkstring(L, 1);
	struct stat st;

	if (stat(path, &st) != 0)
		return push_failure(L, errno);
	lua_pushstring(L, S_ISREG(st.st_mode) ? "file" : S_ISDIR(st.st_mode) ? "directory" : "other");
	lua_pushnumber(L, (lua_Number)st.st_size);
	lua_pushnumber(L, (lua_Number)st.st_mtime);
	return 3;
}

/* mode(path): the permission bits (and set-id and sticky bits) of what path
   names after symbolic links, e.g. 0600 as 384; or nil and errno. */
static int conn_mode(lua_State *L)
{
	const char *path = luaL_checkstring(L, 1);
	struct stat st;

	if (stat(path, &st) != 0)
		return push_failure(L, errno);
	lua_pushinteger(L, (lua_Integer)(st.st_mode & 07777));
	return 1;
}

/* realpath(path): the absolute path without symbolic links, "." or "..";
   or nil and errno. */
static int conn_realpath(lua_State *L)
{
	const char *path = luaL_checkstring(L, 1);
	char real[PATH_MAX];

	if (realpath(path, real) == NULL)
		return push_failure(L, errno);
	lua_pushstring(L, real);
	return 1;
}

/* The kind, size, modification time, device and inode of st, and the
   modification time's nanoseconds. */
static int push_stat(lua_State *L, const struct stat *st)
{
	lua_pushstring(L, S_ISREG(st->st_mode) ? "file" : S_ISDIR(st->st_mode) ? "directory" : "other");
	lua_pushnumber(L, (lua_Number)st->st_size);
	lua_pushnumber(L, (lua_Number)st->st_mtime);
	lua_pushnumber(L, (lua_Number)st->st_dev);
	lua_pushnumber(L, (lua_Number)st->st_ino);
	lua_pushnumber(L, (lua_Number)st->st_mtim.tv_nsec);
	return 6;
}

static int push_facts(lua_State *L, const char *path, const struct stat *st)
{
	lua_pushstring(L, path);
	return 1 + push_stat(L, st);
}

/* fstat(file): the kind, size, modification time, device, inode and the
   modification time's nanoseconds of an open io library file; or nil and
   errno. What was opened by name can be
   compared with what a lookup of that name found. */
static int conn_fstat(lua_State *L)
{
	FILE **stream = (FILE **)luaL_checkudata(L, 1, "FILE*");
	struct stat st;

	if (*stream == NULL)
		return luaL_error(L, "attempt to use a closed file");
	if (fstat(fileno(*stream), &st) != 0)
		return push_failure(L, errno);
	return push_stat(L, &st);
}

/* Looks at each name of rel below path (len bytes long, a real path) with
   lstat, appending it to path; leaves in st what the last one names. 0
   when rel is walked whole, 1 when a symbolic link, "." or ".." stops the
   walk (rel is moved to it), or an errno value. */
static int walk(char *path, size_t len, const char **relp, struct stat *st, int *looked)
{
	const char *rel = *relp;

	while (*rel != '\0') {
		const char *slash = strchr(rel, '/');
		const char *end = slash ? slash : rel + strlen(rel);
		size_t n = (size_t)(end - rel);

		/* A name followed by a slash must be a directory, as for realpath. */
		if (*looked && !S_ISDIR(st->st_mode))
			return ENOTDIR;
		if (n == 0) {
			rel++;
			continue;
		}
		if ((n == 1 && rel[0] == '.') || (n == 2 && rel[0] == '.' && rel[1] == '.'))
			break;
		if (len + 1 + n >= PATH_MAX)
			return ENAMETOOLONG;
		if (len > 1) /* not the root "/" */
			path[len++] = '/';
		memcpy(path + len, rel, n);
		len += n;
		path[len] = '\0';
		if (lstat(path, st) != 0)
			return errno;
		*looked = 1;
		if (S_ISLNK(st->st_mode))
			break;
		rel = end;
	}
	*relp = rel;
	return *rel != '\0';
}

/* What lookup gives for a path with a symbolic link, "." or "..": realpath,
   and then each name of the real path looked at without following links,
   so that the device and inode are those of a file that was reached
   through no link; a link met there (one made since realpath) fails. */
static int lookup_resolved(lua_State *L, const char *path)
{
	char real[PATH_MAX];
	char walked[PATH_MAX] = "/";
	const char *rel = real;
	struct stat st;
	int looked = 0, r;

	if (realpath(path, real) == NULL)
		return push_failure(L, errno);
	r = walk(walked, 1, &rel, &st, &looked);
	if (r == 1)
		return push_failure(L, ELOOP);
	if (r == 0 && !looked && lstat(walked, &st) != 0)
		r = errno;
	if (r != 0)
		return push_failure(L, r);
	return push_facts(L, real, &st);
}

/* lookup(root, rel): realpath(root .. "/" .. rel) and the kind, size,
   modification time, device, inode and the modification time's
   nanoseconds of what it names, for a root that is a real path already.
   Below the root, each name is looked at with one lstat, so a file
   without symbolic links on its way costs one system call a name instead
   of a readlink for every name of the whole path and a stat; a link, "."
   or ".." hands the whole path to realpath. Or nil and errno. */
static int conn_lookup(lua_State *L)
{
	size_t root_len;
	const char *root = luaL_checklstring(L, 1, &root_len);
	size_t whole_len;
	const char *whole = luaL_checklstring(L, 2, &whole_len);
	const char *rel = whole;
	char path[PATH_MAX];
	struct stat st;
	int looked = 0; /* the root itself is looked at only when rel names it */
	int r;

	luaL_argcheck(L, root[0] == '/', 1, "an absolute path expected");
	if (strlen(root) != root_len || strlen(whole) != whole_len)
		return push_failure(L, ENOENT); /* no name holds a NUL byte */
	if (root_len >= sizeof path)
		return push_failure(L, ENAMETOOLONG);
	memcpy(path, root, root_len + 1);
	r = walk(path, root_len, &rel, &st, &looked);
	if (r == 0 && !looked && lstat(path, &st) != 0)
		r = errno;
	if (r == 1) {
		/* A link, "." or "..": the whole path is resolved as written. */
		lua_pushfstring(L, "%s/%s", root, whole);
		return lookup_resolved(L, lua_tostring(L, -1));
	}
	if (r != 0)
		return push_failure(L, r);
	return push_facts(L, path, &st);
}

/* syslog(text): one line to syslog at facility daemon, priority info. The
   identity is the one the host process opened syslog with (the daemon's is
   "tessaryd"); the module opens nothing, since the identity must outlive it. */
static int conn_syslog(lua_State *L)
{
	const char *text = luaL_checkstring(L, 1);

	syslog(LOG_DAEMON | LOG_INFO, "%s", text);
	return 0;
}

/* reachable(): true when the local syslog socket takes a connection,
   as the C library's syslog() makes it (a datagram socket, else a stream
   one, at /dev/log); else nil, errno and its text. syslog() itself drops a
   line it cannot deliver without a word. */
static int conn_syslog_reachable(lua_State *L)
{
	struct sockaddr_un addr = { .sun_family = AF_UNIX, .sun_path = "/dev/log" };
	int err = 0;

	for (int i = 0; i < 2; i++) {
		int fd = socket(AF_UNIX, (i == 0 ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
		if (fd < 0)
			return push_failure(L, errno);
		int r = connect(fd, (const struct sockaddr *)&addr, sizeof addr);
		err = errno;
		close(fd);
		if (r == 0) {
			lua_pushboolean(L, 1);
			return 1;
		}
		if (err != EPROTOTYPE)
			break;
	}
	push_failure(L, err);
	lua_pushstring(L, strerror(err));
	return 3;
}

/* getpid(): this process's id. */
static int conn_getpid(lua_State *L)
{
	lua_pushinteger(L, getpid());
	return 1;
}

static void on_sigpipe(int sig)
{
	(void)sig;
}

/* catch_sigpipe(): a write to a connection the peer has closed then fails
   with EPIPE instead of ending the process, for libraries that write with
   plain write() (OpenSSL's socket layer). A handler rather than SIG_IGN, so
   that a program the process runs gets the default back at exec. True, or
   nil and errno. */
static int conn_catch_sigpipe(lua_State *L)
{
	struct sigaction sa;

	memset(&sa, 0, sizeof sa);
	sa.sa_handler = on_sigpipe;
	sigemptyset(&sa.sa_mask);
	sa.sa_flags = SA_RESTART;
	if (sigaction(SIGPIPE, &sa, NULL) != 0)
		return push_failure(L, errno);
	lua_pushboolean(L, 1);
	return 1;
}

/* One table a concern: the connection's socket; names and facts of files;
   the clock; the syslog line; the process; and the error numbers that the
   socket functions hand to scripts. One shared object carries them all, so
   that the daemon's parent maps one library for them. */
static const luaL_Reg socket_functions[] = {
	{ "descriptor", conn_descriptor },
	{ "peer", conn_peer },
	{ "sockname", conn_sockname },
	{ "nodelay", conn_nodelay },
	{ "cork", conn_cork },
	{ "wait", conn_wait },
	{ "shutdown_write", conn_shutdown_write },
	{ "duplicate", conn_duplicate },
	{ "peek", conn_peek },
	{ "timeouts", conn_timeouts },
	{ NULL, NULL },
};

static const luaL_Reg files_functions[] = {
	{ "stat", conn_stat },
	{ "mode", conn_mode },
	{ "realpath", conn_realpath },
	{ "lookup", conn_lookup },
	{ "fstat", conn_fstat },
	{ NULL, NULL },
};

static const luaL_Reg time_functions[] = {
	{ "monotonic", conn_clock },
	{ NULL, NULL },
};

static const luaL_Reg log_functions[] = {
	{ "syslog", conn_syslog },
	{ "reachable", conn_syslog_reachable },
	{ NULL, NULL },
};

static const luaL_Reg process_functions[] = {
	{ "getpid", conn_getpid },
	{ "catch_sigpipe", conn_catch_sigpipe },
	{ NULL, NULL },
};

static const struct {
	const char *name;
	int value;
} error_numbers[] = {
	{ "EAGAIN", EAGAIN }, { "EWOULDBLOCK", EWOULDBLOCK }, { "EINTR", EINTR },
	{ "EBADF", EBADF }, { "EPIPE", EPIPE }, { "ECONNRESET", ECONNRESET },
	{ "ENOENT", ENOENT }, { "ENOTDIR", ENOTDIR },
};

static void set_table(lua_State *L, const char *name, const luaL_Reg *functions)
{
	lua_newtable(L);
	luaL_register(L, NULL, functions);
	lua_setfield(L, -2, name);
}

int luaopen_tessaryd_conn(lua_State *L)
{
	lua_newtable(L);
	set_table(L, "socket", socket_functions);
	set_table(L, "files", files_functions);
	set_table(L, "time", time_functions);
	set_table(L, "log", log_functions);
	set_table(L, "process", process_functions);
	lua_newtable(L);
	for (size_t i = 0; i < sizeof error_numbers / sizeof error_numbers[0]; i++) {
		lua_pushinteger(L, error_numbers[i].value);
		lua_setfield(L, -2, error_numbers[i].name);
	}
	lua_setfield(L, -2, "errno");
	return 1;
}
