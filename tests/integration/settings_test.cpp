/* settings_test.cpp: where the real daemon takes its port, time-out and plugin directory from */
#include "site.hpp"

#include <cerrno>
#include <cstring>
#include <ostream>

namespace {

// A negative value cannot clash with a real port in the table; the test swaps it for the port it
// picked for that run.
constexpr int free_port = -3; /* the free port written as @PORT@ */

struct SettingsCase {
	const char *name;
	const char *package; /* null: no package file; @PORT@ @PLUGINS@ @OTHER@ replaced */
	std::vector<std::string> args;
	int port;
	int timeout;
	const char *dir;     /* the plugin directory searched */
	bool missing_line;   /* the "missing or corrupt" line is logged */
};

/* Names the case in test listings instead of dumping its bytes. */
void PrintTo(const SettingsCase &c, std::ostream *os)
{
	*os << c.name;
}

const char *const default_dir = "/usr/lib/tessaryd/plugins/";

// The rows tell two fallback ports apart: 8080 when the package is missing, 80 when it loads but
// gives no port for the section named tessaryd. A configured 8000 also ends as 8080. One argument
// overrides the path option, while two leave it in force.
const SettingsCase settings_cases[] = {
	{ "package_missing", nullptr, {}, 8080, 90, default_dir, true },
	{ "package_missing_one_argument", nullptr, { "@PLUGINS@" }, 8080, 90, "@PLUGINS@", true },
	{ "no_port_option",
	  "config tessaryd 'tessaryd'\n\toption path '@PLUGINS@'\n", {}, 80, 90, "@PLUGINS@", false },
	{ "no_section_named_tessaryd",
	  "config tessaryd 'other'\n\toption port '@PORT@'\n\toption timeout '5'\n", {}, 80, 90,
	  default_dir, false },
	{ "port_set_in_a_section_of_any_type",
	  "config server 'tessaryd'\n\toption port '@PORT@'\n\toption timeout '5'\n"
	  "\toption path '@PLUGINS@'\n",
	  {}, free_port, 5, "@PLUGINS@", false },
	{ "port_8000_and_one_argument",
	  "config tessaryd 'tessaryd'\n\toption port '8000'\n\toption timeout '3'\n"
	  "\toption path '@OTHER@'\n",
	  { "@PLUGINS@" }, 8080, 3, "@PLUGINS@", false },
	{ "two_arguments_ignored",
	  "config tessaryd 'tessaryd'\n\toption port '@PORT@'\n\toption timeout '4'\n"
	  "\toption path '@PLUGINS@'\n",
	  { "@OTHER@", "@OTHER@" }, free_port, 4, "@PLUGINS@", false },
	{ "empty_path_is_a_directory",
	  "config tessaryd 'tessaryd'\n\toption port '@PORT@'\n\toption path ''\n", {}, free_port, 90,
	  "", false },
	{ "timeout_0_never_times_out",
	  "config tessaryd 'tessaryd'\n\toption port '@PORT@'\n\toption timeout '0'\n", {}, free_port, 0,
	  default_dir, false },
};

std::string replaced(std::string text, const std::string &from, const std::string &to)
{
	// The search resumes behind the inserted text, so a replacement that contains the placeholder
	// is not expanded again. An empty placeholder would match forever.
	for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
		text.replace(at, from.size(), to);
	return text;
}

class Settings : public testing::TestWithParam<SettingsCase> {};

TEST_P(Settings, PortTimeoutAndPluginDirectory)
{
	const SettingsCase &c = GetParam();
	Site s;
	const std::string other = s.dir / "other";
	const int port = tsup::free_port();
	auto fill = [&](std::string text) {
		text = replaced(text, "@PORT@", std::to_string(port));
		text = replaced(text, "@PLUGINS@", s.plugins);
		return replaced(text, "@OTHER@", other);
	};

	/* Ports 80 and 8080 belong to the machine: take them only when free. */
	bool fixed = c.port == 80 || c.port == 8080;
	// Stays 0 when the case uses a free port and the probe below is skipped, so refused is then
	// false.
	int bind_errno = 0;
	if (fixed && !tsup::port_bindable(c.port, &bind_errno) && bind_errno == EADDRINUSE)
		GTEST_SKIP() << "port " << c.port << " is in use by another process";
	/* Without the privilege for port 80 the daemon fails at its bind. */
	bool refused = fixed && bind_errno == EACCES;

	if (c.package)
		s.package(fill(c.package));
	std::vector<std::string> args;
	for (const std::string &a : c.args)
		args.push_back(fill(a));
	ASSERT_TRUE(s.start(args));

	std::vector<tsup::TraceLine> trace;
	if (refused) {
		int status;
		ASSERT_TRUE(s.daemon.wait_exit(&status));
		EXPECT_TRUE(exited_with(status, 1)) << "status " << status;
		EXPECT_EQ(s.daemon.stderr_text(), "server: bind: Permission denied\n");
	} else {
		int listening = s.daemon.wait_listening();
		ASSERT_GE(listening, 0) << s.daemon.stderr_text();
		// The table's -3 stands for the port chosen above; other rows name the port itself.
		EXPECT_EQ(listening, c.port == free_port ? port : c.port);

		/* A worker sets both time-outs on its connection, in this order. */
		tsup::Reply r = tsup::exchange(listening, "", true);
		EXPECT_TRUE(r.closed);
		// Waiting for the worker's exit line ensures that the time-out lines it sent before are
		// already in trace.
		ASSERT_TRUE(s.worker_trace("exit", &trace));
		std::vector<std::string> worker;
		for (const tsup::TraceLine &t : trace)
			if (t.pid != s.daemon.pid() && t.what.compare(0, 11, "setsockopt ") == 0)
				worker.push_back(t.what);
		std::string secs = std::to_string(c.timeout);
		ASSERT_GE(worker.size(), 2u);
		// The trace gives seconds, then microseconds: a timeout of 3 reads "3 0". For the row with
		// 0 it reads "0 0", which the socket layer takes as no time-out.
		EXPECT_EQ(worker[0], "setsockopt SO_RCVTIMEO " + secs + " 0");
		EXPECT_EQ(worker[1], "setsockopt SO_SNDTIMEO " + secs + " 0");
		EXPECT_EQ(s.daemon.stderr_text(), "");
	}

	/* The parent searched the plugin directory once, with its '/' added. */
	std::string d;
	// Adds what is still queued to the lines the wait above already took; the parent's glob line
	// may be in either part. A refused bind is covered too, because the plugin search comes before
	// it.
	while (s.trace_sink.next(&d, 0)) {
		tsup::TraceLine t;
		if (tsup::parse_trace(d, &t))
			trace.push_back(t);
	}
	std::vector<std::string> globs;
	for (const tsup::TraceLine &t : trace)
		if (t.pid == s.daemon.pid() && t.what.compare(0, 5, "glob ") == 0)
			globs.push_back(t.what.substr(5));
	ASSERT_FALSE(globs.empty());
	EXPECT_EQ(globs[0], fill(c.dir) + "/*.lua");

	std::vector<tsup::SyslogLine> lines = s.syslog_lines();
	std::vector<std::string> messages;
	for (const tsup::SyslogLine &l : lines)
		messages.push_back(l.message);
	// The whole list is compared, so a second log line would fail the case as well.
	if (c.missing_line)
		EXPECT_EQ(messages, std::vector<std::string>{ s.conf + "/tessaryd is missing or corrupt\n" });
	else
		EXPECT_TRUE(messages.empty()) << messages[0];
}

INSTANTIATE_TEST_SUITE_P(Daemon, Settings, testing::ValuesIn(settings_cases),
                         [](const testing::TestParamInfo<SettingsCase> &info) {
	                         // GoogleTest accepts only letters, digits and underscores here and
	                         // needs each name to be unique, which binds the names in the table.
	                         return std::string(info.param.name);
                         });

} // namespace
