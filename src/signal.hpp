/* signal.hpp: termination and child-reaping signal handlers */
#pragma once

#include <csignal>

/* Installs handler_INT for SIGINT and SIGTERM and handler_CHLD (with
   SA_RESTART) for SIGCHLD. */
void setup_signals(void);

/* Logs "away we go\n" and ends the process with status 0: through exit,
   which flushes the stdio streams, while the process waits at a quiet
   point (below); through _exit everywhere else. */
void handler_INT(int signal);

/* Reaps every child that has ended, without blocking. */
void handler_CHLD(int signal);

/* Nonzero while the process waits in a blocking system call made at a point
   where no stdio stream and no allocator state is half-updated (the
   parent's accept, the connection functions' read, send and sendfile).
   Set it just before such a call and clear it right after. */
extern volatile sig_atomic_t signal_quiet_wait;
