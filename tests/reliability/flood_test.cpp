/* flood_test.cpp: the real daemon under a bound on its processes, flooded with idle connections beyond it */
#include "served.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

namespace {

/* Tasks of the daemon: the parent and bound - 1 workers, as TasksMax=
   counts them. */
constexpr int bound = 32;
/* Idle connections beyond the bound. */
constexpr int beyond = 300;
/* Seconds that a held idle connection waits before its 408. */
constexpr int idle_timeout = 3;

/* The directory of this process's pids cgroup (version 1 or 2), "" when
   there is none. */
std::string own_pids_cgroup()
{
	std::string v2;
	for (const std::string &l : tsup::split_lines(tsup::read_file("/proc/self/cgroup"))) {
		size_t first = l.find(':'), second = l.find(':', first + 1);
		if (first == std::string::npos || second == std::string::npos)
			continue;
		std::string controllers = l.substr(first + 1, second - first - 1);
		std::string path = l.substr(second + 1);
		if (controllers == "pids")
			return "/sys/fs/cgroup/pids" + path;
		if (controllers.empty())
			v2 = "/sys/fs/cgroup" + path;
	}
	return tsup::exists("/sys/fs/cgroup/cgroup.controllers") ? v2 : "";
}

/*
 * Bounds the processes of a running daemon the way the machine allows: a
 * pids cgroup of the test's own below its own, as systemd's TasksMax= makes
 * one, when cgroups are writable here; else, for a user other than root,
 * RLIMIT_NPROC at what the user's tasks number plus the bound, which only
 * the daemon and its children obey (it does not bind root).
 */
struct TaskBound {
	std::string cgroup;
	bool nproc = false;
	std::string why_not;

	bool apply(pid_t daemon)
	{
		std::string base = own_pids_cgroup();
		if (!base.empty()) {
			std::string dir = base + "/tessaryd-flood-" + std::to_string(getpid());
			if (mkdir(dir.c_str(), 0755) == 0) {
				if (tsup::exists(dir + "/pids.max") &&
				    tsup::write_file(dir + "/pids.max", std::to_string(bound)) &&
				    tsup::write_file(dir + "/cgroup.procs", std::to_string(daemon))) {
					cgroup = dir;
					return true;
				}
				rmdir(dir.c_str());
			}
		}
		if (geteuid() == 0) {
			why_not = "no pids cgroup is writable here (" + (base.empty() ? "none" : base) +
			          "), and RLIMIT_NPROC does not bind root";
			return false;
		}
		struct rlimit old;
		int tasks = tasks_of(getuid());
		if (tasks < 0 || prlimit(daemon, RLIMIT_NPROC, nullptr, &old) != 0) {
			why_not = "cannot count this user's tasks or read the daemon's RLIMIT_NPROC";
			return false;
		}
		struct rlimit limit = { static_cast<rlim_t>(tasks + bound), old.rlim_max };
		if (limit.rlim_cur > old.rlim_max || prlimit(daemon, RLIMIT_NPROC, &limit, nullptr) != 0) {
			why_not = "cannot lower the daemon's RLIMIT_NPROC";
			return false;
		}
		nproc = true;
		return true;
	}

	std::string cgroup_file(const char *name) const { return tsup::read_file(cgroup + "/" + name); }

	/* The cgroup goes once its processes have: the daemon's, which the test
	   ended, or that it ends here. */
	~TaskBound()
	{
		if (cgroup.empty())
			return;
		tsup::wait_until([&] {
			for (const std::string &p : tsup::split_lines(cgroup_file("cgroup.procs")))
				kill(atoi(p.c_str()), SIGKILL);
			return rmdir(cgroup.c_str()) == 0;
		});
	}
};

/* What the daemon has done with a client's connection so far. */
enum class Fate { pending, closed_unanswered, answered };

Fate fate_of(int fd)
{
	char c;
	ssize_t n = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
	if (n > 0)
		return Fate::answered;
	if (n == 0 || errno == ECONNRESET)
		return Fate::closed_unanswered;
	return Fate::pending;
}

TEST(Flood, IdleConnectionsBeyondTheTaskBoundTimeOutAndServingResumes)
{
	TaskBound limit;
	Site s(Bundled::plugins);
	ASSERT_GT(s.serve(timeout_option(idle_timeout)), 0) << s.daemon.stderr_text();
	pid_t parent = s.daemon.pid();
	if (!limit.apply(parent))
		GTEST_SKIP() << limit.why_not;

	/* The flood: connections that never send a byte. They go in batches
	   smaller than the listen backlog, each waited for until the daemon has
	   dealt with it, since a client connects faster than the parent forks
	   and the kernel would drop the connections beyond the backlog for a
	   second. Each one either holds a worker or was closed unanswered
	   because the fork for it failed. */
	const int total = bound + beyond;
	struct rlimit files;
	ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
	ASSERT_GT(files.rlim_cur, static_cast<rlim_t>(total + 64)) << "too few descriptors for the flood";
	std::vector<int> idle;
	int closed = 0;
	size_t workers = 0;
	auto dealt_with = [&] {
		closed = 0;
		for (int fd : idle)
			closed += fate_of(fd) == Fate::closed_unanswered;
		workers = tsup::children_of(parent).size();
		return closed + workers == idle.size();
	};
	while (idle.size() < static_cast<size_t>(total)) {
		for (int i = 0; i < 8 && idle.size() < static_cast<size_t>(total); i++) {
			int fd = tsup::connect_loopback(s.port, 2000);
			ASSERT_GE(fd, 0) << "connection " << idle.size();
			idle.push_back(fd);
		}
		ASSERT_TRUE(tsup::wait_until(dealt_with, 5000))
			<< closed << " closed, " << workers << " workers of " << idle.size();
	}
	printf("flood: %d idle connections, %zu held by workers, %d closed unanswered\n", total,
	       workers, closed);
	EXPECT_GT(closed, 0);
	/* A cgroup's bound is exact; RLIMIT_NPROC's moves with the user's other
	   tasks. At the bound, a new client is closed unanswered. */
	if (!limit.cgroup.empty()) {
		EXPECT_LE(workers, static_cast<size_t>(bound - 1));
		EXPECT_GE(closed, beyond);
		printf("pids cgroup: %s", limit.cgroup_file("pids.events").c_str());
		tsup::Reply refused = tsup::exchange(s.port, hello_request);
		EXPECT_EQ(refused.data, "");
		EXPECT_TRUE(refused.closed || refused.error == ECONNRESET) << "error " << refused.error;
	}

	/* The rest of the machine is not starved: this process forks, and
	   another daemon serves. */
	pid_t child = fork();
	if (child == 0)
		_exit(0);
	ASSERT_GT(child, 0) << strerror(errno);
	int status = -1;
	EXPECT_EQ(waitpid(child, &status, 0), child);
	Site other(Bundled::plugins);
	ASSERT_GT(other.serve(timeout_option(5)), 0) << other.daemon.stderr_text();
	EXPECT_TRUE(is_hello_reply(tsup::exchange(other.port, hello_request).data));

	/* The held connections time out with a 408, their workers end, and the
	   daemon serves new clients again. */
	int timed_out = 0;
	for (int fd : idle) {
		if (fate_of(fd) != Fate::closed_unanswered) {
			tsup::Reply r = tsup::read_until_close(fd, (idle_timeout + 10) * 1000);
			timed_out += status_of(r.data) == 408;
		}
		close(fd);
	}
	EXPECT_EQ(timed_out, static_cast<int>(workers));
	EXPECT_TRUE(tsup::wait_until([&] { return tsup::children_of(parent).empty(); }));
	for (int i = 0; i < 20; i++)
		EXPECT_TRUE(is_hello_reply(tsup::exchange(s.port, hello_request).data)) << "client " << i;
}

} // namespace
