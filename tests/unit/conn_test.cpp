/* conn_test.cpp: the tessaryd.conn Lua module on a real Lua state and real loopback sockets */
#include <gtest/gtest.h>
#include <lua.hpp>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "test_files.hpp"

// Checks the Lua module by running short Lua chunks and comparing their results, joined into one
// string, with what the system calls report for the same socket, file or clock. A socket test
// builds a loopback first, then a lua_fixture that publishes the server descriptor as the upvalue
// of "fn"; its chunks get the number back with conn.socket.descriptor(fn) and hand it to the call
// under test. The fixture merely borrows that descriptor, and loopback closes it. Signal handlers
// and the interval timer belong to the whole process, so the tests that change them put them back
// before they end.
extern "C" int luaopen_tessaryd_conn(lua_State *L);

namespace {

/* The server side and the client side of a loopback connection, closed at the end. */
struct loopback {
	// -1 marks a side that is not open. server is set last, after both sockets, the bind and the
	// connect have succeeded, so the tests need to check only server >= 0 to know that the whole
	// link is up.
	int server = -1, client = -1;
	int client_port = 0, server_port = 0;

	loopback()
	{
		const int lst = socket(AF_INET, SOCK_STREAM, 0);
		// Zeroed, so the port is 0 and the kernel picks a free one at bind; parallel runs cannot
		// collide on a fixed port.
		sockaddr_in addr = {};
		addr.sin_family = AF_INET;
		addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t len = sizeof addr;
		client = socket(AF_INET, SOCK_STREAM, 0);
		// The order matters: getsockname overwrites addr with the port the kernel chose, and
		// connect then uses that addr. One thread can do both ends because the kernel completes
		// the handshake from the listen backlog, before accept is called.
		if (lst >= 0 && client >= 0 &&
		    bind(lst, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
		    listen(lst, 1) == 0 &&
		    getsockname(lst, reinterpret_cast<sockaddr *>(&addr), &len) == 0 &&
		    connect(client, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
			server_port = ntohs(addr.sin_port);
			server = accept(lst, nullptr, nullptr);
			// getsockname uses len for input as well as output, so it has to hold the full size
			// again before the second call.
			len = sizeof addr;
			getsockname(client, reinterpret_cast<sockaddr *>(&addr), &len);
			client_port = ntohs(addr.sin_port);
		}
		// The accepted connection does not depend on the listener, which can go at once.
		if (lst >= 0)
			close(lst);
	}
	~loopback()
	{
		// A test that closes a side itself must set the member to -1, or this would close a
		// descriptor number that may have been reused since.
		if (server >= 0)
			close(server);
		if (client >= 0)
			close(client);
	}
};

// Never needs to do anything: the tests use its closures for their upvalues, not for a call.
int no_op(lua_State *)
{
	return 0;
}

/* A Lua state with the module as the global "conn" and, as the global "fn",
   a C closure whose one upvalue is fd, the way the daemon publishes them. */
struct lua_fixture {
	lua_State *L = luaL_newstate();

	// fd is stored as a plain number and neither checked nor closed here, so tests that need no
	// connection may pass 0, 7 or -1.
	explicit lua_fixture(int fd)
	{
		luaL_openlibs(L);
		// luaopen_tessaryd_conn returns the module table as its one result, which becomes the
		// global. lua_call is unprotected: an error while loading would end the process, not fail
		// one test.
		lua_pushcfunction(L, luaopen_tessaryd_conn);
		lua_call(L, 0, 1);
		lua_setglobal(L, "conn");
		lua_pushinteger(L, fd);
		// Pops the number just pushed and makes it upvalue 1 of the closure.
		lua_pushcclosure(L, no_op, 1);
		lua_setglobal(L, "fn");
	}
	~lua_fixture() { lua_close(L); }

	/* Runs a chunk; its results joined by spaces, or "error: " and the message. */
	std::string run(const char *code)
	{
		// Results are whatever lies above this mark, which lets LUA_MULTRET return any number of
		// them.
		const int top = lua_gettop(L);
		std::string out;
		if (luaL_loadstring(L, code) != 0 || lua_pcall(L, 0, LUA_MULTRET, 0) != 0) {
			out = std::string("error: ") + lua_tostring(L, -1);
		} else {
			for (int i = top + 1; i <= lua_gettop(L); i++) {
				// The space depends on the text so far, not on the index, so an empty first result
				// leaves no leading space.
				if (!out.empty())
					out += ' ';
				// Booleans and nil are spelled out because lua_tostring gives a null pointer for
				// them.
				if (lua_isboolean(L, i))
					out += lua_toboolean(L, i) ? "true" : "false";
				else
					out += lua_isnil(L, i) ? "nil" : lua_tostring(L, i);
			}
		}
		// Drops results or the message once they are copied into out, so one state can serve many
		// runs and a test can expect an empty stack.
		lua_settop(L, top);
		return out;
	}
};

int tcp_option(int fd, int option)
{
	// Stays -1 if getsockopt fails, which cannot be mistaken for an option that is off (0) or on
	// (1).
	int value = -1;
	socklen_t len = sizeof value;
	getsockopt(fd, IPPROTO_TCP, option, &value, &len);
	return value;
}

// The number 7 need not be an open descriptor, since it is only read back. The refused closures
// differ from "fn" in one way each: no upvalue, two upvalues, or the string "7", which Lua would
// readily convert to a number and which must still be turned down.
TEST(Conn, DescriptorIsTheUpvalueOfAConnectionFunction)
{
	lua_fixture lua(7);
	EXPECT_EQ(lua.run("return conn.socket.descriptor(fn)"), "7");
	lua_pushcfunction(lua.L, no_op);
	lua_setglobal(lua.L, "bare");
	lua_pushinteger(lua.L, 7);
	lua_pushinteger(lua.L, 8);
	lua_pushcclosure(lua.L, no_op, 2);
	lua_setglobal(lua.L, "two");
	lua_pushstring(lua.L, "7");
	lua_pushcclosure(lua.L, no_op, 1);
	lua_setglobal(lua.L, "text");
	const struct {
		const char *code, *message;
	} refused[] = {
		{"return conn.socket.descriptor(function() end)", "connection function expected"},
		{"return conn.socket.descriptor(bare)", "a function with one upvalue expected"},
		{"return conn.socket.descriptor(two)", "a function with one upvalue expected"},
		{"return conn.socket.descriptor(text)", "its upvalue is not a descriptor"},
		{"return conn.socket.descriptor()", "connection function expected"},
	};
	for (const auto &c : refused) {
		SCOPED_TRACE(c.code);
		// Searches for a part of the text, as Lua puts the chunk position and argument number
		// around the message.
		EXPECT_NE(lua.run(c.code).find(c.message), std::string::npos) << lua.run(c.code);
	}
	EXPECT_EQ(lua_gettop(lua.L), 0);
}

TEST(Conn, PeerAndSocknameAreBothEndsOfTheConnection)
{
	loopback link;
	ASSERT_GE(link.server, 0);
	lua_fixture lua(link.server);
	EXPECT_EQ(lua.run("return conn.socket.peer(conn.socket.descriptor(fn))"),
		  "127.0.0.1 " + std::to_string(link.client_port));
	EXPECT_EQ(lua.run("return conn.socket.sockname(conn.socket.descriptor(fn))"),
		  "127.0.0.1 " + std::to_string(link.server_port));
	// Relies on descriptor 0 being open and not a socket; were it closed, the error would be EBADF
	// instead.
	for (const char *name : { "peer", "sockname" }) {
		SCOPED_TRACE(name);
		const std::string call = std::string("return conn.socket.") + name;
		/* A descriptor that is no socket: nil and ENOTSOCK. */
		EXPECT_EQ(lua.run((call + "(0)").c_str()), "nil " + std::to_string(ENOTSOCK));
		EXPECT_NE(lua.run((call + "(-1)").c_str()).find("not a descriptor"), std::string::npos);
	}
}

// Each option is switched on and then off on the same socket, and read back with getsockopt, so a
// call that returns true without setting anything fails.
TEST(Conn, NodelayAndCorkSetTheirOptions)
{
	loopback link;
	ASSERT_GE(link.server, 0);
	lua_fixture lua(link.server);
	const struct {
		const char *code;
		int option, want;
	} cases[] = {
		{"return conn.socket.nodelay(conn.socket.descriptor(fn), true)", TCP_NODELAY, 1},
		{"return conn.socket.nodelay(conn.socket.descriptor(fn), false)", TCP_NODELAY, 0},
		{"return conn.socket.cork(conn.socket.descriptor(fn), true)", TCP_CORK, 1},
		{"return conn.socket.cork(conn.socket.descriptor(fn), false)", TCP_CORK, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.code);
		EXPECT_EQ(lua.run(c.code), "true");
		EXPECT_EQ(tcp_option(link.server, c.option), c.want);
	}
	// A number is refused, not taken for a truth value: in Lua even 0 counts as true.
	EXPECT_NE(lua.run("return conn.socket.cork(conn.socket.descriptor(fn), 1)").find("boolean expected"),
		  std::string::npos);
	/* A closed descriptor: nil and EBADF. */
	EXPECT_EQ(lua.run("return conn.socket.nodelay(1000, true)"), "nil " + std::to_string(EBADF));
}

double monotonic_now()
{
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	// For example 12 s and 500000000 ns give 12.5.
	return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

TEST(Conn, ClockIsTheMonotonicClockInSeconds)
{
	lua_fixture lua(0);
	const double before = monotonic_now();
	// Text that is no number, such as an error message, converts to 0 and fails the lower bound.
	const double got = std::strtod(lua.run("return conn.time.monotonic()").c_str(), nullptr);
	const double after = monotonic_now();
	EXPECT_LE(before, got);
	EXPECT_LE(got, after);
	/* Fractions of a second, not whole seconds. */
	EXPECT_EQ(lua.run("local a = conn.time.monotonic() repeat until conn.time.monotonic() ~= a return conn.time.monotonic() - a < 0.5"),
		  "true");
}

// Does nothing, but has to exist: the default action of SIGALRM would end the process, and an
// ignored signal would not interrupt poll.
void on_alarm(int)
{
}

TEST(Conn, WaitIsTrueForBytesOrAHangUpAndFalseAfterTheTime)
{
	loopback link;
	ASSERT_GE(link.server, 0);
	lua_fixture lua(link.server);
	// A time of 0 asks for the present state without blocking.
	EXPECT_EQ(lua.run("return conn.socket.wait(conn.socket.descriptor(fn), 0)"), "false");
	EXPECT_EQ(lua.run("local t = conn.time.monotonic() return conn.socket.wait(conn.socket.descriptor(fn), 0.05), "
			  "conn.time.monotonic() - t >= 0.05"),
		  "false true");

	/* A signal that interrupts the poll does not end the wait early. */
	struct sigaction sa = {}, old;
	sa.sa_handler = on_alarm; /* no SA_RESTART: poll fails with EINTR */
	ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
	// The timer repeats every 20 ms, so a wait of 0.15 s is interrupted about seven times. A wait
	// that gave up at the first signal would return after 0.02 s, and one that began again with
	// the full time after each signal would not end while the timer runs.
	itimerval timer = {};
	timer.it_value.tv_usec = 20000;
	timer.it_interval.tv_usec = 20000;
	setitimer(ITIMER_REAL, &timer, nullptr);
	EXPECT_EQ(lua.run("local t = conn.time.monotonic() return conn.socket.wait(conn.socket.descriptor(fn), 0.15), "
			  "conn.time.monotonic() - t >= 0.15"),
		  "false true");
	// A zero it_value disarms the timer. This comes before the old handler returns, as a late
	// alarm could otherwise meet the default action and end the process.
	timer = {};
	setitimer(ITIMER_REAL, &timer, nullptr);
	sigaction(SIGALRM, &old, nullptr);

	ASSERT_EQ(write(link.client, "x", 1), 1);
	// The 5 s is only an upper limit; the wait returns as soon as the byte is there.
	EXPECT_EQ(lua.run("return conn.socket.wait(conn.socket.descriptor(fn), 5)"), "true");
	char c;
	// Takes the byte away, without which the next wait would still find the socket readable.
	ASSERT_EQ(read(link.server, &c, 1), 1);
	EXPECT_EQ(lua.run("return conn.socket.wait(conn.socket.descriptor(fn), 0)"), "false");
	// Closes the client's sending half; the server then reads end of stream, which poll reports as
	// readable.
	shutdown(link.client, SHUT_WR);
	EXPECT_EQ(lua.run("return conn.socket.wait(conn.socket.descriptor(fn), 5)"), "true");
	/* A descriptor that is not open counts as ready too: its read fails. */
	EXPECT_EQ(lua.run("return conn.socket.wait(1000, 5)"), "true");
	// poll itself takes a negative time to mean waiting without limit, so the module has to refuse
	// it.
	EXPECT_NE(lua.run("return conn.socket.wait(conn.socket.descriptor(fn), -1)").find("must not be negative"),
		  std::string::npos);
	EXPECT_NE(lua.run("return conn.socket.wait(conn.socket.descriptor(fn))").find("number expected"),
		  std::string::npos);
}

TEST(Conn, PeekLeavesTheBytesForTheNextReadAndNeverWaits)
{
	loopback link;
	ASSERT_GE(link.server, 0);
	lua_fixture lua(link.server);
	// The accepted socket is a blocking one, yet a peek with nothing queued returns EAGAIN at
	// once.
	EXPECT_EQ(lua.run("return conn.socket.peek(conn.socket.descriptor(fn), 1) == nil, "
			  "select(2, conn.socket.peek(conn.socket.descriptor(fn), 1)) == conn.errno.EAGAIN"),
		  "true true");
	ASSERT_EQ(write(link.client, "GET /", 5), 5);
	ASSERT_EQ(lua.run("return conn.socket.wait(conn.socket.descriptor(fn), 5)"), "true");
	EXPECT_EQ(lua.run("return conn.socket.peek(conn.socket.descriptor(fn), 3)"), "GET");
	// Starts again at "G" although three bytes were peeked before, and gives the 5 bytes there are
	// when 64 are asked for.
	EXPECT_EQ(lua.run("return conn.socket.peek(conn.socket.descriptor(fn), 64)"), "GET /");
	char buf[8];
	// All 5 bytes are still there for a real read, which also empties the queue for the
	// end-of-stream check below.
	EXPECT_EQ(read(link.server, buf, sizeof buf), 5);
	shutdown(link.client, SHUT_WR);
	// Error number 0 tells the peer's orderly end apart from a failure such as EAGAIN.
	EXPECT_EQ(lua.run("return conn.socket.peek(conn.socket.descriptor(fn), 1)"), "nil 0");
	for (const char *n : { "0", "65" })
		EXPECT_NE(lua.run((std::string("return conn.socket.peek(conn.socket.descriptor(fn), ") + n + ")").c_str())
				  .find("between 1 and 64 bytes"),
			  std::string::npos);
}

TEST(Conn, TimeoutsAreTheSocketsOwnInSeconds)
{
	loopback link;
	ASSERT_GE(link.server, 0);
	lua_fixture lua(link.server);
	EXPECT_EQ(lua.run("return conn.socket.timeouts(conn.socket.descriptor(fn))"), "0 0");
	// The kernel keeps these times in ticks, so other values could come back rounded. 1 s and
	// 500000 microseconds read back as 1.5; the receive time comes first, the send time second.
	timeval rcv = { 5, 0 }, snd = { 1, 500000 }; /* whole ticks of the kernel clock */
	ASSERT_EQ(setsockopt(link.server, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv), 0);
	ASSERT_EQ(setsockopt(link.server, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd), 0);
	EXPECT_EQ(lua.run("return conn.socket.timeouts(conn.socket.descriptor(fn))"), "5 1.5");
	EXPECT_EQ(lua.run("return select(2, conn.socket.timeouts(1000)) == conn.errno.EBADF"), "true");
}

TEST(Conn, ADuplicateOutlivesItsClose)
{
	loopback link;
	ASSERT_GE(link.server, 0);
	lua_fixture lua(link.server);
	const std::string fd = lua.run("return conn.socket.duplicate(conn.socket.descriptor(fn))");
	const int copy = std::atoi(fd.c_str());
	ASSERT_GE(copy, 0);
	ASSERT_NE(copy, link.server);
	// A plain dup would leave this flag clear, and the copy would stay open in a program started
	// by exec.
	EXPECT_EQ(fcntl(copy, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
	// Closing one descriptor leaves the connection up as long as another refers to it.
	ASSERT_EQ(close(copy), 0);
	/* The connection still carries bytes over the first descriptor. */
	ASSERT_EQ(write(link.server, "x", 1), 1);
	char c = 0;
	EXPECT_EQ(read(link.client, &c, 1), 1);
	EXPECT_EQ(lua.run("return select(2, conn.socket.duplicate(1000)) == conn.errno.EBADF"), "true");
}

TEST(Conn, ACaughtSigpipeLeavesTheProcessAndExecAlone)
{
	// The disposition is process-wide, so it is saved here and restored at the end for the tests
	// that follow.
	struct sigaction old;
	ASSERT_EQ(sigaction(SIGPIPE, nullptr, &old), 0);
	lua_fixture lua(-1);
	EXPECT_EQ(lua.run("return conn.process.catch_sigpipe()"), "true");
	struct sigaction now;
	ASSERT_EQ(sigaction(SIGPIPE, nullptr, &now), 0);
	/* A handler, which exec resets, not SIG_IGN, which it keeps. */
	EXPECT_NE(now.sa_handler, SIG_DFL);
	EXPECT_NE(now.sa_handler, SIG_IGN);
	/* A write to a closed peer fails instead of ending the process. */
	loopback link;
	ASSERT_GE(link.server, 0);
	close(link.client);
	// Keeps the destructor from closing the same number again.
	link.client = -1;
	ssize_t n = 0;
	// The first write may succeed, since the kernel queues the byte before the peer's reset comes
	// back. The loop goes on until a write fails, with 100 as a bound.
	for (int i = 0; i < 100 && n >= 0; i++)
		n = write(link.server, "x", 1);
	EXPECT_EQ(n, -1);
	// Which of the two comes depends on whether the write meets the reset itself or a socket
	// already marked as broken.
	EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET);
	sigaction(SIGPIPE, &old, nullptr);
}

TEST(Conn, StatRealpathAndLookupFollowLinks)
{
	tsup::TempDir dir;
	ASSERT_FALSE(dir.path().empty());
	// Ten bytes and a fixed modification time make the expected facts exact: "file 10 1700000000".
	ASSERT_TRUE(tsup::write_file(dir / "file.txt", "0123456789"));
	ASSERT_TRUE(tsup::set_mtime(dir / "file.txt", 1700000000));
	ASSERT_TRUE(tsup::make_dirs(dir / "sub"));
	ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
	ASSERT_EQ(symlink("file.txt", (dir / "link").c_str()), 0);
	ASSERT_EQ(symlink("missing", (dir / "dangling").c_str()), 0);
	char buf[PATH_MAX];
	// The temporary directory's own path may run through a link, so expected paths are built from
	// its resolved form.
	ASSERT_NE(realpath(dir.path().c_str(), buf), nullptr);
	const std::string real = buf;

	lua_fixture lua(0);
	lua_pushstring(lua.L, (dir.path() + "/").c_str());
	lua_setglobal(lua.L, "dir");
	const std::string enoent = "nil " + std::to_string(ENOENT);
	// Parentheses around a call keep its first result only, for directories and pipes whose size
	// and time the test does not fix.
	const struct {
		const char *code;
		std::string want;
	} cases[] = {
		{"return conn.files.stat(dir .. 'file.txt')", "file 10 1700000000"},
		{"return conn.files.stat(dir .. 'link')", "file 10 1700000000"},
		{"return (conn.files.stat(dir .. 'sub'))", "directory"},
		{"return (conn.files.stat(dir .. 'pipe'))", "other"},
		{"return conn.files.stat(dir .. 'dangling')", enoent},
		{"return conn.files.stat(dir .. 'missing')", enoent},
		{"return conn.files.stat(dir .. 'file.txt/x')", "nil " + std::to_string(ENOTDIR)},
		{"return conn.files.mode(dir .. 'pipe')", "384"}, /* 0600 */
		{"return conn.files.mode(dir .. 'missing')", enoent},
		{"return conn.files.realpath(dir .. 'link')", real + "/file.txt"},
		{"return conn.files.realpath(dir .. './sub/../sub//')", real + "/sub"},
		{"return conn.files.realpath(dir .. 'dangling')", enoent},
		{"return conn.files.realpath(dir .. 'sub/missing')", enoent},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.code);
		EXPECT_EQ(lua.run(c.code), c.want);
	}
	// lookup: realpath and stat of a path below a real root, in one call.
	lua_pushstring(lua.L, real.c_str());
	lua_setglobal(lua.L, "root");
	const std::string file_facts = " file 10 1700000000";
	// The paths cover repeated slashes, "." and "..", links, and an empty path, which names the
	// root itself. "\\0" reaches Lua as an escape for a zero byte: such a path must give ENOENT,
	// not the facts of file.txt, where a C string would end. With "/" as the root, the joined path
	// must not begin with two slashes.
	const struct {
		const char *code;
		std::string want;
	} lookups[] = {
		{"return conn.files.lookup(root, '/file.txt')", real + "/file.txt" + file_facts},
		{"return conn.files.lookup(root, '//sub///')", real + "/sub directory"},
		{"return (conn.files.lookup(root, ''))", real},
		{"return conn.files.lookup(root, '/link')", real + "/file.txt" + file_facts},
		{"return conn.files.lookup(root, '/sub/../file.txt')", real + "/file.txt" + file_facts},
		{"return conn.files.lookup(root, '/./sub')", real + "/sub directory"},
		{"return conn.files.lookup(root, '/pipe')", real + "/pipe other"},
		{"return conn.files.lookup(root, '/dangling')", enoent},
		{"return conn.files.lookup(root, '/sub/missing')", enoent},
		{"return conn.files.lookup(root, '/file.txt/x')", "nil " + std::to_string(ENOTDIR)},
		{"return conn.files.lookup(root, '/file.txt/')", "nil " + std::to_string(ENOTDIR)},
		{"return conn.files.lookup(root, '/file.txt\\0x')", enoent},
		{"return (conn.files.lookup('/', root:sub(2) .. '/sub'))", real + "/sub"},
	};
	// The device and inode that follow are checked below.
	lua.run("function four(...) return unpack({ ... }, 1, math.min(select('#', ...), 4)) end");
	for (const auto &c : lookups) {
		SCOPED_TRACE(c.code);
		std::string code = c.code;
		// substr(7) cuts off "return ", so that the call becomes the argument of four, which
		// passes on at most path, kind, size and modification time.
		code = "return four(" + code.substr(7) + ")";
		// For a directory, "ROOT/sub directory 4096 1700000000" is cut below at its second-last
		// space, leaving "ROOT/sub directory".
		std::string got = lua.run(code.c_str());
		// The modification time of a directory or a pipe is whatever it is.
		if (c.want.find(" directory") != std::string::npos || c.want.find(" other") != std::string::npos)
			got = got.substr(0, got.rfind(' ', got.rfind(' ') - 1));
		EXPECT_EQ(got, c.want);
	}
	for (const char *name : { "files.stat", "files.realpath", "files.lookup", "log.syslog" }) {
		SCOPED_TRACE(name);
		EXPECT_NE(lua.run((std::string("return conn.") + name + "()").c_str()).find("string expected"),
			  std::string::npos);
	}
}

TEST(Conn, LookupAndFstatGiveTheDeviceAndInodeOfWhatTheyName)
{
	tsup::TempDir dir;
	ASSERT_TRUE(tsup::write_file(dir / "file.txt", "0123456789"));
	ASSERT_TRUE(tsup::make_dirs(dir / "sub"));
	// The target is relative to sub, where the link lies, so it leads back up to file.txt.
	ASSERT_EQ(symlink("../file.txt", (dir / "sub/link").c_str()), 0);
	char buf[PATH_MAX];
	ASSERT_NE(realpath(dir.path().c_str(), buf), nullptr);
	struct stat st;
	ASSERT_EQ(stat((dir / "file.txt").c_str(), &st), 0);
	const std::string identity = std::to_string(st.st_dev) + " " + std::to_string(st.st_ino);

	lua_fixture lua(0);
	lua_pushstring(lua.L, buf);
	lua_setglobal(lua.L, "root");
	// lookup returns path, kind, size, time, device, inode and nanoseconds, so the identity is
	// results 5 and 6. fstat has no path to return, and its results stand one place earlier.
	lua.run("function identity(...) local t = { ... } return t[5], t[6] end");
	// Plainly, and through a link (realpath, then a walk without following links).
	EXPECT_EQ(lua.run("return identity(conn.files.lookup(root, '/file.txt'))"), identity);
	EXPECT_EQ(lua.run("return identity(conn.files.lookup(root, '/sub/link'))"), identity);
	EXPECT_EQ(lua.run("local f = io.open(root .. '/file.txt') "
			  "return conn.files.fstat(f)"),
		  "file 10 " + std::to_string(st.st_mtime) + " " + identity + " " + std::to_string(st.st_mtim.tv_nsec));
	EXPECT_NE(lua.run("local f = io.open(root .. '/file.txt') f:close() return conn.files.fstat(f)")
			  .find("attempt to use a closed file"),
		  std::string::npos);
	// fstat wants a Lua file handle; a bare descriptor number is refused.
	EXPECT_NE(lua.run("return conn.files.fstat(1)").find("FILE* expected"), std::string::npos);
}

TEST(Conn, LookupAndFstatGiveTheNanosecondsOfTheModificationTime)
{
	tsup::TempDir dir;
	ASSERT_TRUE(tsup::write_file(dir / "file.txt", "0123456789"));
	// The first entry is the access time, the second the modification time. Their nanoseconds
	// differ, so taking the wrong one would give 0. The file system has to store nanoseconds for
	// this to hold.
	const struct timespec times[2] = { { 1700000000, 0 }, { 1700000000, 123456789 } };
	ASSERT_EQ(utimensat(AT_FDCWD, (dir / "file.txt").c_str(), times, 0), 0);
	char buf[PATH_MAX];
	ASSERT_NE(realpath(dir.path().c_str(), buf), nullptr);

	lua_fixture lua(0);
	lua_pushstring(lua.L, buf);
	lua_setglobal(lua.L, "root");
	// They come last: an entity tag tells apart two versions of a file
	// written within one second.
	EXPECT_EQ(lua.run("return select(7, conn.files.lookup(root, '/file.txt'))"), "123456789");
	EXPECT_EQ(lua.run("return select(6, conn.files.fstat(io.open(root .. '/file.txt')))"), "123456789");
}

TEST(Conn, GetpidIsThisProcess)
{
	lua_fixture lua(0);
	EXPECT_EQ(lua.run("return conn.process.getpid()"), std::to_string(getpid()));
}

// The numbers differ between platforms, so they are compared with the C macros of this build, not
// with literals.
TEST(Conn, ErrorNumbersAreTheSystemsOwn)
{
	lua_fixture lua(0);
	EXPECT_EQ(lua.run("return conn.errno.EAGAIN, conn.errno.EINTR, conn.errno.EBADF"),
		  std::to_string(EAGAIN) + " " + std::to_string(EINTR) + " " + std::to_string(EBADF));
}

} // namespace
