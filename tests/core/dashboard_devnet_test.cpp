// The Dashboard end to end: a real window under the test display, the
// frame loop over an in-process devnet node with no peers, and a wallet on
// disk. The page shows what the node's polled status and the wallet's
// published view say, and "Open Backup", clicked through the window system,
// lands on the Recovery workspace with its words hidden; revealing them and
// acknowledging the written backup keeps the reminder away after a restart
// over the same data directory. Needs a display and xdotool (CTest runs it
// under scripts/gallery.sh); skipped otherwise.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "crypto/keys.h"
#include "devnet_app.h"
#include "window_driver.h"

namespace {

using namespace core;
using namespace core::test;

class DashboardDevnet : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = WindowDriver::missing(); !why.empty()) GTEST_SKIP() << why;
        if (const std::string why = win.open(DEVNET); !why.empty()) GTEST_SKIP() << why;
        // The words are revealed below: a window manager moving the focus
        // must not hide them.
        win.assume_focus = true;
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
        win.app = nullptr;
        shell.reset();
        devnet.reset();
        AppEnv env;
        env.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
        env.hardware_threads = 4;
        shell = App::construct(win.ctx(), data.lock, DEVNET, env);
        devnet = devnet_test::DevnetNode::start({});
        attach(*shell, *devnet);
        shell->onboarding.reset();
        // The getting-ready screen is passed: its wallet scan is not what
        // this page is about.
        shell->ready = true;
        win.app = shell.get();
    }
    bool dashboard_shown() {
        return win.frames_until(
            [&] { return shell->status && !shell->status->loading && shell->shown == Shown::Shell; },
            std::chrono::seconds(10));
    }
    void TearDown() override {
        shell.reset();
        devnet.reset();
    }
    void frame() { win.frame(); }
    template <class F>
    bool frames_until(F done) {
        return win.frames_until(done, std::chrono::seconds(10));
    }

    WindowDriver win;
    DataDir data;
    std::string words;  // the wallet's recovery words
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
        EXPECT_NE(win.drawn.find_text(text), nullptr) << text;

    shell->recovery_reveal.words = true;
    const ui::WidgetInfo* open = win.drawn.find_widget("Open Backup");
    ASSERT_NE(open, nullptr);
    win.click_at(open->rect.GetCenter());
    ASSERT_TRUE(frames_until([&] { return shell->page == Page::Settings; }));
    frame();
    EXPECT_FALSE(shell->recovery_reveal.words) << "the words are hidden";
    const ui::WidgetInfo* recovery = win.drawn.find_widget("Recovery");
    ASSERT_NE(recovery, nullptr);
    EXPECT_TRUE(recovery->selected) << "the Recovery workspace is open";
    EXPECT_EQ(win.drawn.find_text(words), nullptr);

    // A plaintext wallet reveals after a confirmation, not a password.
    ASSERT_TRUE(win.click("Reveal 24 words"));
    ASSERT_TRUE(frames_until([&] { return win.drawn.find_widget("Reveal") != nullptr; }));
    EXPECT_EQ(win.drawn.find_widget("Vault password"), nullptr);
    ASSERT_TRUE(win.click("Reveal"));
    ASSERT_TRUE(frames_until([&] { return win.drawn.find_text(words) != nullptr; })) << "the words are revealed";
    EXPECT_FALSE(fs::exists(data.dir / "backup_acked"));

    ASSERT_TRUE(win.click("I wrote these words down"));
    ASSERT_TRUE(frames_until([&] { return win.drawn.find_widget("I wrote these words down") == nullptr; }));
    EXPECT_TRUE(shell->backup_acked);
    EXPECT_EQ(read_text(data.dir / "backup_acked"), "1");

    // Restarted over the same directory, the Dashboard has no reminder.
    launch();
    ASSERT_TRUE(dashboard_shown());
    frame();
    EXPECT_EQ(shell->page, Page::Dashboard);
    EXPECT_NE(win.drawn.find_text("SPENDABLE"), nullptr);
    EXPECT_EQ(win.drawn.find_text("Write down the 24 words"), nullptr);
    EXPECT_EQ(win.drawn.find_widget("Open Backup"), nullptr);
}

}  // namespace
