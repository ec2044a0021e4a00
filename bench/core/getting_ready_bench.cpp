// One frame of the getting-ready screen in the renderer-less harness, on
// the GUI thread: the panel, its card with the logo and spinner, the stage
// line and its bar, the peer line, the fast-start block and the cached
// receiving address with its Copy button (no software renderer; the aim is
// under 2 ms).
//
//   BM_GettingReadyFrame/0    checking the wallet history, the address shown
//   BM_GettingReadyFrame/1    a dead branch with its banner, a download running
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_app.h"
#include "core/app/app.h"
#include "core/shell/getting_ready.h"

namespace {

using namespace core;

void BM_GettingReadyFrame(benchmark::State& state) {
    auto fixture = bench::BenchApp::make("ready", types::NetworkId::Mainnet);
    if (!fixture) {
        state.SkipWithError("no data directory or harness");
        return;
    }
    ui::Harness& harness = *fixture->harness;
    std::unique_ptr<App>& app = fixture->app;
    node::StatusSnap s;
    s.tip_height = 412'344;
    s.blocks = 412'345;
    s.best_peer_height = 700'000;
    s.live_peers = 8;
    app->fast_start_offered = true;
    WalletView v;
    v.custody = Custody::Legacy;
    v.reachable = true;
    v.scanned_to = 211'000;
    v.address = "cv1" + std::string(136, '7');
    app->vault.custody = v.custody;
    app->wallet->show(std::move(v));
    if (state.range(0) == 1) {
        s.sync.state = 3;
        s.fork_rewind = 1'234;
        const std::lock_guard<std::mutex> g(app->fast_start->mu);
        app->fast_start->state = FastStartDownloading{120'000'000, 900'000'000};
    }
    app->status = s;
    harness.set_recording(false);
    const auto now = std::chrono::steady_clock::now();
    const auto body = [&](ui::Ui&) { app->scan_wait_panel(harness.ctx(), now); };
    for (auto _ : state) harness.frame(body);
}
BENCHMARK(BM_GettingReadyFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
