// How long the node lock is held while a node catches up: an empty node
// syncs the cached chain of 1,000 coinbase-only and 200 full devnet blocks
// from a loopback peer, and the longest single hold of its node lock (the
// figure the node logs as its longest state-lock hold) is read when the
// coinbase-only part is in and again at the end. Every other thread of the
// node (RPC, mining, the other sessions) waits at most that long.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>

#include "full_chain_cache.h"
#include "loopback_nodes.h"
#include "node/poison_mutex.h"

namespace {

using node_bench::devnet_config;
using node_bench::quiet_start;
using node_bench::tip_of;

double ms(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Waits (ten minutes at most) until `h` holds height `want`; gives the seconds taken.
double seconds_until(const node::NodeHandle& h, std::uint64_t want) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 600'000 && tip_of(h) < want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_SyncLongestLockHold(benchmark::State& state) {
    node_bench::TempDir source_dir;
    std::filesystem::create_directories(source_dir.path);
    for (const char* name : {"blocks.bin", "chain-meta.json", "install-id"}) {
        std::filesystem::copy_file(node_bench::cached_full_chain_dir() / name, source_dir.path / name);
    }
    auto source = node::NodeHandle::start(devnet_config(source_dir.path, {}), quiet_start());
    if (!source) {
        state.SkipWithError("source start failed");
        return;
    }
    const std::uint16_t port = node_bench::listen_port_of(*source);
    const std::uint64_t light_tip = node_bench::kLightBlocks - 1;
    const std::uint64_t full_tip = tip_of(*source);
    double light_s = 0, full_s = 0, light_hold = 0, hold = 0;
    std::string light_site, site;
    for (auto _ : state) {
        node_bench::TempDir dir;
        auto sink =
            node::NodeHandle::start(devnet_config(dir.path, {"127.0.0.1:" + std::to_string(port)}), quiet_start());
        if (!sink) {
            state.SkipWithError("sink start failed");
            break;
        }
        light_s += seconds_until(*sink, light_tip);
        if (const double h = ms(sink->inner->mu.longest_hold()); h > light_hold) {
            light_hold = h;
            light_site = node::hold_site_text(sink->inner->mu.longest_hold_site());
        }
        full_s += seconds_until(*sink, full_tip);
        if (const double h = ms(sink->inner->mu.longest_hold()); h > hold) {
            hold = h;
            site = node::hold_site_text(sink->inner->mu.longest_hold_site());
        }
        const bool synced = tip_of(*sink) >= full_tip;
        (void)sink->shutdown();
        if (!synced) {
            state.SkipWithError("the sink did not reach the source's tip");
            break;
        }
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["light_blocks_per_s"] = static_cast<double>(node_bench::kLightBlocks) * runs / light_s;
    state.counters["full_blocks_per_s"] = static_cast<double>(full_tip + 1 - node_bench::kLightBlocks) * runs / full_s;
    state.counters["light_longest_hold_ms"] = light_hold;
    state.counters["longest_hold_ms"] = hold;
    // The serving node's own longest hold: its start, and the pages it answered.
    state.counters["source_longest_hold_ms"] = ms(source->inner->mu.longest_hold());
    // Where each longest hold was taken, so that a figure names its holder.
    state.SetLabel("light at " + light_site + ", all at " + site + ", source at " +
                   node::hold_site_text(source->inner->mu.longest_hold_site()));
    (void)source->shutdown();
}
BENCHMARK(BM_SyncLongestLockHold)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
