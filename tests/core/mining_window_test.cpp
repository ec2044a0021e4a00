// The Mining page in a real window over a real devnet node in process, with
// the pointer and the keyboard of the X server (xdotool): the orb switches
// the node's mining as RPC reports it, and Tab, Right and Left move the
// thread count in the App and in the node alike. Needs a display (CTest
// runs it under scripts/gallery.sh as core_mining_window); without one, or
// without xdotool, it is skipped.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "app_fixture.h"
#include "core/app/node_start.h"
#include "core/app/window.h"
#include "devnet_rpc.h"
#include "loopback_port.h"
#include "xdotool.h"

namespace {

using namespace core;
using namespace core::test;
using Clock = std::chrono::steady_clock;

class MiningWindow : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
        if (capture("command -v xdotool").empty()) GTEST_SKIP() << "no xdotool";
        auto w = app::Window::open(app::main_window_options(DEVNET));
        if (!w) GTEST_SKIP() << w.error().message();
        window = std::move(*w);
        window->ctx().recorder = &drawn;
        data.legacy();
        rpc_port = test_ports::free_loopback_port();
        const std::uint16_t p2p_port = test_ports::free_loopback_port();
        ASSERT_NE(rpc_port, 0);
        AppEnv env = devnet_node_env(p2p_port, rpc_port);
        app = App::construct(window->ctx(), data.lock, DEVNET, env);
        app->onboarding.reset();
        app->ready = true;
        app->page = Page::Mining;
        ASSERT_TRUE(frames_until([&] { return app->status && !app->status->loading; }));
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
    // Runs an xdotool command on the window while the frames go on.
    void xdo(const std::string& actions) {
        auto done = std::async(std::launch::async, [cmd = "xdotool " + actions + " 2>/dev/null"] { capture(cmd); });
        frames_until([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        for (int i = 0; i < 5; ++i) frame();
    }
    void click(std::string_view label) {
        frame();
        const auto* w = drawn.find_widget(label);
        ASSERT_NE(w, nullptr) << label;
        const ImVec2 at = w->rect.GetCenter();
        xdo("windowactivate --sync " + id + " mousemove --window " + id + " " + std::to_string(static_cast<int>(at.x)) +
            " " + std::to_string(static_cast<int>(at.y)) + " sleep 0.2 click 1");
    }
    void key(const std::string& name) { xdo("windowactivate --sync " + id + " key --window " + id + " " + name); }
    bool rpc_says(const std::string& name, const std::string& value) {
        return member(rpc_status(rpc_port), name) == value;
    }

    std::unique_ptr<app::Window> window;
    ui::Recorder drawn;
    DataDir data;
    std::uint16_t rpc_port = 0;
    std::unique_ptr<App> app;
    std::string id;
};

TEST_F(MiningWindow, OrbAndKeyboardDriveTheNode) {
    click("Start mining");
    ASSERT_TRUE(frames_until([&] { return rpc_says("mining", "true"); }));
    ASSERT_TRUE(frames_until([&] { return drawn.find_widget("Stop mining") != nullptr; }));
    click("Stop mining");
    ASSERT_TRUE(frames_until([&] { return rpc_says("mining", "false"); }));

    const std::string first = "mining-threads " + std::to_string(app->mining_threads);
    bool focused = false;
    for (int i = 0; i < 8 && !focused; ++i) {
        key("Tab");
        const auto* s = drawn.find_widget(first);
        focused = s && s->focused;
    }
    ASSERT_TRUE(focused) << "Tab reaches the slider";
    key("Right");
    const std::size_t after_right = app->mining_threads;
    ASSERT_TRUE(frames_until([&] { return rpc_says("mining_threads", std::to_string(after_right)); }));
    for (int i = 0; i < 6; ++i) key("Left");
    EXPECT_EQ(app->mining_threads, 1u);
    EXPECT_TRUE(frames_until([&] { return rpc_says("mining_threads", "1"); }));
}

}  // namespace
