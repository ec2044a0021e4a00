// CPU per frame of the widget gallery's pages.
//
//   BM_GalleryFrame/<page>     layout, painting and tessellation in the
//                              renderer-less harness (the GUI thread's share)
//   BM_GalleryFrameGL/<page>   the same frame in a real window, drawn by
//                              OpenGL and finished (glFinish); process CPU
//                              time, so a software renderer's worker threads
//                              (llvmpipe) count too. Needs a display: run it
//                              under scripts/gallery.sh --run.
#include <benchmark/benchmark.h>

#include <GL/gl.h>

#include "core/app/gallery.h"
#include "core/app/window.h"
#include "core/fx/motion.h"
#include "core/ui/harness.h"

namespace {

using namespace core;

void BM_GalleryFrame(benchmark::State& state) {
    auto h = ui::Harness::create(ImVec2(1280, 820));
    if (!h) {
        state.SkipWithError(h.error().message().c_str());
        return;
    }
    (*h)->set_recording(false);
    fx::REDUCE_MOTION.store(true);
    app::Gallery gallery;
    gallery.page = static_cast<std::size_t>(state.range(0));
    // Settle the page (pair heights, first-frame sizes) before timing.
    (*h)->frames(3, [&](ui::Ui&) { gallery.draw((*h)->ctx()); });
    std::size_t vertices = 0, commands = 0;
    for (auto _ : state) {
        (*h)->frame([&](ui::Ui&) { gallery.draw((*h)->ctx()); });
        const ImDrawData* d = ImGui::GetDrawData();
        vertices = static_cast<std::size_t>(d->TotalVtxCount);
        commands = 0;
        for (int i = 0; i < d->CmdListsCount; ++i) commands += static_cast<std::size_t>(d->CmdLists[i]->CmdBuffer.Size);
    }
    state.counters["vertices"] = static_cast<double>(vertices);
    state.counters["draw_calls"] = static_cast<double>(commands);
    state.SetLabel(std::string(app::GALLERY_PAGES[gallery.page]));
}
BENCHMARK(BM_GalleryFrame)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

void BM_GalleryFrameGL(benchmark::State& state) {
    app::WindowOptions options = app::main_window_options(types::NetworkId::Mainnet);
    options.fixed_step = 1.0 / 60.0;
    options.clear = app::GALLERY_BACKDROP;
    auto window = app::Window::open(options);
    if (!window) {
        state.SkipWithError(window.error().message().c_str());
        return;
    }
    fx::REDUCE_MOTION.store(true);
    app::Gallery gallery;
    gallery.page = static_cast<std::size_t>(state.range(0));
    auto frame = [&] { (*window)->draw([&](ui::Ctx& ctx) { gallery.draw(ctx); }, [] { glFinish(); }); };
    for (int i = 0; i < 3; ++i) frame();
    for (auto _ : state) frame();
    state.SetLabel(std::string(app::GALLERY_PAGES[gallery.page]));
}
BENCHMARK(BM_GalleryFrameGL)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

namespace {

// The floor under every frame: clear, an empty ImGui frame and the buffer swap.
void BM_BlankFrameGL(benchmark::State& state) {
    auto window = core::app::Window::open(core::app::main_window_options(types::NetworkId::Mainnet));
    if (!window) {
        state.SkipWithError(window.error().message().c_str());
        return;
    }
    auto frame = [&] { (*window)->draw([](core::ui::Ctx&) {}, [] { glFinish(); }); };
    for (int i = 0; i < 3; ++i) frame();
    for (auto _ : state) frame();
}
BENCHMARK(BM_BlankFrameGL)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
