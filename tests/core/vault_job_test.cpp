// The job slot with its Lock job on the fixture App: the job takes the
// session out and hands it back; the frame applies the result only when the
// session mutex is free, never waiting for it; a Lock asked for while a job
// runs is applied when the result lands; a job that stopped leaves custody
// failed; an unlocked result starts the node.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "vault_fixture.h"

namespace {

using namespace core;
using namespace core::test;
using Clock = std::chrono::steady_clock;

class VaultJobs : public AppScreen {
protected:
    void SetUp() override {
        AppScreen::SetUp();
        if (HasFatalFailure()) return;
        data.vault();
        auto s = WalletState::open_vault(data.lock, DEVNET);
        ASSERT_TRUE(s) << s.error().detail;
        ASSERT_TRUE(std::get<wallet::VaultStore>(s->backend).unlock(VAULT_PASSWORD));
        unlocked = std::move(*s);
    }
    // Installs a session in the App, as an unlock would leave it.
    void install(WalletState state) {
        app->vault.custody = state.custody();
        app->wallet->put_back(std::move(state));
    }
    bool job_done() {
        if (!app->vault.job) return true;
        const std::lock_guard<std::mutex> g(app->vault.job->mu);
        return app->vault.job->result.has_value();
    }
    // Frames until the result is applied (bounded).
    bool frames_until_applied() {
        for (int i = 0; i < 500 && app->vault.busy; ++i) {
            app->apply_job_result(Clock::now());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return !app->vault.busy;
    }
    WalletState unlocked;
};

TEST_F(VaultJobs, LockTakesTheSessionOutAndHandsItBackLocked) {
    install(std::move(unlocked));
    ASSERT_EQ(app->vault.custody, Custody::Unlocked);
    app->ready = app->ready_dismissed = true;
    app->vault.lock_pending = true;
    app->sync_hold->store(false);
    app->request_vault(VaultJob::Lock);
    EXPECT_TRUE(app->vault.busy);
    EXPECT_FALSE(app->vault.lock_pending);  // the lock job started
    EXPECT_FALSE(app->ready || app->ready_dismissed);
    ASSERT_TRUE(frames_until_applied());
    EXPECT_EQ(app->vault.custody, Custody::Locked);
    EXPECT_EQ(app->view()->custody, Custody::Locked);
    EXPECT_TRUE(app->vault.committed);
    EXPECT_TRUE(app->sync_hold->load());
    EXPECT_FALSE(app->vault.message);
    EXPECT_EQ(app->node_starts, 0u);
}

TEST_F(VaultJobs, AResultWaitsWhileTheSessionIsHeld) {
    install(std::move(unlocked));
    app->request_vault(VaultJob::Lock);
    for (int i = 0; i < 500 && !job_done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(job_done());
    // Another thread holds the session; the frame neither waits nor applies.
    SessionHolder holder(*app->wallet);
    auto frame = std::async(std::launch::async, [&] { app->apply_job_result(Clock::now()); });
    EXPECT_EQ(frame.wait_for(std::chrono::seconds(1)), std::future_status::ready);
    frame.wait();
    EXPECT_TRUE(app->vault.busy);
    EXPECT_TRUE(app->vault.pending);
    holder.release();
    ASSERT_TRUE(frames_until_applied());
    EXPECT_EQ(app->vault.custody, Custody::Locked);
}

TEST_F(VaultJobs, ALockAskedForWhileAJobRunsIsAppliedWhenItLands) {
    // The session mutex held keeps the job from taking the session out, so
    // it is still running when the Lock is asked for.
    SessionHolder holder(*app->wallet);
    app->request_vault(VaultJob::Lock);
    app->request_vault(VaultJob::Lock);
    EXPECT_TRUE(app->vault.lock_pending);
    holder.release();
    ASSERT_TRUE(frames_until_applied());

    // A result carrying an unlocked Vault lands while the flag is set: it
    // is locked before it goes back, and no node starts for it.
    app->vault.pending = JobResult{std::move(unlocked), std::nullopt, {}};
    app->vault.busy = true;
    ASSERT_TRUE(frames_until_applied());
    EXPECT_EQ(app->vault.custody, Custody::Locked);
    EXPECT_EQ(app->node_starts, 0u);
}

TEST_F(VaultJobs, ResultsWithoutASessionOrUnlocked) {
    const auto now = Clock::now() + std::chrono::seconds(5);
    app->vault.pending = JobResult{std::nullopt, std::string(JOB_STOPPED), "detail"};
    app->vault.busy = true;
    app->apply_job_result(now);
    EXPECT_EQ(app->vault.custody, Custody::Failed);
    EXPECT_EQ(app->vault.message, JOB_STOPPED);
    EXPECT_EQ(app->vault.detail, "detail");
    EXPECT_EQ(app->vault.last_input, now);  // a finished job restarts the idle timer
    EXPECT_TRUE(app->sync_hold->load());

    app->vault.pending = JobResult{std::move(unlocked), std::nullopt, {}};
    app->apply_job_result(now);
    EXPECT_EQ(app->vault.custody, Custody::Unlocked);
    EXPECT_FALSE(app->vault.message);
    EXPECT_FALSE(app->sync_hold->load());
    EXPECT_EQ(app->node_starts, 1u);  // unlocked with no node: the node starts
}

// Auto-lock: each choice in a focused, an unfocused and a minimised window,
// idle for a while (or with a clock gone backwards), from an unlocked Vault.
TEST_F(VaultJobs, AutoLockTable) {
    enum class Win : std::uint8_t { Focused, Unfocused, Minimised };
    using std::chrono::seconds;
    const struct {
        app::AutoLock choice;
        Win window;
        seconds idle;  // negative: the clock went backwards
        bool locks;
    } cases[] = {
        {app::AutoLock::Leave, Win::Focused, seconds(299), false},
        {app::AutoLock::Leave, Win::Focused, seconds(300), true},
        {app::AutoLock::Leave, Win::Unfocused, seconds(0), true},
        {app::AutoLock::Leave, Win::Minimised, seconds(0), true},
        {app::AutoLock::Leave, Win::Unfocused, seconds(-60), true},  // leaving locks, whatever the clock
        {app::AutoLock::Five, Win::Focused, seconds(300), true},
        {app::AutoLock::Five, Win::Unfocused, seconds(299), false},
        {app::AutoLock::Five, Win::Unfocused, seconds(300), true},
        {app::AutoLock::Fifteen, Win::Focused, seconds(899), false},
        {app::AutoLock::Fifteen, Win::Minimised, seconds(900), true},
        {app::AutoLock::Fifteen, Win::Unfocused, seconds(-900), false},
        {app::AutoLock::Sixty, Win::Focused, seconds(3599), false},
        {app::AutoLock::Sixty, Win::Unfocused, seconds(3600), true},
        {app::AutoLock::Sixty, Win::Focused, seconds(-3600), false},
        {app::AutoLock::Never, Win::Focused, seconds(100000), false},
        {app::AutoLock::Never, Win::Unfocused, seconds(100000), false},
        {app::AutoLock::Never, Win::Minimised, seconds(100000), false},
    };
    const auto base = Clock::now();
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "choice " << app::auto_lock_word(c.choice) << " window "
                                          << static_cast<int>(c.window) << " idle " << c.idle.count());
        app->vault.lock_pending = false;
        app->vault.custody = Custody::Unlocked;
        app->vault.auto_lock = c.choice;
        app->vault.last_input = base;
        app->vault.password.assign("typed");
        app->auto_lock(c.window == Win::Focused, c.window == Win::Minimised, false, base + c.idle);
        EXPECT_EQ(app->vault.job != nullptr, c.locks);
        // Minimising wipes what was typed, and so does every lock.
        EXPECT_EQ(app->vault.password.view().empty(), c.window == Win::Minimised || c.locks);
        if (app->vault.job) {
            ASSERT_TRUE(frames_until_applied());
        }
    }
}

TEST_F(VaultJobs, InputRestartsTheIdleClockOnlyWhileFocused) {
    using std::chrono::seconds;
    const auto base = Clock::now();
    app->vault.custody = Custody::Unlocked;
    app->vault.auto_lock = app::AutoLock::Fifteen;
    app->vault.last_input = base;
    app->auto_lock(false, false, true, base + seconds(600));  // unfocused input is not counted
    EXPECT_EQ(app->vault.last_input, base);
    app->auto_lock(true, false, true, base + seconds(800));
    EXPECT_EQ(app->vault.last_input, base + seconds(800));
    app->auto_lock(false, false, false, base + seconds(1699));
    EXPECT_FALSE(app->vault.job);
    app->auto_lock(false, false, false, base + seconds(1700));
    EXPECT_TRUE(app->vault.job);
    ASSERT_TRUE(frames_until_applied());
    // Under "leave" an unfocused frame with nothing to lock keeps the flag:
    // once the Vault is unlocked, the next frame locks it, focused or not.
    app->vault.auto_lock = app::AutoLock::Leave;
    app->auto_lock(false, false, false, base);
    ASSERT_TRUE(frames_until_applied());
    app->vault.custody = Custody::Unlocked;
    EXPECT_TRUE(app->vault.lock_pending);
    app->auto_lock(true, false, false, base);
    EXPECT_TRUE(app->vault.job);
    ASSERT_TRUE(frames_until_applied());
}

}  // namespace
