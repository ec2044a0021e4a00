// GUI-thread CPU time of one Network page frame in the renderer-less
// harness at 1280 × 820: 48 peers while the globe spins (motion on), with
// the page's three blocks. Timed with CLOCK_THREAD_CPUTIME_ID around the
// frame, so only this thread's work counts (aim: under 4 ms).
//
//   BM_NetworkFrame/48    48 live peers, 12 known dial targets
//   BM_NetworkFrame/0     no peers (the sky, disc and land only)
#include <benchmark/benchmark.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_app.h"
#include "core/app/app.h"
#include "core/fx/motion.h"
#include "core/pages/network.h"

namespace {

using namespace core;

void BM_NetworkFrame(benchmark::State& state) {
    auto fixture = bench::BenchApp::make("network", types::NetworkId::Devnet);
    if (!fixture) {
        state.SkipWithError("no data directory or harness");
        return;
    }
    ui::Harness& harness = *fixture->harness;
    std::unique_ptr<App>& app = fixture->app;
    const auto peers = static_cast<std::uint64_t>(state.range(0));
    node::StatusSnap s;
    s.tip_height = 12'344;
    s.blocks = 12'345;
    s.tip_hash = std::string(64, 'c');
    s.live_peers = peers;
    s.reachable_nodes = peers / 3;
    for (std::uint64_t i = 0; i < peers; ++i)
        s.peer_versions["10.0.0." + std::to_string(i) + ":17893"] = "corvantis/2.0.1";
    app->status = s;
    node::PeerView v;
    v.listen_port = 17893;
    for (int i = 0; i < 12; ++i) v.dial_targets.push_back("10.0.1." + std::to_string(i) + ":17893");
    app->peers = v;
    app->page = Page::Network;
    fx::REDUCE_MOTION.store(false);
    harness.set_recording(false);
    const auto body = [&](ui::Ui& ui) { app->page_body(harness.ctx(), ui, 1.0f); };
    harness.frames(3, body);
    std::size_t vertices = 0;
    for (auto _ : state) {
        const double start = bench::thread_seconds();
        harness.frame(body);
        state.SetIterationTime(bench::thread_seconds() - start);
        vertices = static_cast<std::size_t>(ImGui::GetDrawData()->TotalVtxCount);
    }
    state.counters["vertices"] = static_cast<double>(vertices);
}
BENCHMARK(BM_NetworkFrame)->Arg(48)->Arg(0)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
