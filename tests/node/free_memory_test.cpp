// The arena cap the node programs set at their start: threads then share
// the capped arenas, and a count the user chose in MALLOC_ARENA_MAX is left
// alone. The cap lasts for the whole process, so this program holds this
// test alone.
#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "devnet/node_fixture.h"
#include "node/free_memory.h"

namespace {

// The arenas of this process, as the allocator lists them.
std::size_t arenas() {
    char* text = nullptr;
    std::size_t size = 0;
    FILE* f = ::open_memstream(&text, &size);
    if (f == nullptr) return 0;
    (void)::malloc_info(0, f);
    (void)std::fclose(f);
    const std::string info(text, size);
    std::free(text);
    std::size_t n = 0;
    for (auto at = info.find("<heap nr="); at != std::string::npos; at = info.find("<heap nr=", at + 1)) ++n;
    return n;
}

// Starts `count` threads that each allocate while all are alive, so that
// none can take over an arena another left.
void allocate_side_by_side(std::size_t count) {
    std::atomic<std::size_t> holding{0};
    std::atomic<bool> release{false};
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < count; ++i) {
        threads.emplace_back([&] {
            void* p = std::malloc(1'000);
            holding.fetch_add(1);
            while (!release.load()) std::this_thread::yield();
            std::free(p);
        });
    }
    while (holding.load() < count) std::this_thread::yield();
    release.store(true);
    for (auto& t : threads) t.join();
}

TEST(BoundArenas, TheUsersCountIsLeftAloneAndOtherwiseThreadsShareTheCap) {
    if (node_test::kSanitizedAllocator) GTEST_SKIP() << "the sanitizer's allocator keeps no glibc arenas";
    ASSERT_EQ(::setenv("MALLOC_ARENA_MAX", "8", 1), 0);
    EXPECT_FALSE(node::bound_arenas(2)) << "the environment's count was overridden";
    ASSERT_EQ(::unsetenv("MALLOC_ARENA_MAX"), 0);
    EXPECT_FALSE(node::bound_arenas(0));

    ASSERT_TRUE(node::bound_arenas(2));
    allocate_side_by_side(12);
    EXPECT_LE(arenas(), 2u);
}

}  // namespace
