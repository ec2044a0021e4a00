// A burst of N short jobs, as a block announcement starts one writer per
// session: each job on a bare thread created for it and joined, against the
// node's registry, which also starts a thread per job and adds its own
// bookkeeping (names, panics, reaping). Each job touches a little heap, as a
// writer does when it encodes a line.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "node/workers.h"

namespace {

void small_job(std::atomic<std::uint64_t>& done) {
    std::string line(2'048, 'x');
    benchmark::DoNotOptimize(line.data());
    done.fetch_add(1, std::memory_order_release);
}

void BM_JobBurstOnAThreadEach(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    std::atomic<std::uint64_t> done{0};
    for (auto _ : state) {
        std::vector<std::thread> threads;
        threads.reserve(n);
        for (std::size_t i = 0; i < n; ++i) threads.emplace_back([&] { small_job(done); });
        for (auto& t : threads) t.join();
    }
}

void BM_JobBurstOnTheRegistry(benchmark::State& state) {
    const auto n = static_cast<std::uint64_t>(state.range(0));
    node::Workers workers;
    std::atomic<std::uint64_t> done{0};
    std::uint64_t target = 0;
    for (auto _ : state) {
        target += n;
        for (std::uint64_t i = 0; i < n; ++i) workers.spawn("job", [&] { small_job(done); });
        while (done.load(std::memory_order_acquire) < target) std::this_thread::yield();
    }
    (void)workers.join_all_bounded();
}

void burst_sizes(benchmark::internal::Benchmark* b) {
    b->Arg(8)->Arg(30)->Arg(60)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMicrosecond);
}
BENCHMARK(BM_JobBurstOnAThreadEach)->Apply(burst_sizes);
BENCHMARK(BM_JobBurstOnTheRegistry)->Apply(burst_sizes);

}  // namespace
