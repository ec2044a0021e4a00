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
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/app/app.h"
#include "core/app/window.h"
#include "core/ui/harness.h"
#include "storage/dirlock.h"

namespace {

using namespace core;
namespace fs = std::filesystem;

void BM_IdleShell(benchmark::State& state) {
    std::string tmpl = (fs::temp_directory_path() / "cv-bench-idle-XXXXXX").string();
    const fs::path dir = ::mkdtemp(tmpl.data());
    auto lock = storage::dirlock::acquire(dir);
    auto h = ui::Harness::create(ImVec2(1280, 820));
    if (!lock || !h) {
        state.SkipWithError("no data directory or harness");
        return;
    }
    ui::Harness& harness = **h;
    AppEnv env;
    env.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    env.hardware_threads = 4;
    std::unique_ptr<App> app = App::construct(harness.ctx(), std::make_shared<const storage::DirLock>(std::move(*lock)),
                                              types::NetworkId::Devnet, env);
    // A plaintext wallet past the getting-ready panel: the shell shows.
    WalletView v = *app->view();
    v.custody = Custody::Legacy;
    app->vault.custody = Custody::Legacy;
    app->wallet->show(std::move(v));
    app->onboarding.reset();
    app->ready = true;
    app->reduce_motion = true;
    node::StatusSnap s;
    s.tip_height = 12'344;
    s.blocks = 12'345;
    s.live_peers = 8;
    s.supply_invariant_ok = true;
    app->status = s;
    harness.set_recording(false);

    auto now = std::chrono::steady_clock::now();
    const auto body = [&](ui::Ui&) { app->update(harness.ctx(), FrameInput{now, true, false}); };
    // Settle: the first frames after start animate nothing, but let them pass.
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
    app.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
}
BENCHMARK(BM_IdleShell)->Unit(benchmark::kMillisecond);

}  // namespace
