/* load_test.cpp: the real daemon under many connections at once and under clients that send nothing */
#include "served.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

namespace {

long long now_ms()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

/* One client connection of the load loop: connect, send, read to the end. */
struct Slot {
	int fd = -1;
	size_t sent = 0;
	std::string reply;
};

int start_connect(int port)
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -1;
	struct sockaddr_in addr;
	memset(&addr, 0, sizeof(addr));
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	addr.sin_port = htons(static_cast<uint16_t>(port));
	if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0 &&
	    errno != EINPROGRESS) {
		close(fd);
		return -1;
	}
	return fd;
}

struct LoadResult {
	int done = 0;
	int good = 0;
	int failed = 0;
	std::string first_bad;
};

/* Runs total connections, at most parallel at a time, each asking for /hello;
   stops early at the deadline. */
LoadResult run_load(int port, int total, int parallel, int deadline_ms)
{
	LoadResult res;
	std::vector<Slot> slots(static_cast<size_t>(parallel));
	const size_t request_len = sizeof(hello_request) - 1;
	int started = 0;
	long long deadline = now_ms() + deadline_ms;

	auto finish = [&](Slot &s, bool ok) {
		close(s.fd);
		s.fd = -1;
		res.done++;
		if (ok && is_hello_reply(s.reply)) {
			res.good++;
		} else {
			res.failed++;
			if (res.first_bad.empty())
				res.first_bad = s.reply.empty() ? std::string("(nothing)") : s.reply;
		}
	};

	while (res.done < total && now_ms() < deadline) {
		std::vector<struct pollfd> pfds;
		std::vector<Slot *> owners;
		for (Slot &s : slots) {
			if (s.fd < 0 && started < total) {
				s = Slot();
				s.fd = start_connect(port);
				started++;
				if (s.fd < 0) {
					res.done++;
					res.failed++;
					continue;
				}
			}
			if (s.fd >= 0) {
				short ev = s.sent < request_len ? POLLOUT : POLLIN;
				pfds.push_back({ s.fd, ev, 0 });
				owners.push_back(&s);
			}
		}
		if (pfds.empty())
			break;
		int r = poll(pfds.data(), pfds.size(), 1000);
		if (r < 0 && errno != EINTR)
			break;
		for (size_t i = 0; i < pfds.size(); i++) {
			Slot &s = *owners[i];
			if (pfds[i].revents == 0)
				continue;
			if (s.sent < request_len) {
				ssize_t n = send(s.fd, hello_request + s.sent, request_len - s.sent, MSG_NOSIGNAL);
				if (n > 0)
					s.sent += static_cast<size_t>(n);
				else if (n < 0 && errno != EAGAIN && errno != EINTR)
					finish(s, false);
				continue;
			}
			char buf[4096];
			ssize_t n = recv(s.fd, buf, sizeof(buf), 0);
			if (n > 0)
				s.reply.append(buf, static_cast<size_t>(n));
			else if (n == 0)
				finish(s, true);
			else if (errno != EAGAIN && errno != EINTR)
				finish(s, false);
		}
	}
	for (Slot &s : slots)
		if (s.fd >= 0)
			close(s.fd);
	return res;
}

TEST(Load, FiveThousandConnectionsSixtyFourAtATimeLeaveTheParentAsItWas)
{
	Site s(Bundled::plugins);
	ASSERT_GT(s.serve(timeout_option(5)), 0) << s.daemon.stderr_text();
	pid_t parent = s.daemon.pid();

	/* A first round lets the parent reach its steady size before the baseline. */
	LoadResult warm = run_load(s.port, 64, 16, 60000);
	ASSERT_EQ(warm.good, 64) << warm.first_bad;
	ASSERT_TRUE(tsup::wait_until([&] { return tsup::children_of(parent).empty(); }));
	int fds_before = tsup::count_fds(parent);
	long rss_before = rss_kb(parent);

	LoadResult res = run_load(s.port, 5000, 64, 240000);
	EXPECT_EQ(res.done, 5000);
	EXPECT_EQ(res.good, 5000) << res.failed << " bad answers, the first: " << res.first_bad;

	/* Every worker ends and is reaped; none stays behind as a zombie. */
	EXPECT_TRUE(tsup::wait_until([&] { return tsup::children_of(parent).empty(); }))
		<< tsup::children_of(parent).size() << " children left, "
		<< zombies_of(parent) << " of them zombies";
	EXPECT_EQ(tsup::count_fds(parent), fds_before);
	/* The parent allocates nothing per connection; a few pages of slack for
	   the kernel's and the C library's own bookkeeping. */
	EXPECT_LE(rss_kb(parent), rss_before + 256) << "before: " << rss_before << " kB";
	EXPECT_TRUE(s.daemon.running());
	EXPECT_EQ(reports(s.daemon), "");
}

/* Connections waiting in the accept queue of the listener on port, from
   /proc/net/tcp, where a listener's receive queue is that count. */
int accept_queue(int port)
{
	std::vector<std::string> lines = tsup::split_lines(tsup::read_file("/proc/net/tcp"));
	for (size_t i = 1; i < lines.size(); i++) {
		unsigned local_port, state, queued;
		if (sscanf(lines[i].c_str(), " %*d: %*x:%x %*x:%*x %x %*x:%x", &local_port, &state, &queued) == 3 &&
		    state == 0x0A && static_cast<int>(local_port) == port)
			return static_cast<int>(queued);
	}
	return 0;
}

TEST(Load, SilentClientsTimeOutWhileOthersAreServed)
{
	Site s(Bundled::plugins);
	ASSERT_GT(s.serve(timeout_option(1)), 0) << s.daemon.stderr_text();
	pid_t parent = s.daemon.pid();

	/* The next connection waits until the parent has taken most of the
	   earlier ones: a client that outruns the parent overflows the backlog
	   of 10 and waits a second for the kernel's SYN retry. */
	std::vector<int> silent;
	for (size_t i = 0; i < 200; i++) {
		int fd = tsup::connect_loopback(s.port);
		ASSERT_GE(fd, 0) << "connection " << i;
		silent.push_back(fd);
		tsup::wait_until([&] { return accept_queue(s.port) < 4; }, 2000);
		/* Served while the silent workers wait for their requests. */
		if (i % 50 == 49) {
			tsup::Reply r = tsup::exchange(s.port, hello_request);
			EXPECT_TRUE(is_hello_reply(r.data)) << "after " << i + 1 << " silent: " << r.data;
		}
	}

	/* Each silent worker gives up after the one-second time-out: it answers
	   408 and closes, so every connection ends well within the wait. */
	for (size_t i = 0; i < silent.size(); i++) {
		tsup::Reply r = tsup::read_until_close(silent[i], 15000);
		close(silent[i]);
		EXPECT_TRUE(r.closed || r.error == ECONNRESET) << "connection " << i << ": error " << r.error;
		EXPECT_TRUE(r.data.empty() || status_of(r.data) == 408) << "connection " << i << ": " << r.data;
	}
	EXPECT_TRUE(tsup::wait_until([&] { return tsup::children_of(parent).empty(); }))
		<< tsup::children_of(parent).size() << " workers left";
	EXPECT_TRUE(s.daemon.running());
}

} // namespace
