// Screenshots of the Settings page's Contacts, Node and About workspaces and
// of the Window card, drawn by the frame loop in a real window. Needs a
// display (CTest runs it under scripts/gallery.sh as core_settings_shots);
// without one it is skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app_fixture.h"
#include "core/app/window.h"
#include "core/pages/node_settings.h"
#include "core/theme/theme.h"
#include "core/ui/panel.h"

namespace {

using namespace core;
using namespace core::test;

TEST(SettingsShots, EachWorkspace) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    auto w = app::Window::open(app::main_window_options(DEVNET));
    if (!w) GTEST_SKIP() << w.error().message();
    std::unique_ptr<app::Window> window = std::move(*w);
    DataDir data;
    data.legacy();
    AppEnv env;
    env.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    auto app = App::construct(window->ctx(), data.lock, DEVNET, env);
    app->page = Page::Settings;
    app->address_book.entries.push_back(
        {"Ada", crypto::WalletKeys::from_seed(std::array<std::uint8_t, 32>{1}).address().encode()});
    const std::filesystem::path dir = CV_SETTINGS_SHOT_DIR;
    std::filesystem::create_directories(dir);
    struct Shot {
        std::uint32_t workspace;
        const char* name;
        bool card;  // the Window card alone: it sits below the Node workspace's fold
    };
    for (const Shot& s : {Shot{2, "settings-contacts.png", false}, Shot{3, "settings-node.png", false},
                          Shot{3, "settings-window.png", true}, Shot{4, "settings-about.png", false}}) {
        window->ctx().memory.put(ui::make_id("page-workspace", "settings"), s.workspace);
        const auto body = [&](ui::Ctx& ctx) {
            if (!s.card) {
                app->update(ctx, FrameInput{});
                return;
            }
            theme::apply(ctx);
            ui::Panel panel(ctx, "##window-card", ImRect(ImVec2(60, 60), ImVec2(780, 700)));
            views::window_card(*app, panel.ui());
        };
        for (int i = 0; i < 40; ++i) window->draw(body);
        window->draw(body, [&] { ASSERT_TRUE(window->screenshot((dir / s.name).string())) << s.name; });
        EXPECT_GT(std::filesystem::file_size(dir / s.name), 1000u) << s.name;
    }
    app.reset();
}

}  // namespace
