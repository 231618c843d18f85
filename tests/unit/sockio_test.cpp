/* sockio_test.cpp: the connection functions, driven from Lua over real sockets */
#include "sockio.hpp"
#include "test_files.hpp"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

/* The "malloc() failed" case asks for more memory than exists; under
   AddressSanitizer that must give null instead of ending the test. */
extern "C" const char *__asan_default_options()
{
	return "allocator_may_return_null=1";
}

namespace {

using namespace std::string_literals;

/* A pass-through Lua allocator that can be told to refuse large blocks. */
struct test_alloc {
	size_t refuse_above = 0; /* 0: refuse nothing */
};

void *alloc_fn(void *ud, void *ptr, size_t, size_t nsize)
{
	const test_alloc *a = static_cast<const test_alloc *>(ud);
	if (nsize == 0) {
		free(ptr);
		return nullptr;
	}
	if (a->refuse_above != 0 && nsize > a->refuse_above)
		return nullptr;
	return realloc(ptr, nsize);
}

/* One Lua value as the tests compare it: strings quoted, numbers as integers. */
std::string describe(lua_State *L, int i)
{
	switch (lua_type(L, i)) {
	case LUA_TNIL:
		return "nil";
	case LUA_TBOOLEAN:
		return lua_toboolean(L, i) ? "true" : "false";
	case LUA_TNUMBER: {
		char text[64];
		snprintf(text, sizeof text, "%.17g", static_cast<double>(lua_tonumber(L, i)));
		return text;
	}
	case LUA_TSTRING: {
		size_t len = 0;
		const char *s = lua_tolstring(L, i, &len);
		return "\"" + std::string(s, len) + "\"";
	}
	default:
		return luaL_typename(L, i);
	}
}

/* Everything queued on fd now, without waiting; "<eof>" once the other side has shut. */
std::string drain(int fd)
{
	std::string got;
	char buf[4096];
	for (;;) {
		const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
		if (n > 0) {
			got.append(buf, static_cast<size_t>(n));
			continue;
		}
		if (n == 0)
			got += "<eof>";
		else if (errno != EAGAIN)
			got += "<error " + std::to_string(errno) + ">";
		return got;
	}
}

/* Exactly len bytes from fd, or fewer if the stream ends or times out first. */
std::string receive(int fd, size_t len)
{
	std::string got(len, '\0');
	size_t have = 0;
	while (have < len) {
		const ssize_t n = recv(fd, got.data() + have, len - have, 0);
		if (n <= 0)
			break;
		have += static_cast<size_t>(n);
	}
	got.resize(have);
	return got;
}

void set_timeout(int fd, int option, long usec)
{
	const timeval tv = {usec / 1000000, usec % 1000000};
	setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

/* A connected TCP pair on 127.0.0.1 through a listener on a port the system picks. */
bool tcp_pair(int *server_side, int *client_side)
{
	const int lst = socket(AF_INET, SOCK_STREAM, 0);
	if (lst < 0)
		return false;
	sockaddr_in addr = {};
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof addr;
	const int client = socket(AF_INET, SOCK_STREAM, 0);
	const bool ok = client >= 0 &&
		bind(lst, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
		listen(lst, 1) == 0 &&
		getsockname(lst, reinterpret_cast<sockaddr *>(&addr), &len) == 0 &&
		connect(client, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
	const int server = ok ? accept(lst, nullptr, nullptr) : -1;
	close(lst);
	if (server < 0) {
		if (client >= 0)
			close(client);
		return false;
	}
	*server_side = server;
	*client_side = client;
	return true;
}

int cork_of(int fd)
{
	int value = -1;
	socklen_t len = sizeof value;
	getsockopt(fd, IPPROTO_TCP, TCP_CORK, &value, &len);
	return value;
}

/* Puts the open file fd under the number target (where the system often puts it anyway). */
bool move_fd(int fd, int target)
{
	if (fd == target)
		return true;
	const bool ok = dup2(fd, target) == target;
	close(fd);
	return ok;
}

using tsup::read_file;
using tsup::write_file;

class SockioTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_FALSE(tmp.path().empty());
		dir = tmp.path();
		/* 100 bytes, a zero among them. */
		for (int i = 0; i < 100; i++)
			content.push_back(static_cast<char>(i));
		data_path = dir + "/data";
		ASSERT_TRUE(write_file(data_path, content));

		L = lua_newstate(alloc_fn, &alloc);
		ASSERT_NE(L, nullptr);
		luaL_openlibs(L);
		lua_pushstring(L, data_path.c_str());
		lua_setglobal(L, "path");
		ASSERT_EQ(lua("f = assert(io.open(path, 'rb'))"), "");
		ASSERT_TRUE(unix_pair());
	}

	void TearDown() override
	{
		if (L != nullptr)
			lua_close(L);
		drop_pair();
	}

	/* Binds the functions to a fresh connection; conn is ours, peer the client's.
	   The old pair is dropped before the new one is made, whose numbers may be
	   the old ones. */
	void use_pair(int ours, int theirs)
	{
		conn = ours;
		peer = theirs;
		/* A read with nothing queued gives EAGAIN soon instead of blocking. */
		set_timeout(conn, SO_RCVTIMEO, 20000);
		sockio_publish(L, conn);
	}

	bool unix_pair()
	{
		drop_pair();
		int fds[2];
		if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
			return false;
		use_pair(fds[0], fds[1]);
		return true;
	}

	void drop_pair()
	{
		if (conn >= 0)
			close(conn);
		if (peer >= 0)
			close(peer);
		conn = peer = -1;
	}

	/* Runs a chunk named "test"; its results as describe() gives them, or
	   "error: " and the message. */
	std::string lua(const char *code)
	{
		const int top = lua_gettop(L);
		std::string out;
		if (luaL_loadbuffer(L, code, strlen(code), "=test") != 0 ||
		    lua_pcall(L, 0, LUA_MULTRET, 0) != 0) {
			const char *msg = lua_tostring(L, -1);
			out = "error: "s + (msg ? msg : "(no message)");
		} else {
			for (int i = top + 1; i <= lua_gettop(L); i++) {
				if (i > top + 1)
					out += ' ';
				out += describe(L, i);
			}
		}
		lua_settop(L, top);
		return out;
	}

	void send_all(int fd, const std::string &data)
	{
		ASSERT_EQ(send(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
	}

	tsup::TempDir tmp;
	std::string dir;
	std::string data_path;
	std::string content;
	test_alloc alloc;
	lua_State *L = nullptr;
	int conn = -1;
	int peer = -1;
};

TEST_F(SockioTest, ResultsOfEachFunction)
{
	struct result_case {
		const char *name;
		std::string peer_sends;
		bool peer_shuts_down;
		const char *code;
		std::string results;
		std::string peer_receives;
	};
	const std::string file = content;
	const result_case cases[] = {
		{"read takes what has arrived", "abc", false,
		 "return sockio_read(10)", "\"abc\"", ""},
		{"read keeps zero bytes", "a\0b\0"s, false,
		 "return sockio_read(10)", "\"a\0b\0\""s, ""},
		{"read takes at most n", "abcdef", false,
		 "return sockio_read(4)", "\"abcd\"", ""},
		{"read at end of stream", "", true,
		 "return sockio_read(10)", "nil 0", ""},
		{"read with nothing arriving in time", "", false,
		 "return sockio_read(10)", "nil 11", ""},
		{"write sends the string", "", false,
		 "return sockio_write('hello')", "5", "hello"},
		{"write keeps zero bytes", "", false,
		 "return sockio_write('a\\0b\\0')", "4", "a\0b\0"s},
		{"write of the empty string", "", false,
		 "return sockio_write('')", "0", ""},
		{"close", "", false,
		 "return sockio_close()", "true", "<eof>"},
		{"close ignores arguments", "", false,
		 "return sockio_close(1, 'x')", "true", "<eof>"},
		{"close again", "", false,
		 "sockio_close() return sockio_close()", "nil 9", "<eof>"},
		{"read after close", "", false,
		 "sockio_close() return sockio_read(10)", "nil 9", "<eof>"},
		{"write after close", "", false,
		 "sockio_close() return sockio_write('x')", "-1", "<eof>"},
		{"sendfile after close", "", false,
		 "sockio_close() return sockio_sendfile(f, 7, 10)", "-1 7", "<eof>"},
		{"sendfile of the whole file", "", false,
		 "return sockio_sendfile(f, 0, 100)", "100 100", file},
		{"sendfile of a part", "", false,
		 "return sockio_sendfile(f, 10, 5)", "5 15", file.substr(10, 5)},
		{"sendfile past the end", "", false,
		 "local n, e = sockio_sendfile(f, 100, 10) return n, type(e)", "nil \"number\"", ""},
		{"sendfile of nothing", "", false,
		 "local n, e = sockio_sendfile(f, 0, 0) return n, type(e)", "nil \"number\"", ""},
		{"sendfile from a negative offset", "", false,
		 "return sockio_sendfile(f, -1, 10)", "-1 -1", ""},
		{"sendfile leaves the handle's position", "", false,
		 "local n = sockio_sendfile(f, 0, 10) return n, f:seek(), f:read(2)",
		 "10 0 \"\0\1\""s, file.substr(0, 10)},
	};
	for (const result_case &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_TRUE(unix_pair());
		if (!c.peer_sends.empty())
			send_all(peer, c.peer_sends);
		if (c.peer_shuts_down)
			shutdown(peer, SHUT_WR);
		EXPECT_EQ(lua(c.code), c.results);
		EXPECT_EQ(drain(peer), c.peer_receives);
	}
}

TEST_F(SockioTest, BadArgumentsRaiseBeforeTouchingTheConnection)
{
	struct raise_case {
		const char *name;
		const char *code;
		const char *message;
	};
	const raise_case cases[] = {
		{"read without n", "local r = sockio_read()",
		 "bad argument #1 to 'sockio_read' (number expected, got no value)"},
		{"read with a word", "local r = sockio_read('ten')",
		 "bad argument #1 to 'sockio_read' (number expected, got string)"},
		{"read of 0", "local r = sockio_read(0)",
		 "bad argument #1 to 'sockio_read' (too low)"},
		{"read of -1", "local r = sockio_read(-1)",
		 "bad argument #1 to 'sockio_read' (too low)"},
		{"read larger than memory", "local r = sockio_read(2^62)",
		 "malloc() failed"},
		{"write without s", "local r = sockio_write()",
		 "bad argument #1 to 'sockio_write' (string expected, got no value)"},
		{"write of a number", "local r = sockio_write(42)",
		 "bad argument #1 to 'sockio_write' (string expected, got number)"},
		{"sendfile without a file", "local r = sockio_sendfile()",
		 "bad argument #1 to 'sockio_sendfile' (FILE* expected, got no value)"},
		{"sendfile of a path", "local r = sockio_sendfile(path, 0, 10)",
		 "bad argument #1 to 'sockio_sendfile' (FILE* expected, got string)"},
		{"sendfile of another userdata", "local r = sockio_sendfile(newproxy(), 0, 10)",
		 "bad argument #1 to 'sockio_sendfile' (FILE* expected, got userdata)"},
		{"sendfile of a closed file",
		 "local g = assert(io.open(path, 'rb')) g:close() local r = sockio_sendfile(g, 0, 100)",
		 "attempt to use a closed file"},
		{"sendfile of a closed file checks it first",
		 "local g = assert(io.open(path, 'rb')) g:close() local r = sockio_sendfile(g)",
		 "attempt to use a closed file"},
		{"sendfile without offset", "local r = sockio_sendfile(f)",
		 "bad argument #2 to 'sockio_sendfile' (number expected, got no value)"},
		{"sendfile with a word as count", "local r = sockio_sendfile(f, 0, 'all')",
		 "bad argument #3 to 'sockio_sendfile' (number expected, got string)"},
	};
	for (const raise_case &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_TRUE(unix_pair());
		send_all(peer, "waiting");
		/* Raised errors carry the position of the Lua line that called. */
		EXPECT_EQ(lua(c.code), "error: test:1: "s + c.message);
		/* Nothing was read, sent or closed. */
		char buf[16];
		EXPECT_EQ(recv(conn, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT), 7);
		EXPECT_EQ(drain(peer), "");
	}
}

TEST_F(SockioTest, SendfileOverTcpUncorksAfterwards)
{
	drop_pair();
	int ours, theirs;
	ASSERT_TRUE(tcp_pair(&ours, &theirs));
	use_pair(ours, theirs);
	set_timeout(peer, SO_RCVTIMEO, 5000000);

	EXPECT_EQ(lua("return sockio_sendfile(f, 0, 100)"), "100 100");
	EXPECT_EQ(receive(peer, 100), content);
	EXPECT_EQ(cork_of(conn), 0);

	EXPECT_EQ(lua("local n, e = sockio_sendfile(f, 100, 10) return n, type(e)"), "nil \"number\"");
	EXPECT_EQ(lua("local g = assert(io.open(path, 'rb')) g:close() local r = sockio_sendfile(g, 0, 100)"),
		  "error: test:1: attempt to use a closed file");
	EXPECT_EQ(cork_of(conn), 0);
	EXPECT_EQ(drain(peer), "");
}

/* A write or transfer to a peer that has gone away gives -1 and does not end
   the process, with SIGPIPE at its default action. Runs in a child, since the
   test runner's own handling of SIGPIPE must not hide a fault. */
TEST_F(SockioTest, PeerGoneGivesMinusOneWithoutSigpipe)
{
	struct sigpipe_case {
		const char *name;
		bool tcp;
		bool caller_has_sigpipe_pending;
		const char *expected;
	};
	const sigpipe_case cases[] = {
		{"unix peer closed", false, false, "-1 -1 -1 0 pending=0 blocked=0"},
		{"tcp peer reset", true, false, "-1 -1 -1 0 pending=0 blocked=0"},
		{"caller's pending SIGPIPE is kept", false, true, "-1 -1 -1 0 pending=1 blocked=1"},
	};
	for (const sigpipe_case &c : cases) {
		SCOPED_TRACE(c.name);
		int report[2];
		ASSERT_EQ(pipe(report), 0);
		const pid_t pid = fork();
		ASSERT_NE(pid, -1);
		if (pid == 0) {
			close(report[0]);
			signal(SIGPIPE, SIG_DFL);
			sigset_t pipe_set;
			sigemptyset(&pipe_set);
			sigaddset(&pipe_set, SIGPIPE);
			sigprocmask(SIG_UNBLOCK, &pipe_set, nullptr);
			int ours = -1, theirs = -1;
			if (c.tcp) {
				if (!tcp_pair(&ours, &theirs))
					_exit(3);
				/* Closing with a zero linger time resets the connection. */
				const linger abort_close = {1, 0};
				setsockopt(theirs, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
			} else {
				int fds[2];
				if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
					_exit(3);
				ours = fds[0];
				theirs = fds[1];
			}
			close(theirs);
			sockio_publish(L, ours);
			if (c.caller_has_sigpipe_pending) {
				sigprocmask(SIG_BLOCK, &pipe_set, nullptr);
				raise(SIGPIPE);
			}
			/* A reset may be seen one write late; the loop is bounded. */
			std::string out = lua(
				"local first, tries = sockio_write('x'), 1\n"
				"while first ~= -1 and tries < 100 do first, tries = sockio_write('x'), tries + 1 end\n"
				"local again = sockio_write('x')\n"
				"local n, off = sockio_sendfile(f, 0, 100)\n"
				"return first, again, n, off");
			sigset_t now;
			sigpending(&now);
			out += " pending="s + (sigismember(&now, SIGPIPE) == 1 ? "1" : "0");
			sigprocmask(SIG_BLOCK, nullptr, &now);
			out += " blocked="s + (sigismember(&now, SIGPIPE) == 1 ? "1" : "0");
			const bool written = write(report[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
			_exit(written ? 0 : 4);
		}
		close(report[1]);
		std::string got;
		char buf[256];
		ssize_t n;
		while ((n = read(report[0], buf, sizeof buf)) > 0)
			got.append(buf, static_cast<size_t>(n));
		close(report[0]);
		int status = 0;
		ASSERT_EQ(waitpid(pid, &status, 0), pid);
		EXPECT_FALSE(WIFSIGNALED(status)) << "child ended by signal " << WTERMSIG(status);
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
		EXPECT_EQ(got, c.expected);
	}
}

/* What the four functions give on a number that sockio_close has released. */
const char *const after_close =
	"local r, re = sockio_read(10)\n"
	"local w = sockio_write('x')\n"
	"local c, ce = sockio_close()\n"
	"local s, so = sockio_sendfile(f, 0, 100)\n"
	"return r, re, w, c, ce, s, so";

TEST_F(SockioTest, ReusedNumberOfASocketIsLeftAlone)
{
	ASSERT_EQ(lua("return sockio_close()"), "true");
	int other[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, other), 0);
	send_all(other[1], "kept");
	ASSERT_TRUE(move_fd(other[0], conn));

	EXPECT_EQ(lua(after_close), "nil 9 -1 nil 9 -1 0");
	EXPECT_NE(fcntl(conn, F_GETFD), -1) << "closed";
	EXPECT_EQ(drain(conn), "kept");
	EXPECT_EQ(drain(other[1]), "");
	close(other[1]);
}

TEST_F(SockioTest, ReusedNumberOfARegularFileIsLeftAlone)
{
	ASSERT_EQ(lua("return sockio_close()"), "true");
	const std::string path = dir + "/other";
	ASSERT_TRUE(write_file(path, "untouched"));
	const int fd = open(path.c_str(), O_RDWR);
	ASSERT_NE(fd, -1);
	ASSERT_TRUE(move_fd(fd, conn));

	EXPECT_EQ(lua(after_close), "nil 9 -1 nil 9 -1 0");
	EXPECT_NE(fcntl(conn, F_GETFD), -1) << "closed";
	EXPECT_EQ(lseek(conn, 0, SEEK_CUR), 0);
	EXPECT_EQ(read_file(path), "untouched");
}

TEST_F(SockioTest, PublishingANumberAgainMakesItUsable)
{
	ASSERT_EQ(lua("return sockio_close()"), "true");
	int other[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, other), 0);
	ASSERT_TRUE(move_fd(other[0], conn));
	close(peer);
	peer = other[1];

	sockio_publish(L, conn);
	EXPECT_EQ(lua("return sockio_write('again')"), "5");
	EXPECT_EQ(drain(peer), "again");
}

/* The read buffer is freed when the string cannot be made: every round reads
   32 KiB that Lua then fails to store, so a leak would add up to 1 MiB. */
TEST_F(SockioTest, ReadFreesItsBufferWhenTheStringCannotBeMade)
{
	const std::string block(32768, 'x');
	const int rounds = 32;
	const struct mallinfo2 before = mallinfo2();
	alloc.refuse_above = 30000;
	for (int i = 0; i < rounds; i++) {
		send_all(peer, block);
		ASSERT_EQ(lua("local ok, e = pcall(sockio_read, 32768) return ok, e"),
			  "false \"not enough memory\"");
		ASSERT_EQ(drain(conn), "") << "the read did not take the data";
	}
	alloc.refuse_above = 0;
	const struct mallinfo2 after = mallinfo2();
	const size_t used_before = before.uordblks + before.hblkhd;
	const size_t used_after = after.uordblks + after.hblkhd;
	EXPECT_LT(used_after, used_before + rounds * block.size() / 2);
	EXPECT_EQ(lua("return sockio_write('still usable')"), "12");
}

void no_op(int) {}

/* What the system calls report comes back unchanged: errno of the transfer
   itself for a transfer of nothing, the count of a partial send (never sent
   again), EINTR, and a failing shutdown, after which the number is released
   all the same. */
TEST_F(SockioTest, WhatTheSystemCallsReportComesBackAsItIs)
{
	{
		SCOPED_TRACE("a transfer of nothing over TCP, errno set before by a failed open");
		int ours, theirs;
		ASSERT_TRUE(tcp_pair(&ours, &theirs));
		drop_pair();
		use_pair(ours, theirs);
		EXPECT_EQ(lua("io.open('/nonexistent/file') return sockio_sendfile(f, 100, 10)"), "nil 2");
	}
	{
		SCOPED_TRACE("a partial send");
		ASSERT_TRUE(unix_pair());
		const int small = 4096;
		setsockopt(conn, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
		set_timeout(conn, SO_SNDTIMEO, 50000);
		const std::string sent = lua("return sockio_write(string.rep('x', 1048576))");
		const long n = std::stol(sent);
		EXPECT_GT(n, 0);
		EXPECT_LT(n, 1048576);
		EXPECT_EQ(drain(peer), std::string(static_cast<size_t>(n), 'x'));
	}
	{
		SCOPED_TRACE("a read interrupted by a signal");
		ASSERT_TRUE(unix_pair());
		set_timeout(conn, SO_RCVTIMEO, 5000000);
		struct sigaction sa = {}, old;
		sa.sa_handler = no_op;
		sigemptyset(&sa.sa_mask);
		ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
		const itimerval once = {{0, 0}, {0, 100000}};
		setitimer(ITIMER_REAL, &once, nullptr);
		EXPECT_EQ(lua("return sockio_read(10)"), "nil 4");
		sigaction(SIGALRM, &old, nullptr);
	}
	{
		SCOPED_TRACE("a shutdown that fails on a file");
		const int fd = open(data_path.c_str(), O_RDONLY);
		ASSERT_NE(fd, -1);
		sockio_publish(L, fd);
		EXPECT_EQ(lua("return sockio_close()"), "nil 88");
		EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "still open";
		EXPECT_EQ(lua("return sockio_close()"), "nil 9");
		sockio_publish(L, conn);
	}
}

/* The worker's last close leaves alone a number that sockio_close released
   and a file has taken since; an open connection it closes. */
TEST_F(SockioTest, TheFinalCloseSkipsANumberThatSockioCloseReleased)
{
	ASSERT_EQ(lua("return sockio_close()"), "true");
	const int fd = open(data_path.c_str(), O_RDONLY);
	ASSERT_NE(fd, -1);
	ASSERT_TRUE(move_fd(fd, conn));
	sockio_release(conn);
	EXPECT_NE(fcntl(conn, F_GETFD), -1) << "closed behind the file's back";

	int fds[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
	sockio_publish(L, fds[0]);
	sockio_release(fds[0]);
	EXPECT_EQ(fcntl(fds[0], F_GETFD), -1) << "left open";
	close(fds[1]);
}

} // namespace
