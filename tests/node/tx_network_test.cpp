// Three loopback nodes: a transaction submitted to one reaches the other
// two through Dandelion relay and is mined into the chain they share.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "consensus/devnet_fixture.h"
#include "devnet/node_fixture.h"
#include "devnet/peer_fixture.h"
#include "node/admission.h"
#include "node/node.h"

namespace {

using namespace std::chrono_literals;

std::unique_ptr<peer_test::RunningNode> start(const node_test::LogCapture& log, std::vector<std::string> connect,
                                              std::optional<crypto::Address> miner) {
    return peer_test::start_node(12, log, std::move(connect), std::move(miner));
}

template <class F>
auto locked(peer_test::RunningNode& n, F&& f) {
    node::PoisonLock lock(n.handle.inner->mu);
    return f(n.handle.inner->inner);
}

bool pooled(peer_test::RunningNode& n, const std::string& id) {
    return locked(n, [&](node::NodeInner& in) { return in.mempool.contains(id); });
}

bool confirmed(peer_test::RunningNode& n, const std::string& id) {
    return locked(n, [&](node::NodeInner& in) {
        for (const auto& b : in.chain.blocks) {
            if (b.header.height < 12) continue;
            for (const auto& k : b.body.kernels) {
                if (k.feature == crypto::KernelFeature::Plain) return !in.mempool.contains(id);
            }
        }
        return false;
    });
}

TEST(TxNetwork, SubmittedTransactionReachesEveryNodeAndIsMined) {
    node_test::LogCapture log;
    auto a = start(log, {}, std::nullopt);
    auto b = start(log, {a->addr()}, std::nullopt);
    auto c = start(log, {b->addr()}, consensus::testing::wallet(7).address());
    ASSERT_TRUE(
        node_test::eventually([&] { return a->session_keys().size() == 1 && c->session_keys().size() == 1; }, 20s));

    const auto& blocks = node_test::devnet_blocks(12);
    const ledger::Transaction tx = consensus::testing::pay(
        consensus::testing::coinbase_coin(blocks[0], consensus::testing::wallet(3)), consensus::testing::wallet(3),
        consensus::testing::wallet(5).address(), 1'000'000, 1'000'000);
    const std::string id = tx.txid().fmt();

    // The RPC's way in, at the node at one end of the line.
    node::NodeState& st = *a->handle.inner;
    const node::runtime::Admission admitted = node::runtime::admit_tx(st, tx);
    ASSERT_EQ(admitted.kind, node::runtime::Admission::Kind::Checked) << admitted.text;
    node::WriterStarts sends;
    {
        node::PoisonLock lock(st.mu);
        ASSERT_TRUE(node::runtime::finish_admission(st.inner, tx, admitted.checked));
        auto submitted = node::runtime::submit_checked_tx(st, tx, sends);
        ASSERT_TRUE(submitted.has_value()) << submitted.error();
        EXPECT_EQ(*submitted, id);
    }
    node::start_writers(sends);

    // Stem a -> b -> c (each passes it to a peer other than its origin),
    // or the embargo's fluff within 30 s.
    EXPECT_TRUE(node_test::eventually([&] { return pooled(*b, id) || confirmed(*b, id); }, 40s));
    EXPECT_TRUE(node_test::eventually([&] { return pooled(*c, id) || confirmed(*c, id); }, 40s));

    // The node at the far end mines it, and the block reaches the others.
    c->handle.mining->store(true);
    for (auto* n : {a.get(), b.get(), c.get()}) {
        EXPECT_TRUE(node_test::eventually([&] { return confirmed(*n, id); }, 60s)) << n->addr();
    }
    c->handle.mining->store(false);
    if (::testing::Test::HasFailure()) {
        for (const auto& e : log.events()) std::cerr << static_cast<int>(e.level) << " " << e.message << "\n";
    }
}

}  // namespace
