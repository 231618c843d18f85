/* inheritance_test.cpp: the real daemon's workers see what the start-up hooks left, and nothing the fork-cost steps changed */
#include "site.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <optional>
#include <sstream>

namespace {

using Lines = std::vector<std::string>;

/* Plugin text that makes the fixture modules loadable with require. */
const std::string fixture_cpath = "package.cpath = [[" FIXTURE_MODULES "/?.so;]] .. package.cpath\n";

/* The exit traces ("exit N") of the first n workers to end, in the order
   they came. */
Lines worker_exits(Site &s, size_t n)
{
	Lines exits;
	std::string d;
	while (exits.size() < n && s.trace_sink.next(&d)) {
		tsup::TraceLine t;
		if (tsup::parse_trace(d, &t) && t.pid != s.daemon.pid() && t.what.compare(0, 5, "exit ") == 0)
			exits.push_back(t.what);
	}
	return exits;
}

/* Kilobytes of a "Name:" line of a /proc file of pid, or -1. */
long proc_kb(pid_t pid, const char *file, const std::string &name)
{
	std::istringstream in(tsup::read_file("/proc/" + std::to_string(pid) + "/" + file));
	std::string line;
	while (std::getline(in, line))
		if (line.compare(0, name.size() + 1, name + ":") == 0)
			return std::stol(line.substr(name.size() + 1));
	return -1;
}

/* Start-up leaves garbage, a weak table or a stopped collector; each case
   connects twice and expects both workers to answer reply and end with
   exit, and the notes (sorted) and standard error to read as given. The
   last start-up hook begins with a full collection, so that no cycle of
   Lua's own ends before the first fork. */
TEST(Inheritance, WorkersStartFromTheCollectorStateThatStartUpLeft)
{
#if TESSARYD_FORKCOST_COLLECT
	GTEST_SKIP() << "built with TESSARYD_FORKCOST_COLLECT, which finishes a cycle in the parent";
#endif
	struct Case {
		const char *name;
		const char *plugin;
		const char *reply;
		const char *exit;
		Lines notes;
	} cases[] = {
		{ "a finalizer of start-up garbage runs in every worker's lua_close, a raising one silently",
		  "function filter()\n"
		  "  collectgarbage()\n"
		  "  local p = newproxy(true)\n"
		  "  getmetatable(p).__gc = function() note(worker and 'finalized in a worker' or 'finalized in the parent') end\n"
		  "  local r = newproxy(true)\n"
		  "  getmetatable(r).__gc = function() error('finalizer raised', 0) end\n"
		  "end\n"
		  "function accept() worker = true sockio_write('served') end\n",
		  "served", "exit 0", { "finalized in a worker", "finalized in a worker" } },
		{ "a weak-valued memo reaches workers as start-up filled it",
		  "function filter()\n"
		  "  collectgarbage()\n"
		  "  memo = setmetatable({}, { __mode = 'v' })\n"
		  "  for i = 1, 10 do memo[i] = { i } end\n"
		  "end\n"
		  "function accept()\n"
		  "  local n = 0 for _ in pairs(memo) do n = n + 1 end\n"
		  "  sockio_write('memo holds ' .. n)\n"
		  "end\n",
		  "memo holds 10", "exit 0", {} },
		{ "a collector that start-up stopped stays stopped",
		  "function initialize() collectgarbage('stop') end\n"
		  "function accept()\n"
		  "  local before = collectgarbage('count')\n"
		  "  for i = 1, 8 * 1024 do last = string.rep('g', 1024) .. i end\n"
		  "  local grown = collectgarbage('count') - before\n"
		  "  sockio_write(grown >= 8 * 1024 and 'the garbage stayed' or ('grown by ' .. grown .. ' KB'))\n"
		  "end\n",
		  "the garbage stayed", "exit 0", {} },
		{ "a finalizer's os.exit ends the worker in its lua_close, not the parent",
		  "function filter()\n"
		  "  collectgarbage()\n"
		  "  local p = newproxy(true)\n"
		  "  getmetatable(p).__gc = function() os.exit(3) end\n"
		  "end\n"
		  "function accept() sockio_write('served') end\n",
		  "served", "exit 3", {} },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Site s;
		s.plugin("p.lua", c.plugin);
		int port = s.serve();
		ASSERT_GT(port, 0) << s.daemon.stderr_text();
		for (int connection = 0; connection < 2; connection++) {
			tsup::Reply r = tsup::exchange(port, "");
			EXPECT_EQ(r.data, c.reply);
			EXPECT_TRUE(r.closed);
		}
		EXPECT_EQ(worker_exits(s, 2), (Lines{ c.exit, c.exit }));
		Lines notes = s.notes();
		std::sort(notes.begin(), notes.end());
		EXPECT_EQ(notes, c.notes);
		EXPECT_TRUE(s.daemon.running());
		EXPECT_EQ(s.daemon.stderr_text(), "");
	}
}

/* A start-up hook drops a pipe to a child that goes on running: the daemon
   listens and serves all the same, and workers do not wait for the child. */
TEST(Inheritance, TheDaemonServesWhileADroppedPopenChildStillRuns)
{
#if TESSARYD_FORKCOST_COLLECT
	GTEST_SKIP() << "built with TESSARYD_FORKCOST_COLLECT, whose collection waits for the child";
#endif
	Site s;
	s.plugin("p.lua", "function filter()\n"
	                  "  collectgarbage()\n"
	                  "  io.popen('exec sleep 60')\n"
	                  "end\n"
	                  "function accept() sockio_write('served') end\n");
	int port = s.serve();
	ASSERT_GT(port, 0) << s.daemon.stderr_text();
	std::vector<tsup::ChildProcess> children = tsup::children_of(s.daemon.pid());
	ASSERT_EQ(children.size(), 1u) << "the popen child";
	EXPECT_EQ(tsup::exchange(port, "").data, "served");
	EXPECT_EQ(worker_exits(s, 1), Lines{ "exit 0" });
	/* The worker may still be there too, until the parent reaps it. */
	std::vector<tsup::ChildProcess> now = tsup::children_of(s.daemon.pid());
	EXPECT_TRUE(std::any_of(now.begin(), now.end(), [&](const tsup::ChildProcess &c) {
		return c.pid == children[0].pid && c.state != 'Z';
	})) << "the popen child still runs";
	kill(children[0].pid, SIGKILL);
}

/* A plugin's C module installs its own allocator at start-up: workers keep
   it. The bound refuses an 8 MB string; the pool's blocks are nothing that
   the C library's free knows, so a worker that freed them with it would
   abort. */
TEST(Inheritance, AnAllocatorThatAPluginsModuleInstalledStaysInForceInWorkers)
{
#ifdef TESSARYD_LUAJIT_BUILD
	GTEST_SKIP() << "LuaJIT keeps its own allocator in workers, and a module's allocator must meet its address rules";
#endif
	struct Case {
		const char *name;
		std::string plugin;
		const char *reply;
	} cases[] = {
		{ "a 2 MB bound",
		  fixture_cpath + "require 'bound_alloc'\n"
		                  "function accept()\n"
		                  "  local ok, err = pcall(string.rep, 'x', 8 * 1024 * 1024)\n"
		                  "  sockio_write(tostring(ok) .. ' ' .. tostring(err))\n"
		                  "end\n",
		  "false not enough memory" },
		{ "a pool of small blocks",
		  fixture_cpath + "local pool = require 'pool_alloc'\n"
		                  "inherited = {} for i = 1, 1000 do inherited[i] = { i } end\n"
		                  "function accept()\n"
		                  "  inherited = nil\n"
		                  "  for i = 1, 1000 do local t = { i } end\n"
		                  "  collectgarbage()\n"
		                  "  sockio_write(pool.used() > 0 and 'pool in use' or 'pool unused')\n"
		                  "end\n",
		  "pool in use" },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Site s;
		s.plugin("p.lua", c.plugin);
		int port = s.serve();
		ASSERT_GT(port, 0) << s.daemon.stderr_text();
		EXPECT_EQ(tsup::exchange(port, "").data, c.reply);
		EXPECT_EQ(worker_exits(s, 1), Lines{ "exit 0" });
		EXPECT_EQ(s.daemon.stderr_text(), "");
	}
}

/* A C module that start-up loaded is unloaded by the worker's lua_close:
   its destructor runs there, while the connection is still open. */
TEST(Inheritance, AModuleDestructorRunsInsideTheWorkersLuaClose)
{
#if TESSARYD_FORKCOST_KEEP_LIBRARIES
	GTEST_SKIP() << "built with TESSARYD_FORKCOST_KEEP_LIBRARIES, which keeps the module until the worker's exit";
#endif
	Site s;
	s.plugin("p.lua", fixture_cpath + "local watch = require 'destructor_module'\n"
	                                  "function accept()\n"
	                                  "  watch()\n"
	                                  "  sockio_write('served\\n')\n"
	                                  "end\n");
	int port = s.serve();
	ASSERT_GT(port, 0) << s.daemon.stderr_text();
	tsup::Reply r = tsup::exchange(port, "");
	EXPECT_EQ(r.data, "served\nmodule unloaded\n");
	EXPECT_TRUE(r.closed);
	EXPECT_EQ(worker_exits(s, 1), Lines{ "exit 0" });
}

/* After it listens the parent makes no Lua call: a preloaded library
   reports any that a process makes after its own listen. */
TEST(Inheritance, TheParentMakesNoLuaCallOnceItListens)
{
	Site s;
	s.plugin("p.lua", "function filter() note('filter ran') end\n"
	                  "function accept() sockio_write('served') end\n");
	s.package_on(std::to_string(tsup::free_port()));
	ASSERT_TRUE(s.start({}, { LUA_AFTER_LISTEN_SHIM }));
	ASSERT_GT(s.daemon.wait_listening(), 0) << s.daemon.stderr_text();
	const std::string maps = tsup::read_file("/proc/" + std::to_string(s.daemon.pid()) + "/maps");
	ASSERT_NE(maps.find(LUA_AFTER_LISTEN_SHIM), std::string::npos) << "the library is not loaded";
	EXPECT_EQ(tsup::exchange(s.daemon.listening_port(), "").data, "served");
	EXPECT_EQ(worker_exits(s, 1), Lines{ "exit 0" });
	EXPECT_EQ(s.notes(), Lines{ "filter ran" });
	EXPECT_EQ(s.daemon.stderr_text(), "");
}

/* In a child in user and mount namespaces of its own, with zone bound over
   /etc/localtime, runs the daemon on plugin, connects, copies next over
   zone's bytes, and connects again. The two answers, one a line; or a text
   starting with "!" that says why the namespaces could not be had. */
std::string answers_across_a_zone_switch(const std::string &zone, const std::string &next,
                                         const std::string &plugin)
{
	int out[2];
	if (pipe(out) != 0)
		return "!pipe";
	const uid_t uid = getuid();
	const gid_t gid = getgid();
	pid_t child = fork();
	if (child == 0) {
		close(out[0]);
		std::string result;
		auto map = [](const char *file, const std::string &text) {
			return tsup::write_file(file, text);
		};
		if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
			result = "!unshare: " + std::string(strerror(errno));
		else if (!map("/proc/self/setgroups", "deny") ||
		         !map("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
		         !map("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
			result = "!the namespace's id maps";
		else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
		         mount(zone.c_str(), "/etc/localtime", nullptr, MS_BIND, nullptr) != 0)
			result = "!mount: " + std::string(strerror(errno));
		else {
			Site s;
			s.plugin("p.lua", plugin);
			int port = s.serve();
			result = port > 0 ? tsup::exchange(port, "").data + "\n" : "no port\n";
			/* In place, so that the bound file is the one changed. */
			if (port > 0 && tsup::write_file(zone, tsup::read_file(next)))
				result += tsup::exchange(port, "").data + "\n";
			s.daemon.stop();
		}
		(void)!write(out[1], result.data(), result.size());
		_exit(0);
	}
	close(out[1]);
	std::string result;
	char buf[512];
	for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
		result.append(buf, static_cast<size_t>(n));
	close(out[0]);
	if (child > 0)
		waitpid(child, nullptr, 0);
	return result;
}

/* Without TZ, a worker's UTC conversion reads /etc/localtime as it is when
   the worker runs: after a switch to a zone that counts leap seconds, the
   same time stamp reads 27 seconds earlier. */
TEST(Inheritance, AWorkersUtcConversionFollowsTheZoneFileAsItIsWhenTheWorkerRuns)
{
	const std::string zones = "/usr/share/zoneinfo/";
	if (tsup::read_file(zones + "UTC").empty() || tsup::read_file(zones + "right/UTC").empty())
		GTEST_SKIP() << "no zone files UTC and right/UTC in " << zones;
	tsup::TempDir dir;
	const std::string zone = dir / "localtime";
	ASSERT_TRUE(tsup::write_file(zone, tsup::read_file(zones + "UTC")));
	const std::string answers = answers_across_a_zone_switch(
		zone, zones + "right/UTC",
		"function accept() sockio_write(os.date('!%H:%M:%S', 1700000000)) end\n");
	if (answers.compare(0, 1, "!") == 0)
		GTEST_SKIP() << "no namespaces of its own: " << answers.substr(1);
	EXPECT_EQ(answers, "22:13:20\n22:12:53\n");
}

/* A start-up hook frees 50 MB that lay below 4 MB it keeps: the parent's
   huge pages cover no more than the heap it uses. */
TEST(Inheritance, NoHugePageCoversTheHeapThatAStartUpHookFreed)
{
	const std::string thp = tsup::read_file("/sys/kernel/mm/transparent_hugepage/enabled");
	if (thp.empty() || thp.find("[never]") != std::string::npos)
		GTEST_SKIP() << "transparent huge pages are off";
	Site s;
	s.plugin("p.lua", "function initialize()\n"
	                  "  local junk = {}\n"
	                  "  for i = 1, 50 * 1024 do junk[i] = string.rep('j', 1000) .. i end\n"
	                  "  keep = {}\n"
	                  "  for i = 1, 4 * 1024 do keep[i] = string.rep('k', 1000) .. i end\n"
	                  "  junk = nil\n"
	                  "  collectgarbage()\n"
	                  "  note(string.format('%d', collectgarbage('count')))\n"
	                  "end\n");
	ASSERT_GT(s.serve(), 0) << s.daemon.stderr_text();
	Lines notes = s.notes();
	ASSERT_EQ(notes.size(), 1u);
	const long lua_kb = std::stol(notes[0]);
	const long huge_kb = proc_kb(s.daemon.pid(), "smaps_rollup", "AnonHugePages");
	ASSERT_GE(huge_kb, 0);
	/* 2 MB: what the C library's own blocks may add to a span. */
	EXPECT_LE(huge_kb, lua_kb + 2048) << "RSS " << proc_kb(s.daemon.pid(), "smaps_rollup", "Rss") << " KB";
}

/* Under an address-space limit 16 MB above the parent's size, a worker
   builds a 4 MB string. */
TEST(Inheritance, AWorkerBuildsA4MBStringUnderALimitJustAboveTheParentsSize)
{
	Site s;
	s.plugin("p.lua", "function accept()\n"
	                  "  local ok, s = pcall(string.rep, 'x', 4 * 1024 * 1024)\n"
	                  "  sockio_write(ok and #s == 4 * 1024 * 1024 and 'built' or tostring(s))\n"
	                  "end\n");
	int port = s.serve();
	ASSERT_GT(port, 0) << s.daemon.stderr_text();
	const long vm_kb = proc_kb(s.daemon.pid(), "status", "VmSize");
	ASSERT_GT(vm_kb, 0);
	const rlim_t bytes = static_cast<rlim_t>(vm_kb + 16 * 1024) * 1024;
	const struct rlimit limit = { bytes, bytes };
	ASSERT_EQ(prlimit(s.daemon.pid(), RLIMIT_AS, &limit, nullptr), 0) << strerror(errno);
	EXPECT_EQ(tsup::exchange(port, "").data, "built");
}

} // namespace
