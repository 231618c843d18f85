/* forkcost_test.cpp: the settled parent heap, the worker's Lua allocator and the opt-in steps */
#include "forkcost.hpp"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <fstream>
#include <sstream>
#include <string>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string read_all(const std::string &path)
{
	std::ifstream in(path);
	std::stringstream s;
	s << in.rdbuf();
	return s.str();
}

struct TempDir {
	std::string path;
	TempDir()
	{
		char buf[] = "/tmp/forkcost-test.XXXXXX";
		if (mkdtemp(buf))
			path = buf;
	}
	~TempDir()
	{
		if (!path.empty()) {
			EXPECT_EQ(system(("rm -rf '" + path + "'").c_str()), 0);
		}
	}
};

/* Runs a chunk; the error text, or "" when it ran. */
std::string run(lua_State *L, const std::string &chunk)
{
	int top = lua_gettop(L);
	std::string err;
	if (luaL_loadstring(L, chunk.c_str()) != 0 || lua_pcall(L, 0, 0, 0) != 0)
		err = lua_tostring(L, -1) ? lua_tostring(L, -1) : "error without text";
	lua_settop(L, top);
	return err;
}

/* Kilobytes of a "Name:" line of /proc/self/status. */
long status_kb(const char *name)
{
	std::istringstream in(read_all("/proc/self/status"));
	std::string line;
	const std::string key = std::string(name) + ":";
	while (std::getline(in, line))
		if (line.compare(0, key.size(), key) == 0)
			return std::stol(line.substr(key.size()));
	return -1;
}

/* A parent's state as the daemon leaves it before its first fork: the heap
   settled over a Lua state that start-up filled and partly collected. Its
   large blocks lie in the heap, as they come to once malloc has raised its
   mapping threshold over a freed large block. */
lua_State *settled_state(void)
{
	forkcost_start();
	lua_State *L = luaL_newstate();
	if (!L)
		return nullptr;
	luaL_openlibs(L);
	EXPECT_EQ(run(L, "inherited = {}\n"
	                 "for i = 1, 20000 do inherited[i] = { name = 'item ' .. i, n = i } end\n"
	                 "for i = 1, 20000, 2 do inherited[i] = nil end\n"
	                 "collectgarbage('collect')\n"
	                 "for i = 1, 20000, 2 do inherited[i] = { name = 'again ' .. i, n = i } end\n"
	                 "local grow = {} for i = 1, 2^19 do grow[i] = i end\n"
	                 "grow = nil collectgarbage('collect')\n"
	                 "large = {}\n"
	                 "for b = 1, 16 do local t = {} for i = 1, 2^14 do t[i] = i end large[b] = t end\n"), "");
	forkcost_before_first_fork(L);
	return L;
}

/* Blocks made before the worker starts are the inherited ones: the worker
   grows, shrinks and drops them, makes many of its own of every size,
   collects, and closes the state, whose finalizers and open files must
   still be dealt with. */
TEST(Forkcost, AWorkerStateWorksOnInheritedAndOwnBlocksAndClosesCleanly)
{
	TempDir dir;
	ASSERT_FALSE(dir.path.empty());
	lua_State *L = settled_state();
	ASSERT_NE(L, nullptr);

	forkcost_worker_start(L);
	std::string out = dir.path + "/";
	ASSERT_EQ(run(L,
		"for i = 1, 20000, 3 do inherited[i] = nil end\n"
		"for i = 20001, 60000 do inherited[i] = { name = 'new ' .. i, n = i } end\n"
		"local parts = {}\n"
		"for i = 1, 2000 do parts[#parts + 1] = string.rep('x', i % 700) end\n"
		"local big = table.concat(parts)\n"
		"collectgarbage('collect')\n"
		"local sum, count = 0, 0\n"
		"for i, v in pairs(inherited) do sum = sum + v.n count = count + 1 end\n"
		"assert(count == 60000 - 6667, 'count ' .. count)\n"
		"local want = 0\n"
		"for i = 1, 60000 do if i > 20000 or (i - 1) % 3 ~= 0 then want = want + i end end\n"
		"assert(sum == want, 'sum ' .. sum)\n"
		"local len = 0\n"
		"for i = 1, 2000 do len = len + i % 700 end\n"
		"assert(#big == len, '#big ' .. #big)\n"
		"local p = newproxy(true)\n"
		"getmetatable(p).__gc = function()\n"
		"  local f = io.open('" + out + "finalized', 'w') f:write('ran') f:close()\n"
		"end\n"
		"keep = p\n"
		"buffered = io.open('" + out + "buffered', 'w')\n"
		"buffered:write('flushed at close')\n"), "");
	EXPECT_EQ(read_all(out + "buffered"), "");

	lua_close(L);
	EXPECT_EQ(read_all(out + "finalized"), "ran");
	EXPECT_EQ(read_all(out + "buffered"), "flushed at close");
}

/* Runs chunk in a child, which is what a worker is, under an address-space
   limit of limit_kb above its size when nonzero, with the worker's allocator
   or Lua's own. The bytes that malloc still hands out once the chunk has run
   and Lua has collected, more than before; or -1 when the chunk failed, -2
   when the allocator took address space of its own. */
long long child_keeps(lua_State *L, const char *chunk, long limit_kb, bool worker)
{
	int result[2];
	if (pipe(result) != 0)
		return -3;
	pid_t child = fork();
	if (child == 0) {
		close(result[0]);
		long long kept = -2;
		const long vm_before = status_kb("VmSize");
		if (worker)
			forkcost_worker_start(L);
		/* 2 MB: the kernel's and the C library's own rounding. */
		if (status_kb("VmSize") <= vm_before + 2048) {
			const rlim_t bytes = static_cast<rlim_t>(vm_before + limit_kb) * 1024;
			const struct rlimit limit = { bytes, bytes };
			if (limit_kb)
				setrlimit(RLIMIT_AS, &limit);
			const struct mallinfo2 start = mallinfo2();
			kept = -1;
			if (run(L, chunk).empty() && run(L, "collectgarbage('collect')").empty()) {
				const struct mallinfo2 end = mallinfo2();
				const size_t before = start.uordblks + start.hblkhd;
				const size_t after = end.uordblks + end.hblkhd;
				kept = after > before ? static_cast<long long>(after - before) : 0;
			}
		}
		(void)!write(result[1], &kept, sizeof kept);
		_exit(0);
	}
	close(result[1]);
	long long kept = -3;
	if (child < 0 || read(result[0], &kept, sizeof kept) != sizeof kept)
		kept = -3;
	close(result[0]);
	if (child > 0)
		waitpid(child, nullptr, 0);
	return kept;
}

/* The worker's allocator costs nothing that shows against Lua's own: no
   address space beyond what it uses, its own blocks go back to malloc (a
   churn of strings of falling sizes keeps no more than Lua's own allocator
   would), and under an address-space limit a string that fits with Lua's
   allocator fits with it too. */
TEST(Forkcost, AWorkerUsesNoMoreMemoryThanMallocWould)
{
#if defined(__SANITIZE_ADDRESS__)
	GTEST_SKIP() << "the sanitizer's allocator keeps its own address space and heap";
#endif
	lua_State *L = settled_state();
	ASSERT_NE(L, nullptr);
	struct Case {
		const char *name;
		const char *chunk;
		long limit_kb; /* above the worker's size; 0: no limit */
	} cases[] = {
		{ "churn of falling sizes",
		  "local kb = string.rep('x', 1024)\n"
		  "for round = 1, 3 do\n"
		  "  local n = 4 * 1024 * 1024\n"
		  "  while n > 16 do\n"
		  "    local kept = {}\n"
		  "    for i = 1, 8 do\n"
		  "      kept[i] = string.rep(kb, math.floor(n / 1024)) .. string.rep(string.char(64 + i), n % 1024)\n"
		  "    end\n"
		  "    kept = nil\n"
		  "    n = math.floor(n * 0.8)\n"
		  "  end\n"
		  "end\n",
		  0 },
		{ "a large string under an address-space limit",
		  "local s = string.rep(string.rep('x', 1024 * 1024), 64)\n"
		  "assert(#s == 64 * 1024 * 1024)\n",
		  256 * 1024 },
		/* 4 MB of large inherited blocks dropped and made again, with room
		   for half of them: malloc reuses the dropped blocks' room. */
		{ "large inherited blocks replaced under a tight limit",
		  "large = nil collectgarbage('collect')\n"
		  "local again = {}\n"
		  "for b = 1, 16 do local t = {} for i = 1, 2^14 do t[i] = i end again[b] = t end\n",
		  2 * 1024 },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		const long long own = child_keeps(L, c.chunk, c.limit_kb, false);
		ASSERT_GE(own, 0) << "fails with Lua's own allocator";
		const long long worker = child_keeps(L, c.chunk, c.limit_kb, true);
		ASSERT_GE(worker, 0) << "-1: the chunk failed, -2: address space taken";
		EXPECT_LE(worker, own + (1 << 20));
	}
	lua_close(L);
}

/* With the collection built in, it finalizes what start-up dropped, once. A
   finalizer that raises has its text written to standard error and the
   collection still ends, leaving the stack as it was. Without it, the state
   is not touched: nothing is finalized and nothing written. */
TEST(Forkcost, BeforeTheFirstForkStartUpGarbageIsFinalizedOnlyWithTheCollectionBuiltIn)
{
	lua_State *L = luaL_newstate();
	ASSERT_NE(L, nullptr);
	luaL_openlibs(L);
	ASSERT_EQ(run(L, "finalized = 0\n"
	                 "collectgarbage('collect')\n"
	                 "local counted = newproxy(true)\n"
	                 "getmetatable(counted).__gc = function() finalized = finalized + 1 end\n"
	                 "local raising = newproxy(true)\n"
	                 "getmetatable(raising).__gc = function() error('finalizer raised', 0) end\n"),
	          "");
	const int top = lua_gettop(L);
	testing::internal::CaptureStderr();
	forkcost_before_first_fork(L);
	const std::string err = testing::internal::GetCapturedStderr();
	EXPECT_EQ(lua_gettop(L), top);
#if TESSARYD_FORKCOST_COLLECT
	EXPECT_NE(err.find("finalizer raised"), std::string::npos) << err;
	/* A raising finalizer stops the collection where it raised; what is left
	   is finalized by the next one, as Lua would. */
	forkcost_before_first_fork(L);
	const lua_Integer want = 1;
#else
	EXPECT_EQ(err, "");
	const lua_Integer want = 0;
#endif
	/* Read without running Lua, whose next step could collect. */
	lua_getglobal(L, "finalized");
	EXPECT_EQ(lua_tointeger(L, -1), want);
	lua_pop(L, 1);
	lua_close(L);
}

/* Closes L in a child, as a worker does; whether the C module at path is
   still loaded there afterwards (1), is not (0), or the child failed (-1). */
int module_loaded_after_close(lua_State *L, const char *path)
{
	pid_t child = fork();
	if (child == 0) {
		lua_close(L);
		_exit(dlopen(path, RTLD_LAZY | RTLD_NOLOAD) ? 1 : 0);
	}
	int status = 0;
	if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
}

/* A worker's lua_close unloads the C modules that start-up loaded, unless
   the build keeps them: then they stay mapped until the worker exits. */
TEST(Forkcost, ModulesThatStartUpLoadedStayLoadedThroughAWorkersCloseOnlyWhenBuiltSo)
{
	lua_State *L = luaL_newstate();
	ASSERT_NE(L, nullptr);
	luaL_openlibs(L);
	lua_pushstring(L, CONN_MODULE);
	lua_setglobal(L, "path");
	ASSERT_EQ(run(L, "conn = assert(package.loadlib(path, 'luaopen_tessaryd_conn'))()"), "");
	EXPECT_EQ(module_loaded_after_close(L, CONN_MODULE), 0);
	forkcost_before_first_fork(L);
	EXPECT_EQ(module_loaded_after_close(L, CONN_MODULE), TESSARYD_FORKCOST_KEEP_LIBRARIES);
	/* The parent's state still works with the module. */
	EXPECT_EQ(run(L, "assert(type(conn.socket.descriptor) == 'function')"), "");
	lua_close(L);
}

size_t foreign_calls;

void *foreign_alloc(void *, void *ptr, size_t, size_t nsize)
{
	foreign_calls++;
	if (nsize == 0) {
		free(ptr);
		return nullptr;
	}
	return realloc(ptr, nsize);
}

/* An allocator that a plugin's module installed stays in force in a worker. */
TEST(Forkcost, AWorkerKeepsAnAllocatorThatAPluginInstalled)
{
#ifdef LUAJIT_VERSION
	GTEST_SKIP() << "LuaJIT keeps its own allocator in workers, and a plain realloc may break its address range";
#endif
	lua_State *L = settled_state();
	ASSERT_NE(L, nullptr);
	void *ud = &foreign_calls;
	lua_setallocf(L, foreign_alloc, ud);
	forkcost_worker_start(L);
	void *now_ud = nullptr;
	EXPECT_EQ(lua_getallocf(L, &now_ud), &foreign_alloc);
	EXPECT_EQ(now_ud, ud);
	foreign_calls = 0;
	EXPECT_EQ(run(L, "local t = {} for i = 1, 100 do t[i] = {} end"), "");
	EXPECT_GT(foreign_calls, 100u);
	lua_close(L);
}

} // namespace
