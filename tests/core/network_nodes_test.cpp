// The Network page over a real embedded node and a second devnet node on
// loopback, both started with the proxy off and every port from the
// system: the peer panel once they are connected, adding peers by hand,
// the lockdown, and a proxy applied on the page carrying the node's next
// dial through a fake SOCKS5 server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app_fixture.h"
#include "codec/json/read.h"
#include "core/fx/peer_globe.h"
#include "core/pages/network.h"
#include "core/shell/router.h"
#include "core/theme/palette.h"
#include "core/widgets/format.h"
#include "devnet/node_fixture.h"
#include "loopback_port.h"
#include "node/peer/peer.h"
#include "node/rpc/server.h"
#include "node/rpc_fixture.h"
#include "node/socks_fixture.h"
#include "node/status.h"
#include "scoped_env.h"

namespace core::test {
namespace {

// A devnet node with the peer plane and the line RPC, the proxy off.
struct Node {
    node_test::TempDir dir;
    std::shared_ptr<node::NodeHandle> handle;
    std::uint16_t port = 0;
    std::shared_ptr<std::atomic<std::uint16_t>> rpc_port = std::make_shared<std::atomic<std::uint16_t>>(0);

    Node(std::size_t blocks, std::uint16_t listen_port, const node_test::LogCapture& log,
         std::vector<std::string> connect = {}) {
        node_test::save_chain(dir.path(), blocks);
        node::NodeConfig cfg = node_test::devnet_config(dir.path());
        cfg.listen = "127.0.0.1:" + std::to_string(listen_port);
        cfg.proxy = "off";
        cfg.connect = std::move(connect);
        cfg.rpc_listen = "127.0.0.1:0";
        node::StartOptions o = node_test::quiet_options(node::system_clocks(), log);
        o.services = node::NodeServices{};
        node::install_peer_plane(o.services);
        o.services.rpc_server = [bound = rpc_port](node::RpcServerStart start) {
            node::rpc::run_rpc(std::move(start),
                               node::rpc::RpcServerOptions{{}, [bound](std::uint16_t p) { bound->store(p); }});
        };
        auto started = node::NodeHandle::start(std::move(cfg), std::move(o));
        if (!started) return;
        handle = std::make_shared<node::NodeHandle>(std::move(*started));
        node_test::eventually([&] {
            auto v = handle->peer_view();
            return v && v->listen_port != 0 && rpc_port->load() != 0;
        });
        if (auto v = handle->peer_view()) port = v->listen_port;
    }
    ~Node() {
        if (handle) (void)handle->shutdown();
    }
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    // The answer of the node's RPC `status`; null when none came.
    codec::json::Value rpc_status() const {
        rpc_test::LineClient client(rpc_port->load());
        const std::optional<std::string> answer = client.call(R"({"method":"status","id":1})");
        if (!answer) return {};
        auto v = codec::json::parse_value(*answer);
        return v && v->find("result") != nullptr ? *v->find("result") : codec::json::Value{};
    }
    std::uint64_t live_peers() const {
        auto s = handle->status_snapshot();
        return s ? s->live_peers : 0;
    }
};

class NetworkNodes : public AppScreen {
protected:
    void SetUp() override {
        AppScreen::SetUp();
        if (HasFatalFailure()) return;
        listen = test_ports::free_loopback_port();
        ASSERT_NE(listen, 0);
        desktop = std::make_unique<Node>(3, listen, log);
        ASSERT_TRUE(desktop->handle);
        // The second node dials the desktop only where a test asks for it.
        other = std::make_unique<Node>(3, 0, log,
                                       dial_desktop ? std::vector<std::string>{"127.0.0.1:" + std::to_string(listen)}
                                                    : std::vector<std::string>{});
        ASSERT_TRUE(other->handle);
        app->node = desktop->handle;
        app->node_ops = node_ops_of(desktop->handle);
        app->proxy_text = "off";
        screen().set_screen(ImVec2(1280, 2400));  // the whole page without scrolling
    }
    void TearDown() override {
        app.reset();
        desktop.reset();
        other.reset();
        AppScreen::TearDown();
    }
    // Frames (polls included) until `done`, at most 30 s.
    bool frames_until(const std::function<bool()>& done) {
        for (int i = 0; i < 3000; ++i) {
            draw();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    void draw() {
        const auto now = std::chrono::steady_clock::now();
        app->take_status(now);
        app->poll_status(now);
        app->take_peer_add(ctx());
        app->take_proxy_apply(ctx());
        app->take_chain_check();
        screen().frame(body);
    }
    std::string last_toast() const { return app->toasts.items.empty() ? "" : app->toasts.items.back().text; }
    // Types into the field and waits for the add-peer call's toast.
    std::string add(const std::string& text) {
        const std::size_t before = app->toasts.items.size();
        app->peer_input = text;
        draw();
        const ui::WidgetInfo* connect = drawn().find_widget("Connect");
        if (connect == nullptr) return "no Connect button";
        click(connect->rect.GetCenter(), body);
        if (!frames_until([&] { return app->toasts.items.size() > before && !app->peer_adding; })) return "no toast";
        return last_toast();
    }
    std::string apply(const std::string& text) {
        const std::size_t before = app->toasts.items.size();
        app->proxy_text = text;
        app->apply_proxy(ctx());
        if (!frames_until([&] { return app->toasts.items.size() > before && !app->proxy_applying; })) return "no toast";
        return last_toast();
    }

    node_test::LogCapture log;
    bool dial_desktop = false;
    std::uint16_t listen = 0;
    std::unique_ptr<Node> other;
    std::unique_ptr<Node> desktop;
    std::function<void(ui::Ui&)> body = [this](ui::Ui& ui) { views::network(*app, ctx(), ui); };
};

// The second node dials the desktop's node, which learns its version in
// the handshake.
class NetworkNodesDialled : public NetworkNodes {
protected:
    void SetUp() override {
        dial_desktop = true;
        NetworkNodes::SetUp();
    }
};

TEST_F(NetworkNodesDialled, TheConnectedPeerIsShownWithTheNodesFigures) {
    ASSERT_TRUE(frames_until([&] { return drawn().find_text("1× 2.0.1") != nullptr; }));
    EXPECT_TRUE(drawn().find_text("Connected to 1 peer"));
    EXPECT_TRUE(drawn().find_text(fx::GLOBE_CAPTION));
    // LISTEN and "P2P port" name the port given with the listen address.
    EXPECT_EQ(drawn().count_text(std::to_string(listen)), 2U);
    // The cards' figures are the ones the node's RPC reports.
    const codec::json::Value status = desktop->rpc_status();
    ASSERT_NE(status.find("blocks"), nullptr);
    ASSERT_NE(status.find("tip"), nullptr);
    ASSERT_NE(status.find("utxos"), nullptr);
    EXPECT_GT(status.find("blocks")->as_u64(), 0U);
    EXPECT_GT(status.find("utxos")->as_u64(), 0U);
    EXPECT_EQ(status.find("live_peers")->as_u64(), 1U);
    const ui::DrawnText* blocks = drawn().find_text(widgets::format_int(status.find("blocks")->as_u64()));
    ASSERT_TRUE(blocks);
    EXPECT_TRUE(drawn().find_text(widgets::short_hex(status.find("tip")->as_string())));
    EXPECT_TRUE(drawn().find_text(widgets::format_int(status.find("utxos")->as_u64())));
}

TEST_F(NetworkNodes, AddingPeersByHand) {
    EXPECT_EQ(add("127.0.0.1"), "enter an address as host:port");
    EXPECT_EQ(add("h:0"), "enter an address as host:port");
    EXPECT_EQ(add("  127.0.0.1:17993  "), "Peer added: 127.0.0.1:17993");
    EXPECT_TRUE(app->peer_input.empty());
    // The next poll's peer view lists it among the known peers.
    ASSERT_TRUE(frames_until([&] { return drawn().find_text("127.0.0.1:17993") != nullptr; }));
}

TEST_F(NetworkNodes, ALookupPastItsLimitAddsNothingToTheNode) {
    struct Latch {
        std::mutex mu;
        std::condition_variable cv;
        bool open = false;
        bool done = false;
    };
    auto latch = std::make_shared<Latch>();
    app->peer_resolver = [latch](std::string_view) -> types::Result<std::size_t, p2p::NetError> {
        std::unique_lock<std::mutex> g(latch->mu);
        latch->cv.wait_for(g, std::chrono::seconds(10), [&] { return latch->open; });
        latch->done = true;
        latch->cv.notify_all();
        return 1;
    };
    app->peer_input = "slow.corvantis.test:17993";
    app->add_peer(ctx());
    // Six frames a second apart: the page gives up after five.
    for (int i = 0; i < 6; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        app->take_peer_add(ctx());
        screen().frame(body, 1.0);
    }
    EXPECT_EQ(last_toast(), "slow.corvantis.test:17993 is not reachable: name lookup timed out");
    {
        std::unique_lock<std::mutex> g(latch->mu);
        latch->open = true;
        latch->cv.notify_all();
        ASSERT_TRUE(latch->cv.wait_for(g, std::chrono::seconds(10), [&] { return latch->done; }));
    }
    // The node's own step would follow at once; give it time, then look.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto view = desktop->handle->peer_view();
    ASSERT_TRUE(view);
    for (const auto& t : view->dial_targets) EXPECT_NE(t, "slow.corvantis.test:17993");
}

TEST_F(NetworkNodes, LockdownRefusesADirectPeerAndTheCheck) {
    const ScopedEnv lockdown("CORVANTIS_PRIVACY_LOCKDOWN", "1");
    node_test::FakeSocks socks(other->port);
    EXPECT_EQ(apply(" off "), "Tor off — new dials go clearnet");
    EXPECT_EQ(add("127.0.0.1:17993"), "privacy lockdown: configure SOCKS5 before adding a peer");
    app->start_chain_check();
    ASSERT_TRUE(frames_until([&] { return app->chain_check.has_value(); }));
    EXPECT_EQ(app->chain_check->error,
              "privacy lockdown is on: Core does not contact network.corvantis.example directly");
    // With a proxy in force a name is added without a lookup.
    EXPECT_EQ(apply("socks5h://" + socks.endpoint()), "SOCKS5 saved — new outbound dials try Tor first");
    EXPECT_EQ(add("peer.corvantis.test:17993"), "Peer added: peer.corvantis.test:17993");
}

TEST_F(NetworkNodes, AnAppliedProxyCarriesTheNextDial) {
    node_test::FakeSocks socks(other->port);
    EXPECT_EQ(apply("bad"), "proxy must be host:port (Tor default is 127.0.0.1:9050)");
    EXPECT_FALSE(std::filesystem::exists(app->data_dir / "socks_proxy"));
    EXPECT_EQ(apply("socks5h://" + socks.endpoint()), "SOCKS5 saved — new outbound dials try Tor first");
    EXPECT_EQ(app::read_setting(app->data_dir, "socks_proxy"), "socks5h://" + socks.endpoint());
    // The name is the proxy's to resolve; the fake joins every tunnel to
    // the second node.
    EXPECT_EQ(add("peer-b.corvantis.test:" + std::to_string(other->port)),
              "Peer added: peer-b.corvantis.test:" + std::to_string(other->port));
    ASSERT_TRUE(socks.wait_for(1, std::chrono::seconds(30)));
    EXPECT_EQ(socks.requests().front().host, "peer-b.corvantis.test");
    ASSERT_TRUE(frames_until([&] { return other->live_peers() == 1; }));
    ASSERT_TRUE(frames_until([&] {
        return drawn().find_text("Dials go only through " + socks.endpoint() +
                                 "; if it is down they fail, they never fall back to "
                                 "clearnet. Type off to disable.") != nullptr;
    }));
}

}  // namespace
}  // namespace core::test
