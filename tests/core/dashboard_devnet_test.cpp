// The Dashboard end to end: a real window under the test display, the
// frame loop over an in-process devnet node with no peers, and a wallet on
// disk. The page shows what the node's polled status and the wallet's
// published view say, and "Open Backup", clicked through the window system,
// lands on the Recovery workspace with its words hidden; revealing them and
// acknowledging the written backup keeps the reminder away after a restart
// over the same data directory. Needs a display and xdotool (CTest runs it
// under scripts/gallery.sh); skipped otherwise.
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
#include "crypto/keys.h"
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
        {
            auto wallet = wallet::Wallet::open_at(data.dir, DEVNET, "core.seed");
            ASSERT_TRUE(wallet) << wallet.error().display();
            words = std::string(crypto::as_text(wallet->keys.to_mnemonic()));
        }
        launch();
    }
    // The App over the data directory, with a fresh node: the App's drop
    // stops the node it was given, as it stops its own.
    void launch() {
        shell.reset();
        devnet.reset();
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
    bool dashboard_shown() {
        return frames_until([&] { return shell->status && !shell->status->loading && shell->shown == Shown::Shell; });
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
    // Clicks the widget drawn with `label`, wheeling the page down first
    // while it is below the window's bottom edge.
    void click(std::string_view label) {
        const app::WindowOptions size;
        const float bottom = static_cast<float>(size.height) - 20.0f;
        for (int i = 0; i < 40; ++i) {
            const ui::WidgetInfo* w = drawn.find_widget(label);
            if (!w || w->rect.Max.y < bottom) break;
            const std::string id = window_id();
            ASSERT_FALSE(id.empty());
            capture("xdotool mousemove --window " + id + " " + std::to_string(size.width / 2) + " " +
                    std::to_string(size.height / 2) + " click 5 2>/dev/null");
            for (int f = 0; f < 4; ++f) frame();
        }
        const ui::WidgetInfo* w = drawn.find_widget(label);
        ASSERT_NE(w, nullptr) << label;
        click_at(w->rect.GetCenter());
    }
    void click_at(ImVec2 at) {
        const std::string id = window_id();
        ASSERT_FALSE(id.empty());
        capture("xdotool windowactivate --sync " + id + " mousemove --window " + id + " " +
                std::to_string(static_cast<int>(at.x)) + " " + std::to_string(static_cast<int>(at.y)) +
                " sleep 0.2 click 1 2>/dev/null");
    }

    DataDir data;
    std::string words;  // the wallet's recovery words
    ui::Recorder drawn;
    std::unique_ptr<app::Window> window;
    std::unique_ptr<App> shell;
    std::unique_ptr<devnet_test::DevnetNode> devnet;
};

TEST_F(DashboardDevnet, ZeroPeersAndTheBackupAcknowledged) {
    ASSERT_TRUE(dashboard_shown());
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
    EXPECT_EQ(drawn.find_text(words), nullptr);

    // A plaintext wallet reveals after a confirmation, not a password.
    click("Reveal 24 words");
    ASSERT_TRUE(frames_until([&] { return drawn.find_widget("Reveal") != nullptr; }));
    EXPECT_EQ(drawn.find_widget("Vault password"), nullptr);
    click("Reveal");
    ASSERT_TRUE(frames_until([&] { return drawn.find_text(words) != nullptr; })) << "the words are revealed";
    EXPECT_FALSE(fs::exists(data.dir / "backup_acked"));

    click("I wrote these words down");
    ASSERT_TRUE(frames_until([&] { return drawn.find_widget("I wrote these words down") == nullptr; }));
    EXPECT_TRUE(shell->backup_acked);
    EXPECT_EQ(read_text(data.dir / "backup_acked"), "1");

    // Restarted over the same directory, the Dashboard has no reminder.
    launch();
    ASSERT_TRUE(dashboard_shown());
    frame();
    EXPECT_EQ(shell->page, Page::Dashboard);
    EXPECT_NE(drawn.find_text("SPENDABLE"), nullptr);
    EXPECT_EQ(drawn.find_text("Write down the 24 words"), nullptr);
    EXPECT_EQ(drawn.find_widget("Open Backup"), nullptr);
}

}  // namespace
