// The Send page in a real window over a real devnet node in process, typed
// into and slid with the X server's keyboard and pointer (xdotool): a
// pasted request whose amount has a leading zero is refused with its text,
// the offline signing card writes a request from the form, and a payment
// slid to send between two nodes on loopback is submitted, mined and found
// by its recipient. Needs a display (CTest runs it under scripts/gallery.sh
// as core_send_window); without one, or without xdotool, it is skipped.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>

#include "app_fixture.h"
#include "consensus/devnet_fixture.h"
#include "core/app/node_start.h"
#include "core/pages/air_card.h"
#include "core/pages/send.h"
#include "core/wallet_state/chain_scan.h"
#include "devnet/devnet_node.h"
#include "loopback_port.h"
#include "sync_fixture.h"
#include "window_driver.h"

namespace {

using namespace core;
using namespace core::test;

std::string address_of(std::uint8_t n) {
    std::array<std::uint8_t, 32> seed{};
    seed[0] = n;
    return crypto::WalletKeys::from_seed(seed).address().encode();
}

class SendWindow : public ::testing::Test {
protected:
    void SetUp() override { open({}); }
    // The window and the App over a plaintext wallet, its node started
    // with `more` arguments.
    void open(const std::vector<std::string>& more) {
        if (const std::string why = WindowDriver::missing(); !why.empty()) GTEST_SKIP() << why;
        if (const std::string why = win.open(DEVNET); !why.empty()) GTEST_SKIP() << why;
        data.legacy();
        const std::uint16_t rpc_port = test_ports::free_loopback_port();
        const std::uint16_t p2p_port = test_ports::free_loopback_port();
        ASSERT_NE(rpc_port, 0);
        AppEnv env = devnet_node_env(p2p_port, rpc_port);
        env.args.insert(env.args.end(), more.begin(), more.end());
        app = App::construct(win.ctx(), data.lock, DEVNET, env);
        app->onboarding.reset();
        app->ready = true;
        app->page = Page::Send;
        win.app = app.get();
        ASSERT_TRUE(frames_until([&] { return app->status && !app->status->loading; }));
        id = win.id();
        ASSERT_FALSE(id.empty());
    }
    void TearDown() override { app.reset(); }

    void frame() { win.frame(); }
    template <class F>
    bool frames_until(F done) {
        return win.frames_until(done);
    }
    void xdo(const std::string& actions) { win.xdo(actions); }
    void click(std::string_view label) { ASSERT_TRUE(win.click(label)) << label; }
    void type(const std::string& text) { win.type(text, 15); }

    WindowDriver win;
    ui::Recorder& drawn = win.drawn;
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

// Two devnet nodes on loopback: the other one pays the desktop wallet, the
// desktop pays a third wallet with the slide, its own node mines the block,
// and the third wallet finds the payment in the desktop node's chain.
class PaymentWindow : public SendWindow {
protected:
    void SetUp() override {
        other = devnet_test::DevnetNode::start({.blocks = 15});
        open({"--connect", other->addr()});
    }
    void TearDown() override {
        SendWindow::TearDown();
        other.reset();
    }
    std::unique_ptr<devnet_test::DevnetNode> other;
};

TEST_F(PaymentWindow, ASlidPaymentIsSubmittedMinedAndSeenByItsRecipient) {
    ASSERT_TRUE(frames_until([&] { return app->view()->scanned_to == 14; })) << app->view()->scanned_to;
    const crypto::WalletKeys payer = consensus::testing::wallet(3);
    const crypto::Address to = *crypto::Address::decode(app->view()->address);
    {
        const std::shared_ptr<node::NodeHandle>& h = other->handle();
        consensus::Chain copy;
        {
            node::PoisonLock l(h->inner->mu);
            copy = h->inner->inner.chain;
        }
        const auto coin = consensus::testing::coinbase_coin(copy.blocks.at(0), payer);
        const ledger::Transaction tx = consensus::testing::pay(coin, payer, to, 250'000'000, 100'000);
        consensus::Block b = consensus::testing::mine_next(copy, payer.address(), {tx});
        node::BlockAnnouncement announcement;
        {
            node::PoisonLock l(h->inner->mu);
            auto accepted = node::accept_tip_block(*h->inner, std::move(b));
            ASSERT_TRUE(accepted);
            announcement = std::move(accepted).value();
        }
        node::start_announcement(announcement);
    }
    ASSERT_TRUE(frames_until([&] { return app->view()->scanned_to == 15 && app->view()->outputs.size() == 1; }));

    const crypto::WalletKeys recipient = consensus::testing::wallet(4);
    click("send-recipient");
    type(recipient.address().encode());
    click("send-amount");
    type("1");
    ASSERT_TRUE(frames_until([&] { return views::send_checks(*app).ready; }))
        << views::send_checks(*app).hint.value_or("");
    // "Review payment" sits below the fold of the window; the harness tests
    // press it. The slide is the X server's.
    app->send_hold = true;
    ASSERT_TRUE(frames_until([&] { return drawn.find_widget(views::SLIDE_LABEL) != nullptr; }));
    const ImVec2 at = drawn.find_widget(views::SLIDE_LABEL)->rect.GetCenter();
    std::string drag = "windowactivate --sync " + id + " mousemove --window " + id + " " +
                       std::to_string(static_cast<int>(at.x)) + " " + std::to_string(static_cast<int>(at.y)) +
                       " sleep 0.3 mousedown 1 sleep 0.3";
    for (int i = 1; i <= 8; ++i)
        drag += " mousemove --window " + id + " " + std::to_string(static_cast<int>(at.x) + 60 * i) + " " +
                std::to_string(static_cast<int>(at.y)) + " sleep 0.15";
    xdo(drag + " sleep 0.3 mouseup 1");
    ASSERT_TRUE(frames_until([&] {
        for (const auto& t : app->toasts.items)
            if (t.text.starts_with("Submitted — ") && t.text.ends_with(" · waiting for a block")) return true;
        return false;
    }));
    EXPECT_EQ(app->page, Page::Activity);
    EXPECT_TRUE(frames_until([&] {
        for (const auto& h : app->view()->history())
            if (h.direction == wallet::Direction::Sent && h.amount == 100'000'000) return true;
        return false;
    })) << "the payment is listed on Activity";

    // The desktop's own node mines the next block, which carries the payment.
    ASSERT_TRUE(app->node_ops.set_mining(true));
    ASSERT_TRUE(frames_until([&] { return app->status && app->status->tip_height >= 16; }));
    ASSERT_TRUE(app->node_ops.set_mining(false));
    wallet::Wallet w;
    w.keys = consensus::testing::wallet(4);
    w.network = DEVNET;
    auto seen = session_of(std::move(w));
    WalletSession::Guard g = seen->lock();
    ASSERT_TRUE(wallet_state::scan_without_relay(g.state(), *app->node->inner, 4));
    bool paid = false;
    for (const auto& o : (*g->wallet())->db.outputs) paid = paid || o.value == 100'000'000;
    EXPECT_TRUE(paid) << "the recipient's wallet sees the payment";
}

}  // namespace
