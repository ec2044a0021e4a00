// The sync worker of the desktop's own node: a real devnet node started from
// a data directory holding a saved chain whose coinbases pay the desktop's
// plaintext wallet, scanned to the tip without a frame waiting on it, and a
// worker that is stopped with the App.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "app_fixture.h"
#include "core/pages/node_settings.h"
#include "core/pages/rescan_job.h"
#include "core/theme/palette.h"
#include "core/widgets/toasts.h"
#include "loopback_port.h"
#include "storage/datadir.h"
#include "sync_fixture.h"

namespace {

using namespace core;
using namespace core::test;
using Clock = std::chrono::steady_clock;

class SyncedNode : public Screen {
protected:
    void SetUp() override {
        Screen::SetUp();
        if (HasFatalFailure()) return;
        // The wallet of the cached chain's keys, as a plaintext wallet file.
        ASSERT_TRUE(storage::write_secret_file(data.dir / "core.seed", "0b" + std::string(62, '0') + "\n"));
        node_bench::copy_chain(data.dir);
    }
    std::unique_ptr<App> construct() {
        return App::construct(ctx(), data.lock, DEVNET, devnet_app_env({{"CORVANTIS_PROXY", "off"}}));
    }
    template <class F>
    bool frames_until(App& a, F done, int frames = 6000) {
        for (int i = 0; i < frames && !done(); ++i) {
            const auto t = Clock::now();
            a.take_node();
            EXPECT_LT(Clock::now() - t, std::chrono::seconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return done();
    }
    // A running node whose worker has scanned the wallet to the tip.
    std::unique_ptr<App> synced() {
        auto app = construct();
        EXPECT_TRUE(frames_until(*app, [&] { return app->node || app->node_error; }));
        EXPECT_TRUE(app->node);
        if (!app->node) return app;
        EXPECT_TRUE(frames_until(*app, [&] { return app->view()->scanned_to == node_bench::kChainBlocks - 1; }));
        return app;
    }
    // The newest toast, with its colour checked.
    static std::string toast(const App& app, Color colour) {
        if (app.toasts.items.empty()) return "(none)";
        const auto& t = app.toasts.items.back();
        const bool same = t.colour.r == colour.r && t.colour.g == colour.g && t.colour.b == colour.b;
        return same ? t.text : "(another colour) " + t.text;
    }
    DataDir data;
};

TEST_F(SyncedNode, TheWorkerScansTheWalletToTheTipAndStopsWithTheApp) {
    auto app = construct();
    ASSERT_TRUE(frames_until(*app, [&] { return app->node || app->node_error; }));
    ASSERT_TRUE(app->node) << *app->node_error;
    ASSERT_TRUE(app->sync_worker);
    ASSERT_TRUE(frames_until(*app, [&] { return app->view()->scanned_to == node_bench::kChainBlocks - 1; }))
        << app->view()->scanned_to;
    EXPECT_EQ(app->view()->outputs.size(), node_bench::kChainBlocks);
    EXPECT_TRUE(app->waker->take());
    ASSERT_TRUE(frames_until(*app, [&] {
        const std::lock_guard<std::mutex> g(app->sync_signal->mu);
        return app->sync_signal->saved_outputs.has_value();
    }));
    app.reset();  // joins the worker, then stops the node

    // The scan was saved by the plaintext wallet itself.
    auto w = wallet::Wallet::open_at(data.dir, DEVNET, "core.seed");
    ASSERT_TRUE(w) << w.error().display();
    EXPECT_EQ(w->db.scanned_to, node_bench::kChainBlocks - 1);
}

TEST_F(SyncedNode, TheGettingReadyPanelGivesWayTwoSecondsAfterTheWalletCaughtUp) {
    auto app = construct();
    std::optional<Clock::time_point> caught, shell;
    bool waited = false;
    for (int i = 0; i < 6000 && !shell; ++i) {
        const auto now = Clock::now();
        screen().frame([&](ui::Ui&) { app->update(ctx(), FrameInput{now, true, false}); });
        if (app->shown == Shown::GettingReady) waited = true;
        if (!caught && app->caught_up()) caught = now;
        // Until the node runs there is nothing to get ready for.
        if (app->shown == Shown::Shell && waited) shell = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(caught && shell);
    EXPECT_TRUE(waited);
    EXPECT_EQ(app->view()->scanned_to, node_bench::kChainBlocks - 1);
    EXPECT_GE(*shell - *caught, std::chrono::seconds(2));
    EXPECT_TRUE(app->ready);
}

TEST_F(SyncedNode, PruningOnKeepsFiveHundredBodiesAndItsSetting) {
    auto app = synced();
    ASSERT_TRUE(app->node);
    app->set_prune(ctx(), true);
    ASSERT_TRUE(app->prune_job) << "the node answers on a thread of its own";
    ASSERT_TRUE(frames_until(*app, [&] {
        app->take_prune(ctx());
        return !app->prune_job;
    }));
    EXPECT_EQ(toast(*app, Palette::NOTICE), views::PRUNE_ON_TEXT);
    EXPECT_TRUE(app->prune);
    EXPECT_EQ(read_text(data.dir / "prune"), "1");
    {
        node::PoisonLock l(app->node->inner->mu);
        EXPECT_EQ(app->node->inner->inner.chain.blocks.size(), 500u);
    }
    // Off is refused by a pruned node even before a status says so, and
    // then changes nothing.
    app->set_prune(ctx(), false);
    ASSERT_TRUE(frames_until(*app, [&] {
        app->take_prune(ctx());
        return !app->prune_job;
    }));
    EXPECT_EQ(toast(*app, Palette::DANGER), node::kAlreadyPruned);
    EXPECT_TRUE(app->prune);
    EXPECT_EQ(read_text(data.dir / "prune"), "1");
}

TEST_F(SyncedNode, ASaveThatFailsAfterTheNodeTookPruningLeavesItOnAndSaysSo) {
    auto app = synced();
    ASSERT_TRUE(app->node);
    // The chain file's staging name taken by a directory: the save fails.
    fs::create_directory(data.dir / "blocks.bin.tmp");
    app->set_prune(ctx(), true);
    ASSERT_TRUE(frames_until(*app, [&] {
        app->take_prune(ctx());
        return !app->prune_job;
    }));
    EXPECT_NE(toast(*app, Palette::DANGER).find("blocks.bin.tmp"), std::string::npos) << toast(*app, Palette::DANGER);
    EXPECT_TRUE(app->prune);
    EXPECT_EQ(read_text(data.dir / "prune"), "1");
    fs::remove(data.dir / "blocks.bin.tmp");
}

TEST_F(SyncedNode, ARescanWithAPendingSendIsRefusedAndTheFileStaysAsItWas) {
    auto app = synced();
    ASSERT_TRUE(app->node);
    const fs::path file = data.dir / "core.seed.outputs.json";
    {
        const std::lock_guard<std::mutex> scan(*app->scan_lock);
        WalletSession::Guard g = app->wallet->lock();
        wallet::Wallet& w = **g->wallet();
        wallet::HistoryEntry e;
        e.direction = wallet::Direction::Sent;
        e.txid = "0f";
        e.timestamp = 1'800'000'000;
        w.db.history.push_back(e);
        ASSERT_TRUE(w.save());
    }
    const std::string before = read_text(file);
    app->start_rescan(ctx());
    EXPECT_EQ(toast(*app, Palette::NOTICE), views::RESCAN_STARTED_TEXT);
    ASSERT_TRUE(frames_until(*app, [&] {
        app->take_rescan(ctx());
        return !app->rescan_outcome;
    }));
    EXPECT_EQ(toast(*app, Palette::DANGER), views::RESCAN_PENDING_TEXT);
    EXPECT_FALSE(app->rescan_running->load());
    EXPECT_EQ(read_text(file), before);
}

}  // namespace
