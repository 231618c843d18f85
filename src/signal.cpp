/* signal.cpp: termination and child-reaping signal handlers */
#include "signal.hpp"

#include "log.hpp"

#include <cerrno>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

void setup_signals(void)
{
	struct sigaction sa = {};

	sigemptyset(&sa.sa_mask);
	sa.sa_handler = handler_INT;
	sa.sa_flags = 0;
	sigaction(SIGINT, &sa, nullptr);
	sigaction(SIGTERM, &sa, nullptr);

	setup_child_reaping();
}

void setup_child_reaping(void)
{
	struct sigaction sa = {};

	/* SA_RESTART keeps the parent's accept going when a worker ends. */
	sigemptyset(&sa.sa_mask);
	sa.sa_handler = handler_CHLD;
	sa.sa_flags = SA_RESTART;
	sigaction(SIGCHLD, &sa, nullptr);
}

/* The signal may land inside log_printf, syslog or malloc, so only
   async-signal-safe calls are made here: log_signal_line instead of
   log_printf, _exit instead of exit. Buffered stdio output is not flushed,
   since the interrupted code may hold a stream's buffer half-written. */
void handler_INT(int)
{
	log_signal_line("away we go\n");
	_exit(0);
}

void handler_CHLD(int)
{
	/* Interrupted code may be about to read errno. */
	int saved = errno;
	while (waitpid(-1, nullptr, WNOHANG) > 0)
		;
	errno = saved;
}
