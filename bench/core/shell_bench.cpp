// One frame of the shell's chrome in the renderer-less harness, on the GUI
// thread: the background wash, the shortcuts, the sidebar with its icons,
// dot field and indicator, the top bar with its node chip, the page column
// with the router and a stub page, the status island and the open command
// palette (no software renderer; the aim is well under 2 ms).
//
//   BM_ShellFrame/0    the palette closed
//   BM_ShellFrame/1    the palette open on an empty query (ten entries)
#include <benchmark/benchmark.h>

#include "bench_app.h"

namespace {

using namespace core;

void BM_ShellFrame(benchmark::State& state) {
    auto fixture = bench::BenchApp::make("shell");
    if (!fixture) {
        state.SkipWithError("no data directory or harness");
        return;
    }
    App& app = *fixture->app;
    ui::Ctx& ctx = fixture->harness->ctx();
    app.status = bench::BenchApp::synced_status();
    app.page = Page::Mining;
    if (state.range(0) == 1) app.toggle_palette();
    fixture->harness->set_recording(false);
    const auto body = [&](ui::Ui& ui) {
        app.paint_background(ctx);
        app.shortcuts(ctx);
        app.float_sidebar(ctx);
        app.topbar(ctx);
        ui.cursor.y = 132.0f;
        app.page_body(ctx, ui, 1.0f);
        app.island(ctx);
        app.palette_window(ctx);
    };
    for (auto _ : state) fixture->harness->frame(body);
}
BENCHMARK(BM_ShellFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
