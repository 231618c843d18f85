/* faults_test.cpp: the real daemon through killed workers, resets, lack of descriptors and processes, raising plugins and SIGTERM */
#include "served.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

namespace {

/* Waits until the daemon has exactly n children, the workers of the test's
   connections. */
bool wait_workers(pid_t parent, size_t n)
{
	return tsup::wait_until([&] { return tsup::children_of(parent).size() == n; });
}

bool no_children(pid_t parent)
{
	return tsup::wait_until([&] { return tsup::children_of(parent).empty(); });
}

TEST(Faults, AWorkerKilledMidRequestTakesOnlyItsConnection)
{
	Site s(Bundled::plugins);
	ASSERT_GT(s.serve(timeout_option(5)), 0) << s.daemon.stderr_text();
	pid_t parent = s.daemon.pid();

	int fd = tsup::connect_loopback(s.port);
	ASSERT_GE(fd, 0);
	ASSERT_TRUE(tsup::send_all(fd, "GET /hello HTTP/1.1\r\nHost: rel"));
	ASSERT_TRUE(wait_workers(parent, 1));
	pid_t worker = tsup::children_of(parent)[0].pid;
	ASSERT_EQ(kill(worker, SIGKILL), 0);

	tsup::Reply r = tsup::read_until_close(fd);
	close(fd);
	EXPECT_TRUE(r.closed || r.error == ECONNRESET) << "error " << r.error;
	EXPECT_EQ(r.data, "");
	EXPECT_TRUE(no_children(parent)) << zombies_of(parent) << " zombies";
	EXPECT_TRUE(is_hello_reply(tsup::exchange(s.port, hello_request).data));
}

TEST(Faults, AClientThatResetsDuringALargeTransfer)
{
	Site s(Bundled::plugins_own_www);
	std::string big(10 << 20, 'x');
	ASSERT_TRUE(tsup::write_file(s.plugins + "/www/big.bin", big));
	ASSERT_GT(s.serve(timeout_option(5)), 0) << s.daemon.stderr_text();
	pid_t parent = s.daemon.pid();

	for (int i = 0; i < 3; i++) {
		int fd = tsup::connect_loopback(s.port);
		ASSERT_GE(fd, 0);
		/* A small receive buffer keeps most of the file in the worker's send. */
		int small = 4096;
		setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
		ASSERT_TRUE(tsup::send_all(fd, "GET /big.bin HTTP/1.1\r\nHost: rel\r\n\r\n"));
		tsup::Reply head = tsup::read_some(fd, 65536);
		EXPECT_EQ(status_of(head.data), 200) << head.data.substr(0, 200);
		struct linger reset = { 1, 0 };
		setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
		close(fd);
	}
	/* Each worker's transfer fails instead of hanging or being killed, and
	   the daemon goes on serving the whole file to a patient client. */
	EXPECT_TRUE(no_children(parent));
	tsup::Reply whole = tsup::exchange(s.port, "GET /big.bin HTTP/1.1\r\nHost: rel\r\n\r\n");
	EXPECT_EQ(status_of(whole.data), 200);
	EXPECT_EQ(whole.data.size() - (whole.data.find("\r\n\r\n") + 4), big.size());
	EXPECT_TRUE(is_hello_reply(tsup::exchange(s.port, hello_request).data));
}

/* The lowest descriptor number that pid has free. */
int lowest_free_fd(pid_t pid)
{
	for (int fd = 0;; fd++) {
		struct stat st;
		std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
		if (lstat(link.c_str(), &st) != 0)
			return fd;
	}
}

TEST(Faults, AcceptWithoutFreeDescriptorsRecoversWhenTheyAreBack)
{
	Site s(Bundled::plugins);
	ASSERT_GT(s.serve(timeout_option(5)), 0) << s.daemon.stderr_text();
	pid_t parent = s.daemon.pid();
	/* The web server's start-up line is there before the daemon listens. */
	off_t started = static_cast<off_t>(s.daemon.stderr_text().size());

	struct rlimit old;
	ASSERT_EQ(prlimit(parent, RLIMIT_NOFILE, nullptr, &old), 0);
	struct rlimit none = { static_cast<rlim_t>(lowest_free_fd(parent)), old.rlim_max };
	ASSERT_EQ(prlimit(parent, RLIMIT_NOFILE, &none, nullptr), 0);

	/* The kernel completes the handshake; the parent cannot take the
	   connection and says so, again and again, until descriptors are free. */
	int fd = tsup::connect_loopback(s.port);
	ASSERT_GE(fd, 0);
	ASSERT_TRUE(tsup::send_all(fd, hello_request));
	bool reported = tsup::wait_until([&] {
		struct stat st;
		return stat(s.daemon.stderr_path().c_str(), &st) == 0 && st.st_size > started;
	});
	ASSERT_EQ(prlimit(parent, RLIMIT_NOFILE, &old, nullptr), 0);
	EXPECT_TRUE(reported);

	tsup::Reply r = tsup::read_until_close(fd);
	close(fd);
	EXPECT_TRUE(is_hello_reply(r.data)) << r.data;
	std::vector<std::string> lines = tsup::split_lines(reports(s.daemon));
	ASSERT_FALSE(lines.empty());
	/* The last line may have been cut where the file was read. */
	lines.pop_back();
	for (const std::string &l : lines)
		ASSERT_EQ(l, "accept: Too many open files");
	EXPECT_TRUE(is_hello_reply(tsup::exchange(s.port, hello_request).data));
}

/*
 * RLIMIT_NPROC does not bind root, and a process of another user takes no
 * new limit from outside without CAP_SYS_RESOURCE. So as root the daemon
 * runs as nobody, started here by hand with its limit set before exec to
 * what nobody's tasks already number, plus the daemon itself and one
 * blocker process: while the blocker lives every fork fails, and once it is
 * gone the daemon may fork again.
 */
constexpr uid_t nobody_id = 65534;

/* In a child: becomes nobody, or ends. */
void become_nobody(void)
{
	if (setgroups(0, nullptr) != 0 || setgid(nobody_id) != 0 || setuid(nobody_id) != 0)
		_exit(126);
}

void end_child(pid_t pid)
{
	if (pid > 0) {
		kill(pid, SIGKILL);
		int status;
		waitpid(pid, &status, 0);
	}
}

struct AsNobody {
	pid_t blocker = -1;
	pid_t daemon = -1;

	bool start(const Site &s)
	{
		int others = tasks_of(nobody_id);
		if (others < 0)
			return false;
		blocker = fork();
		if (blocker == 0) {
			become_nobody();
			for (;;)
				pause();
		}
		std::string out = s.dir / "nobody.stderr";
		daemon = fork();
		if (daemon == 0) {
			int err = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
			int null = open("/dev/null", O_RDONLY);
			if (err < 0 || null < 0 || dup2(null, 0) < 0 || dup2(err, 1) < 0 || dup2(err, 2) < 0)
				_exit(127);
			become_nobody();
			struct rlimit limit = { static_cast<rlim_t>(others + 2), static_cast<rlim_t>(others + 2) };
			if (setrlimit(RLIMIT_NPROC, &limit) != 0)
				_exit(125);
			setenv("UCI_CONFDIR", s.conf.c_str(), 1);
			/* The plugins' own modules as built. */
			setenv("LUA_PATH", TESSARYD_LUA_MODULES "/?.lua;;", 1);
			setenv("LUA_CPATH", TESSARYD_LUA_MODULES "/?.so;;", 1);
			execl(TESSARYD_BINARY, TESSARYD_BINARY, static_cast<char *>(nullptr));
			_exit(127);
		}
		return blocker > 0 && daemon > 0;
	}

	void free_a_process()
	{
		end_child(blocker);
		blocker = -1;
	}

	/* SIGKILL, since a SIGTERM would log to the machine's syslog. */
	~AsNobody()
	{
		end_child(blocker);
		end_child(daemon);
	}
};

/* Whether nobody may open path with the given access mode. */
bool nobody_can(const std::string &path, int mode)
{
	pid_t pid = fork();
	if (pid == 0) {
		become_nobody();
		_exit(access(path.c_str(), mode) == 0 ? 0 : 1);
	}
	int status;
	return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
	       WEXITSTATUS(status) == 0;
}

/* Whether something accepts connections on port. */
bool listening(int port)
{
	int fd = tsup::connect_loopback(port, 200);
	if (fd < 0)
		return false;
	close(fd);
	return true;
}

TEST(Faults, ForkFailuresCloseConnectionsAndServingResumes)
{
	Site s(Bundled::plugins);
	AsNobody nobody;
	struct rlimit old;
	int port;
	pid_t parent;
	if (geteuid() == 0) {
		if (!nobody_can(TESSARYD_BINARY, X_OK) ||
		    !nobody_can(std::string(TESSARYD_PLUGINS) + "/httpd.lua", R_OK))
			GTEST_SKIP() << "the build or source tree is closed to user nobody, "
			                "under whom a root run arranges the fork failures";
		port = tsup::free_port();
		s.package_on(std::to_string(port), timeout_option(5));
		ASSERT_TRUE(nobody.start(s));
		parent = nobody.daemon;
		ASSERT_TRUE(tsup::wait_until([&] { return listening(port); }))
			<< tsup::read_file(s.dir / "nobody.stderr");
	} else {
		port = s.serve(timeout_option(5));
		ASSERT_GT(port, 0) << s.daemon.stderr_text();
		parent = s.daemon.pid();
		ASSERT_EQ(prlimit(parent, RLIMIT_NPROC, nullptr, &old), 0) << strerror(errno);
		struct rlimit none = { 0, old.rlim_max };
		ASSERT_EQ(prlimit(parent, RLIMIT_NPROC, &none, nullptr), 0) << strerror(errno);
	}
	ASSERT_TRUE(no_children(parent));

	for (int i = 0; i < 5; i++) {
		tsup::Reply r = tsup::exchange(port, hello_request);
		EXPECT_EQ(r.data, "") << "connection " << i;
		EXPECT_TRUE(r.closed || r.error == ECONNRESET) << "connection " << i << ": error " << r.error;
	}
	EXPECT_TRUE(tsup::children_of(parent).empty());

	if (geteuid() == 0)
		nobody.free_a_process();
	else
		ASSERT_EQ(prlimit(parent, RLIMIT_NPROC, &old, nullptr), 0) << strerror(errno);
	EXPECT_TRUE(is_hello_reply(tsup::exchange(port, hello_request).data));
}

TEST(Faults, APluginThatRaisesInEveryHookLeavesTheOthersServing)
{
	Site s(Bundled::plugins);
	s.plugin("raiser.lua",
	         "function initialize() error('raiser: initialize;', 0) end\n"
	         "function register() error('raiser: register;', 0) end\n"
	         "function filter() error('raiser: filter;', 0) end\n"
	         "function accept() error('raiser: accept;', 0) end\n");
	ASSERT_GT(s.serve(timeout_option(5)), 0) << s.daemon.stderr_text();

	const int n = 20;
	for (int i = 0; i < n; i++) {
		tsup::Reply r = tsup::exchange(s.port, hello_request);
		EXPECT_TRUE(is_hello_reply(r.data)) << "connection " << i << ": " << r.data;
	}
	ASSERT_TRUE(no_children(s.daemon.pid()));
	/* serve() waited for the port without connecting, so there is one
	   accept error per connection above and nothing else. */
	std::string expected = "raiser: initialize;raiser: register;raiser: filter;";
	for (int i = 0; i < n; i++)
		expected += "raiser: accept;";
	EXPECT_EQ(reports(s.daemon), expected);
}

TEST(Faults, SigtermToTheParentLetsServingWorkersFinish)
{
	/* Orphaned workers come to this process, which reaps them. */
	ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
	Site s(Bundled::plugins);
	ASSERT_GT(s.serve(timeout_option(5)), 0) << s.daemon.stderr_text();
	pid_t parent = s.daemon.pid();

	std::vector<int> clients;
	for (int i = 0; i < 5; i++) {
		int fd = tsup::connect_loopback(s.port);
		ASSERT_GE(fd, 0);
		ASSERT_TRUE(tsup::send_all(fd, "GET /hello HTTP/1.1\r\nHost: rel\r\n"));
		clients.push_back(fd);
	}
	ASSERT_TRUE(wait_workers(parent, clients.size()));
	std::vector<tsup::ChildProcess> workers = tsup::children_of(parent);

	int status = s.daemon.stop();
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
	EXPECT_FALSE(listening(s.port));

	for (int fd : clients) {
		ASSERT_TRUE(tsup::send_all(fd, "Connection: close\r\n\r\n"));
		tsup::Reply r = tsup::read_until_close(fd);
		close(fd);
		EXPECT_TRUE(is_hello_reply(r.data)) << r.data;
	}
	for (const tsup::ChildProcess &w : workers) {
		int ws = -1;
		EXPECT_TRUE(tsup::wait_until([&] { return waitpid(w.pid, &ws, WNOHANG) == w.pid; }))
			<< "worker " << w.pid;
		EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << "worker status " << ws;
	}
}

} // namespace
