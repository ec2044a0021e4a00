// The Counter in a real window over its embedded devnet node, with the
// pointer and keyboard of the X server (xdotool), beside a second node, a
// real corvantisd, on loopback: the policy typed as 25 leaves exactly "25"
// in "till-confirmations"; with policy 2 an invoice added through the form
// and paid by the command-line wallet corvantis-wallet moves to paid, and
// then to confirmed, as a third node mines the payment. Needs a display
// (CTest runs it under scripts/gallery.sh as core_counter_window); without
// one, or without xdotool, it is skipped.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app_fixture.h"
#include "core/app/window.h"
#include "core/pages/counter.h"
#include "loopback_port.h"
#include "wallet_cli/cli_fixture.h"
#include "window_driver.h"

namespace {

using namespace core;
using namespace core::test;
using wallet_cli_test::RealNode;

const char* const TOKEN = "counter-window-token-0123456789abcdef";

class CounterWindow : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = WindowDriver::missing(); !why.empty()) GTEST_SKIP() << why;
        ::setenv("CV_RPC_TOKEN", TOKEN, 1);
        payer_dir = data.tmp.path() / "payer";
        ASSERT_EQ(wallet("init").find("error"), std::string::npos);
        ASSERT_TRUE(fs::exists(payer_dir / "wallet.seed"));
        // The payer's coins, mature before anything runs; the mining node
        // later starts from a copy of the same chain.
        ASSERT_EQ(RealNode::mine_offline(data.tmp.path() / "peer", payer_dir / "wallet.seed", 12), 0);
        fs::copy(data.tmp.path() / "peer", data.tmp.path() / "miner", fs::copy_options::recursive);
        peer = std::make_unique<RealNode>(data.tmp.path() / "peer", payer_dir / "wallet.seed", TOKEN);
        ASSERT_TRUE(peer->start(RealNode::Mining::off)) << read_text(data.tmp.path() / "peer.log");

        if (const std::string why = win.open(DEVNET); !why.empty()) GTEST_SKIP() << why;
        data.legacy();
        const std::uint16_t rpc_port = test_ports::free_loopback_port();
        const std::uint16_t p2p_port = test_ports::free_loopback_port();
        ASSERT_NE(rpc_port, 0);
        AppEnv env = devnet_node_env(p2p_port, rpc_port);
        env.args.insert(env.args.end(), {"--connect", peer->p2p_addr()});
        app = App::construct(win.ctx(), data.lock, DEVNET, env);
        app->onboarding.reset();
        app->ready = true;
        app->page = Page::Receive;
        win.app = app.get();
        ASSERT_TRUE(frames_until([&] { return app->view()->scanned_to == 11; }, std::chrono::seconds(60)))
            << app->view()->scanned_to;
        id = win.id();
        ASSERT_FALSE(id.empty());
    }
    void TearDown() override {
        app.reset();
        miner.reset();
        peer.reset();
        ::unsetenv("CV_RPC_TOKEN");
    }

    // The shipped command-line wallet on the payer's directory.
    std::string wallet(const std::string& args) {
        return capture(std::string(CV_CORVANTIS_WALLET) + " --datadir " + payer_dir.string() + " " + args + " 2>&1");
    }
    void frame() { win.frame(); }
    template <class F>
    bool frames_until(F done, std::chrono::seconds limit = std::chrono::seconds(30)) {
        return win.frames_until(done, limit);
    }
    void xdo(const std::string& actions) { win.xdo(actions); }
    void click(std::string_view label) { ASSERT_TRUE(win.click(label)) << label; }
    void type(const std::string& text) { win.type(text); }
    // Held across a few frames: a press and release between two frames
    // would never be seen.
    void key(const std::string& name) {
        xdo("windowactivate --sync " + id + " keydown " + name + " sleep 0.15 keyup " + name);
    }
    // Types a policy into the field: a click opens typing in place.
    void type_policy(const std::string& value) {
        const fs::path file = data.dir / "till-confirmations";
        const std::string before = fs::exists(file) ? read_text(file) : "(none)";
        click("Confirmations");
        const auto* field = drawn.find_widget("Confirmations");
        ASSERT_TRUE(field && field->kind == "text_edit");
        key("ctrl+a");
        type(value);
        EXPECT_EQ(app->counter.policy.typed, value);
        // Nothing is written while typing.
        EXPECT_EQ(fs::exists(file) ? read_text(file) : "(none)", before);
        key("Return");
    }
    bool shows(const std::string& text) { return drawn.find_text(text) != nullptr; }

    DataDir data;
    fs::path payer_dir;
    std::unique_ptr<RealNode> peer;
    std::unique_ptr<RealNode> miner;
    WindowDriver win;
    ui::Recorder& drawn = win.drawn;
    std::unique_ptr<App> app;
    std::string id;
};

TEST_F(CounterWindow, PolicyIsSavedAndAPaidInvoiceConfirms) {
    click("Invoices \xC2\xB7 Counter");
    ASSERT_TRUE(frames_until([&] { return shows("Create an invoice"); }));

    const fs::path policy = data.dir / "till-confirmations";
    type_policy("25");
    ASSERT_TRUE(frames_until([&] { return fs::exists(policy); }));
    EXPECT_EQ(read_text(policy), "25");
    EXPECT_EQ(app->till_confirmations, 25U);
    type_policy("2");
    ASSERT_TRUE(frames_until([&] { return read_text(policy) == "2"; })) << read_text(policy);

    click("A-17");
    type("ORDER-7");
    click("1.50");
    type("2.5");
    click("Add invoice");
    ASSERT_TRUE(frames_until([&] { return app->view()->invoices.size() == 1; }));
    frames_until([&] { return shows("ORDER-7"); });
    EXPECT_TRUE(shows("Waiting"));
    EXPECT_EQ(app->counter_reference, "");
    EXPECT_EQ(app->view()->invoices[0].amount_darks, 250'000'000U);

    // The payer sends through a mining node that shares the chain.
    miner = std::make_unique<RealNode>(data.tmp.path() / "miner", payer_dir / "wallet.seed", TOKEN);
    ASSERT_TRUE(miner->start(RealNode::Mining::on, {peer->p2p_addr()})) << read_text(data.tmp.path() / "miner.log");
    const std::string rpc = " --rpc " + miner->addr() + " ";
    const std::string synced = wallet(rpc + "sync");
    ASSERT_NE(synced.find("balance"), std::string::npos) << synced;
    const std::string sent =
        wallet(rpc + "send --to " + app->view()->address + " --amount 250000000 --darks --memo ORDER-7");
    ASSERT_NE(sent.find("txid"), std::string::npos) << sent;

    // Paid first (at whatever depth the first look finds), then confirmed
    // under the policy of 2.
    ASSERT_TRUE(frames_until([&] { return shows("Paid"); }, std::chrono::seconds(120)));
    const bool confirmed_at_once = shows("Confirmed \xE2\x80\x94 threshold met; reorg risk remains");
    std::printf("first seen paid: %s\n", confirmed_at_once ? "already confirmed" : "confirming");
    if (!confirmed_at_once) {
        EXPECT_TRUE(shows("Confirming 1/2 \xE2\x80\x94 do not hand over yet") ||
                    shows("Seen, not in a block yet \xE2\x80\x94 do not hand over"));
    }
    ASSERT_TRUE(frames_until([&] { return shows("Confirmed \xE2\x80\x94 threshold met; reorg risk remains"); },
                             std::chrono::seconds(120)));
    EXPECT_TRUE(shows(types::format_amount(250'000'000)));
    EXPECT_EQ(miner->stop(), 0);
}

}  // namespace
