// The frame loop on the fixture App: which screen a frame draws for each
// custody and state, the two ways to ask for a lock, the sync worker's
// intakes, released sends, the detection of incoming payments and mined
// rewards, and frames that complete while another thread holds the locks
// the frame must never wait for.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app_fixture.h"
#include "core/reward/reward.h"

namespace {

using namespace core;
using namespace core::test;
using Clock = std::chrono::steady_clock;

// All entries share height 1, so the txid is what tells one entry from another in these tests.
wallet::HistoryEntry entry(wallet::Direction d, std::uint64_t amount, std::string id) {
    wallet::HistoryEntry e;
    e.direction = d;
    e.amount = amount;
    e.txid = std::move(id);
    e.height = 1;
    return e;
}

// Drives App::update one frame at a time on a clock that the test moves itself. The helpers put
// the App into a state directly, through custody, view and flags, and the next frame() shows how
// the loop reacts to it.
class Frames : public AppScreen {
protected:
    void SetUp() override {
        AppScreen::SetUp();
        // A fatal failure in the base SetUp returns from that function alone, so without this
        // check the next line could use an app that was not built.
        if (HasFatalFailure()) return;
        // Replaces the sound with a counter, so the tests can check how often it would start
        // without playing anything.
        app->payment_sound = [this] { ++sounds; };
    }
    // A poll thread still asking the fake node finishes before the node goes.
    void TearDown() override {
        // Waits at most 1000 × 10 ms, about ten seconds, so a stuck poll cannot hang the whole
        // run. The check on app covers a SetUp that failed before building it.
        for (int i = 0; i < 1000 && app && app->poll_in_flight; ++i) {
            {
                // The inner block ends this guard before the sleep. Held during the sleep, it
                // would keep the poll thread from storing the value that this loop waits for.
                const std::lock_guard<std::mutex> g(app->poll_in_flight->mu);
                if (app->poll_in_flight->value) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        AppScreen::TearDown();
    }
    // One frame of the App in the harness, `dt` after the last.
    void frame(double dt = 1.0 / 60.0) {
        // The App's time moves by dt and not by the wall clock, so a test can pass long spans of
        // App time quickly. The harness gets the same dt, which keeps the two clocks in step.
        now += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(dt));
        screen().frame([&](ui::Ui&) { app->update(ctx(), FrameInput{now, focused, minimised}); }, dt);
    }
    // A wallet that is shown the shell: legacy custody, caught up, ready.
    void to_shell(Custody c = Custody::Legacy) {
        // Onboarding is dropped first, since a wallet still in onboarding would get that screen
        // instead of the shell. No frame is drawn here; the caller does that, and can still change
        // flags such as ready before it.
        app->onboarding.reset();
        set_custody(c);
        app->ready = true;
    }
    void set_history(std::vector<wallet::HistoryEntry> entries) {
        // Starts from a copy of the current view, so the other fields keep their values. The
        // history is a shared constant vector and is therefore replaced as a whole, not edited.
        WalletView v = *app->view();
        v.history_entries = std::make_shared<const std::vector<wallet::HistoryEntry>>(std::move(entries));
        set_view(std::move(v));
    }
    std::vector<std::string> toast_texts() const {
        std::vector<std::string> out;
        for (const auto& t : app->toasts.items) out.push_back(t.text);
        return out;
    }

    Clock::time_point now = Clock::now();
    int sounds = 0;  // incoming-payment sounds started
    bool focused = true;
    bool minimised = false;
};

TEST_F(Frames, OneScreenPerCustodyAndState) {
    // The rows also fix the precedence. A wallet error wins over a wallet that is ready, and a
    // running job sends an unlocked, ready wallet to the gate. Without onboarding, a missing or
    // uncommitted wallet gets the gate too.
    const struct {
        const char* name;
        Custody custody;
        bool onboarding;
        bool ready;
        bool wallet_error;
        bool job_running;
        Shown shown;
    } cases[] = {
        {"wallet error", Custody::Legacy, false, true, true, false, Shown::WalletError},
        {"locked vault", Custody::Locked, false, true, false, false, Shown::VaultGate},
        {"failed session", Custody::Failed, false, true, false, false, Shown::VaultGate},
        {"no wallet, no onboarding", Custody::None, false, true, false, false, Shown::VaultGate},
        {"uncommitted, no onboarding", Custody::Uncommitted, false, true, false, false, Shown::VaultGate},
        {"a job runs", Custody::Unlocked, false, true, false, true, Shown::VaultGate},
        {"no wallet, onboarding", Custody::None, true, false, false, false, Shown::Onboarding},
        {"legacy, not caught up", Custody::Legacy, false, false, false, false, Shown::GettingReady},
        {"unlocked, not caught up", Custody::Unlocked, false, false, false, false, Shown::GettingReady},
        {"legacy, ready", Custody::Legacy, false, true, false, false, Shown::Shell},
        {"unlocked, ready", Custody::Unlocked, false, true, false, false, Shown::Shell},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one App, so each sets all the state it depends on and takes nothing over
        // from the row before.
        set_custody(c.custody);
        app->onboarding.reset();
        if (c.onboarding) app->onboarding.emplace();
        app->ready = c.ready;
        app->wallet_error.reset();
        if (c.wallet_error) app->wallet_error = "bad wallet";
        // A job whose result has not landed yet.
        app->vault.job.reset();
        // An empty slot with no thread behind it looks like a job that is still running, for as
        // long as the test needs it.
        if (c.job_running) app->vault.job = std::make_shared<JobSlot>();
        frame();
        EXPECT_EQ(app->shown, c.shown);
        // Nothing will ever fill this slot, so it is dropped before anything can wait for its
        // result.
        app->vault.job.reset();
    }
}

TEST_F(Frames, TheGateHoldsTheSyncWorkerAndTheShellReleasesIt) {
    set_custody(Custody::Locked);
    app->onboarding.reset();
    frame();
    EXPECT_EQ(app->shown, Shown::VaultGate);
    EXPECT_TRUE(app->sync_hold->load());
    // The gate must ask for another frame within a tenth of a second, so that it keeps running
    // without input. The 1e-9 allows for floating-point rounding in the subtraction.
    EXPECT_LE(ctx().repaint_at - screen().now(), 0.1 + 1e-9);
}

TEST_F(Frames, LockWalletAndCtrlLStartTheLockJobOnlyWhenUnlocked) {
    // Covers both ways to ask for a lock, the flag and the key, each with a custody that can be
    // locked and one that has nothing to lock.
    const struct {
        const char* name;
        Custody custody;
        bool key;
        bool job;
    } cases[] = {
        {"Lock wallet, unlocked", Custody::Unlocked, false, true},
        {"Ctrl+L, unlocked", Custody::Unlocked, true, true},
        {"Ctrl+L, legacy", Custody::Legacy, true, false},
        {"Lock wallet, legacy", Custody::Legacy, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        to_shell(c.custody);
        if (c.key) {
            // The keys go down before the frame and up after it, so the next row that uses them
            // makes a new press instead of holding an old one.
            screen().ctrl(true);
            screen().key('L', true);
        } else {
            app->lock_requested = true;
        }
        frame();
        screen().ctrl(false);
        screen().key('L', false);
        // The request is used up even when the custody refuses it. Left set, it would lock the
        // wallet later, at the first frame after an unlock.
        EXPECT_FALSE(app->lock_requested);
        EXPECT_EQ(static_cast<bool>(app->vault.job), c.job);
        // A lock ends its frame without a screen; the next one is the gate.
        EXPECT_EQ(app->shown, c.job ? Shown::None : Shown::Shell);
        if (!c.job) continue;
        // Starting the lock clears ready, so after the next unlock the wallet has to be found
        // caught up again.
        EXPECT_FALSE(app->ready);
        frame();
        EXPECT_EQ(app->shown, Shown::VaultGate);
        // Frames go on while the lock job works, since the loop waits for state that the App owns.
        // It sleeps 500 × 5 ms, or 2.5 seconds, at most, and the job must be over before the next
        // row sets a new custody.
        for (int i = 0; i < 500 && app->vault.busy; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            frame();
        }
        EXPECT_FALSE(app->vault.busy);
    }
}

TEST_F(Frames, SyncSignalIntake) {
    to_shell();
    {
        // The guard lives in its own block, so the mutex is free again before frame() runs on this
        // same thread and takes the message. A std::mutex must not be locked twice by one thread.
        const std::lock_guard<std::mutex> g(app->sync_signal->mu);
        app->sync_signal->message = "scan failed: node busy";
    }
    // Set by hand to show that a failed scan also lifts the hold on sending; otherwise an error
    // would leave the user unable to send.
    app->send_hold = true;
    frame();
    EXPECT_EQ(app->sync_error, "scan failed: node busy");
    EXPECT_FALSE(app->send_hold);
    {
        const std::lock_guard<std::mutex> g(app->sync_signal->mu);
        EXPECT_FALSE(app->sync_signal->message);  // taken
        // A report of saved outputs stands for a scan that worked. It clears the earlier error and
        // records the time of the success.
        app->sync_signal->saved_outputs = 7;
    }
    frame();
    EXPECT_FALSE(app->sync_error);
    EXPECT_TRUE(app->last_scan_ok_at);
}

TEST_F(Frames, ReleasedSendsBecomeOneToastPerGrowth) {
    to_shell();
    const std::string one =
        "A pending payment can never confirm on the current chain (its coins were spent elsewhere or no longer "
        "exist). It was removed and its remaining coins are spendable again.";
    const std::string three =
        "3 pending payments can never confirm on the current chain. They were removed and their remaining coins are "
        "spendable again.";
    // The counter is a running total and each toast names the growth since the last frame: 1 to 3
    // gives 2, 3 to 6 gives 3. After the drop from 6 to 2 the mark is 2, so the step to 3 is again
    // a single payment. The rows depend on their order.
    const struct {
        std::uint64_t value;
        std::vector<std::string> toasts;
    } steps[] = {
        {1, {one}},
        {3,
         {"2 pending payments can never confirm on the current chain. They were removed and their remaining coins "
          "are spendable again."}},
        {6, {three}},
        {6, {}},  // unchanged
        {2, {}},  // a decrease only moves the mark
        {3, {one}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.value);
        // Toasts from the step before would otherwise still be listed and spoil the comparison.
        app->toasts.items.clear();
        app->released_sends->store(s.value);
        frame();
        EXPECT_EQ(toast_texts(), s.toasts);
        // The mark follows the counter in both directions, also on steps without a toast.
        EXPECT_EQ(app->released_seen, s.value);
    }
}

TEST_F(Frames, TwoPaymentsBetweenFramesMakeOneNoticeForTheirSum) {
    to_shell();
    // Amounts are whole numbers with eight decimal places, so 5'00000000 is 5 coins.
    set_history({entry(wallet::Direction::Received, 5'00000000, "a")});
    frame();  // the first pass only records
    frame();
    EXPECT_TRUE(app->toasts.items.empty());
    // "a" is already known and "d" was sent, so the notice sums "b" and "c": 1.25000000 +
    // 0.75000001 = 2.00000001.
    set_history({entry(wallet::Direction::Received, 5'00000000, "a"),
                 entry(wallet::Direction::Received, 1'25000000, "b"), entry(wallet::Direction::Received, 75000001, "c"),
                 entry(wallet::Direction::Sent, 9'00000000, "d")});
    frame();
    EXPECT_EQ(toast_texts(), std::vector<std::string>{"Received 2.00000001 CORVA"});
    // One sound for the frame, not one for each payment.
    EXPECT_EQ(sounds, 1);
    ASSERT_TRUE(app->announcement);
    EXPECT_EQ(app->announcement->first, "Payment received  " + reward::compact_amount(2'00000001));
    EXPECT_TRUE(app->last_received_at);
    frame();
    EXPECT_EQ(app->toasts.items.size(), 1u);  // nothing new, nothing more
    EXPECT_EQ(sounds, 1);
}

TEST_F(Frames, AmountsNearTheSupplyCapAreExact) {
    to_shell();
    // Records what the history holds now. Without this pass, "a" would be part of the first record
    // and would not be announced.
    frame();
    // 20,999,999.99999999 CORVA does not fit a double's 53 bits exactly.
    set_history({entry(wallet::Direction::Received, 2'099'999'999'999'999ULL, "a")});
    frame();
    // The text has to come from whole-number arithmetic: 2,099,999,999,999,999 divided by
    // 100,000,000 is 20,999,999 with a remainder of 99,999,999.
    EXPECT_EQ(toast_texts(), std::vector<std::string>{"Received 20999999.99999999 CORVA"});
}

TEST_F(Frames, NothingOldIsAnnouncedAfterUnlockOrReconcile) {
    // One received and one mined entry, because each kind has its own notice and both must stay
    // silent.
    const std::vector<wallet::HistoryEntry> old = {entry(wallet::Direction::Received, 100, "a"),
                                                   entry(wallet::Direction::Mined, 200, "m1")};
    std::vector<wallet::HistoryEntry> more = old;
    more.push_back(entry(wallet::Direction::Received, 300, "b"));
    more.push_back(entry(wallet::Direction::Mined, 400, "m2"));

    // Entries the wallet found while it was locked are not announced by
    // the first frame after the unlock.
    to_shell(Custody::Unlocked);
    set_history({});
    frame();
    frame();
    // Locking by custody alone, followed by a gate frame, makes the App drop its record of known
    // entries or treat it as out of date. The history then changes before the unlock, as if the
    // wallet had found entries meanwhile.
    set_custody(Custody::Locked);
    frame();
    EXPECT_EQ(app->shown, Shown::VaultGate);
    set_history(old);
    to_shell(Custody::Unlocked);
    frame();
    EXPECT_EQ(app->shown, Shown::Shell);
    EXPECT_TRUE(app->toasts.items.empty());
    // Queue and current notice are both checked, since a reward can leave the queue and start in
    // the frame that queued it.
    EXPECT_TRUE(app->rewards.queue.empty());
    EXPECT_FALSE(app->rewards.current);

    // The sync worker rebuilt the history with new entries in it: recorded,
    // not announced.
    set_history(more);
    // The raised count tells the next frame that the history was rebuilt. It has to change before
    // that frame, or "b" and "m2" would look like new arrivals.
    app->reconcile_count->fetch_add(1);
    frame();
    EXPECT_TRUE(app->toasts.items.empty());
    EXPECT_TRUE(app->rewards.queue.empty());
    EXPECT_FALSE(app->rewards.current);
}

TEST_F(Frames, MinedEntriesQueueOneRewardForBlocksFoundTogether) {
    to_shell();
    set_history({entry(wallet::Direction::Mined, 100, "m0")});
    frame();
    frame();
    // Turns off the reward's own sound, so the test plays nothing.
    app->reward_sound = false;
    set_history({entry(wallet::Direction::Mined, 100, "m0"), entry(wallet::Direction::Mined, 0, "m-empty"),
                 entry(wallet::Direction::Mined, 1'00000000, "m1"), entry(wallet::Direction::Mined, 2'00000000, "m2")});
    frame();
    // The notice starts in the frame it was queued in.
    ASSERT_TRUE(app->rewards.current);
    // "m0" was recorded earlier and "m-empty" has amount 0, so neither counts. What is left is
    // "m1" and "m2": 1 + 2 = 3 coins in 2 blocks.
    EXPECT_EQ(app->rewards.current->reward.amount, 3'00000000u);
    EXPECT_EQ(app->rewards.current->reward.blocks, 2u);
    ASSERT_TRUE(app->announcement);
    EXPECT_EQ(app->announcement->first, "2 blocks found  " + reward::compact_amount(3'00000000));
    EXPECT_TRUE(app->last_reward_at);
    EXPECT_TRUE(app->toasts.items.empty());  // mined is not received
    // This counts the sound for incoming payments, which a mined reward must not start.
    EXPECT_EQ(sounds, 0);
}

TEST_F(Frames, NotReadyOrCatchingUpRecordsWithoutAnnouncing) {
    const struct {
        const char* name;
        bool ready;
        std::uint8_t catch_up;
    } cases[] = {{"not ready", false, 0}, {"catching up", true, 2}};
    // Runs across the rows and makes the ids "x0" and "x1". With one id for both, the second row's
    // entry would already be known and its silence would prove nothing.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        node::StatusSnap s;
        s.sync.state = c.catch_up;
        // A poll landing in the frame under test carries the same status,
        // and one still out from an earlier frame lands first.
        node.set_status(s);
        to_shell();
        frame();
        // Polls for at most 1000 × 2 ms. take_status collects a finished poll and so clears
        // poll_in_flight, which lets the status set below stand without an older result replacing
        // it.
        for (int i = 0; i < 1000 && app->poll_in_flight; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            app->take_status(now);
        }
        set_status(s);
        // Must come after to_shell, which sets ready to true.
        app->ready = c.ready;
        // Not ready shows the getting-ready panel; its frames never announce.
        app->ready_dismissed = true;
        const std::string id = "x" + std::to_string(n++);
        set_history({entry(wallet::Direction::Received, 100, id)});
        frame();
        EXPECT_TRUE(app->toasts.items.empty());
        // The next row begins without this row's status.
        app->status.reset();
    }
}

TEST_F(Frames, APaymentOutcomeIsShownOnce) {
    const std::string warning =
        "Only 2 peer(s) connected. Confirmation may be delayed. The pending payment is saved for retry; check "
        "Activity before creating another payment.";
    // A refusal keeps the page and the recipient, so the payment can be corrected and sent again.
    // A submitted payment moves to Activity and clears the recipient. The short id shows the first
    // ten and last six hex digits of the 32 bytes of 0xab.
    const struct {
        const char* name;
        Custody custody;
        std::uint32_t peers;
        std::optional<std::string> failure;
        std::vector<std::string> toasts;
        Page page;
    } cases[] = {
        {"refused", Custody::Legacy, 8, "insufficient funds", {"insufficient funds"}, Page::Send},
        {"submitted, many peers",
         Custody::Unlocked,
         8,
         std::nullopt,
         {"Submitted — ababababab…ababab · waiting for a block"},
         Page::Activity},
        {"submitted, two peers",
         Custody::Legacy,
         2,
         std::nullopt,
         {"Submitted — ababababab…ababab · waiting for a block", warning},
         Page::Activity},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        to_shell(c.custody);
        app->page = Page::Send;
        app->send_recipient = "corva1…";
        app->payment_in_flight = true;
        app->toasts.items.clear();
        app->announcement.reset();
        node::StatusSnap s;
        s.live_peers = c.peers;
        set_status(s);
        // The outcome is placed where a finished payment leaves it, so no session or node takes
        // part in the test.
        app->vault.payment = PaymentOutcome{c.failure, std::vector<std::uint8_t>(32, 0xab)};
        frame();
        // The frame takes the outcome out, which is what keeps a later frame from showing it
        // again.
        EXPECT_FALSE(app->vault.payment);
        EXPECT_FALSE(app->payment_in_flight);
        EXPECT_EQ(app->page, c.page);
        std::vector<std::string> texts = toast_texts();
        EXPECT_EQ(texts, c.toasts);
        EXPECT_EQ(app->send_recipient.empty(), c.page == Page::Activity);
        if (c.page == Page::Activity) {
            ASSERT_TRUE(app->announcement);
            EXPECT_EQ(app->announcement->first, "Payment submitted · waiting for a block");
        }
        app->status.reset();
    }
    // The wallet was locked meanwhile: no toast, the gate says so.
    to_shell(Custody::Locked);
    app->toasts.items.clear();
    // A success without a failure text, so it is the locked custody that suppresses the toast
    // here, not the outcome. The user is sent to Activity, because the payment may have gone out.
    app->vault.payment = PaymentOutcome{std::nullopt, std::vector<std::uint8_t>(32, 0xab)};
    frame();
    EXPECT_TRUE(app->toasts.items.empty());
    EXPECT_EQ(app->vault.message,
              "A payment operation finished while the wallet was being secured. Unlock and check Activity before "
              "creating another payment.");
}

// A frame never waits on scan_lock, the session or the node: with each
// held by another thread for up to ten seconds, frames still complete.
TEST_F(Frames, CompleteWhileTheLocksAreHeldElsewhere) {
    const char* held_names[] = {"scan_lock", "session mutex", "node state mutex"};
    for (int which = 0; which < 3; ++which) {
        SCOPED_TRACE(held_names[which]);
        to_shell(Custody::Unlocked);
        // Forgets earlier polls, so that each round may start one of its own. This matters most in
        // the node round, where a new poll meets the held node.
        app->poll_in_flight.reset();
        app->poll_started_at.reset();
        // Two signals between the threads: held says that the lock is taken, done says that it may
        // be given back.
        std::promise<void> held;
        std::promise<void> done;
        std::thread holder;
        // The fake node has its own hold and release, so this round needs no second thread.
        if (which == 2) {
            node.hold();
            held.set_value();
        } else {
            holder = std::thread([&, which] {
                // The guards live on the holder's own stack, because a mutex must be unlocked by
                // the thread that locked it. Both are optional, so each round takes just the one
                // it tests, and it is released when the lambda returns.
                std::optional<std::lock_guard<std::mutex>> scan;
                std::optional<WalletSession::Guard> session;
                if (which == 0) scan.emplace(*app->scan_lock);
                if (which == 1) session.emplace(*app->wallet);
                held.set_value();
                // The time limit frees the lock even if the test never reaches done, so a frame
                // that does block ends as a failed check and not as a hang.
                done.get_future().wait_for(std::chrono::seconds(10));
            });
        }
        // Without this wait the frames could finish before the other thread has the lock, and the
        // test would pass without testing anything.
        held.get_future().wait();
        // A lock asked for meanwhile, so the job slot is exercised too.
        app->lock_requested = true;
        // The frames run on another thread so that this one can time them. Thirty frames of 0.1 s
        // are three seconds of App time and must finish within one real second.
        auto frames = std::async(std::launch::async, [&] {
            for (int i = 0; i < 30; ++i) frame(0.1);
        });
        EXPECT_EQ(frames.wait_for(std::chrono::seconds(1)), std::future_status::ready);
        // The locks are given back before frames.wait(), so frames that were blocked can still
        // finish and the test can go on to report the failure.
        if (which == 2) node.release();
        if (holder.joinable()) {
            done.set_value();
            holder.join();
        }
        // Until this returns, the other thread owns the App and the test clock; the loop below
        // must not draw frames at the same time.
        frames.wait();
        // Lets the lock job that was asked for above finish before the next round sets the custody
        // again.
        for (int i = 0; i < 500 && app->vault.busy; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            frame();
        }
    }
}

}  // namespace
