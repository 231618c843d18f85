/* signal_test.cpp: the installed dispositions, child reaping, and the termination handler */
#include "log.hpp"
#include "signal.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

/* Puts back the dispositions that setup_signals changes in this process. */
class SavedDispositions {
public:
	SavedDispositions()
	{
		for (size_t i = 0; i < 3; i++)
			sigaction(signals_[i], nullptr, &saved_[i]);
	}
	~SavedDispositions()
	{
		for (size_t i = 0; i < 3; i++)
			sigaction(signals_[i], &saved_[i], nullptr);
	}

private:
	const int signals_[3] = { SIGINT, SIGTERM, SIGCHLD };
	struct sigaction saved_[3];
};

TEST(SetupSignals, InstallsTheThreeHandlersAndNothingElse)
{
	struct sigaction pipe_before;
	sigaction(SIGPIPE, nullptr, &pipe_before);
	SavedDispositions restore;
	setup_signals();

	struct Case {
		const char *name;
		int signal;
		void (*handler)(int);
		int flags;
	} cases[] = {
		{ "SIGINT", SIGINT, handler_INT, 0 },
		{ "SIGTERM", SIGTERM, handler_INT, 0 },
		{ "SIGCHLD", SIGCHLD, handler_CHLD, SA_RESTART },
	};
	const int visible = SA_RESTART | SA_NODEFER | SA_RESETHAND | SA_SIGINFO | SA_ONSTACK;
	sigset_t empty;
	sigemptyset(&empty);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		struct sigaction sa;
		ASSERT_EQ(sigaction(c.signal, nullptr, &sa), 0);
		EXPECT_EQ(sa.sa_handler, c.handler);
		EXPECT_EQ(sa.sa_flags & visible, c.flags);
		for (int s = 1; s < NSIG; s++)
			EXPECT_EQ(sigismember(&sa.sa_mask, s), 0) << "signal " << s << " masked";
	}
	struct sigaction pipe_after;
	sigaction(SIGPIPE, nullptr, &pipe_after);
	EXPECT_EQ(pipe_after.sa_handler, pipe_before.sa_handler);
}

TEST(HandlerCHLD, ReapsEveryEndedChildWithoutWaitingAndKeepsErrno)
{
	SavedDispositions restore;
	sigset_t chld, old;
	sigemptyset(&chld);
	sigaddset(&chld, SIGCHLD);
	sigprocmask(SIG_BLOCK, &chld, &old);
	setup_signals();

	/* A child that stays alive until we close its pipe. */
	int hold[2];
	ASSERT_EQ(pipe(hold), 0);
	pid_t alive = fork();
	ASSERT_GE(alive, 0);
	if (alive == 0) {
		char c;
		close(hold[1]);
		(void)!read(hold[0], &c, 1);
		_exit(0);
	}
	close(hold[0]);

	/* Three that end at once, while SIGCHLD is blocked: one signal pending. */
	pid_t ended[3];
	for (pid_t &pid : ended) {
		pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0)
			_exit(7);
	}
	for (pid_t pid : ended) {
		siginfo_t info;
		ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
	}

	errno = EDOM;
	sigprocmask(SIG_SETMASK, &old, nullptr); /* the handler runs here */
	EXPECT_EQ(errno, EDOM);

	for (pid_t pid : ended) {
		EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << "child " << pid << " not reaped";
		EXPECT_EQ(errno, ECHILD);
	}
	/* The live child was left alone. */
	EXPECT_EQ(waitpid(alive, nullptr, WNOHANG), 0);

	sigprocmask(SIG_BLOCK, &chld, nullptr);
	close(hold[1]);
	int status;
	EXPECT_EQ(waitpid(alive, &status, 0), alive);
	sigprocmask(SIG_SETMASK, &old, nullptr);
}

/* Reads fd until end of file or until 10 seconds pass without data. */
std::string read_to_end(int fd)
{
	std::string out;
	char buf[65536];
	for (;;) {
		struct pollfd pfd = { fd, POLLIN, 0 };
		if (poll(&pfd, 1, 10000) <= 0)
			return out;
		ssize_t n = read(fd, buf, sizeof(buf));
		if (n <= 0)
			return out;
		out.append(buf, static_cast<size_t>(n));
	}
}

/* The signal lands while the process is busy inside log_printf, stdio and
   malloc: the process must still write its line and end with status 0. */
TEST(HandlerINT, EndsABusyProcessWithItsLineAndStatusZero)
{
	const int rounds = 20;
	for (int round = 0; round < rounds; round++) {
		int sig = round % 2 ? SIGINT : SIGTERM;
		SCOPED_TRACE(std::string(sig == SIGINT ? "SIGINT" : "SIGTERM") + ", round " +
		             std::to_string(round));
		int out[2];
		ASSERT_EQ(pipe(out), 0);
		pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			close(out[0]);
			dup2(out[1], STDOUT_FILENO);
			log_start(0);
			setup_signals();
			for (unsigned i = 0;; i++) {
				log_printf("busy %u with a line long enough to fill buffers\n", i);
				free(malloc(16 + i % 4096));
			}
		}
		close(out[1]);

		/* Let it get going, then interrupt it somewhere in the loop. */
		char first[64];
		ASSERT_GT(read(out[0], first, sizeof(first)), 0);
		kill(pid, sig);
		std::string rest = read_to_end(out[0]);
		close(out[0]);

		int status = 0;
		pid_t done = 0;
		for (int i = 0; i < 1000 && (done = waitpid(pid, &status, WNOHANG)) == 0; i++) {
			struct timespec ts = { 0, 10000000 };
			nanosleep(&ts, nullptr);
		}
		if (done == 0) {
			kill(pid, SIGKILL);
			waitpid(pid, &status, 0);
			FAIL() << "the process did not end after the signal";
		}
		ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
		EXPECT_EQ(WEXITSTATUS(status), 0);
		ASSERT_GE(rest.size(), 11u);
		EXPECT_EQ(rest.substr(rest.size() - 11), "away we go\n");
	}
}

} // namespace
