// The allocator's arenas of a node program.
//
// glibc gives threads arenas of their own, up to eight per processor, and
// an arena keeps the pages of what its threads freed. A node's threads come
// in bursts (a writer for each session at every block), so after one busy
// minute most of a node's resident memory could be free space in arenas
// that nothing would ask for again soon. The arenas are capped instead of
// trimmed: malloc_trim holds each arena's lock while it walks it, and a
// thread that allocated under the node lock then waited for the walk.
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

}  // namespace node
