/* luaplugin_test.cpp: the plugin host on real plugin files in temporary directories */
#include "lib/luaplugin.hpp"
#include "test_files.hpp"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

/* Writes a file (relative to dirfd) and gives it the modification time mtime. */
void write_file_at(int dirfd, const std::string &path, const std::string &text, time_t mtime)
{
	ASSERT_TRUE(tsup::write_file_at(dirfd, path, text)) << path;
	// The time is set after the write, because writing would stamp the file with the current time.
	ASSERT_TRUE(tsup::set_mtime(path, mtime, 0, dirfd)) << path;
}

/* A plugin body that notes its load in the global "log". */
std::string logged(const std::string &tag, const std::string &rest = "")
{
	// The explicit _G matters: a bare assignment would land in the plugin's own namespace. Each
	// load appends the tag and a space, so two loads of "a" leave "a a ".
	return "_G.log = (_G.log or '') .. '" + tag + " '\n" + rest;
}

// Runs each test against a fresh temporary directory and a fresh plugin context. A test writes
// files with put, which also fixes their modification time, then calls scan to load, reload or
// drop entries. It checks the outcome from the C side through the entry list and from the Lua side
// through eval. The scan and call helpers also check that the Lua stack keeps its height, so a
// leaked slot shows up in whichever test causes it.
class LuaPluginTest : public testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_FALSE(tmp_.path().empty());
		root_ = tmp_.path();
		dir_ = root_ + "/plugins";
		ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
		reinit(dir_);
	}

	void TearDown() override
	{
		// ctx_ starts zeroed, so a null next means luaplugin_init was not reached and there is
		// nothing to release. After luaplugin_done the list points to itself, so a test that has
		// already called it gets a second call here, which must be harmless.
		if (ctx_.list.next)
			luaplugin_done(&ctx_);
	}

	/* A new context on the given plugin directory. */
	void reinit(const std::string &path)
	{
		if (ctx_.list.next)
			luaplugin_done(&ctx_);
		// The context is given a pointer into this string, so the string is a member that lives as
		// long as the context, and it changes after the old context is done.
		path_ = path;
		ASSERT_EQ(luaplugin_init(&ctx_, path_.c_str()), 0);
		ASSERT_NE(ctx_.L, nullptr);
	}

	/* Writes a file below the plugin directory, making its parents. */
	void put(const std::string &rel, const std::string &text, time_t mtime = 1000)
	{
		const std::string path = dir_ + "/" + rel;
		ASSERT_TRUE(tsup::write_file(path, text)) << path;
		ASSERT_TRUE(tsup::set_mtime(path, mtime)) << path;
	}

	/* Scans and returns what the scan wrote to standard error. */
	std::string scan()
	{
		// The capture has to be in place before the scan, since load errors are written to
		// descriptor 2 while the scan runs.
		tsup::FdCapture err(2);
		int top = lua_gettop(ctx_.L);
		luaplugin_scan(&ctx_);
		EXPECT_EQ(lua_gettop(ctx_.L), top);
		return err.text();
	}

	std::vector<luaplugin_entry *> entries()
	{
		std::vector<luaplugin_entry *> out;
		// The list is circular and ctx_.list is its head, not an entry, so the walk ends on coming
		// back to it. The result keeps registry order.
		for (luaplugin_list *l = ctx_.list.next; l != &ctx_.list; l = l->next)
			out.push_back(luaplugin_entry_of(l));
		return out;
	}

	std::vector<std::string> modules()
	{
		std::vector<std::string> out;
		for (luaplugin_entry *e : entries())
			out.push_back(e->module);
		// Registry order follows the directory listing, which the file system decides, so names
		// are sorted to make comparisons stable.
		std::sort(out.begin(), out.end());
		return out;
	}

	luaplugin_entry *entry(const std::string &module)
	{
		for (luaplugin_entry *e : entries())
			if (module == e->module)
				return e;
		ADD_FAILURE() << "no entry " << module;
		return nullptr;
	}

	/* Calls a hook without arguments, checking that the stack is kept. */
	int call(const std::string &module, const char *hook)
	{
		luaplugin_entry *e = entry(module);
		// 99 matches none of the results the tests expect from a call: 0, -2 or LUA_ERRRUN.
		if (!e)
			return 99;
		int top = lua_gettop(ctx_.L);
		// The hook name goes below its arguments on the stack. luaplugin_call consumes both, which
		// is why the height afterwards must equal the height before the push.
		lua_pushstring(ctx_.L, hook);
		int rc = luaplugin_call(e, 0);
		EXPECT_EQ(lua_gettop(ctx_.L), top);
		return rc;
	}

	/* tostring() of a Lua expression, or the error text. */
	std::string eval(const std::string &expr)
	{
		lua_State *L = ctx_.L;
		int top = lua_gettop(L);
		std::string chunk = "return tostring(" + expr + ")";
		// A failed compile and a failed run both leave their error value on top, where the result
		// would otherwise be, so one read serves all three outcomes.
		if (luaL_loadstring(L, chunk.c_str()) == 0)
			lua_pcall(L, 0, 1, 0);
		// Copied before the stack is reset, because Lua may free the string once it is no longer
		// on the stack.
		std::string out = lua_tostring(L, -1);
		lua_settop(L, top);
		return out;
	}

	void run(const std::string &code)
	{
		ASSERT_EQ(luaL_dostring(ctx_.L, code.c_str()), 0) << lua_tostring(ctx_.L, -1);
	}

	luaplugin_ctx ctx_{};
	tsup::TempDir tmp_;
	std::string root_;
	std::string dir_;
	// The path handed to the context. It can differ from dir_, where put writes: a test may add a
	// trailing slash, use a pattern or point at another tree.
	std::string path_;
};

TEST_F(LuaPluginTest, LoadsFileIntoItsPublishedNamespace)
{
	EXPECT_EQ(ctx_.generation, 0);
	EXPECT_EQ(ctx_.list.next, &ctx_.list);
	put("hello.lua", "greeting = 'hi'\n"
	                 "function initialize() _G.seen = greeting .. ' ' .. type(print) end\n");
	EXPECT_EQ(scan(), "");

	ASSERT_EQ(modules(), std::vector<std::string>{"hello"});
	luaplugin_entry *e = entry("hello");
	EXPECT_EQ(e->ctx, &ctx_);
	EXPECT_EQ(std::string(e->filename), dir_ + "/hello.lua");
	EXPECT_TRUE(e->loaded);
	EXPECT_FALSE(e->reload);
	EXPECT_EQ(e->mtime, 1000);
	// The first scan raises the context's generation from 0 to 1 and stamps the entry with it.
	EXPECT_EQ(e->generation, 1);
	EXPECT_EQ(ctx_.generation, 1);

	EXPECT_EQ(eval("hello.greeting"), "hi");
	// rawget looks past any metatable, proving that the plugin's plain assignment stayed in its
	// own table. The global "loader", used during loading, is gone afterwards as well.
	EXPECT_EQ(eval("rawget(_G, 'greeting')"), "nil");
	EXPECT_EQ(eval("loader"), "nil");
	EXPECT_EQ(call("hello", "initialize"), 0);
	EXPECT_EQ(eval("seen"), "hi function");
}

TEST_F(LuaPluginTest, RescansFollowFileTimes)
{
	struct Step {
		const char *what;
		const char *version; /* file contents; null removes the file */
		time_t mtime;
		const char *log;     /* loads so far */
		const char *seen;    /* a.version afterwards */
		const char *v1_field;
	};
	// A reload needs a time later than the stored one, and the stored time follows the file even
	// when it moves back. Going from 2000 to 1500 loads nothing but stores 1500, so 1600 then
	// reloads although it is below 2000. After the file vanishes its entry is new again, so time 1
	// is enough.
	const Step steps[] = {
		{"new file", "v1", 1000, "a ", "v1", "true"},
		{"unchanged", "v1", 1000, "a ", "v1", "true"},
		{"edit within the same second", "v2", 1000, "a ", "v1", "true"},
		{"newer time", "v2", 2000, "a a ", "v2", "nil"},
		{"time moves backwards", "v3", 1500, "a a ", "v2", "nil"},
		{"later than the backdated time", "v3", 1600, "a a a ", "v3", "nil"},
		{"vanished", nullptr, 0, "a a a ", "nil", "nil"},
		{"back again", "v4", 1, "a a a a ", "v4", "nil"},
	};
	for (const Step &s : steps) {
		SCOPED_TRACE(s.what);
		if (s.version) {
			std::string v = s.version;
			// Each version also sets a field named after itself. version_v1 disappearing after the
			// first reload shows that a reload starts from an empty table instead of adding to the
			// old one.
			put("a.lua", logged("a", "version = '" + v + "'\nversion_" + v + " = true\n"), s.mtime);
		} else {
			ASSERT_EQ(unlink((dir_ + "/a.lua").c_str()), 0);
		}
		EXPECT_EQ(scan(), "");
		EXPECT_EQ(eval("log"), s.log);
		// The "a and" guard yields nil instead of an indexing error once the module's global has
		// been removed.
		EXPECT_EQ(eval("a and a.version"), s.seen);
		EXPECT_EQ(eval("a and a.version_v1"), s.v1_field);
		if (s.version) {
			ASSERT_EQ(entries().size(), 1u);
			EXPECT_EQ(entry("a")->mtime, s.mtime);
			EXPECT_EQ(entry("a")->generation, ctx_.generation);
		} else {
			EXPECT_TRUE(entries().empty());
		}
	}
}

TEST_F(LuaPluginTest, FileTurnedIntoDirectoryIsDropped)
{
	put("a.lua", "function hook() end");
	scan();
	ASSERT_EQ(unlink((dir_ + "/a.lua").c_str()), 0);
	// The name still matches "*.lua", but a directory is searched for plugins inside it. This one
	// is empty, so the old entry finds no file and is dropped.
	ASSERT_EQ(mkdir((dir_ + "/a.lua").c_str(), 0755), 0);
	EXPECT_EQ(scan(), "");
	EXPECT_TRUE(entries().empty());
	EXPECT_EQ(eval("a"), "nil");
}

TEST_F(LuaPluginTest, FileTimedAtOrBeforeTheEpochIsRegisteredButNotLoaded)
{
	const time_t times[] = {0, -1, -86400};
	for (time_t t : times)
		put("old" + std::to_string(-t) + ".lua", logged("old", "function hook() end"), t);
	EXPECT_EQ(scan(), "");
	EXPECT_EQ(eval("log"), "nil");
	for (time_t t : times) {
		std::string module = "old" + std::to_string(-t);
		SCOPED_TRACE(module);
		luaplugin_entry *e = entry(module);
		ASSERT_NE(e, nullptr);
		EXPECT_FALSE(e->loaded);
		EXPECT_FALSE(e->reload);
		EXPECT_EQ(e->mtime, t);
		EXPECT_EQ(call(module, "hook"), -2);
	}

	// Moving old1 from -1 to 1 puts it past the epoch. The three files share one tag, so a log of
	// "old " means exactly one of them ran.
	ASSERT_TRUE(tsup::set_mtime(dir_ + "/old1.lua", 1));
	scan();
	EXPECT_EQ(eval("log"), "old ");
	EXPECT_EQ(call("old1", "hook"), 0);
}

TEST_F(LuaPluginTest, VanishedUnloadedEntryLeavesItsNameAlone)
{
	// Time 0 registers the entry without loading it, so the global "string" is still Lua's own
	// library. Dropping the entry must not clear that global, which the format call at the end
	// confirms.
	put("string.lua", "", 0);
	scan();
	ASSERT_FALSE(entry("string")->loaded);
	ASSERT_EQ(unlink((dir_ + "/string.lua").c_str()), 0);
	scan();
	EXPECT_TRUE(entries().empty());
	EXPECT_EQ(eval("string.format('%d', 7)"), "7");
}

TEST_F(LuaPluginTest, TakesRegularLuaFilesAndLuaDirectoriesOnly)
{
	put("plain.lua", "");
	write_file_at(AT_FDCWD, root_ + "/target.txt", "", 1234);
	ASSERT_EQ(symlink("../target.txt", (dir_ + "/link.lua").c_str()), 0);
	// The link itself gets 5000 while its target has 1234. The entry must show 1234, so a change
	// to the target is what counts for a reload.
	ASSERT_TRUE(tsup::set_mtime(dir_ + "/link.lua", 5000, AT_SYMLINK_NOFOLLOW));
	ASSERT_EQ(symlink("../missing.txt", (dir_ + "/dangling.lua").c_str()), 0);
	ASSERT_EQ(mkfifo((dir_ + "/fifo.lua").c_str(), 0644), 0);
	for (const char *name : {"README.txt", "Upper.LUA", "mixed.Lua", ".hidden.lua", "backup.lua~",
	                         "notlua/inner.lua", "lib.lua/.hidden.lua"})
		put(name, "");
	put("lib.lua/util.lua", "");
	ASSERT_EQ(mkdir((dir_ + "/empty.lua").c_str(), 0755), 0);
	// The linked directory is followed, so one util.lua is registered twice, under the names
	// lib.lua.util and linkdir.lua.util.
	ASSERT_EQ(symlink("lib.lua", (dir_ + "/linkdir.lua").c_str()), 0);

	EXPECT_EQ(scan(), "");
	EXPECT_EQ(modules(), (std::vector<std::string>{"lib.lua.util", "link", "linkdir.lua.util", "plain"}));
	EXPECT_EQ(entry("link")->mtime, 1234);
	EXPECT_EQ(std::string(entry("linkdir.lua.util")->filename), dir_ + "/linkdir.lua/util.lua");
}

TEST_F(LuaPluginTest, SubdirectoryModuleIsPublishedAsNestedTables)
{
	// The module name is the relative path without its final ".lua" and with slashes turned into
	// dots: lib.lua/util.lua becomes lib.lua.util, reached through the tables lib, lua and util.
	put("lib.lua/util.lua", "answer = 42");
	scan();
	EXPECT_EQ(std::string(entry("lib.lua.util")->filename), dir_ + "/lib.lua/util.lua");
	EXPECT_EQ(eval("lib.lua.util.answer"), "42");

	ASSERT_EQ(unlink((dir_ + "/lib.lua/util.lua").c_str()), 0);
	scan();
	EXPECT_TRUE(entries().empty());
	// Dropping the module clears the last name on its path; the parent tables stay behind.
	EXPECT_EQ(eval("type(lib.lua)"), "table");
	EXPECT_EQ(eval("lib.lua.util"), "nil");
}

TEST_F(LuaPluginTest, TrailingSlashDoublesTheSeparatorOnly)
{
	reinit(dir_ + "/");
	put("x.lua", "");
	put("lib.lua/util.lua", "");
	put("boom.lua", "error('boom')");

	// The doubled slash shows in file names and error texts, but the module names come out the
	// same as without it.
	EXPECT_EQ(scan(), dir_ + "//boom.lua:1: boom");
	EXPECT_EQ(modules(), (std::vector<std::string>{"boom", "lib.lua.util", "x"}));
	EXPECT_EQ(std::string(entry("x")->filename), dir_ + "//x.lua");
	EXPECT_EQ(std::string(entry("lib.lua.util")->filename), dir_ + "//lib.lua/util.lua");
}

TEST_F(LuaPluginTest, FailedFilesStayLoadedWithWhatTheyDefined)
{
	put("bad.lua", "x = = 1");
	put("partial.lua", "before = 1\nerror('stop', 0)\nafter = 2\n");
	const std::map<std::string, std::string> texts = {
		{"bad", dir_ + "/bad.lua:1: unexpected symbol near '='"},
		{"partial", "stop"},
	};
	std::string err = scan();
	// Errors appear in the order the files are loaded, which is registry order, so the expected
	// text is assembled from the entries.
	std::string expected;
	for (luaplugin_entry *e : entries())
		expected += texts.at(e->module);
	EXPECT_EQ(err, expected);

	EXPECT_TRUE(entry("bad")->loaded);
	EXPECT_EQ(eval("type(bad)"), "table");
	EXPECT_EQ(eval("next(bad)"), "nil");
	EXPECT_EQ(eval("partial.before"), "1");
	EXPECT_EQ(eval("partial.after"), "nil");

	// A failed file counts as loaded, so the same error is not repeated until the file gets a
	// newer time.
	EXPECT_EQ(scan(), "");
}

TEST_F(LuaPluginTest, LoadErrorTextsAreVerbatimAndRunTogether)
{
	// Strings and numbers are reported as text; other values become "unknown error", even a table
	// with __tostring. Percent signs are not taken as a format, and no newline is added between
	// messages.
	const std::map<std::string, std::pair<std::string, std::string>> plugins = {
		{"percent", {"error('100%s done %d%%', 0)", "100%s done %d%%"}},
		{"number", {"error(42, 0)", "42"}},
		{"table", {"error(setmetatable({}, {__tostring = function() return 't' end}), 0)", "unknown error"}},
		{"nothing", {"error(nil)", "unknown error"}},
		{"newline", {"error('own line\\n', 0)", "own line\n"}},
	};
	for (const auto &[name, p] : plugins)
		put(name + ".lua", p.first);

	std::string expected;
	std::string err = scan();
	for (luaplugin_entry *e : entries())
		expected += plugins.at(e->module).second;
	EXPECT_EQ(err, expected);
}

/* What a report callback receives: the entry and the error's text. */
struct Reported {
	std::vector<std::pair<std::string, std::string>> seen;
	static void take(const luaplugin_entry *e, const char *text, size_t len, void *priv)
	{
		// priv is the pointer registered along with the callback, which lets a static function
		// reach its Reported object.
		static_cast<Reported *>(priv)->seen.emplace_back(e->module, std::string(text, len));
	}
};

TEST_F(LuaPluginTest, AReportCallbackTakesTheErrorTextsInPlaceOfStandardError)
{
	put("syntax.lua", "x = = 1");
	put("hooks.lua", "function initialize() error('init failed', 0) end\n"
	                 "function register() error({}) end\n"
	                 "function filter() end\n");
	Reported r;
	luaplugin_set_report(Reported::take, &r);
	std::string err = scan();
	std::string calls;
	{
		tsup::FdCapture capture(2);
		// The four hooks cover two failures, a success and a missing function. The missing one
		// returns -2 and reports nothing, so the callback sees three texts in all, counting the
		// syntax error from the scan.
		for (const char *hook : { "initialize", "register", "filter", "accept" })
			calls += std::to_string(call("hooks", hook)) + " ";
		err += capture.text();
	}
	// Registration takes no context and so outlasts this test. Without the reset, later errors
	// would go through a pointer to r after it is gone.
	luaplugin_set_report(nullptr, nullptr);

	EXPECT_EQ(err, "");
	EXPECT_EQ(calls, std::to_string(LUA_ERRRUN) + " " + std::to_string(LUA_ERRRUN) + " 0 -2 ");
	const std::string syntax = path_ + "/syntax.lua:1: unexpected symbol near '='";
	std::vector<std::pair<std::string, std::string>> expected = {
		{"syntax", syntax}, {"hooks", "init failed"}, {"hooks", "unknown error"}};
	EXPECT_EQ(r.seen, expected);

	/* Without it the texts go to standard error again. */
	tsup::FdCapture capture(2);
	call("hooks", "initialize");
	EXPECT_EQ(capture.text(), "init failed");
}

TEST_F(LuaPluginTest, CallOutcomesLeaveTheStackAsFound)
{
	put("p.lua", "function ok(a, b) _G.got = tostring(a) .. ',' .. tostring(b); return 1, 2, 3 end\n"
	             "function fails() error('50%s of %d%%', 0) end\n"
	             "function fails_table() error({}, 0) end\n"
	             "function fails_number() error(7, 0) end\n"
	             "function fails_here() error('here') end\n"
	             "number = 5\n"
	             "callable = setmetatable({}, {__call = function() _G.got = 'called' end})\n");
	ASSERT_EQ(scan(), "");
	run("function from_globals(a) _G.got = 'global ' .. tostring(a) end");

	struct Case {
		const char *hook;
		int nargs;
		int rc;
		std::string err;
		const char *got;
	};
	// Only a real function counts as a hook: a number and a table with __call both give -2, as a
	// missing name does. from_globals is absent from the plugin's table but found through it in
	// the globals, so it runs. A failing hook returns LUA_ERRRUN whether or not its error is a
	// string.
	const Case cases[] = {
		{"ok", 0, 0, "", "nil,nil"},
		{"ok", 2, 0, "", "arg1,arg2"},
		{"fails", 1, LUA_ERRRUN, "50%s of %d%%", "nil"},
		{"fails_table", 0, LUA_ERRRUN, "unknown error", "nil"},
		{"fails_number", 2, LUA_ERRRUN, "7", "nil"},
		{"fails_here", 0, LUA_ERRRUN, dir_ + "/p.lua:5: here", "nil"},
		{"missing", 2, -2, "", "nil"},
		{"number", 1, -2, "", "nil"},
		{"callable", 0, -2, "", "nil"},
		{"from_globals", 1, 0, "", "global arg1"},
	};
	lua_State *L = ctx_.L;
	// A marker under every call: the height check catches leaked or missing slots, and the marker
	// catches a call that popped too far and pushed something else.
	lua_pushstring(L, "below");
	int top = lua_gettop(L);
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.hook) + "/" + std::to_string(c.nargs));
		run("got = nil");
		lua_pushstring(L, c.hook);
		for (int i = 1; i <= c.nargs; i++)
			lua_pushfstring(L, "arg%d", i);
		tsup::FdCapture err(2);
		EXPECT_EQ(luaplugin_call(entry("p"), c.nargs), c.rc);
		EXPECT_EQ(err.text(), c.err);
		EXPECT_EQ(lua_gettop(L), top);
		EXPECT_STREQ(lua_tostring(L, -1), "below");
		EXPECT_EQ(eval("got"), c.got);
	}
}

TEST_F(LuaPluginTest, ThousandMissingHookCallsKeepTheStack)
{
	put("p.lua", "");
	scan();
	luaplugin_entry *e = entry("p");
	int top = lua_gettop(ctx_.L);
	int found = 0;
	for (int i = 0; i < 1000; i++) {
		lua_pushstring(ctx_.L, "missing");
		// Adds 1 for any result other than -2. The repetition makes even a one-slot leak per call
		// grow to a thousand slots.
		found += luaplugin_call(e, 0) != -2;
	}
	EXPECT_EQ(found, 0);
	EXPECT_EQ(lua_gettop(ctx_.L), top);
}

/* A strict-globals guard on _G raises from inside the namespace walk and the
   hook read; that is reported as the plugin's error, never an unprotected one. */
TEST_F(LuaPluginTest, GuardedGlobalsRaiseAsPluginErrors)
{
	// The guard lets "loader" be assigned, so the next file gets as far as publishing its
	// namespace, and that assignment raises "assign late". accept lies in the plugin's own table
	// and is found without touching the guard, whereas looking for register falls through to _G
	// and raises.
	put("guard.lua", "setmetatable(_G, {\n"
	                 "  __newindex = function(t, k, v)\n"
	                 "    if k ~= 'loader' then error('assign ' .. k, 0) end\n"
	                 "    rawset(t, k, v) end,\n"
	                 "  __index = function(_, k) error('read ' .. k, 0) end })\n"
	                 "function accept() rawset(_G, 'served', true) end\n");
	EXPECT_EQ(scan(), "");
	put("late.lua", "", 2000);
	EXPECT_EQ(scan(), "assign late");

	tsup::FdCapture err(2);
	EXPECT_NE(call("guard", "register"), 0);
	EXPECT_EQ(call("guard", "accept"), 0);
	EXPECT_EQ(err.text(), "read register");
	EXPECT_EQ(eval("rawget(_G, 'served')"), "true");
}

/* A guard that drops the loader text's global and raises on reading unknown
   names: the read of "loader" fails, which is reported, and the entry stays
   as a failed loader text leaves it, to be loaded once the guard is gone. */
TEST_F(LuaPluginTest, AGuardThatHidesTheLoaderIsReportedAndLeavesTheEntry)
{
	put("guard.lua", "setmetatable(_G, {\n"
	                 "  __newindex = function() end,\n"
	                 "  __index = function(_, k) error('no global ' .. k, 0) end })\n");
	EXPECT_EQ(scan(), "");
	put("late.lua", "rawset(_G, 'late_ran', true)\n", 2000);
	EXPECT_EQ(scan(), "no global loader");
	luaplugin_entry *late = entry("late");
	ASSERT_NE(late, nullptr);
	EXPECT_FALSE(late->loaded);
	EXPECT_TRUE(late->reload);
	EXPECT_EQ(eval("rawget(_G, 'late_ran')"), "nil");

	// Clearing the metatable gives _G its normal behaviour back. The file is then written with a
	// newer time, and the same entry object, still held in late, must become loaded.
	run("setmetatable(_G, nil)");
	put("late.lua", "rawset(_G, 'late_ran', true)\n", 3000);
	EXPECT_EQ(scan(), "");
	EXPECT_TRUE(late->loaded);
	EXPECT_EQ(eval("rawget(_G, 'late_ran')"), "true");
}

TEST_F(LuaPluginTest, NameOfNonTableGlobalRunsButIsNotPublished)
{
	put("print.lua", "_G.ran = true\nfunction initialize() end\n");
	EXPECT_EQ(scan(), "");
	EXPECT_EQ(eval("type(print)"), "function");
	EXPECT_EQ(eval("ran"), "true");
	// The walk to the namespace meets a function where it needs a table and gives up. It does not
	// fall back to the globals, so even the name "print" is not found as a hook.
	EXPECT_EQ(call("print", "initialize"), -2);
	EXPECT_EQ(call("print", "print"), -2);
}

TEST_F(LuaPluginTest, ModuleNamedLoaderLosesItsTableAtTheNextLoad)
{
	put("loader.lua", "function hook() end");
	scan();
	EXPECT_EQ(eval("type(loader)"), "table");
	EXPECT_EQ(call("loader", "hook"), 0);

	// Loading any further file goes through the global "loader" and clears it, which takes this
	// module's table away while its entry remains.
	put("b.lua", "function hook() end");
	scan();
	EXPECT_EQ(eval("loader"), "nil");
	EXPECT_EQ(call("loader", "hook"), -2);
	EXPECT_EQ(call("b", "hook"), 0);
}

TEST_F(LuaPluginTest, NestedModuleAndItsParentInBothOrders)
{
	struct Case {
		const char *first;
		const char *second;
		int nested_rc;
		const char *b_in_a;
	};
	// Loading a.lua publishes a new table as a, discarding the one that held b. In the other order
	// a already exists and b is added to it, so both hooks work.
	const Case cases[] = {
		{"a.b.lua", "a.lua", -2, "nil"},
		{"a.lua", "a.b.lua", 0, "table"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.first) + " then " + c.second);
		// Both the files and the Lua state are replaced, so nothing from the first order can
		// affect the second.
		tsup::remove_tree(dir_);
		ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
		reinit(dir_);
		put(c.first, "function hook() end");
		scan();
		put(c.second, "function hook() end");
		scan();
		EXPECT_EQ(call("a", "hook"), 0);
		EXPECT_EQ(call("a.b", "hook"), c.nested_rc);
		// rawget keeps the lookup inside a; a plain read could fall through to a global b.
		EXPECT_EQ(eval("type(rawget(a, 'b'))"), c.b_in_a);
	}
}

TEST_F(LuaPluginTest, ShadowedNestedModuleIsReadThroughItsParentsIndex)
{
	put("a.b.lua", "function hook() _G.via = 'own' end");
	scan();
	put("a.lua", "");
	scan();
	// The new table a has no b of its own, so looking up a.b falls through to the globals and
	// finds this one. The hook that runs is therefore not the one from a.b.lua.
	run("b = { hook = function() _G.via = 'global b' end }");
	EXPECT_EQ(call("a.b", "hook"), 0);
	EXPECT_EQ(eval("via"), "global b");
}

TEST_F(LuaPluginTest, HookLookupCreatesMissingParentTable)
{
	put("a.b.lua", "function hook() end");
	scan();
	EXPECT_EQ(call("a.b", "hook"), 0);
	run("a = nil");
	// Looking up the hook recreates a as an empty table on the way, then stops because b is
	// missing from it.
	EXPECT_EQ(call("a.b", "hook"), -2);
	EXPECT_EQ(eval("type(a)"), "table");
	EXPECT_EQ(eval("next(a)"), "nil");
}

TEST_F(LuaPluginTest, RegistryFollowsTheDirectoryListing)
{
	for (const char *name : {"m", "c", "x", "a", "q", "b", "k", "z"})
		put(std::string(name) + ".lua",
		    logged(name, std::string("function hook() _G.pass = (_G.pass or '') .. '") + name + " ' end"));
	std::string listed;
	// The expected order is read from the directory itself after all the files exist, since
	// neither the alphabet nor the order of creation decides it.
	DIR *d = opendir(dir_.c_str());
	ASSERT_NE(d, nullptr);
	while (dirent *de = readdir(d)) {
		std::string n = de->d_name;
		if (n.size() > 4 && n.ends_with(".lua"))
			listed += n.substr(0, n.size() - 4) + " ";
	}
	closedir(d);

	scan();
	std::string registered;
	for (luaplugin_entry *e : entries()) {
		registered += std::string(e->module) + " ";
		lua_pushstring(ctx_.L, "hook");
		EXPECT_EQ(luaplugin_call(e, 0), 0);
	}
	EXPECT_EQ(registered, listed);
	EXPECT_EQ(eval("log"), listed);
	EXPECT_EQ(eval("pass"), listed);

	put("0.lua", "");
	scan();
	// A file found later goes to the end of the list, wherever the directory lists it; entries
	// already registered keep their places.
	EXPECT_EQ(std::string(entries().back()->module), "0");
}

TEST_F(LuaPluginTest, MissingDirectoryDropsEveryEntry)
{
	put("a.lua", "");
	put("lib.lua/util.lua", "");
	scan();
	ASSERT_EQ(entries().size(), 2u);
	tsup::remove_tree(dir_);
	EXPECT_EQ(scan(), "");
	EXPECT_TRUE(entries().empty());
	EXPECT_EQ(eval("a"), "nil");
	EXPECT_EQ(eval("lib.lua.util"), "nil");
}

TEST_F(LuaPluginTest, PathsOutsideThePrefixFailTheSanityCheck)
{
	/* The directory name is itself a pattern, so glob hands back other paths. */
	ASSERT_EQ(mkdir((root_ + "/qb").c_str(), 0755), 0);
	write_file_at(AT_FDCWD, root_ + "/qb/x.lua", "", 1000);
	reinit(root_ + "/q*");
	// The whole line is compared, including the number in parentheses, so any change to that
	// message must be made here too.
	const std::string line = "[src/lib/luaplugin.cpp] sanity check failed in __luaplugin_scan(261)!\n";
	EXPECT_EQ(scan(), line);
	EXPECT_TRUE(entries().empty());
}

TEST_F(LuaPluginTest, DoneReleasesEverythingAndLeavesNoState)
{
	put("a.lua", "function hook() end");
	put("lib.lua/util.lua", "");
	scan();
	ASSERT_EQ(entries().size(), 2u);

	luaplugin_done(&ctx_);
	EXPECT_EQ(ctx_.L, nullptr);
	EXPECT_EQ(ctx_.list.next, &ctx_.list);
	EXPECT_EQ(ctx_.list.prev, &ctx_.list);

	int generation = ctx_.generation;
	tsup::FdCapture err(2);
	// With no Lua state the scan returns early: no entries, no output, and the generation does not
	// advance.
	luaplugin_scan(&ctx_);
	EXPECT_EQ(ctx_.generation, generation);
	EXPECT_EQ(ctx_.list.next, &ctx_.list);

	char module[] = "a";
	char filename[] = "a.lua";
	// An entry built by hand, as the list is now empty. The call must notice that the context has
	// no Lua state and return -2 before using it.
	luaplugin_entry stray{};
	stray.ctx = &ctx_;
	stray.module = module;
	stray.filename = filename;
	EXPECT_EQ(luaplugin_call(&stray, 0), -2);
	EXPECT_EQ(err.text(), "");
}

TEST_F(LuaPluginTest, OverlongPluginDirectoryIsSkipped)
{
	put("a.lua", "");
	scan();
	ASSERT_EQ(entries().size(), 1u);

	/* The directory, its '/', "*.lua" and the NUL fill the buffer at 4089. */
	struct Case {
		size_t length;
		bool skipped;
	};
	// At 4089 the sum is 4089 + 1 + 5 + 1 = 4096, which still fits, and the missing directory is
	// simply silent. One byte more is reported as skipped. The first round already drops the entry
	// for a.lua; the others check that nothing comes back.
	for (Case c : {Case{4089, false}, Case{4090, true}, Case{5000, true}}) {
		SCOPED_TRACE(c.length);
		std::string path = "missing-";
		path.resize(c.length, 'x');
		// The pointer is swapped directly, without reinit, so that the loaded entry is still there
		// to be dropped. It refers to a string local to the loop, hence the restore after it.
		ctx_.path = path.c_str();
		EXPECT_EQ(scan(), c.skipped ? "tessaryd: plugin path too long, skipped: " + path + "\n" : "");
		EXPECT_TRUE(entries().empty());
		EXPECT_EQ(eval("a"), "nil");
	}
	ctx_.path = path_.c_str();
}

TEST_F(LuaPluginTest, DeepLuaDirectoryChainStopsAtTheBuffer)
{
	/* Lengths of the innermost directory's path with its '/': 4090 leaves just
	   room for "*.lua" and the NUL, 4091 does not. */
	struct Case {
		const char *top;
		size_t innermost;
		bool visited;
	};
	const Case cases[] = {{"c1", 4090, true}, {"c2", 4091, false}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.innermost);
		std::string top = root_ + "/" + c.top;
		ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
		reinit(top);

		/* Full 205-byte levels, then one sized to end the chain at the wanted length. */
		std::string rel;
		std::vector<std::string> expected{"f"};
		// Levels are created relative to an open descriptor, because the full paths grow to the
		// system's length limit and could not all be passed whole.
		int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY);
		for (;;) {
			size_t at = top.size() + 1 + rel.size();
			// A full level adds 200 + 4 + 1 = 205 bytes, and the shortest possible one adds 6: one
			// letter, ".lua" and the slash. The chain ends when a full level would leave 6 bytes
			// or fewer. With at starting at 20 and a goal of 4090, 19 full levels reach 3915, and
			// the last name is 170 e's plus ".lua", which with its slash adds the missing 175.
			bool last = at + 205 + 6 >= c.innermost;
			std::string name = last ? std::string(c.innermost - at - 5, 'e') + ".lua"
			                        : std::string(200, 'd') + ".lua";
			ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
			int sub = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
			close(fd);
			fd = sub;
			write_file_at(fd, "f.lua", "", 1000);
			rel += name + "/";
			std::string module = rel + "f";
			std::replace(module.begin(), module.end(), '/', '.');
			// Every level holds an f.lua and is expected as a module, except the innermost one
			// when its pattern no longer fits.
			if (!last || c.visited)
				expected.push_back(module);
			if (last)
				break;
		}
		close(fd);
		ASSERT_EQ(top.size() + 1 + rel.size(), c.innermost);
		write_file_at(AT_FDCWD, top + "/f.lua", "", 1000);

		std::string err = scan();
		std::sort(expected.begin(), expected.end());
		EXPECT_EQ(modules(), expected);
		// Just the innermost directory is reported, with its trailing slash; the levels above it
		// load as usual.
		EXPECT_EQ(err, c.visited ? "" : "tessaryd: plugin path too long, skipped: " + top + "/" + rel + "\n");
	}
}

} // namespace
