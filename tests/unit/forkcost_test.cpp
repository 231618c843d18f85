/* forkcost_test.cpp: the worker's Lua allocator and the SIGCHLD switch around the accept loop */
#include "forkcost.hpp"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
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

/* Blocks made before the switch are the inherited ones: the worker grows,
   shrinks and drops them, makes many of its own of every size, collects,
   and closes the state, whose finalizers and open files must still be
   dealt with. */
TEST(Forkcost, AWorkerStateWorksOnInheritedAndOwnBlocksAndClosesCleanly)
{
	TempDir dir;
	ASSERT_FALSE(dir.path.empty());
	lua_State *L = luaL_newstate();
	ASSERT_NE(L, nullptr);
	luaL_openlibs(L);
	ASSERT_EQ(run(L, "inherited = {}\n"
	                 "for i = 1, 20000 do inherited[i] = { name = 'item ' .. i, n = i } end\n"), "");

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

/* In the parent the kernel reaps ended children, so none is left to wait
   for; a worker switches back, so that what its plugins start can be
   waited for with its status. */
TEST(Forkcost, ChildrenAreReapedByTheKernelInTheParentAndWaitableInAWorker)
{
	forkcost_parent_children();
	pid_t child = fork();
	ASSERT_GE(child, 0);
	if (child == 0)
		_exit(7);
	int status;
	errno = 0;
	EXPECT_EQ(waitpid(child, &status, 0), -1);
	EXPECT_EQ(errno, ECHILD);
	EXPECT_EQ(system("exit 3"), -1) << "system() cannot wait while SIGCHLD is ignored";

	forkcost_worker_start(nullptr);
	int rc = system("exit 3");
	ASSERT_TRUE(WIFEXITED(rc)) << rc;
	EXPECT_EQ(WEXITSTATUS(rc), 3);
	struct sigaction now;
	ASSERT_EQ(sigaction(SIGCHLD, nullptr, &now), 0);
	EXPECT_NE(now.sa_handler, SIG_IGN);
	EXPECT_TRUE(now.sa_flags & SA_RESTART);
}

} // namespace
