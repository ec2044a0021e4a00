// The Receive page and the Activity page's receipts in a real window, the
// desktop's embedded devnet node dialling a second devnet node on loopback
// (proxy off, every port from the OS), with the pointer and keyboard of the
// X server (xdotool) and the clipboard read by another X client (xclip)
// while the window owns it. Needs a display (CTest runs it under
// scripts/gallery.sh as core_receipt_window); without one, or without
// xdotool or xclip, it is skipped.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>

#include "core/app/window.h"
#include "core/pages/proof_cards.h"
#include "devnet_app.h"
#include "loopback_port.h"
#include "wallet/receipt.h"
#include "window_driver.h"

namespace {

using namespace core;
using namespace core::test;
using Clock = std::chrono::steady_clock;

class ReceiptWindow : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = WindowDriver::missing({"xdotool", "xclip"}); !why.empty()) GTEST_SKIP() << why;
        if (const std::string why = win.open(DEVNET); !why.empty()) GTEST_SKIP() << why;
        win.before_update = [this] {
            if (copy_next) ImGui::SetClipboardText(std::exchange(copy_next, std::nullopt)->c_str());
        };
        data.legacy();
        // The other node's coinbases pay the fixture's keys; the first is
        // mature once ten blocks follow it.
        other = devnet_test::DevnetNode::start({.blocks = 15});
        const std::uint16_t rpc_port = test_ports::free_loopback_port();
        const std::uint16_t p2p_port = test_ports::free_loopback_port();
        ASSERT_NE(rpc_port, 0);
        AppEnv env = devnet_node_env(p2p_port, rpc_port);
        env.args.insert(env.args.end(), {"--connect", other->addr()});
        app = App::construct(win.ctx(), data.lock, DEVNET, env);
        app->onboarding.reset();
        app->ready = true;
        app->page = Page::Receive;
        win.app = app.get();
        ASSERT_TRUE(frames_until([&] { return app->view()->scanned_to == 14; })) << app->view()->scanned_to;
        id = win.id();
        ASSERT_FALSE(id.empty());
    }
    void TearDown() override {
        app.reset();
        other.reset();
    }

    void frame() { win.frame(); }
    // Frames (paced as the window paces them) until `done`, at most 60 s.
    template <class F>
    bool frames_until(F done) {
        return win.frames_until(done, std::chrono::seconds(60));
    }
    void xdo(const std::string& actions) { win.xdo(actions); }
    std::string clipboard() { return win.while_drawing("timeout 10 xclip -o -selection clipboard 2>/dev/null"); }
    void click(std::string_view label) { ASSERT_TRUE(win.click(label)) << label; }
    void press(const std::string& keys) { win.press(keys); }
    bool shows(std::string_view text) {
        return frames_until([&] { return drawn.find_text(text) != nullptr; });
    }

    WindowDriver win;
    ui::Recorder& drawn = win.drawn;
    DataDir data;
    std::unique_ptr<devnet_test::DevnetNode> other;
    std::unique_ptr<App> app;
    std::string id;
    std::optional<std::string> copy_next;  // put on the clipboard by the next frame
};

TEST_F(ReceiptWindow, CopyAddressPutsTheAddressOnTheClipboard) {
    click("Copy address");
    const std::string copied = clipboard();
    EXPECT_TRUE(std::regex_match(copied, std::regex("^cv1[0-9a-f]{136}$"))) << copied;
    EXPECT_EQ(copied, app->view()->address);
    EXPECT_TRUE(shows("Address copied"));
}

TEST_F(ReceiptWindow, ReceiptOfAReceivedRowAndTheSameReceiptRaised) {
    ASSERT_TRUE(mine_payment(*other, *crypto::Address::decode(app->view()->address), 250'000'000));
    ASSERT_TRUE(frames_until([&] { return app->view()->scanned_to == 15 && !app->view()->history().empty(); }));
    app->go_to(Page::Activity);
    // The page rises into place first; the click goes where it settled.
    ASSERT_TRUE(shows("Receipt"));
    const auto settled = Clock::now() + std::chrono::seconds(1);
    frames_until([&] { return Clock::now() > settled; });
    click("Receipt");
    ASSERT_TRUE(shows(views::RECEIPT_COPIED_TEXT));
    const std::string json = clipboard();
    auto parsed = wallet::receipt::parse_receipt(json);
    ASSERT_TRUE(parsed) << json;
    EXPECT_EQ(parsed->kind, "received");
    EXPECT_EQ(parsed->amount_darks, 250'000'000u);
    EXPECT_EQ(parsed->address, app->view()->address);

    // Proof Cards opens by itself on the card of that receipt.
    EXPECT_TRUE(shows("Received"));
    EXPECT_TRUE(shows("The holder of " + parsed->address +
                      "'s spend key signed this, and the commitment opens to exactly the amount shown."));
    EXPECT_TRUE(
        shows("\u2014  That the signer received it. The sender of an output knows its opening and can sign "
              "a \"received\" receipt for an output it sent."));

    // The same receipt with its amount raised, pasted over the box's text.
    const std::string k = "\"amount_darks\": ";
    std::string raised = json;
    raised.replace(raised.find(k) + k.size(), std::string("250000000").size(), "350000000");
    copy_next = raised;
    frame();
    click("receipt-box");
    press("ctrl+a");
    press("ctrl+v");
    EXPECT_TRUE(shows("commitment does not open to the stated amount"));
    EXPECT_TRUE(shows(views::NOTHING_ESTABLISHED_TEXT));
    EXPECT_EQ(app->receipt_text, raised);
}

}  // namespace
