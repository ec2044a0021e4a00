// Difficulty over a full 91-block window and median time past, as
// validation calls them once per block on a long chain.
#include <benchmark/benchmark.h>

#include "consensus/chain.h"
#include "consensus/difficulty.h"

namespace {

consensus::Chain long_chain() {
    auto c = consensus::Chain::new_fair(types::NetworkId::Mainnet);
    for (std::uint64_t h = 0; h < 100'000; ++h) {
        // The third term adds 0 to 22 to a steady step of 15, so the times are uneven and
        // sometimes step back: h = 3 gives 1,000 + 45 + 21 = 1,066 and h = 4 gives 1,000 + 60 + 5
        // = 1,065.
        c->headers.push_back(consensus::CompactHeader{h, {}, {}, 1'000 + 15 * h + (h * 7919) % 23, 5'000 + h % 97});
    }
    // Moves the chain out of the result, sparing a copy of its 100,000 headers.
    return std::move(c).value();
}

void BM_NextDifficulty(benchmark::State& state) {
    const consensus::Chain c = long_chain();
    for (auto _ : state) benchmark::DoNotOptimize(c.next_difficulty());
}
BENCHMARK(BM_NextDifficulty);

void BM_LwmaWindow(benchmark::State& state) {
    std::vector<consensus::HistoryPoint> window;
    // Gaps here are 16 four times, then 11: 1,000, 1,016, 1,032, 1,048, 1,064, 1,075.
    for (std::uint64_t i = 0; i < consensus::LWMA_WINDOW; ++i) window.push_back({1'000 + 15 * i + i % 5, 5'000 + i});
    for (auto _ : state) benchmark::DoNotOptimize(consensus::lwma_next_difficulty(window, 5'000, 2'000));
}
BENCHMARK(BM_LwmaWindow);

void BM_MedianTimePast(benchmark::State& state) {
    const consensus::Chain c = long_chain();
    for (auto _ : state) benchmark::DoNotOptimize(c.median_time_past());
}
BENCHMARK(BM_MedianTimePast);

}  // namespace
