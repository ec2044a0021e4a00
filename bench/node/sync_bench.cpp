// Catching up over the wire against re-verifying from disk, on the cached
// 10,000-block devnet chain: an empty node syncing from a loopback peer that
// holds it, and the full replay a node runs on the same block file when it
// cannot trust it. Both report blocks per second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "devnet_chain_cache.h"
#include "node/node.h"
#include "node/peer/peer.h"

namespace {

node::StartOptions quiet_start() {
    node::StartOptions o;
    o.log = {};
    o.services = node::NodeServices{};
    node::install_peer_plane(o.services);
    return o;
}

node::NodeConfig devnet_config(const std::filesystem::path& dir, std::vector<std::string> connect) {
    node::NodeConfig c;
    c.datadir = dir;
    c.network = types::NetworkId::Devnet;
    c.listen = "127.0.0.1:0";
    c.rpc_listen = "127.0.0.1:0";
    c.connect = std::move(connect);
    return c;
}

std::uint64_t tip_of(const node::NodeHandle& h) {
    node::PoisonLock lock(h.inner->mu);
    return node::tip_height_of(h.inner->inner.chain);
}

void BM_SyncFromLoopbackPeer(benchmark::State& state) {
    node_bench::TempDir source_dir;
    node_bench::copy_chain(source_dir.path);
    auto source = node::NodeHandle::start(devnet_config(source_dir.path, {}), quiet_start());
    if (!source) {
        state.SkipWithError("source start failed");
        return;
    }
    std::uint16_t port = 0;
    for (int i = 0; i < 20'000 && port == 0; ++i) {
        {
            node::PoisonLock lock(source->inner->mu);
            port = source->inner->inner.listen_port;
        }
        if (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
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
