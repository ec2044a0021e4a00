// The node's mining loop against the bare parallel search it is built on.
//
// BM_MiningLoop runs a devnet node with the mining switch on and a given
// number of CPU threads, finding, applying and saving real blocks, and
// reports the hash rate its status shows (one sample per second, after a
// warm-up) as "status_hashes/s". BM_MineParallel runs crypto::pow::
// mine_parallel at the same thread count with a target no hash meets, so it
// never stops for a block. The gap between the two is what the loop costs:
// templates, block validation, saves and the restart of the search after
// every block.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "consensus/params.h"
#include "crypto/keys.h"
#include "crypto/pow.h"
#include "devnet_chain_cache.h"
#include "node/node.h"
#include "node/peer/peer.h"

namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kUnreachable = ~0ULL;

crypto::Address payout() {
    std::array<std::uint8_t, 32> seed{};
    seed[0] = 7;
    return crypto::WalletKeys::from_seed(seed).address();
}

void BM_MiningLoop(benchmark::State& state) {
    const auto threads = static_cast<std::size_t>(state.range(0));
    node_bench::TempDir dir;
    node::NodeConfig c;
    c.datadir = dir.path;
    c.network = types::NetworkId::Devnet;
    c.listen = "127.0.0.1:0";
    c.rpc_listen = node::default_rpc_listen(c.network);
    c.mine = true;
    c.miner = payout();
    node::StartOptions o;
    o.log = {};
    o.env = [threads](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "CV_MINING_THREADS") return std::to_string(threads);
        return std::nullopt;
    };
    o.services = node::NodeServices{};
    node::install_peer_plane(o.services);
    auto h = node::NodeHandle::start(c, std::move(o));
    if (!h) {
        state.SkipWithError("start failed");
        return;
    }
    // The first blocks come fast at the devnet's starting difficulty; the
    // warm-up lets the difficulty settle a little and the hashers warm.
    std::this_thread::sleep_for(3s);
    double sum = 0;
    std::uint64_t samples = 0;
    std::uint64_t blocks_before = 0;
    {
        node::PoisonLock lock(h->inner->mu);
        blocks_before = h->inner->inner.blocks_found->load();
    }
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(1s);
        auto s = h->status_snapshot();
        if (!s) {
            state.SkipWithError("status failed");
            break;
        }
        sum += static_cast<double>(s->hashrate);
        ++samples;
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    std::uint64_t blocks = 0;
    {
        node::PoisonLock lock(h->inner->mu);
        blocks = h->inner->inner.blocks_found->load() - blocks_before;
    }
    if (!h->shutdown()) state.SkipWithError("shutdown failed");
    state.counters["status_hashes/s"] = samples == 0 ? 0.0 : sum / static_cast<double>(samples);
    state.counters["blocks"] = static_cast<double>(blocks);
}
BENCHMARK(BM_MiningLoop)
    ->ArgName("threads")
    ->DenseRange(1, 4)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_MineParallel(benchmark::State& state) {
    const auto threads = static_cast<std::size_t>(state.range(0));
    const crypto::pow::PowParams params = consensus::pow_params(types::NetworkId::Devnet);
    const std::array<std::uint8_t, 32> preimage{1, 2, 3};
    std::uint64_t total = 0;
    for (auto _ : state) {
        crypto::pow::HashCounter counter{0};
        const auto t0 = std::chrono::steady_clock::now();
        const crypto::pow::Interrupt stop = [t0] { return std::chrono::steady_clock::now() - t0 >= 1s; };
        benchmark::DoNotOptimize(
            crypto::pow::mine_parallel(preimage, kUnreachable, 0, params, threads, stop, &counter));
        total += counter.load();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    state.counters["hashes/s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MineParallel)
    ->ArgName("threads")
    ->DenseRange(1, 4)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
