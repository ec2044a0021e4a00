// How the full re-verification rate holds up as the chain and its unspent
// set grow: a cached devnet chain of 10,000 or 50,000 blocks replayed in
// full onto a fresh chain, timed batch by batch, and the rate over its last
// tenth (at least 2,048 blocks) set against the rate over its first. The
// 50,000-block chain is built on its first use, which takes several minutes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "consensus/replay.h"
#include "crypto/pow.h"
#include "devnet_chain_cache.h"

namespace {

void BM_ReverifyTrend(benchmark::State& state) {
    const auto length = static_cast<std::size_t>(state.range(0));
    node_bench::TempDir dir;
    node_bench::copy_chain(dir.path, node_bench::cached_chain_dir(length));
    auto saved = storage::ChainStore::load_or_new(dir.path, types::NetworkId::Devnet, node_bench::quiet_store());
    if (!saved) {
        state.SkipWithError("the cached chain did not load");
        return;
    }
    const std::vector<consensus::Block> blocks = saved->blocks;
    const std::uint64_t n = blocks.size();
    const std::uint64_t span = std::max<std::uint64_t>(n / 10, 2'048);
    if (n < 2 * span) {
        state.SkipWithError("the cached chain is too short");
        return;
    }
    double first = 0;
    double last = 0;
    for (auto _ : state) {
        consensus::Chain chain = consensus::Chain::new_fair(types::NetworkId::Devnet).value();
        // (blocks done, seconds since the start) after every batch.
        std::vector<std::pair<std::uint64_t, double>> marks{{0, 0.0}};
        const auto start = std::chrono::steady_clock::now();
        const consensus::ReplayProgress progress = [&](std::uint64_t done, std::uint64_t) {
            marks.emplace_back(done, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        };
        auto replayed = consensus::replay_foreign_blocks(chain, blocks, storage::now_unix(),
                                                         crypto::pow::default_threads(), progress, n);
        if (!replayed) {
            state.SkipWithError("the replay failed");
            break;
        }
        // The marks nearest the two spans' ends.
        const auto at = [&](std::uint64_t done) {
            for (const auto& m : marks) {
                if (m.first >= done) return m;
            }
            return marks.back();
        };
        const auto head = at(span);
        const auto tail_start = at(n - span);
        const auto end = marks.back();
        first = static_cast<double>(head.first) / head.second;
        last = static_cast<double>(end.first - tail_start.first) / (end.second - tail_start.second);
    }
    state.counters["first_blocks_per_s"] = first;
    state.counters["last_blocks_per_s"] = last;
    state.counters["last_over_first"] = last / first;
}
BENCHMARK(BM_ReverifyTrend)->Arg(10'000)->Arg(50'000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
