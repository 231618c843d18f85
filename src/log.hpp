/* log.hpp: the daemon's one log sink, syslog or standard output */
#pragma once

/* Nonzero sends every later line to syslog under the identity "tessaryd";
   zero writes lines to standard output. */
void log_start(int flag);

/* printf-style; the text (at most 255 characters) is logged as it stands,
   with no prefix and no newline added. */
void log_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* Logs text (at most 255 characters, taken as it stands) using only
   async-signal-safe calls, so a signal handler may call it even when the
   signal interrupted log_printf or malloc. In syslog mode it sends the line
   to /dev/log itself, at priority LOG_USER|LOG_CRIT; otherwise it writes to
   descriptor 1, bypassing the stdout buffer. */
void log_signal_line(const char *text);
