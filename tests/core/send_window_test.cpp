// The Send page in a real window over a real devnet node in process, typed
// into with the X server's keyboard (xdotool): a pasted request whose
// amount has a leading zero is refused with its text, and the offline
// signing card writes a request from the form. Needs a display (CTest runs
// it under scripts/gallery.sh as core_send_window); without one, or without
// xdotool, it is skipped.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <regex>
#include <string>

#include "app_fixture.h"
#include "core/app/node_start.h"
#include "core/app/window.h"
#include "core/pages/air_card.h"
#include "loopback_port.h"
#include "xdotool.h"

namespace {

using namespace core;
using namespace core::test;
using Clock = std::chrono::steady_clock;

std::string address_of(std::uint8_t n) {
    std::array<std::uint8_t, 32> seed{};
    seed[0] = n;
    return crypto::WalletKeys::from_seed(seed).address().encode();
}

class SendWindow : public ::testing::Test {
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
        app = App::construct(window->ctx(), data.lock, DEVNET, devnet_node_env(p2p_port, rpc_port));
        app->onboarding.reset();
        app->ready = true;
        app->page = Page::Send;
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
    template <class F>
    bool frames_until(F done) {
        const auto end = Clock::now() + std::chrono::seconds(30);
        while (!done() && Clock::now() < end) {
            window->wait_for_frame();
            frame();
        }
        return done();
    }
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
    void type(const std::string& text) { xdo("windowactivate --sync " + id + " type --delay 15 '" + text + "'"); }

    std::unique_ptr<app::Window> window;
    ui::Recorder drawn;
    DataDir data;
    std::unique_ptr<App> app;
    std::string id;
};

TEST_F(SendWindow, ATypedRequestWithALeadingZeroAmountIsRefused) {
    click("send-recipient");
    type("corvantis:" + address_of(2) + "?network=devnet&amount=007");
    EXPECT_TRUE(frames_until([&] {
        return app->send_recipient == "corvantis:" + address_of(2) + "?network=devnet&amount=007";
    })) << app->send_recipient;
    EXPECT_TRUE(frames_until([&] {
        return drawn.find_text("The amount must be a whole number of darks, with no sign, decimal point or spaces.") !=
               nullptr;
    }));
    EXPECT_EQ(drawn.find_widget("Use this request"), nullptr);
}

TEST_F(SendWindow, TheOfflineCardWritesARequestFromTheForm) {
    click("send-recipient");
    type(address_of(2));
    click("send-amount");
    type("1.25");
    ASSERT_TRUE(frames_until([&] { return app->send_amount == "1.25"; })) << app->send_amount;
    click("Offline signing · Air");
    click("Write a request from the form above");
    ASSERT_TRUE(frames_until([&] { return app->air_request.has_value(); }));
    const std::string text = app->air_request->to_package();
    const std::regex shape(
        "^corvantis-air:intent:1\\|network=devnet\\|to=cv1[0-9a-f]{136}\\|amount=[0-9]+\\|fee=100000\\|tip=[0-9]+\\|"
        "nonce=[0-9a-f]{64}\\|expires=[0-9]+$");
    EXPECT_TRUE(std::regex_match(text, shape)) << text;
    EXPECT_NE(text.find("amount=125000000|"), std::string::npos) << text;
    EXPECT_TRUE(frames_until([&] { return drawn.find_text(views::AIR_WRITTEN_NOTE) != nullptr; }));
}

}  // namespace
