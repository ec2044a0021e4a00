// The RPC server on a node that runs the peer plane: what the methods hand
// to the peers.
#include <gtest/gtest.h>

#include "codec/json/read.h"
#include "devnet/peer_fixture.h"
#include "node/rpc_fixture.h"

namespace {

using node_test::eventually;
using node_test::LogCapture;

TEST(RpcPeer, ABlockMinedThroughMineOneReachesTheConnectedPeer) {
    LogCapture log_b;
    auto b = peer_test::start_node(5, log_b);
    rpc_test::ServedNodeSpec spec;
    spec.miner = true;
    spec.connect = {b->addr()};
    spec.services = [](node::NodeServices& s) { node::install_peer_plane(s); };
    rpc_test::ServedNode a(spec);
    ASSERT_TRUE(eventually([&] { return !b->session_keys().empty(); }));
    // A hand-driven peer sees what A sends: a block arrives only through the
    // announcement, while B could also learn the tip from its status ticks.
    std::uint16_t a_port = 0;
    {
        node::PoisonLock lock(a.state().mu);
        a_port = a.state().inner.listen_port;
    }
    auto watcher = peer_test::RawPeer::connect(a_port);
    ASSERT_TRUE(watcher->send(peer_test::RawPeer::hello(a.handle().genesis_hex(), 4)));
    const auto hello_ok = watcher->read();
    ASSERT_TRUE(hello_ok && hello_ok->is<p2p::PeerMsg::HelloOk>());
    ASSERT_TRUE(eventually([&] {
        node::PoisonLock lock(a.state().mu);
        return a.state().inner.sessions->len() == 2;
    }));

    rpc_test::LineClient client(a.port());
    const auto answer = client.call(R"({"method":"mine_one","id":1})");
    ASSERT_TRUE(answer);
    auto v = codec::json::parse_value(*answer);
    ASSERT_TRUE(v && v->find("result") && v->find("result")->find("hash")) << *answer;
    EXPECT_EQ(v->find("result")->find("height")->as_u64(), 5u);
    const std::string mined = v->find("result")->find("hash")->as_string();

    std::optional<p2p::PeerMsg> seen;
    for (int i = 0; i < 8 && !(seen && seen->is<p2p::PeerMsg::Block>()); ++i) {
        seen = watcher->read();
        if (!seen) break;
    }
    ASSERT_TRUE(seen && seen->is<p2p::PeerMsg::Block>());
    EXPECT_EQ(seen->get<p2p::PeerMsg::Block>()->block.hash().fmt(), mined);

    ASSERT_TRUE(eventually([&] { return b->tip_height() == 5; }));
    node::PoisonLock lock(b->handle.inner->mu);
    EXPECT_EQ(b->handle.inner->inner.chain.tip_hash().fmt(), mined);
}

}  // namespace
