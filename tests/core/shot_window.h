// The review screenshots' window and shot: one fixed step a frame and the
// theme's clear colour, so that every run draws the same picture, and a
// page drawn a few frames to settle before the last one is written.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/app/app.h"
#include "core/app/window.h"
#include "core/ui/panel.h"
#include "wallet_fixture.h"

namespace core::test {

// `height` 0: the main window's.
inline types::Result<std::unique_ptr<app::Window>, UiError> open_shot_window(int height = 0) {
    app::WindowOptions options = app::main_window_options(types::NetworkId::Devnet);
    if (height > 0) options.height = height;
    options.fixed_step = 1.0 / 60.0;
    options.clear = Color::hex(0x160F26);
    return app::Window::open(options);
}

// The App a shot draws: the wallet in `data`, no node, and the status of a
// devnet node at block 1,205.
inline std::unique_ptr<App> shot_app(app::Window& window, const DataDir& data) {
    AppEnv env;
    env.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    env.hardware_threads = 4;
    auto app = App::construct(window.ctx(), data.lock, types::NetworkId::Devnet, env);
    node::StatusSnap s;
    s.blocks = 1'205;
    s.tip_height = 1'204;
    app->status = s;
    return app;
}

// Draws `body` four frames, writes the fifth to `path` and checks that a
// picture of some size came out.
inline void shoot(app::Window& window, const std::function<void(ui::Ctx&)>& body, const std::string& path) {
    for (int i = 0; i < 4; ++i) window.draw(body);
    bool written = false;
    window.draw(body, [&] { written = static_cast<bool>(window.screenshot(path)); });
    EXPECT_TRUE(written) << path;
    EXPECT_GT(std::filesystem::file_size(path), 10'000U) << path;
}

// Shoots the App's current page over its background, inside the page
// margin; `before` runs at the start of each frame.
inline void shoot_page(app::Window& window, App& app, const std::string& path,
                       const std::function<void(ui::Ctx&)>& before = {}) {
    const auto body = [&](ui::Ctx& ctx) {
        if (before) before(ctx);
        app.paint_background(ctx);
        const ImVec2 screen = ctx.screen_size();
        ui::Panel panel(ctx, "##page-shot", ImRect(ImVec2(28, 28), ImVec2(screen.x - 28, screen.y - 28)));
        app.page_body(ctx, panel.ui(), 1.0f);
    };
    shoot(window, body, path);
}

}  // namespace core::test
