/* forkcost.cpp: the parent's state before its first fork, SIGCHLD around the accept loop, and the worker's allocator */
#include "forkcost.hpp"

#include "signal.hpp"

#include <lua.hpp>

#include <cerrno>
#include <csignal>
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

namespace {

constexpr uintptr_t huge_page = uintptr_t{2} << 20;

/* Asks for huge pages over every private writable anonymous mapping that
   holds at least one whole aligned 2 MB span: the heap, and the large
   blocks that malloc maps on their own. A fork then copies one entry per
   2 MB instead of 512, and a worker that writes to such a span copies only
   the 4 KB page it writes (the kernel splits the span in the worker).
   Kernels without MADV_COLLAPSE (before 6.1) are left with ordinary pages:
   older ones copied a whole 2 MB span on a worker's first write to it. */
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

/*
 * The worker's Lua allocator. The blocks a worker inherits lie among the
 * holes that the parent's collections left in malloc's heap; malloc would
 * fill those holes with the worker's new blocks, each write copying one
 * more inherited page. So a worker takes its blocks from a region of its
 * own, in power-of-two size classes with a free list each, and does not
 * free inherited blocks: exit hands the whole address space back at once.
 * Lua passes the old size of every block, so no header is needed.
 */
constexpr size_t min_block = 16;
constexpr size_t commit_step = size_t{1} << 20;
/* Enough classes for the largest region below. */
constexpr int class_count = 32;

struct worker_heap {
	char *base;          /* reserved region, PROT_NONE beyond committed */
	char *next;          /* first byte never handed out */
	char *committed;     /* end of the readable and writable part */
	char *end;           /* end of the reservation */
	void *free_list[class_count]; /* class c holds blocks of 16 << c bytes */
};

worker_heap heap;

/* Only called with sizes that take() has accepted, or with the old size of
   a block that it handed out. */
int size_class(size_t n)
{
	int c = 0;
	while ((min_block << c) < n)
		c++;
	return c;
}

bool owned(const void *p)
{
	const char *q = static_cast<const char *>(p);
	return q >= heap.base && q < heap.next;
}

/* A block of at least n bytes from the region; null when it is used up. */
void *take_own(size_t n)
{
	if (n > static_cast<size_t>(heap.end - heap.base))
		return nullptr;
	int c = size_class(n);
	if (void *b = heap.free_list[c]) {
		heap.free_list[c] = *static_cast<void **>(b);
		return b;
	}
	size_t size = min_block << c;
	if (size > static_cast<size_t>(heap.end - heap.next))
		return nullptr;
	if (heap.next + size > heap.committed) {
		size_t grow = static_cast<size_t>(heap.next + size - heap.committed);
		grow = (grow + commit_step - 1) & ~(commit_step - 1);
		if (grow > static_cast<size_t>(heap.end - heap.committed))
			grow = static_cast<size_t>(heap.end - heap.committed);
		if (mprotect(heap.committed, grow, PROT_READ | PROT_WRITE) != 0)
			return nullptr;
		heap.committed += grow;
	}
	void *b = heap.next;
	heap.next += size;
	return b;
}

/* Past the region's end, malloc serves; such blocks are never freed, like
   inherited ones, since the two cannot be told apart. */
void *take(size_t n)
{
	void *b = take_own(n);
	return b ? b : malloc(n);
}

void give_back(void *p, size_t osize)
{
	if (!owned(p))
		return;
	int c = size_class(osize);
	*static_cast<void **>(p) = heap.free_list[c];
	heap.free_list[c] = p;
}

[[maybe_unused]] void *worker_alloc(void *, void *ptr, size_t osize, size_t nsize)
{
	if (nsize == 0) {
		if (ptr)
			give_back(ptr, osize);
		return nullptr;
	}
	if (!ptr)
		return take(nsize);
	/* Lua counts on a shrink never failing; the block keeps its room. */
	if (nsize <= osize)
		return ptr;
	if (owned(ptr) && size_class(nsize) == size_class(osize))
		return ptr;
	void *b = take(nsize);
	if (!b)
		return nullptr;
	memcpy(b, ptr, osize);
	give_back(ptr, osize);
	return b;
}

/* Reserves address space without committing memory, so that it holds under
   strict overcommit too; smaller sizes are tried where address space is
   short. */
[[maybe_unused]] bool reserve_worker_heap(void)
{
	static const size_t sizes[] = { size_t{1} << 34, size_t{1} << 30, size_t{1} << 28 };
	for (size_t size : sizes) {
		if (size > SIZE_MAX / 2)
			continue;
		void *p = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
		               -1, 0);
		if (p == MAP_FAILED)
			continue;
		heap.base = heap.next = heap.committed = static_cast<char *>(p);
		heap.end = heap.base + size;
		return true;
	}
	return false;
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

} // namespace

void forkcost_align_heap(void)
{
	align_break();
}

void forkcost_settle(void)
{
	malloc_trim(0);
	/* The heap's last span becomes whole, so that it can be collapsed too. */
	align_break();
	advise_huge_pages();
}

void forkcost_parent_children(void)
{
	struct sigaction sa = {};
	sigemptyset(&sa.sa_mask);
	sa.sa_handler = SIG_IGN;
	sigaction(SIGCHLD, &sa, nullptr);
	handler_CHLD(SIGCHLD);
}

void forkcost_worker_start(lua_State *L)
{
	setup_child_reaping();

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && !defined(LUAJIT_VERSION)
	/* Sanitizer builds keep malloc, so that their leak checks stay exact.
	   LuaJIT keeps its own allocator: outside its 64-bit GC mode it needs
	   its blocks in the low 2 GB of the address space. */
	if (L && reserve_worker_heap())
		lua_setallocf(L, worker_alloc, nullptr);
#else
	(void)L;
#endif
}
