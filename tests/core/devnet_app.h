// The fixture App over a real devnet node: the node of devnet_test runs in
// its own directory with N blocks, and the App holds its handle and calls
// as it holds the embedded node's. The App's drop stops the node, as it
// stops its own; the fixture's drop stops it otherwise.
#pragma once

#include <memory>
#include <thread>

#include "app_fixture.h"
#include "consensus/devnet_fixture.h"
#include "devnet/devnet_node.h"
#include "node/peer/peer.h"

namespace core::test {

// Gives `node` to `app` as its running node.
inline void attach(App& app, const devnet_test::DevnetNode& node) {
    app.node = node.handle();
    app.node_ops = node_ops_of(node.handle());
}

// Mines on `node` a block paying `amount` to `to` out of its first
// coinbase (the chain's coinbases pay the fixture's keys; the first is
// mature once ten blocks follow it). False when the node refused it.
inline bool mine_payment(const devnet_test::DevnetNode& node, const crypto::Address& to, std::uint64_t amount) {
    const crypto::WalletKeys payer = consensus::testing::wallet(3);
    const std::shared_ptr<node::NodeHandle>& h = node.handle();
    consensus::Chain copy;
    {
        node::PoisonLock l(h->inner->mu);
        copy = h->inner->inner.chain;
    }
    const auto coin = consensus::testing::coinbase_coin(copy.blocks.at(0), payer);
    const ledger::Transaction tx = consensus::testing::pay(coin, payer, to, amount, 100'000);
    consensus::Block b = consensus::testing::mine_next(copy, payer.address(), {tx});
    node::BlockAnnouncement announcement;
    {
        node::PoisonLock l(h->inner->mu);
        auto accepted = node::accept_tip_block(*h->inner, std::move(b));
        if (!accepted) return false;
        announcement = std::move(accepted).value();
    }
    node::start_announcement(announcement);
    return true;
}

class DevnetScreen : public AppScreen {
protected:
    void start(devnet_test::DevnetOptions options) {
        devnet = devnet_test::DevnetNode::start(options);
        attach(*app, *devnet);
    }
    // Runs the App's frame-side node steps until `done` (at most ten
    // seconds); each pass returns at once.
    template <class F>
    bool frames_until(F done) {
        for (int i = 0; i < 1000 && !done(); ++i) {
            const auto t = std::chrono::steady_clock::now();
            app->take_status(t);
            app->poll_status(t);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return done();
    }
    void TearDown() override {
        app.reset();
        devnet.reset();
        AppScreen::TearDown();
    }

    std::unique_ptr<devnet_test::DevnetNode> devnet;
};

}  // namespace core::test
