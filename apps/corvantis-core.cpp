// corvantis-core: the desktop wallet (core::main). `--gallery DIR` draws
// every page of the widget gallery and writes one PNG screenshot per page
// into DIR, then exits.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/app/gallery.h"
#include "core/app/window.h"
#include "core/fx/motion.h"
#include "core/main/start.h"
#include "node/free_memory.h"

namespace {

int fail(const core::UiError& e) {
    // NOLINTNEXTLINE(cert-err33-c) the exit status tells the failure; a failed write to stderr has nowhere left to go.
    std::fprintf(stderr, "Error: %s\n", e.message().c_str());
    return 1;
}

int shoot_gallery(const std::string& dir, types::NetworkId network) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(core::UiError{core::UiErrorKind::ImageWriteFailed, dir + ": " + ec.message()});
    core::app::WindowOptions options = core::app::main_window_options(network);
    // Scripted time, so every run draws the same frames.
    options.fixed_step = 1.0 / 60.0;
    options.clear = core::app::GALLERY_BACKDROP;
    auto window = core::app::Window::open(options);
    if (!window) return fail(window.error());
    core::app::Gallery gallery;
    for (std::size_t page = 0; page < core::app::GALLERY_PAGES.size(); ++page) {
        gallery.page = page;
        // The notices page shows its animations part-way; the others their end state.
        const bool notices = page + 1 == core::app::GALLERY_PAGES.size();
        core::fx::REDUCE_MOTION.store(!notices, std::memory_order_relaxed);
        const int frames = notices ? 24 : 3;
        for (int i = 0; i < frames; ++i) {
            const bool last = i + 1 == frames;
            types::Result<void, core::UiError> shot;
            (*window)->draw([&](core::ui::Ctx& ctx) { gallery.draw(ctx); },
                            [&] {
                                if (last) shot = (*window)->screenshot(dir + "/" + core::app::gallery_shot_name(page));
                            });
            if (!shot) return fail(shot.error());
        }
        std::printf("%s/%s\n", dir.c_str(), core::app::gallery_shot_name(page).c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The desktop wallet runs a node of its own.
    (void)node::bound_arenas(node::kNodeArenas);
    const std::vector<std::string> args(argv, argv + argc);
    if (auto dir = core::app::option_value(args, "gallery"))
        return shoot_gallery(*dir, core::app::network_from_args(args));
    return core::main(args);
}
