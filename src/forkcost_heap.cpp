/* forkcost_heap.cpp: the parent's free heap blocks filled, huge pages for the spans wholly in memory, and the worker's Lua allocator */
#include "forkcost_heap.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#ifndef MADV_COLLAPSE
#define MADV_COLLAPSE 25
#endif

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
/* Sanitizer builds keep their own malloc, whose heap is not glibc's; they
   leave the heap alone and keep Lua's allocator, so that leak checks stay
   exact. */
#define FORKCOST_GLIBC_HEAP 1
#endif

namespace {

constexpr uintptr_t huge_page = uintptr_t{2} << 20;

#ifdef FORKCOST_GLIBC_HEAP

/* The part of the heap that workers inherit filled: from its start to the
   first byte of malloc's top chunk when the parent settled. */
uintptr_t inherited_start;
uintptr_t inherited_end;

/* Inherited blocks of this size and more are freed in a worker as malloc
   would: a free writes only their first page and the next block's header,
   and their room stays usable where address space is bounded. */
constexpr size_t large_block = 64 * 1024;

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
	return at >= inherited_start && at < inherited_end;
}

/* Lua's allocator in a worker. A small inherited block is never freed, and
   one that grows moves to a new block, since free would write malloc's list
   links into the inherited page (and its neighbour's); exit hands the
   address space back at once. Everything else is malloc's. */
[[maybe_unused]] void *worker_alloc(void *, void *ptr, size_t osize, size_t nsize)
{
	if (ptr && inherited(ptr)) {
		/* Lua counts on a shrink never failing; the block keeps its room. */
		if (nsize != 0 && nsize <= osize)
			return ptr;
		void *moved = nullptr;
		if (nsize != 0) {
			moved = malloc(nsize);
			if (!moved)
				return nullptr;
			memcpy(moved, ptr, osize);
		}
		if (osize >= large_block)
			free(ptr);
		return moved;
	}
	if (nsize == 0) {
		free(ptr);
		return nullptr;
	}
	return realloc(ptr, nsize);
}

/* Transparent huge pages may be used at all (not "never"). */
bool huge_pages_allowed(void)
{
	FILE *f = fopen("/sys/kernel/mm/transparent_hugepage/enabled", "re");
	if (!f)
		return false;
	char setting[128] = "";
	const bool read = fgets(setting, sizeof setting, f) != nullptr;
	fclose(f);
	return read && !strstr(setting, "[never]");
}

/* True when every page of the span at is in memory. A plain array: the
   daemon links no C++ library, whose mappings every fork would copy. */
bool span_resident(uintptr_t at)
{
	static unsigned char pages[huge_page / 4096];
	const size_t count = huge_page / static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
	if (count > sizeof pages || mincore(reinterpret_cast<void *>(at), huge_page, pages) != 0)
		return false;
	for (size_t i = 0; i < count; i++)
		if (!(pages[i] & 1))
			return false;
	return true;
}

/* Collapses into huge pages every aligned 2 MB span of a private writable
   anonymous mapping (the heap, and the large blocks that malloc maps on
   their own) whose pages are all in memory already: a fork then copies one
   entry for it instead of 512, and a worker that writes to it copies only
   the 4 KB page it writes (the kernel splits the span in the worker). A
   span with a page out of memory (a free range that malloc handed back, a
   block never written) stays as it is, so the parent holds no byte more.
   Kernels without MADV_COLLAPSE (before 6.1) keep ordinary pages. */
void collapse_resident_spans(void)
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
		const uintptr_t last = end & ~(huge_page - 1);
		uintptr_t run = 0;
		for (uintptr_t at = (start + huge_page - 1) & ~(huge_page - 1); at <= last; at += huge_page) {
			const bool whole = at < last && span_resident(at);
			if (whole && !run)
				run = at;
			if (!whole && run) {
				if (madvise(reinterpret_cast<void *>(run), at - run, MADV_COLLAPSE) != 0 &&
				    errno == EINVAL)
					break;
				run = 0;
			}
		}
	}
	fclose(maps);
}

#endif

} // namespace

void heap_note_start(void)
{
#ifdef FORKCOST_GLIBC_HEAP
	inherited_start = reinterpret_cast<uintptr_t>(sbrk(0));
#endif
}

void heap_settle(size_t huge_from)
{
	malloc_trim(0);
#ifdef FORKCOST_GLIBC_HEAP
	const uintptr_t top = top_chunk_start();
	fill_free_blocks(top);
	/* Blocks from here on lie at or above top: the worker's own. */
	inherited_end = top;
	malloc_trim(0);
	const struct mallinfo2 info = mallinfo2();
	if (info.uordblks + info.hblkhd >= huge_from && huge_pages_allowed())
		collapse_resident_spans();
#else
	(void)huge_from;
#endif
}

bool heap_worker_allocator(lua_State *L, lua_Alloc f, void *ud)
{
#if defined(FORKCOST_GLIBC_HEAP) && !defined(LUAJIT_VERSION)
	void *now_ud = nullptr;
	if (!L || inherited_end <= inherited_start || lua_getallocf(L, &now_ud) != f || now_ud != ud)
		return false;
	lua_setallocf(L, worker_alloc, nullptr);
	return true;
#else
	/* LuaJIT keeps its own allocator: outside its 64-bit GC mode it needs
	   its blocks in the low 2 GB of the address space. */
	(void)L, (void)f, (void)ud;
	return false;
#endif
}
