// Real nodes on loopback: both directions of connection, announcements of
// new tips, the inbound handshake's refusals, a peer that stops reading,
// and a stop while dials hang.
#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <thread>

#include "devnet/peer_fixture.h"
#include "p2p/handshake.h"
#include "p2p/wire.h"

namespace {

using node_test::eventually;
using node_test::LogCapture;
using p2p::PeerMsg;
using peer_test::RawPeer;
using peer_test::RunningNode;
using peer_test::start_node;

bool has_key_prefix(const RunningNode& n, const std::string& prefix) {
    const auto keys = n.session_keys();
    return std::any_of(keys.begin(), keys.end(), [&](const std::string& k) { return k.rfind(prefix, 0) == 0; });
}

void add_bootstrap(RunningNode& n, const std::string& target) {
    node::PoisonLock lock(n.handle.inner->mu);
    n.handle.inner->inner.bootstrap_peers.push_back(target);
}

TEST(PeerPlane, TwoNodesConnectBothWaysAndAnnounceNewTips) {
    LogCapture log_a;
    LogCapture log_b;
    auto a = start_node(3, log_a);
    // B starts one block behind and dials A: its first request fetches the
    // missing block.
    auto b = start_node(2, log_b, {a->addr()});
    ASSERT_TRUE(eventually([&] { return b->tip_height() == 2; }));
    add_bootstrap(*a, b->addr());
    ASSERT_TRUE(eventually([&] {
        return has_key_prefix(*a, "in:") && has_key_prefix(*a, "out:") && has_key_prefix(*b, "in:") &&
               has_key_prefix(*b, "out:");
    }));
    EXPECT_TRUE(log_b.has(node::LogLevel::Info, "outbound session " + a->addr() + " height=2"));

    // A new tip on either node reaches the other through the announcement.
    peer_test::mine_on(*a);
    EXPECT_TRUE(eventually([&] { return b->tip_height() == 3; }));
    peer_test::mine_on(*b);
    EXPECT_TRUE(eventually([&] { return a->tip_height() == 4; }));

    // The status ticker's questions keep each side's view of the other.
    EXPECT_TRUE(eventually([&] {
        node::PoisonLock lock(a->handle.inner->mu);
        const auto& h = a->handle.inner->inner.peer_heights;
        return h.size() == 2 && std::all_of(h.begin(), h.end(), [](const auto& e) { return e.second == 4; });
    }));
    EXPECT_TRUE(b->handle.shutdown().has_value());
    EXPECT_TRUE(a->handle.shutdown().has_value());
}

TEST(PeerPlane, InboundHandshakeRefusals) {
    LogCapture log;
    auto a = start_node(1, log);
    const std::string genesis = a->handle.genesis_hex();
    std::string upper = genesis;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return static_cast<char>(std::toupper(c)); });

    struct Case {
        const char* name;
        PeerMsg first;
        std::string expected_prefix;
    };
    PeerMsg other_net = RawPeer::hello(genesis);
    other_net.get<PeerMsg::Hello>()->network = types::NetworkId::Testnet;
    PeerMsg old_wire = RawPeer::hello(genesis);
    old_wire.get<PeerMsg::Hello>()->wire = 5;
    const std::vector<Case> cases = {
        {"not a hello", PeerMsg{PeerMsg::Ping{7}}, "expected hello, got {\"type\":\"ping\""},
        {"other network", other_net, "network mismatch"},
        {"upper-case genesis", RawPeer::hello(upper), "genesis mismatch"},
        {"old wire", old_wire, "wire version mismatch \u2014 you speak v5, this network speaks v6. Update from "},
    };
    for (const auto& c : cases) {
        auto peer = RawPeer::connect(a->port);
        ASSERT_TRUE(peer->send(c.first));
        const auto answer = peer->read();
        ASSERT_TRUE(answer.has_value()) << c.name;
        const auto* err = answer->get<PeerMsg::Error>();
        ASSERT_NE(err, nullptr) << c.name;
        EXPECT_EQ(err->message.rfind(c.expected_prefix, 0), 0u) << c.name << ": " << err->message;
        EXPECT_FALSE(peer->read(std::chrono::seconds(2)).has_value()) << c.name << ": the connection closes";
    }

    // A good hello gets hello_ok in the plain form, then the peers message.
    auto peer = RawPeer::connect(a->port);
    PeerMsg hello = RawPeer::hello(genesis);
    hello.get<PeerMsg::Hello>()->compact = true;
    ASSERT_TRUE(peer->send(hello));
    const auto ok = peer->read();
    ASSERT_TRUE(ok && ok->is<PeerMsg::HelloOk>());
    EXPECT_EQ(ok->get<PeerMsg::HelloOk>()->height, 0u);
    EXPECT_TRUE(ok->get<PeerMsg::HelloOk>()->compact);
    const auto peers = peer->read();
    EXPECT_TRUE(peers && peers->is<PeerMsg::Peers>());
    EXPECT_TRUE(eventually([&] { return has_key_prefix(*a, "in:127.0.0.1:"); }));
    // A ping is answered with the same nonce.
    ASSERT_TRUE(peer->send(PeerMsg{PeerMsg::Ping{42}}));
    std::optional<PeerMsg> pong;
    for (int i = 0; i < 5 && !(pong && pong->is<PeerMsg::Pong>()); ++i) pong = peer->read();
    ASSERT_TRUE(pong && pong->is<PeerMsg::Pong>());
    EXPECT_EQ(pong->get<PeerMsg::Pong>()->nonce, 42u);
}

// Samples how long a thread waits for the node lock, every millisecond:
// a holder that keeps it longer shows up as one long wait.
struct LockWatch {
    std::shared_ptr<node::NodeState> state;
    std::atomic<bool> stop{false};
    std::atomic<std::int64_t> worst_us{0};
    std::thread thread;
    explicit LockWatch(std::shared_ptr<node::NodeState> s) : state(std::move(s)) {
        thread = std::thread([this] {
            while (!stop.load()) {
                const auto t0 = std::chrono::steady_clock::now();
                { node::PoisonLock lock(state->mu); }
                const auto waited =
                    std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
                        .count();
                worst_us.store(std::max<std::int64_t>(worst_us.load(), waited));
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ~LockWatch() {
        stop.store(true);
        thread.join();
    }
};

TEST(PeerPlane, APeerThatStopsReadingStallsOnlyItsOwnWrites) {
    LogCapture log_a;
    LogCapture log_b;
    auto a = start_node(40, log_a);
    auto b = start_node(40, log_b, {a->addr()});
    ASSERT_TRUE(eventually([&] { return has_key_prefix(*a, "in:"); }));

    // The stalled peer handshakes, then asks for block pages without ever
    // reading one: the node's answers fill its socket until writes block.
    auto stalled = RawPeer::connect(a->port, 4096);
    ASSERT_TRUE(stalled->send(RawPeer::hello(a->handle.genesis_hex(), 40)));
    ASSERT_TRUE(stalled->read().has_value());
    ASSERT_TRUE(eventually([&] { return a->session_keys().size() == 2; }));
    const std::string ask = std::string("{\"type\":\"get_blocks\",\"from_height\":1,\"limit\":128}\n");
    std::size_t asked = 0;
    for (; asked < 400; ++asked) {
        if (::send(stalled->stream.fd(), ask.data(), ask.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) break;
    }
    ASSERT_GT(asked, 10u);

    {
        LockWatch watch(a->handle.inner);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // Block application, the announcement to the healthy peer and the
        // status all go on while the stalled session's writer is stuck.
        for (int i = 0; i < 3; ++i) {
            peer_test::mine_on(*a);
            const std::uint64_t want = 40 + static_cast<std::uint64_t>(i);
            EXPECT_TRUE(eventually([&] { return b->tip_height() == want; }, std::chrono::seconds(10)));
            const auto t0 = std::chrono::steady_clock::now();
            EXPECT_TRUE(a->handle.status_snapshot().has_value());
            EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(4500));  // a status tick writes to the stalled peer too
        EXPECT_LT(watch.worst_us.load(), 100'000) << "node lock held for " << watch.worst_us.load() << " us";
    }
    // The stalled peer really has a backlog it never read.
    int unread = 0;
    ::ioctl(stalled->read_side.fd(), FIONREAD, &unread);
    EXPECT_GT(unread, 0);

    const auto t0 = std::chrono::steady_clock::now();
    const auto stopped = a->handle.shutdown();
    EXPECT_TRUE(stopped.has_value()) << stopped.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST(PeerPlane, StopEndsHangingDialsAndHandshakesWithinTheDeadline) {
    peer_test::FullBacklog never_accepts;
    peer_test::SilentListener never_answers;
    LogCapture log;
    auto a = start_node(
        1, log, {"127.0.0.1:" + std::to_string(never_accepts.port), "127.0.0.1:" + std::to_string(never_answers.port)});
    // Both targets have their threads in a dial or a handshake read.
    ASSERT_TRUE(eventually([&] { return a->handle.workers->outstanding() >= 5; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(a->handle.shutdown().has_value());
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, std::chrono::seconds(3)) << "the stop waited for a dial time-out";
    EXPECT_EQ(a->handle.workers->outstanding(), 0u);
}

}  // namespace
