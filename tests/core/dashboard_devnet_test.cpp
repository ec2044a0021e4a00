// The Dashboard end to end: a real window under the test display, the
// frame loop over an in-process devnet node with no peers, and a wallet on
// disk. The page shows what the node's polled status and the wallet's
// published view say, and "Open Backup", clicked through the window system,
// lands on the Recovery workspace with its words hidden. Needs a display
// and xdotool (CTest runs it under scripts/gallery.sh); skipped otherwise.
#include <gtest/gtest.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "core/app/window.h"
#include "core/ui/panel.h"
#include "devnet_app.h"
#include "xdotool.h"

namespace {

using namespace core;
using namespace core::test;
using Clock = std::chrono::steady_clock;

class DashboardDevnet : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
        if (capture("command -v xdotool").empty()) GTEST_SKIP() << "no xdotool";
        auto w = app::Window::open(app::main_window_options(DEVNET));
        if (!w) GTEST_SKIP() << w.error().message();
        window = std::move(*w);
        window->ctx().recorder = &drawn;
        data.legacy();  // an empty plaintext wallet
        AppEnv env;
        env.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
        env.hardware_threads = 4;
        shell = App::construct(window->ctx(), data.lock, DEVNET, env);
        devnet = devnet_test::DevnetNode::start({});
        attach(*shell, *devnet);
        shell->onboarding.reset();
        // The getting-ready screen is passed: its wallet scan is not what
        // this page is about.
        shell->ready = true;
    }
    void TearDown() override {
        if (window) window->ctx().recorder = nullptr;
        shell.reset();
        devnet.reset();
        window.reset();
    }

    void frame() {
        window->wait_for_frame();
        drawn.clear();
        window->draw([&](ui::Ctx& ctx) { shell->update(ctx, FrameInput{Clock::now(), true, false}); });
    }
    // Frames until `done`, for at most ten seconds.
    template <class F>
    bool frames_until(F done) {
        const auto end = Clock::now() + std::chrono::seconds(10);
        while (!done() && Clock::now() < end) frame();
        return done();
    }
    std::string window_id() {
        std::string id = capture("xdotool search --name '" + app::main_window_title(DEVNET) + "' 2>/dev/null");
        if (const auto nl = id.find('\n'); nl != std::string::npos) id.resize(nl);
        return id;
    }
    void click_at(ImVec2 at) {
        const std::string id = window_id();
        ASSERT_FALSE(id.empty());
        capture("xdotool windowactivate --sync " + id + " mousemove --window " + id + " " +
                std::to_string(static_cast<int>(at.x)) + " " + std::to_string(static_cast<int>(at.y)) +
                " sleep 0.2 click 1 2>/dev/null");
    }

    DataDir data;
    ui::Recorder drawn;
    std::unique_ptr<app::Window> window;
    std::unique_ptr<App> shell;
    std::unique_ptr<devnet_test::DevnetNode> devnet;
};

TEST_F(DashboardDevnet, ZeroPeersAndOpenBackup) {
    ASSERT_TRUE(frames_until([&] { return shell->status && !shell->status->loading && shell->shown == Shown::Shell; }));
    frame();
    EXPECT_EQ(shell->page, Page::Dashboard);
    EXPECT_EQ(shell->status->live_peers, 0u);
    const std::string devnet_line =
        "Local Devnet: zero peers is expected. Start mining to create Devnet test coins; this app does not sync "
        "Mainnet and test coins have no value.";
    for (const std::string& text :
         {std::string("SPENDABLE"), std::string("DEVNET"), std::string("0 outputs"),
          std::string("No peers \xC2\xB7 local block 0"), devnet_line, std::string("Write down the 24 words")})
        EXPECT_NE(drawn.find_text(text), nullptr) << text;

    shell->recovery_reveal.words = true;
    const ui::WidgetInfo* open = drawn.find_widget("Open Backup");
    ASSERT_NE(open, nullptr);
    click_at(open->rect.GetCenter());
    ASSERT_TRUE(frames_until([&] { return shell->page == Page::Settings; }));
    frame();
    EXPECT_FALSE(shell->recovery_reveal.words) << "the words are hidden";
    const ui::WidgetInfo* recovery = drawn.find_widget("Recovery");
    ASSERT_NE(recovery, nullptr);
    EXPECT_TRUE(recovery->selected) << "the Recovery workspace is open";
}

}  // namespace
