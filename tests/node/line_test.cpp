// Five nodes on loopback in a line, each dialling the one before it: a
// block mined at the head and a transaction submitted at the far end must
// cross every hop, since no node but the neighbours ever talk.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>

#include "codec/json/read.h"
#include "codec/json/writer.h"
#include "consensus/block_json.h"
#include "consensus/devnet_fixture.h"
#include "devnet/node_fixture.h"
#include "node/peer/peer.h"
#include "node/rpc_fixture.h"

namespace {

using namespace std::chrono_literals;
using node_test::eventually;
using rpc_test::ServedNode;
using rpc_test::ServedNodeSpec;

constexpr std::size_t kNodes = 5;
constexpr std::size_t kStartBlocks = 12;  // beyond devnet's coinbase maturity: block 0's reward is spendable

struct Line {
    std::array<std::unique_ptr<ServedNode>, kNodes> nodes;

    Line() {
        for (std::size_t i = 0; i < kNodes; ++i) {
            ServedNodeSpec spec;
            spec.blocks = kStartBlocks;
            spec.services = [](node::NodeServices& s) { node::install_peer_plane(s); };
            if (i == 0) {
                spec.miner = true;
                spec.listen = true;
            } else {
                spec.connect = {"127.0.0.1:" + std::to_string(p2p_port(*nodes[i - 1]))};
            }
            nodes[i] = std::make_unique<ServedNode>(spec);
        }
    }

    static std::uint16_t p2p_port(ServedNode& n) {
        std::uint16_t port = 0;
        eventually([&] {
            node::PoisonLock lock(n.state().mu);
            port = n.state().inner.listen_port;
            return port != 0;
        });
        return port;
    }
    static std::size_t sessions(ServedNode& n) {
        node::PoisonLock lock(n.state().mu);
        return n.state().inner.sessions->len();
    }
    static std::string tip(ServedNode& n) {
        node::PoisonLock lock(n.state().mu);
        return n.state().inner.chain.tip_hash().fmt();
    }
    static std::size_t mempool(ServedNode& n) {
        node::PoisonLock lock(n.state().mu);
        return n.state().inner.mempool.size();
    }

    // Every link up: the ends have one session, the middle nodes two.
    bool linked() {
        for (std::size_t i = 0; i < kNodes; ++i) {
            if (sessions(*nodes[i]) != (i == 0 || i == kNodes - 1 ? 1u : 2u)) return false;
        }
        return true;
    }
    bool one_tip(const std::string& want) {
        for (auto& n : nodes) {
            if (tip(*n) != want) return false;
        }
        return true;
    }
};

std::optional<codec::json::Value> rpc(ServedNode& n, const std::string& request) {
    rpc_test::LineClient client(n.port());
    auto answer = client.call(request);
    if (!answer) return std::nullopt;
    auto v = codec::json::parse_value(*answer);
    if (!v) return std::nullopt;
    return std::move(v).value();
}

// The hash of a block mined at the head through the RPC; empty on failure.
std::string mine_at_head(Line& line) {
    auto v = rpc(*line.nodes[0], R"({"method":"mine_one","id":1})");
    if (!v || !v->find("result") || !v->find("result")->find("hash")) return {};
    return v->find("result")->find("hash")->as_string();
}

TEST(NodeLine, BlocksMinedAtTheHeadReachTheFarEnd) {
    Line line;
    ASSERT_TRUE(eventually([&] { return line.linked(); }, 30s)) << "the five links never came up";
    // Several blocks in a row: each must be passed on by every middle node,
    // not only the first one after the links came up.
    for (int b = 0; b < 3; ++b) {
        const std::string mined = mine_at_head(line);
        ASSERT_FALSE(mined.empty()) << "mine_one failed at block " << b;
        ASSERT_TRUE(eventually([&] { return line.one_tip(mined); }, 60s))
            << "block " << b << " did not reach every node; far end at " << Line::tip(*line.nodes[kNodes - 1]);
    }
}

TEST(NodeLine, ATransactionSubmittedAtTheFarEndIsMinedAtTheHead) {
    Line line;
    ASSERT_TRUE(eventually([&] { return line.linked(); }, 30s)) << "the five links never came up";
    const crypto::WalletKeys keys = consensus::testing::wallet(3);
    const auto coin = consensus::testing::coinbase_coin(node_test::devnet_blocks(kStartBlocks)[0], keys);
    const ledger::Transaction tx =
        consensus::testing::pay(coin, keys, consensus::testing::wallet(5).address(), 1'000'000, 1'000'000);
    const std::string txid = tx.txid().fmt();

    auto submitted = rpc(*line.nodes[kNodes - 1],
                         R"({"method":"submit_tx","id":1,"params":{"tx":)" + codec::json::to_text(tx) + "}}");
    ASSERT_TRUE(submitted && submitted->find("result") && submitted->find("result")->find("txid"));
    ASSERT_EQ(submitted->find("result")->find("txid")->as_string(), txid);
    // The stem embargo is at most 28 s; the fluff then crosses four hops.
    ASSERT_TRUE(eventually([&] { return Line::mempool(*line.nodes[0]) == 1; }, 90s))
        << "the transaction never reached the miner";

    const std::string mined = mine_at_head(line);
    ASSERT_FALSE(mined.empty());
    {
        ServedNode& head = *line.nodes[0];
        node::PoisonLock lock(head.state().mu);
        const auto& body = head.state().inner.chain.blocks.back().body;
        EXPECT_EQ(body.kernels.size(), 2u) << "the mined block does not carry the transaction";
    }
    ASSERT_TRUE(eventually([&] { return line.one_tip(mined); }, 60s)) << "the block with the transaction stalled";
    for (auto& n : line.nodes) {
        EXPECT_EQ(Line::mempool(*n), 0u) << "a node kept the mined transaction in its pool";
    }
}

}  // namespace
