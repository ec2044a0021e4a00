#include "node/free_memory.h"

#include <cstdlib>  // defines __GLIBC__ on glibc
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace node {

bool bound_arenas(std::size_t arenas) noexcept {
#if defined(__GLIBC__)
    // NOLINTNEXTLINE(concurrency-mt-unsafe) read before any thread starts.
    if (std::getenv("MALLOC_ARENA_MAX") != nullptr || arenas == 0 || arenas > 1'024) return false;
    // NOLINTNEXTLINE(concurrency-mt-unsafe) set before any thread starts.
    return ::mallopt(M_ARENA_MAX, static_cast<int>(arenas)) == 1;
#else
    (void)arenas;
    return false;
#endif
}

}  // namespace node
