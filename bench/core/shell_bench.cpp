// One frame of the shell's chrome in the renderer-less harness, on the GUI
// thread: the background wash, the top bar with its node chip, the page
// column with the router and a stub page, the status island and the open
// command palette (no software renderer; the aim is well under 2 ms).
//
//   BM_ShellFrame/0    the palette closed
//   BM_ShellFrame/1    the palette open on an empty query (ten entries)
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench_app.h"

namespace {

using namespace core;

void BM_ShellFrame(benchmark::State& state) {
    auto fixture = bench::BenchApp::make("shell");
    if (!fixture) {
        state.SkipWithError("no data directory or harness");
        return;
    }
    ui::Harness& harness = *fixture->harness;
    App* app = fixture->app.get();
    node::StatusSnap s;
    s.tip_height = 12'344;
    s.blocks = 12'345;
    s.live_peers = 8;
    app->status = s;
    app->page = Page::Mining;
    if (state.range(0) == 1) app->toggle_palette();
    harness.set_recording(false);
    const auto body = [&](ui::Ui& ui) {
        app->paint_background(harness.ctx());
        app->topbar(harness.ctx());
        ui.cursor.y = 132.0f;
        app->page_body(harness.ctx(), ui, 1.0f);
        app->island(harness.ctx());
        app->palette_window(harness.ctx());
    };
    for (auto _ : state) harness.frame(body);
}
BENCHMARK(BM_ShellFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
