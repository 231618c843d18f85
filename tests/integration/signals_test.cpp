/* signals_test.cpp: the real daemon's signal dispositions, its reaping, a worker's size, and where a termination flushes */
#include "site.hpp"

#include <csignal>
#include <cstdlib>
#include <sstream>
#include <unistd.h>

namespace {

using Lines = std::vector<std::string>;

/* The value of a "Name:" line of /proc/PID/status, "" when there is none. */
std::string status_field(pid_t pid, const std::string &name)
{
	std::istringstream in(tsup::read_file("/proc/" + std::to_string(pid) + "/status"));
	for (std::string line; std::getline(in, line);)
		if (line.compare(0, name.size() + 1, name + ":") == 0)
			return line.substr(line.find_first_not_of(" \t", name.size() + 1));
	return "";
}

bool in_mask(const std::string &hex, int signal)
{
	return (std::stoull(hex, nullptr, 16) >> (signal - 1)) & 1;
}

/* The one worker of the daemon, once it is there; 0 otherwise. */
/* Serves the site, connects, and waits until the one worker has noted that
   it is about to read; the worker's pid, or 0 after a failure has been added.
   The connection stays open in fd. */
pid_t waiting_worker(Site &s, int &fd)
{
	fd = -1;
	int port = s.serve();
	if (port <= 0) {
		ADD_FAILURE() << "no port: " << s.daemon.stderr_text();
		return 0;
	}
	fd = tsup::connect_loopback(port);
	if (fd < 0 || !tsup::wait_until([&] { return !s.notes().empty(); })) {
		ADD_FAILURE() << "no worker noted its read";
		return 0;
	}
	std::vector<tsup::ChildProcess> kids;
	tsup::wait_until([&] {
		kids = tsup::children_of(s.daemon.pid());
		return kids.size() == 1;
	});
	if (kids.size() != 1)
		ADD_FAILURE() << kids.size() << " workers";
	return kids.size() == 1 ? kids[0].pid : 0;
}

const char *const waiting_plugin = "function accept()\n"
                                   "  note('waiting')\n"
                                   "  sockio_read(10)\n"
                                   "end\n";

/* The parent waiting in accept and a worker waiting in a read both catch
   SIGINT, SIGTERM and SIGCHLD and ignore none of them; the worker's address space
   is the parent's and what it uses. */
TEST(Signals, ParentAndWorkerCatchTheThreeSignalsAndTheWorkerIsTheParentsSize)
{
	Site s;
	s.plugin("wait.lua", waiting_plugin);
	int fd;
	pid_t worker = waiting_worker(s, fd);
	ASSERT_GT(worker, 0);

	for (pid_t pid : { s.daemon.pid(), worker }) {
		SCOPED_TRACE(pid == worker ? "worker" : "parent");
		std::string caught = status_field(pid, "SigCgt");
		std::string ignored = status_field(pid, "SigIgn");
		ASSERT_FALSE(caught.empty());
		for (int sig : { SIGINT, SIGTERM, SIGCHLD }) {
			EXPECT_TRUE(in_mask(caught, sig)) << "signal " << sig << " not caught: " << caught;
			EXPECT_FALSE(in_mask(ignored, sig)) << "signal " << sig << " ignored: " << ignored;
		}
		EXPECT_FALSE(in_mask(caught, SIGPIPE));
		EXPECT_FALSE(in_mask(ignored, SIGPIPE));
	}
	long parent_kb = std::stol(status_field(s.daemon.pid(), "VmSize"));
	long worker_kb = std::stol(status_field(worker, "VmSize"));
	EXPECT_LT(worker_kb, parent_kb + 4096) << "parent " << parent_kb << " kB";
	close(fd);
}

/* Under strace the parent's reaping shows: each SIGCHLD runs the handler,
   which waits without blocking, and accept resumes instead of failing; no
   process changes a disposition after start-up. */
TEST(Signals, TheParentReapsThroughItsHandlerAndAcceptResumes)
{
	if (system("command -v strace >/dev/null") != 0)
		GTEST_SKIP() << "strace is not installed";
	Site s;
	s.plugin("ok.lua", "function accept() sockio_write('ok') end\n");
	int port = s.serve();
	ASSERT_GT(port, 0) << s.daemon.stderr_text();

	const std::string out = s.dir / "strace.out", err = s.dir / "strace.err";
	pid_t tracer = fork();
	ASSERT_GE(tracer, 0);
	if (tracer == 0) {
		std::string pid = std::to_string(s.daemon.pid());
		execlp("strace", "strace", "-f", "-qq", "-o", out.c_str(), "-e",
		       "trace=rt_sigaction,wait4,accept,accept4", "-p", pid.c_str(), nullptr);
		_exit(127);
	}
	/* strace writes its first line once it has attached: the parent's accept. */
	if (!tsup::wait_until([&] { return tsup::read_file(out).find("accept") != std::string::npos; })) {
		kill(tracer, SIGKILL);
		waitpid(tracer, nullptr, 0);
		GTEST_SKIP() << "strace cannot attach here";
	}
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(tsup::exchange(port, "").data, "ok");
	ASSERT_TRUE(tsup::wait_until([&] { return tsup::children_of(s.daemon.pid()).empty(); }));
	ASSERT_TRUE(tsup::wait_until([&] {
		return tsup::read_file(out).find("WNOHANG") != std::string::npos;
	}));
	tsup::pause_ms(100);
	kill(tracer, SIGINT);
	waitpid(tracer, nullptr, 0);

	std::string trace = tsup::read_file(out);
	std::string parent = std::to_string(s.daemon.pid()) + " ";
	int chld = 0, reaps = 0;
	std::istringstream in(trace);
	for (std::string line; std::getline(in, line);) {
		EXPECT_EQ(line.find("rt_sigaction"), std::string::npos) << line;
		EXPECT_EQ(line.find("EINTR"), std::string::npos) << line;
		if (line.compare(0, parent.size(), parent) != 0)
			continue;
		chld += line.find("--- SIGCHLD") != std::string::npos;
		reaps += line.find("wait4(-1, NULL, WNOHANG") != std::string::npos;
	}
	EXPECT_GE(chld, 1) << trace;
	EXPECT_GE(reaps, 3) << trace;
	EXPECT_TRUE(exited_with(s.daemon.stop(), 0));
}

/* A termination that finds a process waiting flushes its streams: the
   parent idle in accept, a worker blocked in its read. What a start-up hook
   left in a file's buffer is written once, not again by each worker. */
TEST(Signals, ATerminationWhileWaitingFlushesAndExitsNormally)
{
	struct Case {
		const char *name;
		bool stop_worker;
	} cases[] = { { "parent in accept", false }, { "worker in a read", true } };
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Site s;
		const std::string log = s.dir / "hook.log";
		s.plugin("wait.lua", "function initialize()\n"
		                     "  hook_log = io.open([[" + log + "]], 'w')\n"
		                     "  hook_log:write('from start-up\\n')\n"
		                     "end\n"
		                     "function accept()\n"
		                     "  io.write('worker output\\n')\n"
		                     "  hook_log:write('from a worker\\n')\n"
		                     "  note('waiting')\n"
		                     "  sockio_read(10)\n"
		                     "end\n");
		int fd;
		pid_t worker = waiting_worker(s, fd);
		ASSERT_GT(worker, 0);

		pid_t stopped = c.stop_worker ? worker : s.daemon.pid();
		kill(stopped, SIGTERM);
		std::vector<tsup::TraceLine> trace;
		std::string want = std::to_string(stopped) + " exit 0";
		ASSERT_TRUE(tsup::wait_until([&] {
			std::string d;
			while (s.trace_sink.next(&d, 10)) {
				tsup::TraceLine t;
				if (tsup::parse_trace(d, &t))
					trace.push_back(t);
			}
			for (const tsup::TraceLine &t : trace)
				if (std::to_string(t.pid) + " " + t.what == want)
					return true;
			return false;
		})) << "no normal exit of the stopped process";
		if (c.stop_worker) {
			EXPECT_EQ(tsup::read_file(log), "from start-up\nfrom a worker\n");
			EXPECT_EQ(s.daemon.stdout_text(), "worker output\n");
			EXPECT_TRUE(exited_with(s.daemon.stop(), 0));
		} else {
			int status;
			ASSERT_TRUE(s.daemon.wait_exit(&status));
			EXPECT_TRUE(exited_with(status, 0)) << status;
			EXPECT_EQ(tsup::read_file(log), "from start-up\n");
			kill(worker, SIGTERM);
		}
		close(fd);
		std::vector<tsup::SyslogLine> lines;
		ASSERT_TRUE(tsup::wait_until([&] {
			for (const tsup::SyslogLine &l : s.syslog_lines())
				lines.push_back(l);
			return !lines.empty();
		}));
		EXPECT_EQ(lines[0].message, "away we go\n");
	}
}

} // namespace
