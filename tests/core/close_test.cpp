// Closing the real window through the window manager (Alt+F4 under
// openbox) with the tray's rules applied each frame: close-to-tray holds a
// close only while a tray is shown and nobody chose "Quit"; without a tray
// a close always closes. Needs a display and xdotool (CTest runs it under
// scripts/gallery.sh as core_window_close); without them it is skipped.
#include <gtest/gtest.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <string>
#include <thread>

#include "core/app/window.h"
#include "core/shell/tray.h"
#include "xdotool.h"

namespace {

using namespace core;
using Clock = std::chrono::steady_clock;
using test::capture;

struct FakeTray {
    bool host = false;
    std::deque<shell::TrayMenu> menu;
    shell::TrayBackend backend() {
        shell::TrayBackend b;
        b.available = [this] { return host; };
        b.next_menu = [this]() -> std::optional<shell::TrayMenu> {
            if (menu.empty()) return std::nullopt;
            const shell::TrayMenu m = menu.front();
            menu.pop_front();
            return m;
        };
        return b;
    }
};

class WindowClose : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
        if (capture("command -v xdotool").empty()) GTEST_SKIP() << "no xdotool";
    }
    bool open() {
        app::WindowOptions o = app::main_window_options(types::NetworkId::Devnet);
        o.title = "close rule test";
        auto w = app::Window::open(o);
        if (!w) return false;
        window = std::move(*w);
        for (int i = 0; i < 15; ++i) frame();
        const auto end = Clock::now() + std::chrono::seconds(5);
        while (id.empty() && Clock::now() < end) {
            id = capture("xdotool search --name 'close rule test' 2>/dev/null");
            if (const auto nl = id.find('\n'); nl != std::string::npos) id.resize(nl);
            frame();
        }
        return !id.empty();
    }
    // One frame: events, then the tray's rules.
    void frame() {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        glfwPollEvents();
        window->draw([](ui::Ctx&) {});
        shell::tray_frame(*window, backend, close_to_tray, quitting);
    }
    // Frames until the window closes or minimises, for at most five seconds.
    void run_until_settled() {
        const auto end = Clock::now() + std::chrono::seconds(5);
        while (!window->closing() && !window->minimised() && Clock::now() < end) frame();
        // A few more: a close that was held must stay held.
        for (int i = 0; i < 5 && !window->closing(); ++i) frame();
    }
    void alt_f4() { capture("xdotool windowactivate --sync " + id + " key alt+F4 2>/dev/null"); }

    FakeTray tray;
    shell::TrayBackend backend = tray.backend();
    bool close_to_tray = false;
    bool quitting = false;
    std::unique_ptr<app::Window> window;
    std::string id;
};

TEST_F(WindowClose, CloseToTrayOnlyWithATray) {
    const struct {
        const char* what;
        bool host;
        bool close_to_tray;
        bool quitting;
        bool closes;
    } cases[] = {
        {"no tray: a close closes, whatever the setting", false, true, false, true},
        {"tray but close-to-tray off", true, false, false, true},
        {"tray and close-to-tray: minimised instead", true, true, false, false},
        {"quitting is never held", true, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tray.host = c.host;
        close_to_tray = c.close_to_tray;
        quitting = c.quitting;
        id.clear();
        ASSERT_TRUE(open()) << "the window did not appear";
        alt_f4();
        run_until_settled();
        EXPECT_EQ(window->closing(), c.closes);
        if (!c.closes) {
            EXPECT_TRUE(window->minimised());
            // "Quit" from the tray menu then closes it for good.
            tray.menu.push_back(shell::TrayMenu::Quit);
            frame();
            EXPECT_TRUE(quitting);
            EXPECT_TRUE(window->closing());
        }
        window.reset();
    }
}

}  // namespace
