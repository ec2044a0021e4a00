// Handing the memory the allocator keeps free back to the system.
//
// glibc gives threads arenas of their own, up to eight per processor, and
// an arena keeps the pages of what its threads freed. A node's threads come
// in bursts (a writer for each session at every block), so after one busy
// minute most of a node's resident memory could be free space in arenas
// that nothing would ask for again soon.
#pragma once

namespace node {

// Returns the free pages of every arena to the system. Takes each arena's
// own lock in turn, never the node lock; a no-op off glibc.
void return_free_memory() noexcept;

}  // namespace node
