// precheck_pow over a linked 512-block devnet batch at 1, 2, 4, 8 and all but
// one of the online processors.
#include <benchmark/benchmark.h>

#include "consensus/precheck.h"
#include "crypto/pow.h"

namespace {

// Heights run from 0, and the first block links to a default-constructed hash.
std::vector<consensus::Block> batch_of(std::size_t n) {
    std::vector<consensus::Block> batch;
    types::Hash256 prev;
    for (std::size_t i = 0; i < n; ++i) {
        consensus::Block b;
        b.header.version = 8;
        b.header.height = i;
        b.header.prev_hash = prev;
        b.header.difficulty = 1;  // always valid, so every block is hashed
        // The hash is taken once the header fields are set, so the next block links to the final
        // header, and before the move below empties the block.
        prev = b.hash();
        batch.push_back(std::move(b));
    }
    return batch;
}

void BM_PrecheckPow512(benchmark::State& state) {
    // Static, so the runs at different thread counts share one batch and its construction stays
    // untimed.
    static const auto batch = batch_of(512);
    const auto threads = static_cast<std::size_t>(state.range(0));
    const auto params = consensus::pow_params(types::NetworkId::Devnet);
    for (auto _ : state) {
        auto r = consensus::precheck_pow(batch, params, threads);
        if (!r) state.SkipWithError("precheck failed");
        benchmark::DoNotOptimize(r);
    }
    // Items are blocks, so the report shows blocks per second.
    state.SetItemsProcessed(state.iterations() * 512);
    state.SetLabel(std::to_string(threads) + " threads");
}
// Wall-clock time is used because the work is spread over threads, which the calling thread's CPU
// time would not show.
BENCHMARK(BM_PrecheckPow512)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(static_cast<std::int64_t>(crypto::pow::default_threads()))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
