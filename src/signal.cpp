/* signal.cpp: termination and child-reaping signal handlers */
#include "signal.hpp"

#include "log.hpp"

#include <cerrno>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

volatile sig_atomic_t signal_quiet_wait;

void setup_signals(void)
{
	struct sigaction sa = {};

	sigemptyset(&sa.sa_mask);
	sa.sa_handler = handler_INT;
	sa.sa_flags = 0;
	sigaction(SIGINT, &sa, nullptr);
	sigaction(SIGTERM, &sa, nullptr);

	/* SA_RESTART keeps the parent's accept going when a worker ends. */
	sa.sa_handler = handler_CHLD;
	sa.sa_flags = SA_RESTART;
	sigaction(SIGCHLD, &sa, nullptr);
}

/* The line goes out with async-signal-safe calls only, since the signal may
   land inside log_printf, syslog or malloc. Whether exit may flush the
   streams depends on where it landed: in a quiet wait nothing is
   half-written, anywhere else a stream's buffer or malloc's lists may be, and
   only _exit is safe. The flag is cleared first, so that a second signal
   arriving while exit flushes ends the process at once. */
void handler_INT(int)
{
	log_signal_line("away we go\n");
	if (signal_quiet_wait) {
		signal_quiet_wait = 0;
		exit(0);
	}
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
