// The shell's keyboard in a real window, keys from the X server (xdotool):
// a plaintext devnet wallet over the embedded devnet node, the getting-ready
// screen passed by the wallet catching up through the sync worker, then the
// page shortcuts as the top bar shows them and the command palette's
// filter, Escape and Enter, down to the setting file a command writes.
// Needs a display (CTest runs it under scripts/gallery.sh as
// core_keyboard_window); without one, or without xdotool, it is skipped.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app_fixture.h"
#include "core/app/node_start.h"
#include "core/app/settings.h"
#include "loopback_port.h"
#include "window_driver.h"

namespace {

using namespace core;
using namespace core::test;

// The top bar's title card draws the title at this size; the sidebar's row
// of the same name is smaller.
constexpr float TITLE_SIZE = 28.0f;

class KeyboardWindow : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = WindowDriver::missing(); !why.empty()) GTEST_SKIP() << why;
        if (const std::string why = win.open(DEVNET); !why.empty()) GTEST_SKIP() << why;
        data.legacy();
        const std::uint16_t rpc_port = test_ports::free_loopback_port();
        const std::uint16_t p2p_port = test_ports::free_loopback_port();
        ASSERT_NE(rpc_port, 0);
        ASSERT_NE(p2p_port, 0);
        AppEnv env = devnet_node_env(p2p_port, rpc_port);
        app = App::construct(win.ctx(), data.lock, DEVNET, env);
        app->onboarding.reset();
        win.app = app.get();
        ASSERT_FALSE(win.id().empty());
    }

    bool top_bar_shows(std::string_view title, std::string_view description) const {
        bool titled = false;
        for (const ui::DrawnText& t : win.drawn.texts)
            if (t.text == title && t.font_size == TITLE_SIZE) titled = true;
        return titled && win.shows(description);
    }
    template <class F>
    bool frames_until(F done) {
        return win.frames_until(done);
    }

    WindowDriver win;
    DataDir data;
    std::unique_ptr<App> app;
};

TEST_F(KeyboardWindow, ShortcutsAndPaletteOnceReady) {
    // Nothing forces readiness: the sync worker scans the wallet up to the
    // node's tip and the getting-ready screen lets the shell through.
    ASSERT_TRUE(frames_until([&] { return app->ready && app->shown == Shown::Shell; }))
        << "the wallet catches up with the devnet node";
    win.frame();
    ASSERT_TRUE(top_bar_shows("Dashboard", "Your balance, recent activity and network health at a glance."));

    // Ctrl+N opens the Nth page of the sidebar's order.
    struct Shortcut {
        std::string keys;
        Page page;
        std::string_view title;
        std::string_view description;
    };
    const Shortcut shortcuts[] = {
        {"ctrl+4", Page::Activity, "Activity", "Payments, mining rewards, confirmation status and receipts."},
        {"ctrl+7", Page::Settings, "Settings", "Manage backups, privacy and wallet maintenance."},
        {"ctrl+1", Page::Dashboard, "Dashboard", "Your balance, recent activity and network health at a glance."},
    };
    for (const Shortcut& s : shortcuts) {
        win.press(s.keys);
        EXPECT_TRUE(frames_until([&] { return app->page == s.page; })) << s.keys;
        EXPECT_TRUE(frames_until([&] { return top_bar_shows(s.title, s.description); })) << s.keys;
    }

    // A query nothing matches, then Escape closes the palette.
    win.press("ctrl+k");
    ASSERT_TRUE(frames_until([&] { return app->palette_query.has_value(); }));
    win.type("zzz");
    EXPECT_TRUE(frames_until([&] { return win.drawn.find_text("Nothing matches.") != nullptr; }));
    EXPECT_EQ(app->palette_query, std::optional<std::string>("zzz"));
    win.press("Escape");
    EXPECT_TRUE(frames_until([&] { return !app->palette_query.has_value(); })) << "Escape closes the palette";

    // "mot" leaves "Reduce motion"; Enter runs it, stores it and closes.
    ASSERT_FALSE(app::read_setting(data.dir, "reduce_motion").has_value());
    win.press("ctrl+k");
    ASSERT_TRUE(frames_until([&] { return app->palette_query.has_value(); }));
    EXPECT_EQ(*app->palette_query, "") << "the palette opens empty again";
    win.type("mot");
    EXPECT_TRUE(frames_until([&] { return win.drawn.find_text("Reduce motion") != nullptr; }));
    win.press("Return");
    EXPECT_TRUE(frames_until([&] { return !app->palette_query.has_value(); })) << "Enter closes the palette";
    EXPECT_TRUE(app->reduce_motion);
    EXPECT_EQ(app::read_setting(data.dir, "reduce_motion"), std::optional<std::string>("1"));

    win.press("ctrl+k");
    ASSERT_TRUE(frames_until([&] { return app->palette_query.has_value(); }));
    EXPECT_TRUE(frames_until([&] { return win.drawn.find_text("Turn animations back on") != nullptr; }));
    EXPECT_EQ(win.drawn.find_text("Reduce motion"), nullptr);
}

}  // namespace
