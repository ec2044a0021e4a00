// Catching up over the wire against re-verifying from disk, on the cached
// 10,000-block devnet chain: an empty node syncing from a loopback peer that
// holds it, and the full replay a node runs on the same block file when it
// cannot trust it. Both report blocks per second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "devnet_chain_cache.h"
#include "loopback_nodes.h"

namespace {

using node_bench::devnet_config;
using node_bench::quiet_start;
using node_bench::tip_of;

void BM_SyncFromLoopbackPeer(benchmark::State& state) {
    node_bench::TempDir source_dir;
    node_bench::copy_chain(source_dir.path);
    auto source = node::NodeHandle::start(devnet_config(source_dir.path, {}), quiet_start());
    if (!source) {
        state.SkipWithError("source start failed");
        return;
    }
    const std::uint16_t port = node_bench::listen_port_of(*source);
    const std::uint64_t want = tip_of(*source);
    std::uint64_t synced = 0;
    for (auto _ : state) {
        state.PauseTiming();
        node_bench::TempDir dir;
        state.ResumeTiming();
        auto sink =
            node::NodeHandle::start(devnet_config(dir.path, {"127.0.0.1:" + std::to_string(port)}), quiet_start());
        if (!sink) {
            state.SkipWithError("sink start failed");
            break;
        }
        // Bounded: ten minutes at most.
        for (int i = 0; i < 600'000 && tip_of(*sink) < want; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        synced += tip_of(*sink);
        state.PauseTiming();
        (void)sink->shutdown();
        state.ResumeTiming();
    }
    state.counters["blocks_per_s"] = benchmark::Counter(static_cast<double>(synced), benchmark::Counter::kIsRate);
    (void)source->shutdown();
}
BENCHMARK(BM_SyncFromLoopbackPeer)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_FullReverifyFromDisk(benchmark::State& state) {
    std::uint64_t blocks = 0;
    for (auto _ : state) {
        state.PauseTiming();
        node_bench::TempDir dir;
        // Without the installation identity the block file is not ours to
        // trust, and the load replays every block in full.
        for (const char* name : {"blocks.bin", "chain-meta.json"}) {
            std::filesystem::copy_file(node_bench::cached_chain_dir() / name, dir.path / name);
        }
        state.ResumeTiming();
        auto chain = storage::ChainStore::load_or_new(dir.path, types::NetworkId::Devnet, node_bench::quiet_store());
        if (!chain) {
            state.SkipWithError("replay failed");
            break;
        }
        blocks += chain->tip_height().value_or(0);
    }
    state.counters["blocks_per_s"] = benchmark::Counter(static_cast<double>(blocks), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FullReverifyFromDisk)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
