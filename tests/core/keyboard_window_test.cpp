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
#include <future>
#include <string>
#include <string_view>

#include "app_fixture.h"
#include "core/app/node_start.h"
#include "core/app/settings.h"
#include "core/app/window.h"
#include "loopback_port.h"
#include "xdotool.h"

namespace {

using namespace core;
using namespace core::test;
using Clock = std::chrono::steady_clock;

// The top bar's title card draws the title at this size; the sidebar's row
// of the same name is smaller.
constexpr float TITLE_SIZE = 28.0f;

class KeyboardWindow : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
        if (capture("command -v xdotool").empty()) GTEST_SKIP() << "no xdotool";
        auto w = app::Window::open(app::main_window_options(DEVNET));
        if (!w) GTEST_SKIP() << w.error().message();
        window = std::move(*w);
        window->ctx().recorder = &drawn;
        data.legacy();
        const std::uint16_t rpc_port = test_ports::free_loopback_port();
        const std::uint16_t p2p_port = test_ports::free_loopback_port();
        ASSERT_NE(rpc_port, 0);
        ASSERT_NE(p2p_port, 0);
        AppEnv env = devnet_node_env(p2p_port, rpc_port);
        app = App::construct(window->ctx(), data.lock, DEVNET, env);
        app->onboarding.reset();
        // The window is looked for while frames are drawn, as it maps.
        const auto end = Clock::now() + std::chrono::seconds(10);
        while (id.empty() && Clock::now() < end) {
            id = capture("xdotool search --name '" + app::main_window_title(DEVNET) + "' 2>/dev/null");
            if (const auto nl = id.find('\n'); nl != std::string::npos) id.resize(nl);
            frame();
        }
        ASSERT_FALSE(id.empty());
    }
    void TearDown() override {
        app.reset();
        if (window) window->ctx().recorder = nullptr;
        window.reset();
    }

    void frame() {
        drawn.clear();
        window->draw([&](ui::Ctx& ctx) { app->update(ctx, FrameInput{Clock::now(), window->focused(), false}); });
    }
    // Frames (paced as the window paces them) until `done`, at most 30 s.
    template <class F>
    bool frames_until(F done) {
        const auto end = Clock::now() + std::chrono::seconds(30);
        while (!done() && Clock::now() < end) {
            window->wait_for_frame();
            frame();
        }
        return done();
    }
    // Runs xdotool on the focused window while the frames go on. The
    // toolkit sees a key only while it is down at a frame, so each press is
    // held for a while rather than tapped.
    void xdo(const std::string& actions) {
        const std::string cmd = "xdotool windowactivate --sync " + id + " " + actions + " 2>/dev/null";
        auto done = std::async(std::launch::async, [cmd] { capture(cmd); });
        frames_until([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        for (int i = 0; i < 5; ++i) frame();
    }
    void press(const std::string& keys) { xdo("keydown " + keys + " sleep 0.25 keyup " + keys); }
    void type(const std::string& text) { xdo("type --delay 120 '" + text + "'"); }

    bool top_bar_shows(std::string_view title, std::string_view description) const {
        bool titled = false;
        for (const ui::DrawnText& t : drawn.texts)
            if (t.text == title && t.font_size == TITLE_SIZE) titled = true;
        return titled && drawn.find_text(description) != nullptr;
    }

    std::unique_ptr<app::Window> window;
    ui::Recorder drawn;
    DataDir data;
    std::unique_ptr<App> app;
    std::string id;
};

TEST_F(KeyboardWindow, ShortcutsAndPaletteOnceReady) {
    // Nothing forces readiness: the sync worker scans the wallet up to the
    // node's tip and the getting-ready screen lets the shell through.
    ASSERT_TRUE(frames_until([&] { return app->ready && app->shown == Shown::Shell; }))
        << "the wallet catches up with the devnet node";
    frame();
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
        press(s.keys);
        EXPECT_TRUE(frames_until([&] { return app->page == s.page; })) << s.keys;
        EXPECT_TRUE(frames_until([&] { return top_bar_shows(s.title, s.description); })) << s.keys;
    }

    // A query nothing matches, then Escape closes the palette.
    press("ctrl+k");
    ASSERT_TRUE(frames_until([&] { return app->palette_query.has_value(); }));
    type("zzz");
    EXPECT_TRUE(frames_until([&] { return drawn.find_text("Nothing matches.") != nullptr; }));
    EXPECT_EQ(app->palette_query, std::optional<std::string>("zzz"));
    press("Escape");
    EXPECT_TRUE(frames_until([&] { return !app->palette_query.has_value(); })) << "Escape closes the palette";

    // "mot" leaves "Reduce motion"; Enter runs it, stores it and closes.
    ASSERT_FALSE(app::read_setting(data.dir, "reduce_motion").has_value());
    press("ctrl+k");
    ASSERT_TRUE(frames_until([&] { return app->palette_query.has_value(); }));
    EXPECT_EQ(*app->palette_query, "") << "the palette opens empty again";
    type("mot");
    EXPECT_TRUE(frames_until([&] { return drawn.find_text("Reduce motion") != nullptr; }));
    press("Return");
    EXPECT_TRUE(frames_until([&] { return !app->palette_query.has_value(); })) << "Enter closes the palette";
    EXPECT_TRUE(app->reduce_motion);
    EXPECT_EQ(app::read_setting(data.dir, "reduce_motion"), std::optional<std::string>("1"));

    press("ctrl+k");
    ASSERT_TRUE(frames_until([&] { return app->palette_query.has_value(); }));
    EXPECT_TRUE(frames_until([&] { return drawn.find_text("Turn animations back on") != nullptr; }));
    EXPECT_EQ(drawn.find_text("Reduce motion"), nullptr);
}

}  // namespace
