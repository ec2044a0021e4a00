// Readiness on the fixture App: what caught up means, the peerless
// mainnet node that never lets an unscanned wallet through, and the 2 s
// hold on the frame's clock.
#include <gtest/gtest.h>

#include "app_fixture.h"

namespace {

using namespace core;
using namespace core::test;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Drives the App's caught_up check and its getting_ready hold on a devnet fixture. SetUp puts the
// node status and the wallet view in agreement: scanned to the tip at height 7, the scan anchor
// equal to the tip hash, one live peer. The tests then break parts of that state and read the
// answer. getting_ready takes the time as an argument, so the two seconds are stepped through as
// offsets from one instant and nothing sleeps.
class Readiness : public AppScreen {
protected:
    void SetUp() override {
        AppScreen::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so without this
        // test app would be used although it may not exist.
        if (HasFatalFailure()) return;
        app->onboarding.reset();
        app->last_scan_ok_at = 1;
        snap.tip_height = 7;
        snap.blocks = 8;
        snap.tip_hash = "aa";
        snap.live_peers = 1;
        app->status = snap;
        WalletView v = *app->view();
        v.scanned_to = 7;
        v.scan_anchor = "aa";
        app->wallet->show(v);
    }
    node::StatusSnap snap;
};

TEST_F(Readiness, WhatCaughtUpMeans) {
    ASSERT_TRUE(app->caught_up());
    const struct {
        const char* what;
        std::function<void(App&)> change;
        bool caught_up;
    } cases[] = {
        {"a scan error", [](App& a) { a.sync_error = "x"; }, false},
        {"no scan saved yet", [](App& a) { a.last_scan_ok_at.reset(); }, false},
        {"no status", [](App& a) { a.status.reset(); }, false},
        {"loading", [](App& a) { a.status->loading = true; }, false},
        {"stalled on a fork", [](App& a) { a.status->stalled_on_fork = true; }, false},
        {"reorganising", [](App& a) { a.status->reorg_in_flight = true; }, false},
        {"behind", [](App& a) { a.status->blocks_behind = 1; }, false},
        {"scanned below the tip", [](App& a) { a.status->tip_height = 8; }, false},
        {"another tip hash", [](App& a) { a.status->tip_hash = "bb"; }, false},
        {"devnet without peers", [](App& a) { a.status->live_peers = 0; }, true},
        {"mainnet without peers",
         [](App& a) {
             a.network = types::NetworkId::Mainnet;
             a.status->live_peers = 0;
         },
         false},
        {"mainnet with a peer", [](App& a) { a.network = types::NetworkId::Mainnet; }, true},
    };
    for (const auto& c : cases) {
        // One case empties status altogether, so the whole object is copied first and put back
        // after the check; otherwise a change would leak into the next case.
        const node::StatusSnap keep = *app->status;
        c.change(*app);
        EXPECT_EQ(app->caught_up(), c.caught_up) << c.what;
        app->sync_error.reset();
        app->last_scan_ok_at = 1;
        app->status = keep;
        app->network = DEVNET;
    }
}

TEST_F(Readiness, AnEmptyDevnetChainWithAnEmptyAnchor) {
    // The tip hash is still "aa" from SetUp, so the empty anchor passes here without matching it.
    app->status->tip_height = 0;
    app->status->blocks = 0;
    app->status->live_peers = 0;
    WalletView v = *app->view();
    v.scanned_to = 0;
    v.scan_anchor.clear();
    app->wallet->show(v);
    EXPECT_TRUE(app->caught_up());
    app->network = types::NetworkId::Testnet;
    // Three peers rule out a missing peer as the reason for the refusal below.
    app->status->live_peers = 3;
    EXPECT_FALSE(app->caught_up());  // the empty-anchor rule is devnet's only
}

TEST_F(Readiness, HoldsTwoSecondsAndFailsAtOneNine) {
    const auto t0 = Clock::now();
    EXPECT_TRUE(app->getting_ready(t0));
    EXPECT_TRUE(app->getting_ready(t0 + milliseconds(1900)));
    app->status->blocks_behind = 1;  // fails after 1.9 s: the hold starts over
    EXPECT_TRUE(app->getting_ready(t0 + milliseconds(1950)));
    EXPECT_FALSE(app->ready_since);
    app->status->blocks_behind = 0;
    // The new hold counts from 2000 ms: 3999 is 1999 ms into it and still waits, 4000 completes
    // it.
    EXPECT_TRUE(app->getting_ready(t0 + milliseconds(2000)));
    EXPECT_TRUE(app->getting_ready(t0 + milliseconds(3999)));
    EXPECT_FALSE(app->ready);
    EXPECT_FALSE(app->getting_ready(t0 + milliseconds(4000)));
    EXPECT_TRUE(app->ready);
    // Latched: a later fall-behind does not bring the panel back.
    app->status->blocks_behind = 5;
    EXPECT_FALSE(app->getting_ready(t0 + milliseconds(5000)));
}

TEST_F(Readiness, DismissedHidesThePanelButNotTheCheck) {
    const auto t0 = Clock::now();
    app->ready_dismissed = true;
    app->status->blocks_behind = 1;
    // False means no panel here, not that the app is ready: ready stays false until the hold
    // completes at 2100 ms.
    EXPECT_FALSE(app->getting_ready(t0));
    EXPECT_FALSE(app->ready);
    app->status->blocks_behind = 0;
    EXPECT_FALSE(app->getting_ready(t0 + milliseconds(100)));
    EXPECT_FALSE(app->getting_ready(t0 + milliseconds(2100)));
    EXPECT_TRUE(app->ready);
    EXPECT_FALSE(app->ready_dismissed);
    // No node: no panel.
    app->ready = false;
    // ready was put back to false first, so the missing panel comes from the empty NodeOps and not
    // from the latch.
    app->node_ops = NodeOps{};
    EXPECT_FALSE(app->getting_ready(t0));
}

}  // namespace
