// One frame of the shell's chrome in the renderer-less harness, on the GUI
// thread: the background wash, the shortcuts, the sidebar with its icons,
// dot field and indicator, the top bar with its node chip, the page column
// with the router and a stub page, the status island and the open command
// palette (no software renderer; the aim is well under 2 ms).
//
//   BM_ShellFrame/0    the palette closed
//   BM_ShellFrame/1    the palette open on an empty query (ten entries)
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/app/app.h"
#include "core/ui/harness.h"
#include "storage/dirlock.h"

namespace {

using namespace core;
namespace fs = std::filesystem;

void BM_ShellFrame(benchmark::State& state) {
    std::string tmpl = (fs::temp_directory_path() / "cv-bench-shell-XXXXXX").string();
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
        app->shortcuts(harness.ctx());
        app->float_sidebar(harness.ctx());
        app->topbar(harness.ctx());
        ui.cursor.y = 132.0f;
        app->page_body(harness.ctx(), ui, 1.0f);
        app->island(harness.ctx());
        app->palette_window(harness.ctx());
    };
    for (auto _ : state) harness.frame(body);
    app.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
}
BENCHMARK(BM_ShellFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
