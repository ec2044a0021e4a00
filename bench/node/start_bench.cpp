// Node start with a saved 10,000-block devnet chain: this installation's
// own files (loaded on trust before start returns) and another
// installation's (replayed in the background with every check, proof of
// work included, until the node is ready).
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "devnet_chain_cache.h"
#include "node/node.h"

namespace {

node::StartOptions bench_options() {
    node::StartOptions o;
    o.log = {};
    o.services = node::NodeServices{};
    // Every lookup through this hook answers as unset, so the environment of the machine running
    // the benchmark cannot reach the node by it.
    o.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    return o;
}

node::NodeConfig config_for(const std::filesystem::path& dir) {
    node::NodeConfig c;
    c.datadir = dir;
    c.network = types::NetworkId::Devnet;
    c.listen = node::default_listen(c.network);
    c.rpc_listen = node::default_rpc_listen(c.network);
    return c;
}

// The clock covers start alone. Each iteration reuses the directory, so shutdown has to finish
// before the next start opens the same files.
void BM_StartTrusted(benchmark::State& state) {
    node_bench::TempDir dir;
    node_bench::copy_chain(dir.path);
    for (auto _ : state) {
        auto h = node::NodeHandle::start(config_for(dir.path), bench_options());
        if (!h) {
            state.SkipWithError("start failed");
            break;
        }
        state.PauseTiming();
        // A node still loading here would have left replay work outside the measured time.
        if (h->status_snapshot()->loading) state.SkipWithError("trusted chain was not loaded at once");
        if (!h->shutdown()) state.SkipWithError("shutdown failed");
        state.ResumeTiming();
    }
    // The count is multiplied by the iterations before dividing by the time: three starts in six
    // seconds give 30,000 / 6 = 5,000 blocks per second.
    state.counters["blocks_per_s"] = benchmark::Counter(static_cast<double>(node_bench::kChainBlocks),
                                                        benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_StartTrusted)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StartFullReverification(benchmark::State& state) {
    node_bench::TempDir dir;
    node_bench::copy_chain(dir.path);
    for (auto _ : state) {
        // The identity is replaced before each start, off the clock, because the directory is
        // reused. Going on after a failed write could time the trusted load instead, hence the
        // abort.
        state.PauseTiming();
        // Files of another installation: nothing vouches for them here.
        if (!storage::write_secret_file(dir.path / "install-id", storage::fresh_install_id())) std::abort();
        state.ResumeTiming();
        auto h = node::NodeHandle::start(config_for(dir.path), bench_options());
        if (!h) {
            state.SkipWithError("start failed");
            break;
        }
        // Start returns while the replay still runs in the background, so the timed part lasts
        // until loading turns false. A missing snapshot or a reported error also ends the wait;
        // polling adds about a millisecond at most steps.
        for (;;) {
            auto s = h->status_snapshot();
            if (!s || !s->loading) break;
            if (s->last_dial_error) {
                state.SkipWithError(s->last_dial_error->c_str());
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        state.PauseTiming();
        if (!h->shutdown()) state.SkipWithError("shutdown failed");
        state.ResumeTiming();
    }
    state.counters["blocks_per_s"] = benchmark::Counter(static_cast<double>(node_bench::kChainBlocks),
                                                        benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_StartFullReverification)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
