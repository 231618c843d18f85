/* forkcost_heap.hpp: the C library's heap before the first fork, and the worker's Lua allocator */
#pragma once

#include <lua.hpp>

#include <cstddef>

/* Notes where the heap starts: every Lua block lies above. */
void heap_note_start(void);

/* Fills the free blocks left between the heap's live blocks, hands free
   pages back to the system, and gives huge pages to the 2 MB spans that are
   wholly in memory, when at least huge_from bytes are in use. */
void heap_settle(size_t huge_from);

/* Installs the worker's allocator on L, which has to have Lua's own (f, ud).
   False when the heap was never settled, or the allocator is not that one. */
bool heap_worker_allocator(lua_State *L, lua_Alloc f, void *ud);
