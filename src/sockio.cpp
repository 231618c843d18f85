/* sockio.cpp: the Lua functions that read from, write to, send files over and close a worker's connection */
#include "sockio.hpp"

#include "lib/lua_error_text.hpp"
#include "signal.hpp"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <lua.hpp>

namespace {

/* Descriptors that sockio_close has closed. The closures keep the old number,
   and the system hands it to the next file the worker opens; this record keeps
   them off that file. One bit per number below the kernel's default ceiling on
   descriptors (fs.nr_open), in zeroed storage whose untouched pages cost
   nothing; numbers above it are not tracked. */
constexpr int closed_limit = 1 << 20;
constexpr int word_bits = 64;
uint64_t closed_fds[closed_limit / word_bits];

bool fd_closed(int fd)
{
	if (fd < 0 || fd >= closed_limit)
		return false;
	return (closed_fds[fd / word_bits] >> (fd % word_bits)) & 1;
}

void mark_fd(int fd, bool closed)
{
	if (fd < 0 || fd >= closed_limit)
		return;
	const uint64_t bit = uint64_t{1} << (fd % word_bits);
	uint64_t &word = closed_fds[fd / word_bits];
	/* A bit already clear is left unwritten: a worker's first publish would
	   otherwise give it a private page of zeros. */
	if (closed)
		word |= bit;
	else if (word & bit)
		word &= ~bit;
}

int connection_fd(lua_State *L)
{
	return static_cast<int>(lua_tointeger(L, lua_upvalueindex(1)));
}

/* Bytes read from the connection, on their way into a Lua string. */
struct read_bytes {
	const char *data;
	size_t len;
};

int push_read_bytes(lua_State *L)
{
	const read_bytes *r = static_cast<const read_bytes *>(lua_touserdata(L, 1));
	lua_pushlstring(L, r->data, r->len);
	return 1;
}

/* sendfile has no flag against SIGPIPE, and a peer that has gone away raises
   one, which by default ends the worker before its clean-up. So the signal is
   blocked for the transfer and taken off again if the transfer raised it. The
   disposition stays the default, which programs started by plugins inherit. */
struct sigpipe_hold {
	sigset_t old_mask;
	bool was_pending;
};

void sigpipe_set(sigset_t *set)
{
	sigemptyset(set);
	sigaddset(set, SIGPIPE);
}

void hold_sigpipe(sigpipe_hold *h)
{
	sigset_t pipe;
	sigpipe_set(&pipe);
	sigprocmask(SIG_BLOCK, &pipe, &h->old_mask);
	sigset_t pending;
	sigpending(&pending);
	h->was_pending = sigismember(&pending, SIGPIPE) == 1;
}

void release_sigpipe(const sigpipe_hold *h)
{
	/* A SIGPIPE that was pending before the transfer belongs to the caller. */
	if (!h->was_pending) {
		sigset_t pipe;
		sigpipe_set(&pipe);
		const timespec no_wait = {0, 0};
		sigtimedwait(&pipe, nullptr, &no_wait);
	}
	sigprocmask(SIG_SETMASK, &h->old_mask, nullptr);
}

/* One send, during which a termination signal may end the worker with a
   flush. */
ssize_t quiet_send(int fd, const char *s, size_t len)
{
	signal_quiet_wait = 1;
	const ssize_t sent = send(fd, s, len, MSG_NOSIGNAL);
	signal_quiet_wait = 0;
	return sent;
}

} // namespace

int sockio_read(lua_State *L)
{
	const lua_Integer n = luaL_checkinteger(L, 1);
	luaL_argcheck(L, n > 0, 1, "too low");
	const int fd = connection_fd(L);
	if (fd_closed(fd)) {
		lua_pushnil(L);
		lua_pushinteger(L, EBADF);
		return 2;
	}

	/* Making the string can raise a memory error, which would jump over the
	   free: so it is made in a protected call, whose function is pushed here,
	   while nothing is owned yet. */
	read_bytes bytes = {nullptr, 0};
	lua_pushcfunction(L, push_read_bytes);
	lua_pushlightuserdata(L, &bytes);

	char *buf = static_cast<char *>(malloc(static_cast<size_t>(n)));
	if (buf == nullptr)
		return luaL_error(L, "malloc() failed");
	signal_quiet_wait = 1;
	const ssize_t got = read(fd, buf, static_cast<size_t>(n));
	signal_quiet_wait = 0;
	const int err = errno;
	if (got > 0) {
		bytes.data = buf;
		bytes.len = static_cast<size_t>(got);
		const int status = lua_pcall(L, 1, 1, 0);
		free(buf);
		if (status != 0)
			return lua_error(L);
		return 1;
	}
	free(buf);
	lua_pushnil(L);
	lua_pushinteger(L, got == 0 ? 0 : err);
	return 2;
}

int sockio_write(lua_State *L)
{
	luaL_checktype(L, 1, LUA_TSTRING);
	size_t len = 0;
	const char *s = lua_tolstring(L, 1, &len);
	const int fd = connection_fd(L);
	ssize_t sent = -1;
	if (fd_closed(fd))
		errno = EBADF;
	else
		/* MSG_NOSIGNAL: a peer that has gone away gives -1, not a SIGPIPE. */
		sent = quiet_send(fd, s, len);
	lua_pushinteger(L, static_cast<lua_Integer>(sent));
	return 1;
}

int sockio_close(lua_State *L)
{
	const int fd = connection_fd(L);
	if (fd_closed(fd)) {
		lua_pushnil(L);
		lua_pushinteger(L, EBADF);
		return 2;
	}
	const int rc = shutdown(fd, SHUT_RDWR);
	close(fd);
	/* The shutdown's error, unless the close failed as well. */
	const int err = errno;
	/* The number is released whatever the calls gave. */
	mark_fd(fd, true);
	if (rc == -1) {
		lua_pushnil(L);
		lua_pushinteger(L, err);
		return 2;
	}
	lua_pushboolean(L, 1);
	return 1;
}

int sockio_sendfile(lua_State *L)
{
	/* The io library's handle holds its stream pointer first; null once closed. */
	FILE **stream = static_cast<FILE **>(luaL_checkudata(L, 1, "FILE*"));
	if (*stream == nullptr)
		return luaL_error(L, "attempt to use a closed file");
	off_t offset = static_cast<off_t>(luaL_checkinteger(L, 2));
	const size_t count = static_cast<size_t>(luaL_checkinteger(L, 3));
	const int fd = connection_fd(L);

	ssize_t sent = -1;
	int err = EBADF;
	if (!fd_closed(fd)) {
		const int in = fileno(*stream);
		const int cork = 1;
		const int uncork = 0;
		setsockopt(fd, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
		sigpipe_hold hold;
		hold_sigpipe(&hold);
		signal_quiet_wait = 1;
		sent = sendfile(fd, in, &offset, count);
		signal_quiet_wait = 0;
		err = errno;
		release_sigpipe(&hold);
		setsockopt(fd, IPPROTO_TCP, TCP_CORK, &uncork, sizeof uncork);
	}

	if (sent != 0) {
		lua_pushinteger(L, static_cast<lua_Integer>(sent));
		lua_pushinteger(L, static_cast<lua_Integer>(offset));
	} else {
		/* Nothing moved and nothing failed: errno is whatever it held before. */
		lua_pushnil(L);
		lua_pushinteger(L, err);
	}
	return 2;
}

namespace {

const luaL_Reg sockio_functions[] = {
	{"sockio_read", sockio_read},
	{"sockio_write", sockio_write},
	{"sockio_close", sockio_close},
	{"sockio_sendfile", sockio_sendfile},
};

struct publication {
	int fd;
	const luaL_Reg *function;
};

/* Stores one closure; in a protected call, since the store runs the global
   table's __newindex, which a plugin may have made raise. */
int publish_one(lua_State *L)
{
	const publication *p = static_cast<const publication *>(lua_touserdata(L, 1));
	lua_pushinteger(L, p->fd);
	lua_pushcclosure(L, p->function->func, 1);
	lua_setfield(L, LUA_GLOBALSINDEX, p->function->name);
	return 0;
}

} // namespace

void sockio_publish(lua_State *L, int fd)
{
	mark_fd(fd, false);
	for (const luaL_Reg &f : sockio_functions) {
		publication p = {fd, &f};
		if (lua_cpcall(L, publish_one, &p) == 0)
			continue;
		write_lua_error(L);
		lua_pop(L, 1);
	}
}

void sockio_release(int fd)
{
	if (!fd_closed(fd))
		close(fd);
}
