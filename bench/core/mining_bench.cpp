// The Mining page's cost on the GUI thread.
//
//   BM_MiningPageFrame     one frame of the page in the renderer-less
//                          harness at 1280 × 820 while mining, the orb's
//                          swirl at its full 140 particles, a full hashrate
//                          history and eight locked rewards: layout,
//                          painting and tessellation (aim: under 3 ms)
//   BM_MiningGuiShare      the frame loop drawing the Mining page while a
//                          real devnet node in process mines on 2 threads,
//                          a frame whenever the page asks for one; the
//                          counter "gui_share" is the GUI thread's CPU time
//                          over the wall time (aim: under 0.10 of a core)
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "bench_app.h"
#include "core/app/app.h"
#include "core/app/node_start.h"
#include "core/fx/motion.h"
#include "core/shell/router.h"
#include "core/ui/harness.h"
#include "storage/dirlock.h"

namespace {

using namespace core;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double thread_cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

AppEnv quiet() { return bench::bench_env({{"CORVANTIS_PROXY", "off"}, {"CV_MINING_THREADS", "2"}}); }

void BM_MiningPageFrame(benchmark::State& state) {
    bench::BenchDir d("mining", bench::empty_wallet);
    auto h = ui::Harness::create(ImVec2(1280, 820));
    if (!d.lock || !h) {
        state.SkipWithError("no data directory or harness");
        return;
    }
    ui::Harness& harness = **h;
    fx::REDUCE_MOTION.store(false);
    std::unique_ptr<App> app = App::construct(harness.ctx(), d.lock, types::NetworkId::Devnet, quiet());
    app->node_ops = NodeOps{};
    app->node_ops.mining = [] { return true; };
    node::StatusSnap s;
    s.blocks = 40;
    s.tip_height = 39;
    s.difficulty = 90'000;
    s.coinbase_maturity = 10;
    s.mining = true;
    s.hashes_total = 1'234'567;
    s.blocks_found = 12;
    app->status = s;
    app->hashrate_smoothed = 180.0f;
    for (std::size_t i = 0; i < HASHRATE_KEPT; ++i) app->hashrate_history.push_back(150.0f + static_cast<float>(i % 9));
    WalletView v = *app->view();
    v.reachable = true;
    for (std::uint64_t i = 0; i < 8; ++i) {
        ViewOutput o;
        o.value = 600'000'000;
        o.height = 31 + i;
        o.coinbase = true;
        v.outputs.push_back(o);
    }
    app->wallet->show(std::move(v));
    const auto body = [&](ui::Ui& ui) { views::mining(*app, harness.ctx(), ui); };
    harness.set_recording(false);
    harness.frames(120, body);  // the on-spring settles at full strength
    for (auto _ : state) harness.frame(body);
}
BENCHMARK(BM_MiningPageFrame)->Unit(benchmark::kMicrosecond);

void BM_MiningGuiShare(benchmark::State& state) {
    bench::BenchDir d("mining", bench::empty_wallet);
    auto h = ui::Harness::create(ImVec2(1280, 820));
    if (!d.lock || !h) {
        state.SkipWithError("no data directory or harness");
        return;
    }
    ui::Harness& harness = **h;
    fx::REDUCE_MOTION.store(false);
    AppEnv env = quiet();
    env.args = {"corvantis-core", "--network", "devnet", "--listen", "127.0.0.1:0", "--rpc-listen", "127.0.0.1:0"};
    env.launch = app::embedded_node();
    std::unique_ptr<App> app = App::construct(harness.ctx(), d.lock, types::NetworkId::Devnet, env);
    app->onboarding.reset();
    app->ready = true;
    app->page = Page::Mining;
    harness.set_recording(false);
    const auto body = [&](ui::Ui&) { app->update(harness.ctx(), FrameInput{Clock::now(), true, false}); };
    for (int i = 0; i < 1500 && !(app->status && !app->status->loading); ++i) {
        harness.frame(body);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!app->node || !app->node_ops.set_mining) {
        state.SkipWithError("the devnet node did not start");
        return;
    }
    (void)app->node_ops.set_mining(true);
    double cpu = 0.0, wall = 0.0;
    std::uint64_t frames = 0;
    for (auto _ : state) {
        // Two seconds of the window: a frame, then the wait the page asked
        // for (a window system would sleep until then).
        const auto start = Clock::now();
        const double cpu_start = thread_cpu_seconds();
        while (Clock::now() - start < std::chrono::seconds(2)) {
            harness.frame(body, 1.0 / 30.0);
            ++frames;
            const double wait =
                harness.wants_repaint() ? std::max(harness.ctx().repaint_at - harness.now(), 0.0) : 0.25;
            std::this_thread::sleep_for(std::chrono::duration<double>(std::min(wait, 0.25)));
        }
        cpu += thread_cpu_seconds() - cpu_start;
        wall += std::chrono::duration<double>(Clock::now() - start).count();
    }
    (void)app->node_ops.set_mining(false);
    state.counters["gui_share"] = wall > 0.0 ? cpu / wall : 0.0;
    state.counters["fps"] = wall > 0.0 ? static_cast<double>(frames) / wall : 0.0;
    state.counters["mining_threads"] = static_cast<double>(app->mining_threads);
}
BENCHMARK(BM_MiningGuiShare)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
