// The Mining page in a real window over a real devnet node in process, with
// the pointer and the keyboard of the X server (xdotool): the orb switches
// the node's mining as RPC reports it, and Tab, Right and Left move the
// thread count in the App and in the node alike. Needs a display (CTest
// runs it under scripts/gallery.sh as core_mining_window); without one, or
// without xdotool, it is skipped.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "app_fixture.h"
#include "core/app/node_start.h"
#include "devnet_rpc.h"
#include "loopback_port.h"
#include "window_driver.h"

namespace {

using namespace core;
using namespace core::test;

class MiningWindow : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = WindowDriver::missing(); !why.empty()) GTEST_SKIP() << why;
        if (const std::string why = win.open(DEVNET); !why.empty()) GTEST_SKIP() << why;
        data.legacy();
        rpc_port = test_ports::free_loopback_port();
        const std::uint16_t p2p_port = test_ports::free_loopback_port();
        ASSERT_NE(rpc_port, 0);
        AppEnv env = devnet_node_env(p2p_port, rpc_port);
        app = App::construct(win.ctx(), data.lock, DEVNET, env);
        app->onboarding.reset();
        app->ready = true;
        app->page = Page::Mining;
        win.app = app.get();
        ASSERT_TRUE(frames_until([&] { return app->status && !app->status->loading; }));
        ASSERT_FALSE(win.id().empty());
    }

    template <class F>
    bool frames_until(F done) {
        return win.frames_until(done);
    }
    bool rpc_says(const std::string& name, const std::string& value) {
        return member(rpc_status(rpc_port), name) == value;
    }

    WindowDriver win;
    DataDir data;
    std::uint16_t rpc_port = 0;
    std::unique_ptr<App> app;
};

TEST_F(MiningWindow, OrbAndKeyboardDriveTheNode) {
    ASSERT_TRUE(win.click("Start mining"));
    ASSERT_TRUE(frames_until([&] { return rpc_says("mining", "true"); }));
    ASSERT_TRUE(frames_until([&] { return win.drawn.find_widget("Stop mining") != nullptr; }));
    ASSERT_TRUE(win.click("Stop mining"));
    ASSERT_TRUE(frames_until([&] { return rpc_says("mining", "false"); }));

    const std::string first = "mining-threads " + std::to_string(app->mining_threads);
    bool focused = false;
    for (int i = 0; i < 8 && !focused; ++i) {
        win.key("Tab");
        const auto* s = win.drawn.find_widget(first);
        focused = s && s->focused;
    }
    ASSERT_TRUE(focused) << "Tab reaches the slider";
    win.key("Right");
    const std::size_t after_right = app->mining_threads;
    ASSERT_TRUE(frames_until([&] { return rpc_says("mining_threads", std::to_string(after_right)); }));
    for (int i = 0; i < 6; ++i) win.key("Left");
    EXPECT_EQ(app->mining_threads, 1u);
    EXPECT_TRUE(frames_until([&] { return rpc_says("mining_threads", "1"); }));
}

}  // namespace
