// The Network page in the shipped corvantis-core under a virtual display
// with a window manager (CTest runs it under scripts/gallery.sh as
// core_network_program): the program with a plaintext wallet, the proxy
// off and every port from the system dials a second devnet node on
// loopback; xdotool leaves the getting-ready screen through "Connection
// details" and types peers into the add-a-peer row. The node's own RPC
// and log tell what the page did. Positions come from the harness, which
// draws the same screens at the same size with the same fonts.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app_fixture.h"
#include "codec/json/read.h"
#include "devnet/devnet_node.h"
#include "loopback_port.h"
#include "node/rpc_fixture.h"
#include "program_fixture.h"
#include "storage/temp_dir.h"
#include "wallet/wallet.h"

namespace core::test {
namespace {

namespace fs = std::filesystem;
using program_test::capture;
using storage_test::read_text;

// Where the window shows what the test presses.
struct Spots {
    ImVec2 details;  // "Connection details" on the getting-ready screen
    ImVec2 field;    // the add-a-peer field on the Network page
    ImVec2 connect;
};

class NetworkProgram : public AppScreen {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display";
        if (capture("command -v xdotool").empty()) GTEST_SKIP() << "no xdotool";
        AppScreen::SetUp();
    }
    void TearDown() override {
        for (const pid_t pid : pids) {
            if (::waitpid(pid, nullptr, WNOHANG) == 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
        AppScreen::TearDown();
    }

    void frames(int n) {
        for (int i = 0; i < n; ++i)
            screen().frame(
                [&](ui::Ui&) {
                    app->update(ctx(), FrameInput{std::chrono::steady_clock::now(), true, false});
                },
                0.1);
    }
    // The fixture App in the state the program reaches: a plaintext
    // wallet, one live peer, the wallet not caught up.
    Spots spots(const std::string& address) {
        Spots s;
        WalletView v;
        v.custody = Custody::Legacy;
        v.reachable = true;
        v.address = address;
        set_view(std::move(v));
        node::StatusSnap st;
        st.live_peers = 1;
        st.blocks = 4;
        st.tip_height = 3;
        st.tip_hash = std::string(64, 'a');
        node.set_status(st);
        set_status(st);
        // The program's directory holds a wallet: no first-run setup.
        app->onboarding.reset();
        frames(3);
        if (const ui::WidgetInfo* w = drawn().find_widget("Connection details")) s.details = w->rect.GetCenter();
        app->ready_dismissed = true;
        app->go_to(Page::Network);
        frames(12);
        if (const ui::WidgetInfo* w = drawn().find_widget("peer-input")) s.field = w->rect.GetCenter();
        if (const ui::WidgetInfo* w = drawn().find_widget("Connect")) s.connect = w->rect.GetCenter();
        return s;
    }

    std::vector<pid_t> pids;
};

// The answer of the RPC `status` on `port`; null when none came.
codec::json::Value rpc_status(std::uint16_t port) {
    rpc_test::LineClient client(port);
    const std::optional<std::string> answer = client.call(R"({"method":"status","id":1})");
    if (!answer) return {};
    auto v = codec::json::parse_value(*answer);
    return v && v->find("result") != nullptr ? *v->find("result") : codec::json::Value{};
}

std::uint64_t member(const codec::json::Value& v, std::string_view name) {
    const codec::json::Value* m = v.find(name);
    return m != nullptr ? m->as_u64() : 0;
}

TEST_F(NetworkProgram, ThePeerPanelAddsPeersTypedIntoTheWindow) {
    storage_test::TempDir tmp;
    const fs::path dir = tmp.path() / "data";
    fs::create_directories(dir);
    std::string address;
    {
        auto w = wallet::Wallet::open_at(dir, types::NetworkId::Devnet, "core.seed");
        ASSERT_TRUE(w);
        ASSERT_TRUE(w->save());
        address = w->address_string();
    }
    storage_test::write_text(dir / "socks_proxy", "off");
    const Spots at = spots(address);
    ASSERT_GT(at.details.x, 0.0f);
    ASSERT_GT(at.field.x, 0.0f);
    ASSERT_GT(at.connect.x, 0.0f);

    auto other = devnet_test::DevnetNode::start({.blocks = 3});
    const std::uint16_t p2p = test_ports::free_loopback_port();
    const std::uint16_t rpc = test_ports::free_loopback_port();
    ASSERT_TRUE(p2p != 0 && rpc != 0);
    const std::vector<std::string> env = program_test::environment({{"NO_COLOR", "1"},
                                                                    {"LIBGL_ALWAYS_SOFTWARE", "1"},
                                                                    {"CORVANTIS_PROXY", nullptr},
                                                                    {"CORVANTIS_PRIVACY_LOCKDOWN", nullptr},
                                                                    {"SEED_NODE", nullptr}});
    program_test::Child core = program_test::start(CV_CORE_BIN, tmp.path(),
                                                   {"--network", "devnet", "--datadir", dir.string(), "--listen",
                                                    "127.0.0.1:" + std::to_string(p2p), "--rpc-listen",
                                                    "127.0.0.1:" + std::to_string(rpc), "--connect", other->addr()},
                                                   env);
    pids.push_back(core.pid);
    ASSERT_TRUE(program_test::wait_for_text(core.out, "p2p listening on 127.0.0.1:" + std::to_string(p2p),
                                            std::chrono::seconds(60)))
        << read_text(core.out);
    const std::string window = program_test::find_window("CORVANTISCOIN Core 2.0.1 — devnet", std::chrono::seconds(30));
    ASSERT_FALSE(window.empty()) << read_text(core.out);

    // The node dials the second one with the proxy off.
    codec::json::Value status;
    for (int i = 0; i < 300 && member(status, "live_peers") != 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        status = rpc_status(rpc);
    }
    ASSERT_EQ(member(status, "live_peers"), 1U) << read_text(core.out);
    EXPECT_FALSE(status.find("tor_proxy")->as_bool());

    const auto click = [&](ImVec2 p) {
        capture("xdotool windowactivate --sync " + window + " mousemove --window " + window + " " +
                std::to_string(static_cast<int>(p.x)) + " " + std::to_string(static_cast<int>(p.y)) +
                " sleep 0.3 click 1 sleep 0.3 2>/dev/null");
    };
    // Replaces the field's text and presses Connect.
    const auto add = [&](const std::string& text) {
        click(at.field);
        capture("xdotool key --window " + window + " ctrl+a BackSpace sleep 0.2 type --delay 40 '" + text +
                "' 2>/dev/null");
        click(at.connect);
    };
    // The getting-ready screen leaves through "Connection details" once the
    // frame loop has drawn it; a press in a frame that came before it, or
    // while a scan held the wallet, did nothing, so it is pressed again
    // (a press on the Network page lands on the globe).
    bool added = false;
    for (int attempt = 0; attempt < 3 && !added; ++attempt) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        click(at.details);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        add("  127.0.0.1:17993  ");
        added = program_test::wait_for_text(core.out, "peer added: 127.0.0.1:17993", std::chrono::seconds(5));
    }
    ASSERT_TRUE(added) << read_text(core.out);
    // The trimmed address, once.
    const std::string out = read_text(core.out);
    EXPECT_EQ(out.find("peer added"), out.rfind("peer added")) << out;

    // Refused before any lookup: nothing further reaches the node.
    for (const std::string bad : {"127.0.0.1", "h:0"}) {
        add(bad);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    const std::string after = read_text(core.out);
    EXPECT_EQ(after.find("peer added"), after.rfind("peer added")) << after;
    // The node still has its one live peer, dialled with the proxy off.
    status = rpc_status(rpc);
    EXPECT_EQ(member(status, "live_peers"), 1U);
    EXPECT_FALSE(status.find("tor_proxy")->as_bool());

    ASSERT_EQ(::kill(core.pid, SIGTERM), 0);
    ASSERT_TRUE(core.wait_end(std::chrono::seconds(20))) << read_text(core.out);
    EXPECT_EQ(core.status, 0) << read_text(core.out);
}

}  // namespace
}  // namespace core::test
