/* log.hpp: the daemon's one log sink, syslog or standard output */
#pragma once

/* Nonzero sends every later line to syslog under the identity "tessaryd";
   zero writes lines to standard output. */
void log_start(int flag);

/* printf-style; the text (at most 255 characters) is logged as it stands,
   with no prefix and no newline added. */
void log_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
