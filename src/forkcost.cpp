/* forkcost.cpp: a finished collection before the first fork, the parent's free heap blocks filled, huge pages above a heap size that gains from them, the loaded libraries kept and Lua's library calls bound in the parent, and the worker's allocator */
#include "forkcost.hpp"

#include <lua.hpp>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#ifndef MADV_COLLAPSE
#define MADV_COLLAPSE 25
#endif

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
/* Sanitizer builds keep their own malloc, whose heap is not glibc's; they
   skip the filling and keep Lua's allocator, so that leak checks stay exact. */
#define FORKCOST_GLIBC_HEAP 1
#endif

/* The smallest heap given huge pages. Below it a 2 MB page costs the idle
   parent more memory than it saves its forks: bench/RESULTS.md, "Fork-cost
   measures". */
#ifndef FORKCOST_HUGE_PAGES_FROM_KB
#define FORKCOST_HUGE_PAGES_FROM_KB 1024
#endif

namespace {

constexpr uintptr_t huge_page = uintptr_t{2} << 20;
constexpr uintptr_t huge_pages_from = uintptr_t{FORKCOST_HUGE_PAGES_FROM_KB} << 10;

/* Where the heap starts. */
uintptr_t heap_start;

/* Asks for huge pages over every private writable anonymous mapping that
   holds at least one whole aligned 2 MB span: the heap, and the large
   blocks that malloc maps on their own. A fork then copies one entry per 2 MB instead of 512,
   and a worker that writes to such a span copies only the 4 KB page it
   writes (the kernel splits the span in the worker). Kernels without
   MADV_COLLAPSE (before 6.1) are left with ordinary pages: older ones
   copied a whole 2 MB span on a worker's first write to it. */
void advise_huge_pages(void)
{
	FILE *maps = fopen("/proc/self/maps", "re");
	if (!maps)
		return;
	char line[512];
	while (fgets(line, sizeof line, maps)) {
		unsigned long start, end, inode;
		char perms[8];
		int path_at = 0;
		if (sscanf(line, "%lx-%lx %7s %*x %*x:%*x %lu %n", &start, &end, perms, &inode,
		           &path_at) < 4)
			continue;
		if (strcmp(perms, "rw-p") != 0 || inode != 0)
			continue;
		/* The stack changes under the running code; it stays as it is. */
		if (path_at > 0 && strncmp(line + path_at, "[stack]", 7) == 0)
			continue;
		uintptr_t first = (start + huge_page - 1) & ~(huge_page - 1);
		uintptr_t last = end & ~(huge_page - 1);
		if (first >= last)
			continue;
		void *at = reinterpret_cast<void *>(first);
		if (madvise(at, last - first, MADV_HUGEPAGE) != 0)
			continue;
		if (madvise(at, last - first, MADV_COLLAPSE) != 0 && errno == EINVAL)
			madvise(at, last - first, MADV_NOHUGEPAGE);
	}
	fclose(maps);
}

/* Moves the program break up to the next 2 MB boundary. malloc copes with a
   break that someone else moved: it goes on above it. */
void align_break(void)
{
	uintptr_t at = reinterpret_cast<uintptr_t>(sbrk(0));
	uintptr_t aligned = (at + huge_page - 1) & ~(huge_page - 1);
	if (at != static_cast<uintptr_t>(-1) && aligned != at)
		sbrk(static_cast<intptr_t>(aligned - at));
}

#ifdef FORKCOST_GLIBC_HEAP

/* The part of the heap that workers inherit filled: from its start to the
   first byte of malloc's top chunk when the parent settled. */
uintptr_t inherited_end;

/* The first byte of malloc's top chunk, which ends at the program break. */
uintptr_t top_chunk_start(void)
{
	const struct mallinfo2 info = mallinfo2();
	return reinterpret_cast<uintptr_t>(sbrk(0)) - info.keepcost;
}

/* Takes every free block below top out of malloc's lists. Each size asks
   until a block comes from the top chunk, which is handed straight back:
   large sizes first (malloc splits a larger free block for them), then
   every small size class, since the small lists give blocks of their exact
   size only. Requests stay below the size that malloc maps on its own. */
void fill_free_blocks(uintptr_t top)
{
	auto fill = [top](size_t n) {
		for (;;) {
			void *p = malloc(n);
			if (!p)
				return;
			if (reinterpret_cast<uintptr_t>(p) >= top) {
				free(p);
				return;
			}
		}
	};
	for (size_t n = 65536; n >= 2048; n /= 2)
		fill(n);
	/* Chunk sizes go in steps of 16 bytes, with 8 of each for malloc. */
	for (size_t n = 2040; n >= 24; n -= 16)
		fill(n);
}

bool inherited(const void *p)
{
	const uintptr_t at = reinterpret_cast<uintptr_t>(p);
	return at >= heap_start && at < inherited_end;
}

/* Lua's allocator in a worker. An inherited block is never freed, and one
   that grows moves to a new block, since free would write malloc's list
   links into the inherited page (and its neighbour's); exit hands the
   address space back at once. Everything else is malloc's. */
[[maybe_unused]] void *worker_alloc(void *, void *ptr, size_t osize, size_t nsize)
{
	if (ptr && inherited(ptr)) {
		if (nsize == 0)
			return nullptr;
		/* Lua counts on a shrink never failing; the block keeps its room. */
		if (nsize <= osize)
			return ptr;
		void *b = malloc(nsize);
		if (b)
			memcpy(b, ptr, osize);
		return b;
	}
	if (nsize == 0) {
		free(ptr);
		return nullptr;
	}
	return realloc(ptr, nsize);
}

#endif

} // namespace

namespace {

int collect(lua_State *L)
{
	lua_gc(L, LUA_GCCOLLECT, 0);
	return 0;
}

} // namespace

void forkcost_collect(lua_State *L)
{
	if (!L)
		return;
	/* Protected: a finalizer may raise. */
	if (lua_cpcall(L, collect, nullptr) != 0) {
		const char *err = lua_tostring(L, -1);
		fputs(err ? err : "unknown error", stderr);
		lua_pop(L, 1);
	}
}

void forkcost_align_heap(void)
{
	align_break();
	heap_start = reinterpret_cast<uintptr_t>(sbrk(0));
}

void forkcost_settle(void)
{
	malloc_trim(0);
#ifdef FORKCOST_GLIBC_HEAP
	const uintptr_t top = top_chunk_start();
	fill_free_blocks(top);
	/* Blocks from here on lie at or above top: the worker's own. */
	inherited_end = top;
	malloc_trim(0);
#endif
	if (reinterpret_cast<uintptr_t>(sbrk(0)) - heap_start < huge_pages_from)
		return;
	/* The heap's last span becomes whole, so that it can be collapsed too. */
	align_break();
	advise_huge_pages();
}

namespace {

/* Calls go_on with the path of every shared object loaded from a file, until
   it returns false. The program itself has no name and the vDSO no path;
   neither is ever unloaded. Opening an object that is loaded already adds
   nothing to the list that is walked. */
template <typename Visit> void each_library(Visit go_on)
{
	void *self = dlopen(nullptr, RTLD_LAZY);
	if (!self)
		return;
	struct link_map *map = nullptr;
	if (dlinfo(self, RTLD_DI_LINKMAP, &map) == 0)
		for (; map; map = map->l_next)
			if (strchr(map->l_name, '/') && !go_on(map->l_name))
				break;
	dlclose(self);
}

/* Library calls of Lua's own that a worker serving the bundled plugins makes
   and a start-up may not have: number and string formatting, plain find,
   concat and length, the clock, metamethod look-ups, comparisons and sorts,
   a file handle's check and result (stdout has been flushed already), and a
   library handle's close (at lua_close). The UTC conversions come only where
   they change nothing else (below). */
const char bind_chunk[] =
	"local utc, library = ...\n"
	"local _ = tostring(0.5) .. ('%d'):format(1)\n"
	"_ = math.floor(0.5)\n"
	"_ = ('ab'):find('b', 1, true)\n"
	"_ = table.concat({ 'a', 'b' }) .. #{}\n"
	"_ = os.time()\n"
	"_ = tostring({}) .. tostring(io.stdout)\n"
	"_ = io.stdout:flush()\n"
	"_ = 'a' < 'b'\n"
	"table.sort({ 2, 1 })\n"
	"if utc then _ = os.date('!*t', 0) _ = os.date('!%Y', 0) end\n"
	"if library then package.loadlib(library, 'luaopen_') end\n";

/* (path of a loaded library or null, as light userdata) -> nothing */
int run_bind_chunk(lua_State *L)
{
	const char *library = static_cast<const char *>(lua_touserdata(L, 1));
	luaL_openlibs(L);
	if (luaL_loadstring(L, bind_chunk) != 0)
		return lua_error(L);
	/* The C library reads its time zone at the first conversion. Without TZ
	   it checks the zone file again at every local-time conversion, so
	   reading it here changes nothing that a worker sees; with TZ set it
	   would never look again, and each worker keeps reading it afresh. */
	lua_pushboolean(L, getenv("TZ") == nullptr);
	if (library)
		lua_pushstring(L, library);
	else
		lua_pushnil(L);
	lua_call(L, 2, 0);
	return 0;
}

} // namespace

void forkcost_keep_libraries(void)
{
	each_library([](const char *path) {
		void *again = dlopen(path, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
		if (again)
			dlclose(again);
		return true;
	});
}

bool forkcost_bind_lua(void)
{
	/* Any library that is loaded already: opening it again only counts a
	   reference, which closing the state drops. Its path lives as long as
	   the library. */
	const char *library = nullptr;
	each_library([&library](const char *path) {
		library = path;
		return false;
	});
	lua_State *L = luaL_newstate();
	if (!L)
		return false;
	const bool ran = lua_cpcall(L, run_bind_chunk, const_cast<char *>(library)) == 0;
	lua_close(L);
	return ran;
}

void forkcost_worker_start(lua_State *L)
{
/* FORKCOST_WORKER_ALLOCATOR=0 builds the benchmark's baseline with Lua's
   own allocator in workers. */
#ifndef FORKCOST_WORKER_ALLOCATOR
#define FORKCOST_WORKER_ALLOCATOR 1
#endif

#if defined(FORKCOST_GLIBC_HEAP) && !defined(LUAJIT_VERSION) && FORKCOST_WORKER_ALLOCATOR
	/* LuaJIT keeps its own allocator: outside its 64-bit GC mode it needs
	   its blocks in the low 2 GB of the address space. */
	if (L && inherited_end > heap_start)
		lua_setallocf(L, worker_alloc, nullptr);
#else
	(void)L;
#endif
}
