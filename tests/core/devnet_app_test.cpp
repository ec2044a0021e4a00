// The App over a real devnet node: the status poll reads the node's chain
// and peers, and a chain resync moves the chain files into a new
// "chain-backup-" directory, leaves the node on its genesis and asks every
// connected peer for blocks from height 0.
#include <gtest/gtest.h>

#include <future>

#include "devnet_app.h"
#include "node/state.h"

namespace {

using namespace core;
using namespace core::test;
namespace fs = std::filesystem;

std::vector<fs::path> backups(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with("chain-backup-")) out.push_back(e.path());
    return out;
}

TEST_F(DevnetScreen, ThePollReadsTheNodesChainAndPeers) {
    start({.blocks = 5});
    ASSERT_TRUE(frames_until([&] { return app->status && !app->status->loading; }));
    EXPECT_EQ(app->status->blocks, 5u);  // the genesis and four more
    EXPECT_EQ(app->status->tip_height, 4u);
    ASSERT_TRUE(app->peers);
    EXPECT_EQ(app->peers->listen_port, devnet->port());
    EXPECT_FALSE(app->node_error);
}

TEST_F(DevnetScreen, AResyncMovesTheChainAsideAndAsksEveryPeerFromGenesis) {
    start({.blocks = 4});
    ASSERT_TRUE(frames_until([&] { return app->status && !app->status->loading; }));
    const std::string genesis = devnet->handle()->genesis_hex();
    // Two peers that completed the handshake.
    std::vector<std::unique_ptr<peer_test::RawPeer>> peers;
    for (int i = 0; i < 2; ++i) {
        peers.push_back(peer_test::RawPeer::connect(devnet->port()));
        ASSERT_TRUE(peers.back()->send(peer_test::RawPeer::hello(genesis)));
        const auto ok = peers.back()->read();
        ASSERT_TRUE(ok && ok->is<p2p::PeerMsg::HelloOk>());
    }
    ASSERT_TRUE(node_test::eventually([&] { return devnet->sessions() == 2; }));

    app->resync_chain(ctx());
    ASSERT_TRUE(frames_until([&] { return !app->resync_running->load(); }));
    {
        const std::lock_guard<std::mutex> g(app->sync_signal->mu);
        EXPECT_FALSE(app->sync_signal->message) << *app->sync_signal->message;
    }
    const std::vector<fs::path> made = backups(devnet->dir());
    ASSERT_EQ(made.size(), 1u);
    EXPECT_TRUE(fs::exists(made[0] / "chain-meta.json"));
    EXPECT_TRUE(fs::exists(made[0] / "blocks.bin") || fs::exists(made[0] / "blocks.jsonl"));
    EXPECT_EQ(devnet->tip_height(), 0u);

    for (auto& p : peers) {
        std::optional<p2p::PeerMsg> asked;
        for (int i = 0; i < 20; ++i) {
            auto m = p->read(std::chrono::seconds(3));
            if (!m) break;
            const auto* g = m->get<p2p::PeerMsg::GetBlocks>();
            if (g && g->from_height == 0) {
                asked = std::move(m);
                break;
            }
        }
        ASSERT_TRUE(asked);
        EXPECT_EQ(asked->get<p2p::PeerMsg::GetBlocks>()->limit, 128u);
    }
    // The getting-ready state starts over for the new chain.
    EXPECT_FALSE(app->ready);
    EXPECT_FALSE(app->last_scan_ok_at);
}

TEST_F(DevnetScreen, FramesCompleteWhileTheNodeHoldsItsStateLock) {
    start({.blocks = 2});
    ASSERT_TRUE(frames_until([&] { return app->status && !app->status->loading; }));
    app->onboarding.reset();
    set_custody(Custody::Legacy);
    app->ready = true;
    std::promise<void> held;
    std::promise<void> done;
    std::thread holder([&] {
        node::PoisonLock lock(devnet->handle()->inner->mu);
        held.set_value();
        done.get_future().wait_for(std::chrono::seconds(10));
    });
    held.get_future().wait();
    auto frames = std::async(std::launch::async, [&] {
        auto t = std::chrono::steady_clock::now();
        for (int i = 0; i < 30; ++i) {
            t += std::chrono::milliseconds(100);
            screen().frame([&](ui::Ui&) { app->update(ctx(), FrameInput{t, true, false}); }, 0.1);
        }
    });
    EXPECT_EQ(frames.wait_for(std::chrono::seconds(1)), std::future_status::ready);
    done.set_value();
    holder.join();
    frames.wait();
    EXPECT_EQ(app->shown, Shown::Shell);
    // The poll that waited on the lock lands afterwards.
    EXPECT_TRUE(frames_until([&] { return !app->poll_in_flight; }));
}

}  // namespace
