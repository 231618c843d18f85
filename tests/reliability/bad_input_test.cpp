/* bad_input_test.cpp: random and malformed requests to the bundled plugins through real connections */
#include "served.hpp"

#include <functional>
#include <random>

namespace {

using Rng = std::mt19937;

// All 256 values can occur, NUL included, so the length must travel with the string. Each byte
// takes one draw from rng.
std::string random_bytes(Rng &rng, size_t n)
{
	std::string s(n, '\0');
	for (char &c : s)
		c = static_cast<char>(rng() & 0xff);
	return s;
}

// The 63 characters hold no colon, blank or control byte, so a token can serve as part of a header
// name but never forms a whole header by itself. The "- 1" leaves out the literal's closing NUL.
std::string random_token(Rng &rng, size_t n)
{
	static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-";
	std::string s(n, 'x');
	for (char &c : s)
		c = alphabet[rng() % (sizeof(alphabet) - 1)];
	return s;
}

// Ends after a header line, without the blank line that closes the headers, so that a kind can add
// further headers.
const std::string valid_head = "GET /hello HTTP/1.1\r\nHost: rel\r\n";

/* Each kind makes requests that the dispatcher must refuse: every one is
   broken in a way that no random choice below can repair. */
struct Kind {
	const char *name;
	// Must draw only from the generator it is given, or the printed seed would no longer reproduce
	// a failure.
	std::function<std::string(Rng &)> make;
};

const Kind kinds[] = {
	{ "random bytes", [](Rng &r) { return random_bytes(r, 1 + r() % 600); } },
	{ "request line cut short", [](Rng &r) {
		  std::string line = "GET /hello HTTP/1.1";
		  // The line has 19 characters and the cut leaves 1 to 18, so it is never empty and never
		  // whole.
		  return line.substr(0, 1 + r() % (line.size() - 1));
	  } },
	{ "headers cut short", [](Rng &r) {
		  std::string req = valid_head + "X-" + random_token(r, 8) + ": v";
		  // Keeps 20 to 44 of 45 characters: the request line is always there, the closing blank
		  // line never.
		  return req.substr(0, 20 + r() % (req.size() - 20));
	  } },
	{ "control byte in a header value", [](Rng &r) {
		  // Values 1 to 8 stay below the tab, which a header value may contain.
		  char c = static_cast<char>(1 + r() % 8);
		  return valid_head + "X-A: a" + std::string(1, c) + "b\r\n\r\n";
	  } },
	{ "header line without a colon", [](Rng &r) {
		  return valid_head + random_token(r, 1 + r() % 20) + "\r\n\r\n";
	  } },
	{ "content length not a number", [](Rng &r) {
		  // The final z keeps the value from being a number even when the token is all digits.
		  return "POST /form HTTP/1.1\r\nHost: rel\r\nContent-Length: " + random_token(r, 3) +
		         "z\r\n\r\n";
	  } },
	{ "body shorter than its length", [](Rng &r) {
		  // n is 10 to 109 and only half is sent: for n = 11 the body has 5 bytes.
		  size_t n = 10 + r() % 100;
		  return "POST /form HTTP/1.1\r\nHost: rel\r\nContent-Type: application/x-www-form-urlencoded\r\n"
		         "Content-Length: " + std::to_string(n) + "\r\n\r\n" + std::string(n / 2, 'a');
	  } },
	{ "request line too long", [](Rng &r) {
		  return "GET /" + std::string(8200 + r() % 4000, 'a') + " HTTP/1.1\r\nHost: rel\r\n\r\n";
	  } },
	{ "header block too large", [](Rng &r) {
		  std::string req = valid_head;
		  // Each added line is 216 bytes and well formed in itself; 158 of them bring the 32-byte
		  // head to 34160, so only the total size is wrong.
		  while (req.size() < 34000)
			  req += "X-" + random_token(r, 10) + ": " + std::string(200, 'v') + "\r\n";
		  return req + "\r\n";
	  } },
	{ "dot-dot in the path", [](Rng &r) {
		  const char *ways[] = { "/../etc/passwd", "/%2e%2e/etc/passwd", "/a/%2E%2E/%2e%2e/x", "/www/.." };
		  return std::string("GET ") + ways[r() % 4] + " HTTP/1.1\r\nHost: rel\r\n\r\n";
	  } },
	{ "bad percent escape", [](Rng &r) {
		  const char *ways[] = { "/%zz", "/a%", "/a%4", "/%g0x" };
		  return std::string("GET ") + ways[r() % 4] + " HTTP/1.1\r\nHost: rel\r\n\r\n";
	  } },
	{ "no host in HTTP/1.1", [](Rng &r) {
		  return "GET /hello HTTP/1.1\r\nX-" + random_token(r, 6) + ": 1\r\n\r\n";
	  } },
	{ "two hosts", [](Rng &r) { return valid_head + "Host: " + random_token(r, 5) + "\r\n\r\n"; } },
	{ "NUL in the target", [](Rng &r) {
		  // The NUL is added as a counted string, since a literal would end at it.
		  return "GET /hel" + std::string(1, '\0') + random_token(r, 3) + " HTTP/1.1\r\nHost: rel\r\n\r\n";
	  } },
	{ "extra blank in the request line", [](Rng &) {
		  return std::string("GET  /hello HTTP/1.1\r\nHost: rel\r\n\r\n");
	  } },
};

TEST(BadInput, EveryMalformedRequestIsRefusedOrClosedAndTheNextIsServed)
{
	Site s(Bundled::plugins);
	ASSERT_GT(s.serve(timeout_option(2)), 0) << s.daemon.stderr_text();

	/* A fixed seed, so that a failure can be replayed; each case prints it. */
	const unsigned seed = 20260101;
	Rng rng(seed);
	const int rounds = 12;
	for (int round = 0; round < rounds; round++) {
		for (const Kind &k : kinds) {
			std::string request = k.make(rng);
			SCOPED_TRACE(std::string(k.name) + ", round " + std::to_string(round) + ", seed " +
			             std::to_string(seed));
			/* The sending side is shut, so no case waits for the time-out. */
			tsup::Reply r = tsup::exchange(s.port, request, true);
			// A reset is as good as a close: the kernel sends one when a socket is closed with
			// input still unread.
			EXPECT_TRUE(r.closed || r.error == ECONNRESET) << "error " << r.error;
			int status = status_of(r.data);
			// Silence is allowed, but whatever is answered must be a 4xx status, never a success
			// or a server error.
			EXPECT_TRUE(r.data.empty() || (status >= 400 && status < 500))
				<< r.data.substr(0, 200);
			// A good request after every bad one ties any damage to the case named in the trace.
			tsup::Reply next = tsup::exchange(s.port, hello_request);
			ASSERT_TRUE(is_hello_reply(next.data)) << next.data.substr(0, 200);
		}
	}
	EXPECT_TRUE(s.daemon.running());
	/* The dispatcher reports handler failures on standard error; none is due. */
	EXPECT_EQ(reports(s.daemon), "");
}

// Unlike the test above, the client keeps its sending side open, so only the daemon's time-out can
// end the wait. None of the inputs completes the headers.
TEST(BadInput, AHalfRequestThatStopsIsAnsweredAfterTheTimeout)
{
	Site s(Bundled::plugins);
	ASSERT_GT(s.serve(timeout_option(1)), 0) << s.daemon.stderr_text();
	for (const char *partial : { "", "GET /hel", "GET /hello HTTP/1.1\r\nHost: rel\r\n" }) {
		SCOPED_TRACE(partial);
		int fd = tsup::connect_loopback(s.port);
		ASSERT_GE(fd, 0);
		ASSERT_TRUE(tsup::send_all(fd, partial));
		// The limit is far above the daemon's time-out, so a slow machine does not fail the test,
		// while a hanging worker still does.
		tsup::Reply r = tsup::read_until_close(fd, 15000);
		close(fd);
		EXPECT_TRUE(r.closed) << "error " << r.error;
		EXPECT_EQ(status_of(r.data), 408) << r.data;
	}
	EXPECT_TRUE(is_hello_reply(tsup::exchange(s.port, hello_request).data));
}

} // namespace
