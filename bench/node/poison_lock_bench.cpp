// What one hold of the node lock costs its holder, uncontended: a bare
// std::mutex, the same with the one clock reading the longest-hold figure
// always took, and PoisonLock, which also reads the thread's processor time
// and context switches at each acquire so that a long hold can be explained.
// The node takes the lock a few thousand times a second at most; the figures
// say what that record adds to each take.
#include <benchmark/benchmark.h>

#include <chrono>
#include <mutex>

#include "node/poison_mutex.h"

namespace {

void BM_BareMutex(benchmark::State& state) {
    std::mutex mu;
    int shared = 0;
    for (auto _ : state) {
        const std::lock_guard guard(mu);
        benchmark::DoNotOptimize(++shared);
    }
}
BENCHMARK(BM_BareMutex);

// The hold as it was timed before: a steady-clock reading at each end.
void BM_MutexWithHoldClock(benchmark::State& state) {
    std::mutex mu;
    int shared = 0;
    std::int64_t longest = 0;
    for (auto _ : state) {
        const std::lock_guard guard(mu);
        const auto since = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(++shared);
        const std::int64_t held = (std::chrono::steady_clock::now() - since).count();
        if (held > longest) longest = held;
    }
    benchmark::DoNotOptimize(longest);
}
BENCHMARK(BM_MutexWithHoldClock);

void BM_PoisonLock(benchmark::State& state) {
    node::PoisonMutex mu;
    int shared = 0;
    for (auto _ : state) {
        const node::PoisonLock lock(mu);
        benchmark::DoNotOptimize(++shared);
    }
}
BENCHMARK(BM_PoisonLock);

}  // namespace
