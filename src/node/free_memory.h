// Handing the memory the allocator keeps free back to the system.
//
// glibc gives threads arenas of their own, up to eight per processor, and
// an arena keeps the pages of what its threads freed. A node's threads come
// in bursts (a writer for each session at every block), so after one busy
// minute most of a node's resident memory could be free space in arenas
// that nothing would ask for again soon.
#pragma once

#include <cstddef>

namespace node {

// The arenas a node program lets the allocator keep. Its threads spend
// little of their time allocating, and with glibc's default of eight per
// processor the arenas of a node's busiest minute held most of its memory.
inline constexpr std::size_t kNodeArenas = 4;

// Caps the allocator's arenas at `arenas`, unless the environment variable
// MALLOC_ARENA_MAX already set a count; a no-op off glibc. A program calls
// it first thing, before it starts any thread. Gives whether the cap was set.
bool bound_arenas(std::size_t arenas) noexcept;

// Returns the free pages of every arena to the system. Takes each arena's
// own lock in turn, never the node lock; a no-op off glibc.
void return_free_memory() noexcept;

}  // namespace node
