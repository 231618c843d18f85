/* test_support.hpp: free ports, a client, and a runner for the real daemon; the file helpers come with it */
#pragma once

/*
 * Everything here is test-framework-neutral: failures show in return values,
 * and every wait is bounded. A typical test of the binary:
 *
 *   tsup::TempDir dir;
 *   tsup::write_file(dir / "conf/tessaryd", "config tessaryd 'tessaryd'\n...");
 *   tsup::DatagramSink syslog(dir / "syslog.sock");
 *   tsup::DaemonConfig cfg;
 *   cfg.workdir = dir.path();
 *   cfg.confdir = dir / "conf";
 *   tsup::capture_syslog(&cfg, syslog);
 *   tsup::Daemon d;
 *   d.start(cfg);
 *   int port = d.wait_listening();
 *   tsup::Reply r = tsup::exchange(port, "request");
 *   int status = d.stop();
 *
 * Tests that need a fixed port (80, 8080) take the CTest resource lock
 * "tessaryd_fixed_ports" so that they never run at the same time.
 */

#include "test_files.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace tsup {

/* Polls cond every few milliseconds until it holds or timeout_ms pass. */
template <typename Cond> bool wait_until(Cond cond, int timeout_ms = 10000);
/* Sleeps for ms milliseconds (for polling loops; never as an assertion). */
void pause_ms(int ms);

/* A TCP port on 127.0.0.1 that was free when asked (bound to port 0 and read
   back); 0 on failure. */
int free_port();
/* True when a listening socket on all local addresses could take port now
   (as the daemon binds it, with SO_REUSEADDR); errno_out gets bind's errno. */
bool port_bindable(int port, int *errno_out = nullptr);

/* A unix datagram socket bound at a path, removed at destruction. A thread
   of its own reads it all the time, since the system lets only a few
   datagrams wait in a socket's queue and then blocks the sender: a daemon
   that reports into a sink nobody reads would hang. */
class DatagramSink {
public:
	explicit DatagramSink(std::string path);
	~DatagramSink();
	DatagramSink(const DatagramSink &) = delete;
	DatagramSink &operator=(const DatagramSink &) = delete;

	bool ok() const { return fd_ >= 0; }
	const std::string &path() const { return path_; }
	/* The next datagram, waiting at most timeout_ms; false when none came. */
	bool next(std::string *out, int timeout_ms = 10000);
	/* Every datagram already received, without waiting. */
	std::vector<std::string> drain();

private:
	void run();
	bool receive_pending(std::vector<char> &buf);

	std::string path_;
	int fd_ = -1;
	int stop_[2] = { -1, -1 };
	std::thread reader_;
	std::mutex mutex_;
	std::condition_variable arrived_;
	std::deque<std::string> queue_;
};

/* One line as syslog would receive it: "<PRI>IDENT: MESSAGE". */
struct SyslogLine {
	int priority = -1;
	std::string ident;
	std::string message;
};
/* False when the datagram does not have that shape. */
bool parse_syslog(const std::string &datagram, SyslogLine *out);

struct DaemonConfig {
	std::vector<std::string> args;   /* after argv[0] */
	std::string workdir;             /* standard output and error files go here */
	std::string confdir;             /* UCI_CONFDIR; empty: workdir + "/no-config" */
	std::vector<std::string> env;    /* extra NAME=value entries */
	std::vector<std::string> preload; /* libraries for LD_PRELOAD */
};

/* Routes the daemon's syslog lines, those of syslog() and those it sends to
   /dev/log itself, into sink as "<PRI>IDENT: MESSAGE" datagrams. */
void capture_syslog(DaemonConfig *cfg, const DatagramSink &sink);
/* Has the daemon report into sink, one datagram per call, as "PID WHAT ...":
   "PID glob PATTERN", "PID setsockopt SO_RCVTIMEO SEC USEC" (likewise
   SO_SNDTIMEO, "SO_REUSEADDR N", other options as "LEVEL NAME"),
   "PID exit STATUS" and "PID _exit STATUS". The calls themselves go on as
   usual. */
void capture_trace(DaemonConfig *cfg, const DatagramSink &sink);
/* One trace datagram split into its pid and the rest. */
struct TraceLine {
	pid_t pid = 0;
	std::string what;
};
bool parse_trace(const std::string &datagram, TraceLine *out);

/* The real tessaryd binary, started with a clean environment of its own:
   standard input from /dev/null, standard output and error into files of
   the workdir, default signal dispositions and an empty signal mask. */
class Daemon {
public:
	Daemon() = default;
	~Daemon();
	Daemon(const Daemon &) = delete;
	Daemon &operator=(const Daemon &) = delete;

	bool start(const DaemonConfig &cfg);
	pid_t pid() const { return pid_; }
	bool running() const { return pid_ > 0 && !exited_; }

	/* The IPv4 TCP port that the process itself listens on, found through
	   its descriptors and /proc/PID/net/tcp; -1 while it has none. */
	int listening_port() const;
	/* Waits until the process listens (returns the port) or has ended, or
	   timeout_ms pass (both -1). Opens no connection, so no worker runs. */
	int wait_listening(int timeout_ms = 10000);
	/* Waits for the process to end by itself; true with its wait status. */
	bool wait_exit(int *status, int timeout_ms = 10000);
	/* SIGTERM, then waits up to timeout_ms, then SIGKILL to this pid if it
	   is still there. Returns the wait status (or the one seen before). */
	int stop(int timeout_ms = 10000);

	const std::string &stderr_path() const { return stderr_path_; }
	const std::string &stdout_path() const { return stdout_path_; }
	std::string stderr_text() const { return read_file(stderr_path_); }
	std::string stdout_text() const { return read_file(stdout_path_); }

private:
	bool reap(int options);

	pid_t pid_ = -1;
	bool exited_ = false;
	int status_ = 0;
	std::string stderr_path_;
	std::string stdout_path_;
};

/* Outcome of reading a connection until the peer closes it. */
struct Reply {
	std::string data;
	bool closed = false; /* the peer closed it in order */
	int error = 0;       /* errno of a failure, ETIMEDOUT when a wait ran out */
};

/* A connected TCP socket to 127.0.0.1:port, or -1; connecting waits at most
   timeout_ms. */
int connect_loopback(int port, int timeout_ms = 10000);
/* Sends all of data (no SIGPIPE); false on failure. */
bool send_all(int fd, std::string_view data);
/* Reads until the peer closes; each wait for data is bounded by timeout_ms. */
Reply read_until_close(int fd, int timeout_ms = 10000);
/* Reads at least n bytes, or until close or time-out. */
Reply read_some(int fd, size_t n, int timeout_ms = 10000);
/* Connects, sends request, optionally shuts the sending side, reads until
   close, and closes. */
Reply exchange(int port, std::string_view request, bool shut_write = false,
               int timeout_ms = 10000);

/* Processes whose parent is pid, with their state letter from /proc/PID/stat. */
struct ChildProcess {
	pid_t pid;
	char state;
};
std::vector<ChildProcess> children_of(pid_t pid);
/* Number of open descriptors of pid, -1 when /proc cannot tell. */
int count_fds(pid_t pid);

template <typename Cond> bool wait_until(Cond cond, int timeout_ms)
{
	for (int waited = 0;; waited += 5) {
		if (cond())
			return true;
		if (waited >= timeout_ms)
			return false;
		pause_ms(5);
	}
}

} // namespace tsup
