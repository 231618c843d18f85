/* listener_test.cpp: the real daemon's listener and connection workers */
#include "site.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Lines = std::vector<std::string>;

/* True once a worker (not the parent) has reported exit(0). */
bool a_worker_exited_zero(Site &s, std::vector<tsup::TraceLine> *trace)
{
	if (!s.worker_trace("exit ", trace))
		return false;
	// The first exit line from a process other than the parent decides: "exit 1" gives false even
	// when a later worker ended with 0. Callers therefore ask right after their one connection.
	for (const tsup::TraceLine &t : *trace)
		if (t.pid != s.daemon.pid() && t.what.compare(0, 5, "exit ") == 0)
			return t.what == "exit 0";
	return false;
}

/* Connects, sends nothing and reads until the worker closes the connection
   in order; that worker must have ended with exit(0). What it sent. */
std::string answer_of_a_clean_worker(Site &s, int port)
{
	tsup::Reply r = tsup::exchange(port, "");
	EXPECT_TRUE(r.closed);
	std::vector<tsup::TraceLine> trace;
	EXPECT_TRUE(a_worker_exited_zero(s, &trace));
	return r.data;
}

/* Starts the daemon configured with port, behind a plugin whose start-up
   hook notes that it ran: the daemon must end with status 1 and message,
   after that hook. */
void expect_port_refused_after_startup(Site &s, const std::string &port, const std::string &message)
{
	s.plugin("p.lua", "function filter() note('filter ran') end\n");
	s.package_on(port);
	ASSERT_TRUE(s.start());
	int status;
	// Waiting for the end comes first, so that standard error and the notes are read when the
	// daemon can add nothing more to them.
	ASSERT_TRUE(s.daemon.wait_exit(&status));
	EXPECT_TRUE(exited_with(status, 1)) << "status " << status;
	EXPECT_EQ(s.daemon.stderr_text(), message);
	// The port is refused after the hook, so the note must be there although the daemon never
	// served. A list of exactly one entry also catches a hook that ran twice.
	EXPECT_EQ(s.notes(), Lines{ "filter ran" });
}

TEST(Listener, APluginAnswersARequestEndToEnd)
{
	Site s;
	// tostring keeps a failed read visible: nil would be answered as "echo:nil", where joining nil
	// directly would raise an error in the hook.
	s.plugin("echo.lua", "function accept()\n"
	                     "  local req = sockio_read(4096)\n"
	                     "  sockio_write('echo:' .. tostring(req))\n"
	                     "end\n");
	int port = s.serve();
	ASSERT_GT(port, 0) << s.daemon.stderr_text();

	tsup::Reply r = tsup::exchange(port, "ping");
	EXPECT_EQ(r.data, "echo:ping");
	EXPECT_TRUE(r.closed);
	EXPECT_EQ(s.daemon.stderr_text(), "");
}

TEST(Listener, WithoutPluginsAConnectionIsClosedWithNothingSent)
{
	Site s;
	int port = s.serve();
	ASSERT_GT(port, 0) << s.daemon.stderr_text();

	EXPECT_EQ(answer_of_a_clean_worker(s, port), "");
}

/* Whichever plugin runs first answers and closes; the other then finds the
   connection closed. */
TEST(Listener, AnEarlyCloseLeavesTheLaterHooksRunningOnAClosedConnection)
{
	Site s;
	// Both plugins get the same text and tell their turns apart by the shared global answered, so
	// the test holds in whichever order the daemon loads them.
	const char *hook = "function accept()\n"
	                   "  if not _G.answered then\n"
	                   "    _G.answered = true\n"
	                   "    sockio_write('answer')\n"
	                   "    note('close ' .. tostring(sockio_close()))\n"
	                   "  else\n"
	                   "    local w = sockio_write('late')\n"
	                   "    local r, rerr = sockio_read(1)\n"
	                   "    local c, cerr = sockio_close()\n"
	                   "    note(string.format('late write %s read %s %s close %s %s', tostring(w),\n"
	                   "      tostring(r), tostring(rerr), tostring(c), tostring(cerr)))\n"
	                   "  end\n"
	                   "end\n";
	s.plugin("first.lua", hook);
	s.plugin("second.lua", hook);
	int port = s.serve();
	ASSERT_GT(port, 0) << s.daemon.stderr_text();

	EXPECT_EQ(answer_of_a_clean_worker(s, port), "answer");
	// The second hook still runs, and its three calls fail by return value instead of raising. The
	// 9 matches Linux's EBADF, the error for a descriptor that is no longer open.
	EXPECT_EQ(s.notes(), (Lines{ "close true", "late write -1 read nil 9 close nil 9" }));
	EXPECT_EQ(s.daemon.stderr_text(), "");
}

TEST(Listener, AWorkerWhoseHooksAllFailStillEndsWithStatusZero)
{
	Site s;
	s.plugin("a.lua", "function accept() error('a failed;', 0) end\n");
	// This hook writes before it fails, so the "b" the client receives shows that an error does
	// not take back bytes already sent. Level 0 keeps the file and line out of the message, which
	// lets the texts be compared exactly.
	s.plugin("b.lua", "function accept() sockio_write('b') error('b failed;', 0) end\n");
	int port = s.serve();
	ASSERT_GT(port, 0) << s.daemon.stderr_text();

	EXPECT_EQ(answer_of_a_clean_worker(s, port), "b");
	std::string err = s.daemon.stderr_text();
	// Either plugin may run first, so both orders pass. The messages carry no newline and run
	// together; the semicolons mark where each ends.
	EXPECT_TRUE(err == "a failed;b failed;" || err == "b failed;a failed;") << err;
}

TEST(Listener, WorkersShareStartupStateButNotEachOthersGlobals)
{
	Site s;
	// The second read holds the worker alive between its two answers until the client sends
	// another byte. Without that pause a worker could be gone before the other one set last_name.
	s.plugin("mark.lua", "function initialize() _G.boot = 'from start-up' end\n"
	                     "function accept()\n"
	                     "  local name = sockio_read(100)\n"
	                     "  local before = tostring(_G.last_name)\n"
	                     "  _G.last_name = name\n"
	                     "  sockio_write('before=' .. before .. ' boot=' .. tostring(_G.boot) .. '.')\n"
	                     "  sockio_read(100)\n"
	                     "  sockio_write('after=' .. tostring(_G.last_name))\n"
	                     "end\n");
	int port = s.serve();
	ASSERT_GT(port, 0) << s.daemon.stderr_text();

	// The closing full stop marks the end of the first answer, and the length of this text tells
	// read_some how much to wait for.
	const std::string fresh = "before=nil boot=from start-up.";
	int one = tsup::connect_loopback(port);
	int two = tsup::connect_loopback(port);
	ASSERT_GE(one, 0);
	ASSERT_GE(two, 0);
	/* Both workers are alive at once: each has set its mark before the
	   other answers. */
	ASSERT_TRUE(tsup::send_all(one, "one"));
	// Once this answer is in, worker one has set last_name to "one". Worker two must still report
	// nil, which it would not if the two shared globals.
	EXPECT_EQ(tsup::read_some(one, fresh.size()).data, fresh);
	ASSERT_TRUE(tsup::send_all(two, "two"));
	EXPECT_EQ(tsup::read_some(two, fresh.size()).data, fresh);
	ASSERT_TRUE(tsup::send_all(one, "."));
	ASSERT_TRUE(tsup::send_all(two, "."));
	// Both names were set before either worker was released, so a shared table would show the
	// later name, "two", in both answers.
	EXPECT_EQ(tsup::read_until_close(one).data, "after=one");
	EXPECT_EQ(tsup::read_until_close(two).data, "after=two");
	close(one);
	close(two);

	// A third connection made after both workers finished checks that no mark found its way back
	// into the parent, from which new workers take their state.
	int three = tsup::connect_loopback(port);
	ASSERT_GE(three, 0);
	ASSERT_TRUE(tsup::send_all(three, "three"));
	EXPECT_EQ(tsup::read_some(three, fresh.size()).data, fresh);
	close(three);
}

TEST(Listener, TheConfiguredTimeoutEndsAReadFromASilentClient)
{
	Site s;
	s.plugin("wait.lua", "function accept()\n"
	                     "  local data, err = sockio_read(10)\n"
	                     "  sockio_write(tostring(data) .. ' ' .. tostring(err))\n"
	                     "end\n");
	int port = s.serve("\toption timeout '1'\n");
	ASSERT_GT(port, 0) << s.daemon.stderr_text();

	int fd = tsup::connect_loopback(port);
	ASSERT_GE(fd, 0);
	tsup::Reply r = tsup::read_until_close(fd, 20000);
	close(fd);
	// The client sends nothing, so the read can end by the configured one second alone. The hook
	// gets nil and 11, Linux's EAGAIN, and can still write its answer to the connection.
	EXPECT_EQ(r.data, "nil 11");
	EXPECT_TRUE(r.closed);
}

TEST(Listener, APortHeldByAnotherSocketFailsAfterTheStartupHooks)
{
	Site s;
	// SOCK_CLOEXEC keeps this socket out of the daemon when it is executed, so the port is held by
	// the test alone.
	int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	ASSERT_GE(holder, 0);
	struct sockaddr_in addr = {};
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof(addr);
	// The port is still zero here, so the kernel picks a free one; getsockname below reads back
	// which. Listening on it makes the daemon's bind fail even with SO_REUSEADDR set.
	ASSERT_EQ(bind(holder, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)), 0);
	ASSERT_EQ(listen(holder, 1), 0);
	ASSERT_EQ(getsockname(holder, reinterpret_cast<struct sockaddr *>(&addr), &len), 0);

	expect_port_refused_after_startup(s, std::to_string(ntohs(addr.sin_port)),
	                                  "server: bind: Address already in use\n");
	close(holder);
}

TEST(Listener, APortOutOfRangeOrZeroIsRefusedAfterTheStartupHooks)
{
	/* 0 would listen on a port the kernel picks, and text without digits
	   reads as 0. */
	struct Case {
		const char *configured;
		// The number the message quotes, which differs from the configured text where that has no
		// digits: "http" is reported as 0. The large values guard against narrowing before the
		// range check: in 16 bits 70000 would become 4464 and -1 would become 65535, both valid
		// ports.
		const char *read_as;
	} cases[] = { { "65536", "65536" }, { "70000", "70000" }, { "-1", "-1" }, { "0", "0" },
	              { "http", "0" } };
	for (const Case &c : cases) {
		SCOPED_TRACE(c.configured);
		// A new site for each case keeps the notes apart, since the helper expects exactly one.
		Site s;
		expect_port_refused_after_startup(s, c.configured,
		                                  std::string("tessaryd: port ") + c.read_as +
		                                          " is out of range (1-65535)\n");
	}
}

TEST(Listener, TerminatingTheParentLeavesARunningWorkerToFinish)
{
	Site s;
	s.plugin("slow.lua", "function accept()\n"
	                     "  local first = sockio_read(100)\n"
	                     "  note('serving')\n"
	                     "  local second = sockio_read(100)\n"
	                     "  sockio_write('done ' .. tostring(first) .. ' ' .. tostring(second))\n"
	                     "end\n");
	int port = s.serve();
	ASSERT_GT(port, 0) << s.daemon.stderr_text();

	int fd = tsup::connect_loopback(port);
	ASSERT_GE(fd, 0);
	ASSERT_TRUE(tsup::send_all(fd, "a"));
	// The note proves that the worker exists and has consumed "a". Stopping earlier could end the
	// parent before it forked, and sending "b" earlier could let one read take both letters.
	ASSERT_TRUE(tsup::wait_until([&] { return !s.notes().empty(); }));

	int status = s.daemon.stop();
	EXPECT_TRUE(exited_with(status, 0)) << "status " << status;
	// The parent has already ended here, so the rest of the exchange depends on the worker alone.
	ASSERT_TRUE(tsup::send_all(fd, "b"));
	tsup::Reply r = tsup::read_until_close(fd);
	close(fd);
	EXPECT_EQ(r.data, "done a b");
	EXPECT_TRUE(r.closed);

	std::vector<tsup::SyslogLine> lines = s.syslog_lines();
	ASSERT_EQ(lines.size(), 1u);
	EXPECT_EQ(lines[0].message, "away we go\n");
	EXPECT_EQ(lines[0].ident, "tessaryd");
	// In syslog's coding a priority is facility times 8 plus severity: 10 is 1 * 8 + 2, user
	// facility and critical severity.
	EXPECT_EQ(lines[0].priority, 10);
}

TEST(Listener, ManyConnectionsLeaveNoChildrenAndNoDescriptorsBehind)
{
	Site s;
	s.plugin("ok.lua", "function accept() sockio_write('ok') end\n");
	int port = s.serve();
	ASSERT_GT(port, 0) << s.daemon.stderr_text();
	// The baseline is taken while the daemon listens but before the first connection, so a
	// descriptor leaked per connection would show as about 300 extra at the end.
	const int fds_before = tsup::count_fds(s.daemon.pid());
	ASSERT_GT(fds_before, 0);

	const int total = 300, at_once = 10;
	int answered = 0;
	for (int done = 0; done < total; done += at_once) {
		int fds[at_once];
		for (int &fd : fds)
			fd = tsup::connect_loopback(port);
		for (int fd : fds) {
			// A failed connect is not reported here; it leaves answered below 300, which the check
			// after the loop catches.
			if (fd < 0)
				continue;
			tsup::Reply r = tsup::read_until_close(fd);
			answered += r.data == "ok" && r.closed;
			close(fd);
		}
	}
	EXPECT_EQ(answered, total);

	std::vector<tsup::ChildProcess> left;
	// A worker can close its connection a moment before the parent reaps it, so the list is polled
	// until empty. The failure text reads left[0], which exists because it is evaluated when the
	// wait failed on a non-empty list.
	EXPECT_TRUE(tsup::wait_until([&] {
		left = tsup::children_of(s.daemon.pid());
		return left.empty();
	})) << left.size() << " children left, first in state " << left[0].state;
	EXPECT_EQ(tsup::count_fds(s.daemon.pid()), fds_before);
	EXPECT_EQ(s.daemon.stderr_text(), "");
}

/* Workers close first, so the previous run leaves connections in TIME_WAIT
   on the port; SO_REUSEADDR lets the next run bind it all the same. */
TEST(Listener, ARestartBindsThePortWhileOldConnectionsAreClosing)
{
	Site s;
	s.plugin("ok.lua", "function accept() sockio_write('ok') end\n");
	int port = s.serve();
	ASSERT_GT(port, 0) << s.daemon.stderr_text();
	EXPECT_EQ(tsup::exchange(port, "").data, "ok");
	EXPECT_TRUE(exited_with(s.daemon.stop(), 0));

	// The package file from the first run is still in place, so the second run asks for the same
	// port.
	ASSERT_TRUE(s.start());
	EXPECT_EQ(s.daemon.wait_listening(), port) << s.daemon.stderr_text();
	EXPECT_EQ(tsup::exchange(port, "").data, "ok");
}

/* Start-up output left in the stdout buffer must not be written again by
   every worker's exit. */
TEST(Listener, StartupOutputIsWrittenOnce)
{
	Site s;
	s.plugin("talk.lua", "function initialize() io.write('started\\n') end\n"
	                     "function accept() sockio_write('ok') end\n");
	int port = s.serve();
	ASSERT_GT(port, 0) << s.daemon.stderr_text();
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(tsup::exchange(port, "").data, "ok");
	// Every worker must have exited before the output is judged. With an unflushed buffer
	// inherited by the three workers, "started" could appear up to four times.
	ASSERT_TRUE(tsup::wait_until([&] { return tsup::children_of(s.daemon.pid()).empty(); }));
	EXPECT_TRUE(exited_with(s.daemon.stop(), 0));
	EXPECT_EQ(s.daemon.stdout_text(), "started\n");
}

} // namespace
