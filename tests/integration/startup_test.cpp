/* startup_test.cpp: the real daemon's start-up: plugin loading, hook passes, syslog lines, signals */
#include "site.hpp"

#include <algorithm>
#include <csignal>

namespace {

using Lines = std::vector<std::string>;

// The word may stand anywhere in a line, so callers pass it with its trailing blank. Order and
// duplicates are kept, which the order checks below rely on.
Lines filtered(const Lines &lines, std::string_view word)
{
	Lines out;
	for (const std::string &l : lines)
		if (l.find(word) != std::string::npos)
			out.push_back(l);
	return out;
}

// An error in one plugin's hook must stop neither the plugins after it in the same pass nor that
// plugin's own later hooks: x still registers and filters after its initialize has raised. y has
// no register, and that alone must not be reported.
TEST(Startup, HookPassesRunOverEveryPluginInRegistryOrder)
{
	Site s;
	// Level 0 in error() keeps Lua from putting the file and line before the text, so standard
	// error can be compared exactly.
	s.plugin("x.lua", "note('load x')\n"
	                  "function initialize() note('x initialize') error('x: initialize failed;', 0) end\n"
	                  "function register() note('x register') end\n"
	                  "function filter() note('x filter') end\n");
	s.plugin("y.lua", "note('load y')\n"
	                  "function initialize() note('y initialize') end\n"
	                  "function filter() note('y filter') end\n");
	s.plugin("z.lua", "note('load z')\n"
	                  "function initialize() note('z initialize') end\n"
	                  "function register() note('z register') end\n"
	                  "function filter() note('z filter') error('z: filter failed;', 0) end\n");
	ASSERT_GT(s.serve(), 0) << s.daemon.stderr_text();

	/* The registry follows the directory's listing order, which the files
	   were loaded in; every pass must follow it too. */
	Lines notes = s.notes();
	Lines loads = filtered(notes, "load ");
	ASSERT_EQ(loads.size(), 3u);
	// Collects one letter per plugin: "load x" without its first five characters is "x".
	std::string order;
	for (const std::string &l : loads)
		order += l.substr(5);
	// The sorted copy only proves that each plugin loaded once; order itself stays as the
	// directory gave it.
	std::string sorted = order;
	std::sort(sorted.begin(), sorted.end());
	ASSERT_EQ(sorted, "xyz");

	// For the order "zxy" this gives the three load lines, then z, x, y for initialize, z, x for
	// register and z, x, y for filter: 11 lines. Comparing whole lists also catches a hook that
	// runs twice or a pass that starts before the last one is over.
	Lines expected = loads;
	for (const char *hook : { "initialize", "register", "filter" })
		for (char plugin : order)
			if (!(plugin == 'y' && std::string(hook) == "register"))
				expected.push_back(std::string(1, plugin) + " " + hook);
	EXPECT_EQ(notes, expected);
	/* Error texts run together: nothing is added to them. */
	EXPECT_EQ(s.daemon.stderr_text(), "x: initialize failed;z: filter failed;");
}

// Only the last ".lua" is dropped and a slash becomes a dot, so "lib.lua/util.lua" is
// lib.lua.util, reached as nested tables. The plugins share one hook text and each sets its own
// "me"; the different notes show that their variables stay apart.
TEST(Startup, ModuleNamesFollowThePathBelowThePluginDirectory)
{
	Site s;
	const char *hook = "function initialize() note('initialize ' .. me) end\n";
	s.plugin("x.lua", std::string("me = 'x'\n") + hook);
	s.plugin("a.b.lua", std::string("me = 'a.b'\n") + hook);
	s.plugin("lib.lua/util.lua", std::string("me = 'lib.lua.util'\n") + hook);
	/* "print" holds a function: this table cannot be published, so its
	   hooks are never found. */
	s.plugin("print.lua", std::string("me = 'print'\n") + hook);
	// The lookups wait for the filter pass, when every plugin has been loaded whatever the listing
	// order. The "and" chains turn a missing table into a "nil" note, which fails the comparison
	// below with a readable text instead of raising.
	s.plugin("check.lua", std::string("me = 'check'\n") + hook +
	                              "function filter()\n"
	                              "  note('x ' .. tostring(x and x.me))\n"
	                              "  note('a.b ' .. tostring(a and a.b and a.b.me))\n"
	                              "  note('lib.lua.util ' .. tostring(lib and lib.lua and lib.lua.util and lib.lua.util.me))\n"
	                              "  note('print ' .. type(print))\n"
	                              "end\n");
	ASSERT_GT(s.serve(), 0) << s.daemon.stderr_text();

	Lines notes = s.notes();
	// Sorted, since the listing order is not known. An "initialize print" line would be kept here
	// and fail the test.
	Lines inits = filtered(notes, "initialize ");
	std::sort(inits.begin(), inits.end());
	EXPECT_EQ(inits, (Lines{ "initialize a.b", "initialize check", "initialize lib.lua.util",
	                         "initialize x" }));
	// The initialize pass is over before filter starts, so skipping as many notes as there were
	// initialize lines, four here, leaves just those of check.lua.
	Lines checks(notes.begin() + static_cast<long>(inits.size()), notes.end());
	EXPECT_EQ(checks, (Lines{ "x x", "a.b a.b", "lib.lua.util lib.lua.util", "print function" }));
	EXPECT_EQ(s.daemon.stderr_text(), "");
}

TEST(Startup, AHookMissingFromAPluginIsTakenFromTheGlobals)
{
	Site s;
	s.plugin("setter.lua", "_G.register = function() note('global register') end\n");
	s.plugin("own.lua", "function register() note('own register') end\n");
	s.plugin("bare.lua", "");
	ASSERT_GT(s.serve(), 0) << s.daemon.stderr_text();

	Lines notes = s.notes();
	std::sort(notes.begin(), notes.end());
	EXPECT_EQ(notes, (Lines{ "global register", "global register", "own register" }));
}

// Being callable through __call is not enough: a hook must be a real function. The table is
// skipped without a report, and the plugin's other hooks still run.
TEST(Startup, AHookThatIsACallableTableIsPassedOver)
{
	Site s;
	s.plugin("t.lua", "initialize = setmetatable({}, { __call = function() note('table called') end })\n"
	                  "function register() note('register ran') end\n");
	ASSERT_GT(s.serve(), 0) << s.daemon.stderr_text();

	EXPECT_EQ(s.notes(), Lines{ "register ran" });
	EXPECT_EQ(s.daemon.stderr_text(), "");
}

/* The package is missing, so the configuration layer logs one line naming
   the configuration directory; a start-up hook then spins until SIGTERM. */
TEST(Startup, SyslogLinesAndATerminationDuringAStartupHook)
{
	// The long name needs no knowledge of the site's own path: 280 characters and the 32 of the
	// message's tail already make 312, so the cut always falls before the newline. The percent
	// signs would be altered if the path were ever used as a format.
	struct Case {
		const char *name;
		std::string confdir_name;
	} cases[] = {
		{ "plain directory", "conf" },
		{ "line of 300 characters cut to 255", std::string(280, 'c') },
		{ "percent signs unchanged", "100%s%d%n%%" },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Site s;
		s.plugin("spin.lua", "function initialize() note('spinning') while true do end end\n");
		std::string confdir = s.dir / c.confdir_name;
		tsup::DaemonConfig cfg;
		cfg.args = { s.plugins };
		cfg.workdir = s.dir.path();
		cfg.confdir = confdir;
		// Has to come before start(), which reads the finished cfg.
		tsup::capture_syslog(&cfg, s.syslog_sink);
		ASSERT_TRUE(s.daemon.start(cfg));

		// The note is written just before the loop, so once it is there the signal sent by stop()
		// finds the hook running.
		ASSERT_TRUE(tsup::wait_until([&] { return !s.notes().empty(); }))
			<< s.daemon.stderr_text();
		// The hook never returns, so start-up has not got as far as opening the port.
		EXPECT_EQ(s.daemon.listening_port(), -1);
		int status = s.daemon.stop();
		EXPECT_TRUE(exited_with(status, 0)) << "status " << status;

		std::string missing = (confdir + "/tessaryd is missing or corrupt\n").substr(0, 255);
		std::vector<tsup::SyslogLine> lines = s.syslog_lines();
		// Both lines are indexed below, so a wrong count must end the test here. The first comes
		// from the configuration layer, the second from the termination.
		ASSERT_EQ(lines.size(), 2u);
		EXPECT_EQ(lines[0].message, missing);
		EXPECT_EQ(lines[1].message, "away we go\n");
		for (const tsup::SyslogLine &l : lines) {
			EXPECT_EQ(l.ident, "tessaryd");
			EXPECT_EQ(l.priority, 10);
		}
		EXPECT_EQ(s.notes(), Lines{ "spinning" });
	}
}

/* A plugin that guards _G: unknown names raise on reading, and every new
   global but "loader" raises on writing (the loader text's is dropped). The
   next plugin's load then finds no loader, and a worker cannot publish its
   functions: each failure is reported, and the worker still ends cleanly. */
TEST(Startup, AGuardOnTheGlobalsIsReportedWhereItBites)
{
	Site s;
	// The metatable test lets only the first plugin that runs this text install the guard. Names
	// already in _G, such as note, are not affected, since __index and __newindex act only on
	// absent keys.
	const std::string guard =
		"note('load ' .. name)\n"
		"if not getmetatable(_G) then\n"
		"  setmetatable(_G, {\n"
		"    __index = function(_, k) error('no global ' .. tostring(k) .. ';', 0) end,\n"
		"    __newindex = function(_, k) if k ~= 'loader' then error('assign ' .. k .. ';', 0) end end,\n"
		"  })\n"
		"end\n"
		"function initialize() end function register() end function filter() end\n"
		"function accept() note('accept ' .. name) end\n";
	s.plugin("p1.lua", "name = 'p1'\n" + guard);
	s.plugin("p2.lua", "name = 'p2'\n" + guard);
	int port = s.serve();
	ASSERT_GT(port, 0) << s.daemon.stderr_text();

	Lines notes = s.notes();
	// One note only: the second plugin's text never ran. Which of the two that is depends on the
	// listing order, so the names are taken from the note.
	ASSERT_EQ(notes.size(), 1u);
	const std::string first = notes[0].substr(5);
	const std::string second = first == "p1" ? "p2" : "p1";
	/* The second plugin has no table: each pass's lookup of it raises. */
	const std::string missing = "no global " + second + ";";
	// One message for the failed load, then one each for the initialize, register and filter
	// passes.
	EXPECT_EQ(s.daemon.stderr_text(), "no global loader;" + missing + missing + missing);

	tsup::Reply r = tsup::exchange(port, "");
	EXPECT_TRUE(r.closed);
	std::vector<tsup::TraceLine> trace;
	// Waiting for the worker's exit makes its notes and error texts complete before they are
	// compared.
	ASSERT_TRUE(s.worker_trace("exit ", &trace));
	EXPECT_EQ(trace.back().what, "exit 0");
	EXPECT_EQ(s.notes(), (Lines{ "load " + first, "accept " + first }));
	// The worker adds one failure for each of the four functions it tries to publish, then the
	// failed lookup of the second plugin for accept. The first plugin's accept has still run.
	EXPECT_EQ(s.daemon.stderr_text(),
	          "no global loader;" + missing + missing + missing +
	                  "assign sockio_read;assign sockio_write;assign sockio_close;"
	                  "assign sockio_sendfile;" + missing);
}

TEST(Startup, WithoutALuaStateItStopsWithAMessageAndStatusOne)
{
	Site s;
	s.plugin("p.lua", "function initialize() note('ran') end\n");
	s.package_on("0");
	ASSERT_TRUE(s.start({}, { TESSARYD_NO_LUA_STATE_SHIM }));

	// No signal is sent: the daemon must end by itself, and before any hook has run.
	int status;
	ASSERT_TRUE(s.daemon.wait_exit(&status));
	EXPECT_TRUE(exited_with(status, 1)) << "status " << status;
	EXPECT_EQ(s.daemon.stderr_text(), "tessaryd: cannot create the Lua state\n");
	EXPECT_TRUE(s.notes().empty());
}

} // namespace
