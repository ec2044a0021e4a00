// Ten seconds of an idle shell with reduce motion on, in the renderer-less
// harness: App::update drawn at the frames the window runner would draw,
// each at the repaint time the previous frame asked for (never sooner than
// 1/60 s after it), and none once a frame asks for none.
//
//   BM_IdleShell    CPU time per iteration is the GUI thread's CPU for
//                   those 10 s; the counter `frames` is how many frames
//                   they took (the Dashboard stub and all chrome)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include "bench_app.h"
#include "core/app/window.h"

namespace {

using namespace core;

void BM_IdleShell(benchmark::State& state) {
    auto fixture = bench::BenchApp::make("idle");
    if (!fixture) {
        state.SkipWithError("no data directory or harness");
        return;
    }
    App& app = *fixture->app;
    ui::Harness& harness = *fixture->harness;
    app.status = bench::BenchApp::synced_status();
    harness.set_recording(false);
    // A plaintext wallet past the getting-ready panel: the shell shows.
    WalletView v = *app.view();
    v.custody = Custody::Legacy;
    app.vault.custody = Custody::Legacy;
    app.wallet->show(std::move(v));
    app.onboarding.reset();
    app.ready = true;
    app.reduce_motion = true;

    auto now = std::chrono::steady_clock::now();
    const auto body = [&](ui::Ui&) { app.update(harness.ctx(), FrameInput{now, true, false}); };
    // The first frames after start animate nothing, but let them pass.
    harness.frames(10, body);
    std::int64_t frames = 0;
    for (auto _ : state) {
        double span = 0.0;
        double dt = app::MIN_FRAME_INTERVAL;
        while (span + dt <= 10.0) {
            span += dt;
            now += std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(dt));
            harness.frame(body, dt);
            ++frames;
            if (!harness.wants_repaint()) break;  // the window would sleep until input
            dt = std::max(harness.ctx().repaint_at - harness.now(), app::MIN_FRAME_INTERVAL);
        }
    }
    state.counters["frames"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_IdleShell)->Unit(benchmark::kMillisecond);

}  // namespace
