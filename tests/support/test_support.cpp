/* test_support.cpp: free ports, a client, and a runner for the real daemon */
#include "test_support.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// Starts the daemon binary under a controlled environment, talks to it over loopback TCP and
// observes it from outside, through /proc, its wait status and the datagrams it sends. A test
// fills a DaemonConfig, lets the capture functions add a preload library and a socket path to it,
// and only then calls Daemon::start, which turns it into the child's arguments and environment. In
// a DatagramSink a reader thread and the test's thread share one queue under a mutex. Daemon keeps
// the child's pid and, once reaped, its wait status, on which its waiting and stopping methods
// rely.
extern char **environ;

namespace tsup {

void pause_ms(int ms)
{
	// 1500 ms becomes 1 s and 500000000 ns; the nanosecond field must stay below one second.
	struct timespec ts = { ms / 1000, (ms % 1000) * 1000000L };
	// nanosleep writes the time left back into ts, so a sleep cut short by a signal goes on with
	// the rest instead of starting over.
	while (nanosleep(&ts, &ts) != 0 && errno == EINTR)
		;
}

/* Milliseconds on the monotonic clock, for deadlines. */
static long long now_ms()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Takes host and port in host byte order and converts both, so callers pass constants such as
// INADDR_LOOPBACK as they are.
static struct sockaddr_in inet_address(uint32_t host, int port)
{
	struct sockaddr_in addr;
	memset(&addr, 0, sizeof(addr));
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(host);
	addr.sin_port = htons(static_cast<uint16_t>(port));
	return addr;
}

int free_port()
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return 0;
	struct sockaddr_in addr = inet_address(INADDR_LOOPBACK, 0);
	socklen_t len = sizeof(addr);
	int port = 0;
	// Binding to port 0 makes the kernel pick a free port; getsockname then overwrites addr with
	// the one chosen.
	if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) == 0 &&
	    getsockname(fd, reinterpret_cast<struct sockaddr *>(&addr), &len) == 0)
		port = ntohs(addr.sin_port);
	close(fd);
	/* The port may be taken between here and the daemon's bind; tests that
	   care start again with a new one. */
	return port;
}

bool port_bindable(int port, int *errno_out)
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0) {
		if (errno_out)
			*errno_out = errno;
		return false;
	}
	int one = 1;
	// Without this, connections of an earlier daemon still in TIME_WAIT could make the bind fail
	// although a daemon could take the port.
	setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
	struct sockaddr_in addr = inet_address(INADDR_ANY, port);
	bool ok = bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) == 0 &&
	          listen(fd, 1) == 0;
	// errno is read before close, which could change it; it may come from listen as well as from
	// bind.
	if (errno_out)
		*errno_out = ok ? 0 : errno;
	close(fd);
	return ok;
}

static bool unix_address(const std::string &path, struct sockaddr_un *addr)
{
	memset(addr, 0, sizeof(*addr));
	addr->sun_family = AF_UNIX;
	// The terminating NUL must fit too, so a path exactly as long as sun_path is refused.
	if (path.size() >= sizeof(addr->sun_path))
		return false;
	memcpy(addr->sun_path, path.c_str(), path.size() + 1);
	return true;
}

DatagramSink::DatagramSink(std::string path) : path_(std::move(path))
{
	struct sockaddr_un addr;
	// If the path is too long the pipe is never made; either failure leaves fd_ at -1, which ok()
	// reports.
	if (!unix_address(path_, &addr) || pipe2(stop_, O_CLOEXEC) != 0)
		return;
	fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd_ < 0)
		return;
	// A socket file left over at this path would make bind fail with EADDRINUSE.
	unlink(path_.c_str());
	if (bind(fd_, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0) {
		close(fd_);
		fd_ = -1;
		return;
	}
	// Started last, because run() uses the socket and the pipe at once.
	reader_ = std::thread([this] { run(); });
}

DatagramSink::~DatagramSink()
{
	// The byte in the pipe wakes the reader out of its endless poll. It must be joined before the
	// descriptors are closed, or it could poll closed or reused numbers.
	if (reader_.joinable()) {
		(void)!write(stop_[1], "", 1);
		reader_.join();
	}
	if (fd_ >= 0) {
		close(fd_);
		unlink(path_.c_str());
	}
	for (int fd : stop_)
		if (fd >= 0)
			close(fd);
}

void DatagramSink::run()
{
	std::vector<char> buf(65536);
	for (;;) {
		struct pollfd pfd[2] = { { fd_, POLLIN, 0 }, { stop_[0], POLLIN, 0 } };
		if (poll(pfd, 2, -1) < 0) {
			if (errno == EINTR)
				continue;
			return;
		}
		// Looked at before the socket, so a stop request wins over datagrams still waiting.
		if (pfd[1].revents)
			return;
		// Locked only after poll returns, so that next() and drain() can get the mutex while the
		// thread sleeps. drain() may have emptied the socket by then; receive_pending then finds
		// nothing and returns false.
		std::lock_guard<std::mutex> lock(mutex_);
		if (receive_pending(buf))
			arrived_.notify_all();
	}
}

/* Moves every datagram waiting in the socket to the queue; the caller holds
   the mutex, so the order in which they were sent is kept. */
bool DatagramSink::receive_pending(std::vector<char> &buf)
{
	bool any = false;
	// A result of 0 is an empty datagram and is queued as an empty string; the loop ends at -1,
	// normally because nothing is left. MSG_DONTWAIT keeps it from blocking with the mutex held.
	for (ssize_t n; (n = recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT)) >= 0; any = true)
		queue_.emplace_back(buf.data(), static_cast<size_t>(n));
	return any;
}

bool DatagramSink::next(std::string *out, int timeout_ms)
{
	std::unique_lock<std::mutex> lock(mutex_);
	// The wait releases the mutex, so the reader can add to the queue meanwhile. The predicate
	// returns at once if something is queued already and ignores spurious wake-ups.
	if (!arrived_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
	                       [this] { return !queue_.empty(); }))
		return false;
	*out = std::move(queue_.front());
	queue_.pop_front();
	return true;
}

std::vector<std::string> DatagramSink::drain()
{
	std::lock_guard<std::mutex> lock(mutex_);
	/* Datagrams sent but not yet taken by the reader count as received. */
	std::vector<char> buf(65536);
	receive_pending(buf);
	std::vector<std::string> all(std::make_move_iterator(queue_.begin()),
	                             std::make_move_iterator(queue_.end()));
	queue_.clear();
	return all;
}

// "<13>app: hi" gives priority 13, ident "app" and message "hi". out is written only after the
// whole shape has been checked.
bool parse_syslog(const std::string &datagram, SyslogLine *out)
{
	if (datagram.empty() || datagram[0] != '<')
		return false;
	size_t close = datagram.find('>');
	// The search starts at '>', so the ident ends at the first ": " after it and later ones stay
	// in the message.
	size_t colon = datagram.find(": ", close == std::string::npos ? 0 : close);
	if (close == std::string::npos || close == 1 || colon == std::string::npos)
		return false;
	int pri = 0;
	for (size_t i = 1; i < close; i++) {
		if (datagram[i] < '0' || datagram[i] > '9')
			return false;
		pri = pri * 10 + (datagram[i] - '0');
	}
	out->priority = pri;
	out->ident = datagram.substr(close + 1, colon - close - 1);
	out->message = datagram.substr(colon + 2);
	return true;
}

// Only changes cfg, so it has to be called before Daemon::start.
void capture_syslog(DaemonConfig *cfg, const DatagramSink &sink)
{
	cfg->preload.push_back(TESSARYD_SYSLOG_SHIM);
	cfg->env.push_back("TESSARYD_TEST_SYSLOG=" + sink.path());
}

void capture_trace(DaemonConfig *cfg, const DatagramSink &sink)
{
	cfg->preload.push_back(TESSARYD_TRACE_SHIM);
	cfg->env.push_back("TESSARYD_TEST_TRACE=" + sink.path());
}

bool parse_trace(const std::string &datagram, TraceLine *out)
{
	size_t blank = datagram.find(' ');
	if (blank == std::string::npos || blank == 0)
		return false;
	// strtol stops at the blank: "12 exit 0" gives pid 12 and the rest "exit 0". Text without a
	// leading number yields 0 and is refused.
	long pid = strtol(datagram.c_str(), nullptr, 10);
	if (pid <= 0)
		return false;
	out->pid = static_cast<pid_t>(pid);
	out->what = datagram.substr(blank + 1);
	return true;
}

/* Variables that a test's environment must not hand on to the daemon. */
static bool overridden(std::string_view entry)
{
	static const std::string_view names[] = { "UCI_CONFDIR=", "LD_PRELOAD=", "LUA_CPATH=", "LUA_PATH=",
		                                  "TESSARYD_TEST_SYSLOG=", "TESSARYD_TEST_TRACE=" };
	// The names include the '=', so a variable whose name merely begins the same is kept.
	for (std::string_view name : names)
		if (entry.substr(0, name.size()) == name)
			return true;
	return false;
}

bool Daemon::start(const DaemonConfig &cfg)
{
	// Numbers the starts within this test process, so a second daemon in the same workdir gets its
	// own output files.
	static int serial;
	std::string stem = cfg.workdir + "/tessaryd." + std::to_string(++serial);
	stderr_path_ = stem + ".stderr";
	stdout_path_ = stem + ".stdout";
	exited_ = false;
	status_ = 0;

	std::vector<std::string> env;
	// Inherited copies are dropped rather than left in front of the entries added below, since
	// getenv normally finds the first match.
	for (char **p = environ; *p; p++)
		if (!overridden(*p))
			env.emplace_back(*p);
	env.push_back("UCI_CONFDIR=" + (cfg.confdir.empty() ? cfg.workdir + "/no-config" : cfg.confdir));
	/* The plugins' own modules as built, before the system's. */
	env.push_back("LUA_CPATH=" TESSARYD_LUA_MODULES "/?.so;;");
	env.push_back("LUA_PATH=" TESSARYD_LUA_MODULES "/?.lua;;");
	if (!cfg.preload.empty()) {
		std::string list;
		for (const std::string &lib : cfg.preload)
			list += (list.empty() ? "" : ":") + lib;
		env.push_back("LD_PRELOAD=" + list);
	}
	env.insert(env.end(), cfg.env.begin(), cfg.env.end());

	std::vector<std::string> args = { TESSARYD_BINARY };
	args.insert(args.end(), cfg.args.begin(), cfg.args.end());

	// These arrays point into the strings of args and env, so neither vector may change from here
	// until the spawn.
	std::vector<char *> argv, envp;
	for (std::string &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	for (std::string &v : env)
		envp.push_back(v.data());
	envp.push_back(nullptr);

	posix_spawn_file_actions_t actions;
	posix_spawnattr_t attr;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
	posix_spawn_file_actions_addopen(&actions, 1, stdout_path_.c_str(),
	                                 O_WRONLY | O_CREAT | O_TRUNC, 0644);
	posix_spawn_file_actions_addopen(&actions, 2, stderr_path_.c_str(),
	                                 O_WRONLY | O_CREAT | O_TRUNC, 0644);
	/* The daemon starts as from a shell: nothing ignored, nothing blocked,
	   whatever the test process did with its own signals. */
	posix_spawnattr_init(&attr);
	sigset_t all, none;
	sigfillset(&all);
	sigemptyset(&none);
	posix_spawnattr_setsigdefault(&attr, &all);
	posix_spawnattr_setsigmask(&attr, &none);
	// The two signal sets take effect only with these flags.
	posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

	pid_t pid;
	// posix_spawn returns the error number itself and does not search PATH for the binary.
	int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
	posix_spawn_file_actions_destroy(&actions);
	posix_spawnattr_destroy(&attr);
	if (rc != 0) {
		pid_ = -1;
		return false;
	}
	pid_ = pid;
	return true;
}

Daemon::~Daemon()
{
	if (running())
		stop();
}

// Collects the child at most once and keeps its status. After that the pid may belong to another
// process, so exited_ prevents any further waitpid on it. With WNOHANG it returns false while the
// child runs; with 0 it blocks.
bool Daemon::reap(int options)
{
	if (exited_)
		return true;
	if (pid_ <= 0)
		return false;
	int status;
	pid_t r;
	while ((r = waitpid(pid_, &status, options)) < 0 && errno == EINTR)
		;
	if (r == pid_) {
		exited_ = true;
		status_ = status;
	}
	return exited_;
}

/* Inodes of the sockets that pid holds open. */
static std::set<unsigned long> socket_inodes(pid_t pid)
{
	std::set<unsigned long> inodes;
	std::string dir = "/proc/" + std::to_string(pid) + "/fd";
	DIR *d = opendir(dir.c_str());
	if (!d)
		return inodes;
	while (struct dirent *de = readdir(d)) {
		char target[64];
		std::string link = dir + "/" + de->d_name;
		ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
		// "." and ".." are no links, so readlink fails on them and they are skipped here.
		if (n <= 0)
			continue;
		target[n] = '\0';
		unsigned long inode;
		if (sscanf(target, "socket:[%lu]", &inode) == 1)
			inodes.insert(inode);
	}
	closedir(d);
	return inodes;
}

// The table lists sockets of the whole network namespace, so a row counts only if its inode is
// among the process's own descriptors.
int Daemon::listening_port() const
{
	if (!running())
		return -1;
	std::set<unsigned long> inodes = socket_inodes(pid_);
	std::string table = read_file("/proc/" + std::to_string(pid_) + "/net/tcp");
	std::vector<std::string> lines = split_lines(table);
	// Row 0 is the heading. Ports are in hexadecimal: 1F90 is read as 8080.
	for (size_t i = 1; i < lines.size(); i++) {
		unsigned addr, port, state;
		unsigned long inode;
		/* sl local rem st tx:rx tr:when retrnsmt uid timeout inode */
		if (sscanf(lines[i].c_str(), " %*d: %x:%x %*x:%*x %x %*x:%*x %*x:%*x %*x %*u %*u %lu",
		           &addr, &port, &state, &inode) != 4)
			continue;
		if (state == 0x0A && inodes.count(inode))
			return static_cast<int>(port);
	}
	return -1;
}

int Daemon::wait_listening(int timeout_ms)
{
	int port = -1;
	wait_until([&] {
		// Checked first, so a daemon that ends early stops the wait at once, with port still -1.
		if (reap(WNOHANG))
			return true;
		port = listening_port();
		return port >= 0;
	}, timeout_ms);
	return port;
}

bool Daemon::wait_exit(int *status, int timeout_ms)
{
	bool done = wait_until([&] { return reap(WNOHANG); }, timeout_ms);
	if (done && status)
		*status = status_;
	return done;
}

int Daemon::stop(int timeout_ms)
{
	if (pid_ <= 0)
		return -1;
	// A child that has already ended is collected here and gets no signal. Until it is reaped its
	// pid cannot be reused, so the kill calls below reach the right process.
	if (!reap(WNOHANG)) {
		kill(pid_, SIGTERM);
		if (!wait_exit(nullptr, timeout_ms)) {
			kill(pid_, SIGKILL);
			// Blocks without a time limit, as SIGKILL cannot be caught or ignored.
			reap(0);
		}
	}
	return status_;
}

static bool wait_fd(int fd, short events, long long deadline)
{
	for (;;) {
		// Worked out anew each round, so interruptions by signals do not lengthen the wait. With
		// the deadline past, poll still looks once without waiting.
		long long left = deadline - now_ms();
		if (left < 0)
			left = 0;
		struct pollfd pfd = { fd, events, 0 };
		int r = poll(&pfd, 1, static_cast<int>(left));
		// Errors and hang-ups count as ready too; the caller's next call on the socket reports
		// them.
		if (r > 0)
			return true;
		if (r == 0 || errno != EINTR)
			return false;
	}
}

int connect_loopback(int port, int timeout_ms)
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
	if (fd < 0)
		return -1;
	struct sockaddr_in addr = inet_address(INADDR_LOOPBACK, port);
	int rc = connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr));
	// A non-blocking connect finishes in the background. Writability only says that it is over;
	// SO_ERROR says whether it succeeded. On a time-out rc keeps its -1.
	if (rc != 0 && errno == EINPROGRESS &&
	    wait_fd(fd, POLLOUT, now_ms() + timeout_ms)) {
		int err = 0;
		socklen_t len = sizeof(err);
		getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
		rc = err == 0 ? 0 : -1;
	}
	if (rc != 0) {
		close(fd);
		return -1;
	}
	// Back to blocking mode, which send_all needs, as it treats EAGAIN as a failure.
	fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
	return fd;
}

bool send_all(int fd, std::string_view data)
{
	while (!data.empty()) {
		ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		// If 4 of 10 bytes were accepted, the next round sends the remaining 6.
		data.remove_prefix(static_cast<size_t>(n));
	}
	return true;
}

/* Reads into reply until the peer closes, an error, or (with want) at
   least want bytes have come. */
static Reply read_loop(int fd, size_t want, int timeout_ms)
{
	Reply reply;
	char buf[16384];
	// want 0 means no limit. The reply can exceed want, since up to a full buffer is appended at a
	// time.
	while (want == 0 || reply.data.size() < want) {
		// The deadline is renewed for each wait, so a peer that sends slowly can keep the loop
		// going longer than timeout_ms in all. Data read before a failure stays in the reply.
		if (!wait_fd(fd, POLLIN, now_ms() + timeout_ms)) {
			reply.error = ETIMEDOUT;
			break;
		}
		ssize_t n = recv(fd, buf, sizeof(buf), 0);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			reply.error = errno;
			break;
		}
		if (n == 0) {
			reply.closed = true;
			break;
		}
		reply.data.append(buf, static_cast<size_t>(n));
	}
	return reply;
}

Reply read_until_close(int fd, int timeout_ms)
{
	return read_loop(fd, 0, timeout_ms);
}

Reply read_some(int fd, size_t n, int timeout_ms)
{
	// 0 would mean reading until close, so it is raised to one byte.
	return read_loop(fd, n == 0 ? 1 : n, timeout_ms);
}

Reply exchange(int port, std::string_view request, bool shut_write, int timeout_ms)
{
	Reply reply;
	int fd = connect_loopback(port, timeout_ms);
	if (fd < 0) {
		reply.error = errno ? errno : ECONNREFUSED;
		return reply;
	}
	if (!request.empty() && !send_all(fd, request)) {
		reply.error = errno;
		close(fd);
		return reply;
	}
	// The peer sees the end of the input, while its reply can still be read.
	if (shut_write)
		shutdown(fd, SHUT_WR);
	reply = read_until_close(fd, timeout_ms);
	close(fd);
	return reply;
}

std::vector<ChildProcess> children_of(pid_t pid)
{
	std::vector<ChildProcess> kids;
	DIR *d = opendir("/proc");
	if (!d)
		return kids;
	while (struct dirent *de = readdir(d)) {
		if (de->d_name[0] < '0' || de->d_name[0] > '9')
			continue;
		// A process that ended since readdir gives an empty string, has no ')' and is skipped. One
		// that ended but is not yet reaped is still listed, with state Z.
		std::string stat = read_file(std::string("/proc/") + de->d_name + "/stat");
		/* The command name may hold blanks and parentheses; the fields
		   after the last ')' are "STATE PPID ...". */
		size_t paren = stat.rfind(')');
		char state;
		int ppid;
		if (paren == std::string::npos ||
		    sscanf(stat.c_str() + paren + 1, " %c %d", &state, &ppid) != 2)
			continue;
		if (ppid == pid)
			kids.push_back({ static_cast<pid_t>(atoi(de->d_name)), state });
	}
	closedir(d);
	return kids;
}

int count_fds(pid_t pid)
{
	std::string dir = "/proc/" + std::to_string(pid) + "/fd";
	DIR *d = opendir(dir.c_str());
	if (!d)
		return -1;
	int n = 0;
	// Leaves out "." and "..". If pid is the calling process, the descriptor opened for this
	// listing is counted too.
	while (struct dirent *de = readdir(d))
		if (de->d_name[0] != '.')
			n++;
	closedir(d);
	return n;
}

} // namespace tsup
