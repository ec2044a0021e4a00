// The status poll and the chain resync on the fixture App: one poll in
// flight, their spacing on an injected clock, the frame's intake that never
// waits, the hashrate sampling of each snapshot, and the resync's refusals,
// its hold on scan_lock and its failure text.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app_fixture.h"
#include "core/theme/palette.h"

namespace {

using namespace core;
using namespace core::test;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class Poll : public AppScreen {
protected:
    void TearDown() override {
        node.release();
        // Detached threads hold the fake node; let them end first.
        wait_for([&] { return !app || (!app->resync_running->load() && poll_done()); });
        AppScreen::TearDown();
    }
    bool poll_done() {
        if (!app->poll_in_flight) return true;
        const std::lock_guard<std::mutex> g(app->poll_in_flight->mu);
        return app->poll_in_flight->value.has_value();
    }
    // Bounded wait for a background thread's effect.
    template <class F>
    static bool wait_for(F done) {
        for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(milliseconds(10));
        return done();
    }
    // Takes the poll's result as the frame would, frame after frame.
    bool take(Clock::time_point now) {
        return wait_for([&] {
            app->take_status(now);
            return !app->poll_in_flight;
        });
    }
    const Clock::time_point t0 = Clock::now();
};

TEST_F(Poll, OneInFlightWhileTheNodeLockIsHeld) {
    node.hold();  // the node lock, held by the node for as long as it likes
    app->poll_status(t0);
    ASSERT_TRUE(wait_for([&] { return node.calls() == 1; }));
    for (int s = 1; s <= 5; ++s) {
        app->poll_status(t0 + std::chrono::seconds(s));
        app->take_status(t0 + std::chrono::seconds(s));
    }
    EXPECT_EQ(node.calls(), 1);  // one poll thread, still waiting
    EXPECT_FALSE(app->status);
    node.release();
    ASSERT_TRUE(take(t0 + std::chrono::seconds(5)));
    EXPECT_TRUE(app->status);
    EXPECT_EQ(node.calls(), 2);  // the snapshot, then the peer view
}

TEST_F(Poll, StartsAreSpacedOnTheMonotonicClock) {
    const struct {
        milliseconds after;
        bool starts;
    } cases[] = {
        {milliseconds(699), false},
        {milliseconds(700), true},
        {milliseconds(-1000), false},  // the clock went backwards: not yet
    };
    for (const auto& c : cases) {
        app->poll_started_at = t0;
        app->poll_status(t0 + c.after);
        EXPECT_EQ(app->poll_in_flight != nullptr, c.starts) << c.after.count();
        if (app->poll_in_flight) {
            ASSERT_TRUE(take(t0 + c.after));
        }
    }
    // No node: no poll.
    app->node_ops = NodeOps{};
    app->poll_started_at.reset();
    app->poll_status(t0);
    EXPECT_FALSE(app->poll_in_flight);
}

TEST_F(Poll, ASnapshotAndItsPeersOrAnErrorText) {
    node::StatusSnap snap;
    snap.tip_height = 42;
    node.set_status(snap);
    node::PeerView peers;
    peers.listen_port = 17893;
    node.set_peers(peers);
    app->node_error = "old error";
    app->poll_status(t0);
    ASSERT_TRUE(take(t0));
    ASSERT_TRUE(app->status && app->peers);
    EXPECT_EQ(app->status->tip_height, 42u);
    EXPECT_EQ(app->peers->listen_port, 17893u);
    EXPECT_FALSE(app->node_error);

    node.refuse("node state lock poisoned");
    app->poll_status(t0 + milliseconds(700));
    ASSERT_TRUE(take(t0 + milliseconds(700)));
    EXPECT_EQ(app->node_error, "node state lock poisoned");
    EXPECT_EQ(app->status->tip_height, 42u);  // the last good snapshot stays
}

TEST_F(Poll, TheFrameSidePassesWhileTheLocksAreHeld) {
    // Another thread holds scan_lock and the session mutex, and the node
    // holds its lock; the frame's poll calls still return at once.
    node.hold();
    std::promise<void> held;
    std::promise<void> done;
    std::thread holder([&] {
        const std::lock_guard<std::mutex> scan(*app->scan_lock);
        WalletSession::Guard session = app->wallet->lock();
        held.set_value();
        done.get_future().wait_for(std::chrono::seconds(10));
    });
    held.get_future().wait();
    auto frame = std::async(std::launch::async, [&] {
        for (int i = 0; i < 20; ++i) {
            const auto now = t0 + milliseconds(100 * i);
            app->take_status(now);
            app->poll_status(now);
        }
    });
    EXPECT_EQ(frame.wait_for(std::chrono::seconds(1)), std::future_status::ready);
    done.set_value();
    holder.join();
    frame.wait();
}

TEST_F(Poll, HashrateSampling) {
    // (seconds since start, hash count, mining) → smoothed rate, history size.
    const struct {
        double at;
        std::uint64_t hashes;
        bool mining;
        float smoothed;
        std::size_t history;
    } steps[] = {
        {0.0, 1000, true, 0.0f, 0},     // the first sample is only remembered
        {0.5, 1500, true, 0.0f, 0},     // closer than 0.9 s: ignored
        {1.0, 2000, true, 1000.0f, 1},  // first rate taken as it is
        {2.0, 4000, true, 1400.0f, 2},  // 0.4·2000 + 0.6·1000
        {1.5, 9000, true, 1400.0f, 2},  // the clock went backwards: ignored
        {3.0, 3000, true, 840.0f, 3},   // a smaller count is a rate of 0
        {4.0, 4000, false, 0.0f, 4},    // mining off: 0, the history keeps its value
    };
    for (const auto& s : steps) {
        app->sample_hashrate(s.hashes, s.mining,
                             t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s.at)));
        EXPECT_FLOAT_EQ(app->hashrate_smoothed, s.smoothed) << s.at;
        EXPECT_EQ(app->hashrate_history.size(), s.history) << s.at;
    }
    EXPECT_FLOAT_EQ(app->hashrate_history.back(), 904.0f);  // 0.4·1000 + 0.6·840
    for (int i = 5; i < 200; ++i)
        app->sample_hashrate(1000u * static_cast<unsigned>(i), true, t0 + std::chrono::seconds(i));
    EXPECT_EQ(app->hashrate_history.size(), HASHRATE_KEPT);
}

TEST_F(Poll, ASnapshotIsSampledOnIntake) {
    node::StatusSnap snap;
    snap.mining = true;
    snap.hashes_total = 100;
    node.set_status(snap);
    app->poll_status(t0);
    ASSERT_TRUE(take(t0));
    snap.hashes_total = 1100;
    node.set_status(snap);
    app->poll_status(t0 + std::chrono::seconds(1));
    ASSERT_TRUE(take(t0 + std::chrono::seconds(1)));
    EXPECT_FLOAT_EQ(app->hashrate_smoothed, 1000.0f);
}

using Resync = Poll;

TEST_F(Resync, RefusedWithoutANodeOrWithTheLegacyRecoveryPending) {
    app->legacy_recovery_pending = true;
    app->resync_chain(ctx());
    app->legacy_recovery_pending = false;
    app->node_ops.resync_chain = nullptr;
    app->resync_chain(ctx());
    ASSERT_EQ(app->toasts.items.size(), 2u);
    EXPECT_EQ(app->toasts.items[0].text, "Use the legacy pruned recovery confirmation instead");
    EXPECT_EQ(app->toasts.items[1].text, "Node is not running");
    for (const auto& t : app->toasts.items) EXPECT_EQ(t.colour, Palette::DANGER);
    EXPECT_EQ(node.calls(), 0);
    EXPECT_FALSE(app->resync_running->load());
}

TEST_F(Resync, ASecondIsRefusedWhileOneRuns) {
    app->ready = app->ready_dismissed = app->resync_confirm = true;
    app->ready_since = app->stall_since = t0;
    app->last_scan_ok_at = 1;
    node.hold();
    app->resync_chain(ctx());
    ASSERT_TRUE(wait_for([&] { return node.calls() == 1; }));
    // The job holds scan_lock for its whole run, and says so to the frame.
    EXPECT_FALSE(app->scan_lock->try_lock());
    EXPECT_TRUE(app->scan_held->load());
    EXPECT_FALSE(app->ready || app->ready_dismissed || app->resync_confirm || app->ready_since || app->stall_since ||
                 app->last_scan_ok_at);
    app->resync_chain(ctx());
    ASSERT_EQ(app->toasts.items.size(), 2u);
    EXPECT_EQ(app->toasts.items[0].colour, Palette::NOTICE);
    EXPECT_EQ(app->toasts.items[1].text, "A chain resync is already running");
    EXPECT_EQ(app->toasts.items[1].colour, Palette::DANGER);
    node.release();
    ASSERT_TRUE(wait_for([&] { return !app->resync_running->load(); }));
    EXPECT_EQ(node.calls(), 1);
    ASSERT_TRUE(app->scan_lock->try_lock());
    app->scan_lock->unlock();
    EXPECT_FALSE(app->scan_held->load());
    // Once it ended, another may run.
    app->resync_chain(ctx());
    ASSERT_TRUE(wait_for([&] { return !app->resync_running->load(); }));
    EXPECT_EQ(node.calls(), 2);
    const std::lock_guard<std::mutex> g(app->sync_signal->mu);
    EXPECT_FALSE(app->sync_signal->message);
}

TEST_F(Resync, AFailureReachesTheSyncSignal) {
    node.refuse("chain is still loading from disk");
    app->resync_chain(ctx());
    ASSERT_TRUE(wait_for([&] { return !app->resync_running->load(); }));
    const std::lock_guard<std::mutex> g(app->sync_signal->mu);
    EXPECT_EQ(app->sync_signal->message, "Chain resync failed: chain is still loading from disk");
}

}  // namespace
