/* signal.hpp: termination and child-reaping signal handlers */
#pragma once

/* Installs handler_INT for SIGINT and SIGTERM and handler_CHLD for SIGCHLD. */
void setup_signals(void);

/* Installs handler_CHLD for SIGCHLD alone, as setup_signals does. */
void setup_child_reaping(void);

/* Logs "away we go\n" and ends the process with status 0. */
void handler_INT(int signal);

/* Reaps every child that has ended, without blocking. */
void handler_CHLD(int signal);
