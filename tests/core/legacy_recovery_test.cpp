// The legacy pruned recovery: the job's checks in order with nothing
// changed on disk, its start and intake on the fixture App (the lock, the
// refusal line, one job per press, a directory no longer eligible), and on
// a real devnet node a legacy pruned chain that cannot be migrated in place
// refused at start, backed up, reset to genesis and started.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include <imgui_internal.h>
#include "app_fixture.h"
#include "core/app/node_start.h"
#include "core/theme/palette.h"
#include "loopback_port.h"
#include "node/recovery.h"
#include "storage/chain_fixture.h"
#include "storage/chain_store.h"

namespace {

using namespace core;
using namespace core::test;
using Clock = std::chrono::steady_clock;
using storage::ChainStore;

// Exercises the recovery at three depths: run_legacy_recovery called directly on prepared
// directories, legacy_recovery_frame on the fixture App, and App::update with a node running
// behind it. In the App tests a press is a pair of flags that one frame consumes; the job then
// runs beside the frames, and a later frame takes its result and turns it into an error line, a
// toast or a node start. The flags legacy_recovery_pending, legacy_confirm,
// legacy_recovery_requested and legacy_recovery_running, together with node_error, carry that
// state between frames. Tests that need an eligible directory build it with
// write_unmigratable_legacy_chain, and backups_in tells whether the job got as far as writing a
// backup.
constexpr const char* LEGACY_TEXT = "Legacy pruned chain needs a backed-up resync";

// A pruned devnet chain saved as a release before the validation
// fingerprints wrote it, with one header changed so that the blocks replayed
// contradict it: the in-place migration refuses, only the recovery helps.
void write_unmigratable_legacy_chain(const fs::path& dir) {
    // Twelve blocks include genesis, so a chain of this shape comes up at tip height 11, the
    // figure the last test looks for.
    auto chain = storage_test::devnet_chain(12);
    ASSERT_TRUE(chain.prune_keep(4));
    ASSERT_TRUE(ChainStore::save(dir, chain));
    std::string meta = read_text(dir / "chain-meta.json");
    // Each key is matched together with the comma and line break before it, so cutting it out
    // leaves the JSON well formed.
    for (const char* key : {",\n  \"validated_horizon_fingerprint\"", ",\n  \"validated_headers_fingerprint\""}) {
        const auto at = meta.find(key);
        ASSERT_NE(at, std::string::npos);
        // The colon plus 3 steps over the colon, the space and the opening quote, so the next
        // quote found closes the value. The length, closing quote + 1 − at, therefore covers
        // comma, key and value.
        meta.erase(at, meta.find('"', meta.find(':', at) + 3) + 1 - at);
    }
    write_text(dir / "chain-meta.json", meta);
    std::string headers = read_text(dir / "headers.jsonl");
    // rfind picks the last header in the file; an earlier header is left as saved.
    const auto at = headers.rfind("\"timestamp_unix\":");
    ASSERT_NE(at, std::string::npos);
    // The quoted key with its colon is 17 characters long, so at + 20 is the fourth character
    // after the colon and lies inside the number.
    char& digit = headers[at + 20];
    // One digit is swapped for another, so the line keeps its length and stays a valid number: 4
    // becomes 5, while 9 goes down to 8 because one more would be a colon.
    digit = digit == '9' ? '8' : static_cast<char>(digit + 1);
    write_text(dir / "headers.jsonl", headers);
    // Proves the prepared directory really is in the state the tests need; otherwise a later
    // refusal could have another cause.
    ASSERT_TRUE(ChainStore::legacy_pruned_recovery_required(dir, DEVNET));
}

// Looks at the directory's own entries by name prefix, without descending, so files inside a
// backup do not add to the count.
std::size_t backups_in(const fs::path& dir) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with(node::recovery::kRecoveryBackupPrefix)) ++n;
    return n;
}

// Each refused directory would fail a later check too: the link leads to an empty directory, and
// the one with the linked lock holds no chain. Getting Refused with its exact text instead of
// NotEligible is what shows the order of the checks.
TEST(LegacyRecoveryJob, ChecksInOrderAndChangesNothingWhenOneFails) {
    TempDir tmp;
    const fs::path real = tmp.path() / "real";
    fs::create_directories(real);
    fs::create_symlink(real, tmp.path() / "link");
    write_text(tmp.path() / "file", "x");
    const fs::path locked_by_link = tmp.path() / "lock-link";
    fs::create_directories(locked_by_link);
    // The link's target does not exist. Opening the lock through the link with creation allowed
    // would make that file, which the last expectation of the test would notice.
    fs::create_symlink(tmp.path() / "elsewhere", locked_by_link / ".corvantis-lock");
    const fs::path unlocked = tmp.path() / "unlocked";  // no lock file at all: no failure
    fs::create_directories(unlocked);

    const struct Case {
        fs::path dir;
        LegacyRecoveryResult::Kind kind;
        std::string text;
    } cases[] = {
        {tmp.path() / "missing", LegacyRecoveryResult::Kind::Refused,
         "--datadir " + (tmp.path() / "missing").string() + " does not exist: No such file or directory"},
        {tmp.path() / "link", LegacyRecoveryResult::Kind::Refused,
         "--datadir " + (tmp.path() / "link").string() + " is a symlink; refusing to follow it"},
        {tmp.path() / "file", LegacyRecoveryResult::Kind::Refused,
         "--datadir " + (tmp.path() / "file").string() + " is not a directory"},
        {locked_by_link, LegacyRecoveryResult::Kind::Refused,
         (locked_by_link / ".corvantis-lock").string() + " is a symlink; refusing (lock acquisition would follow it)"},
        {real, LegacyRecoveryResult::Kind::NotEligible, "the datadir is no longer an eligible legacy pruned chain"},
        {unlocked, LegacyRecoveryResult::Kind::NotEligible, "the datadir is no longer an eligible legacy pruned chain"},
    };
    for (const Case& c : cases) {
        const LegacyRecoveryResult r = run_legacy_recovery(c.dir, DEVNET);
        EXPECT_EQ(r.kind, c.kind) << c.dir;
        EXPECT_EQ(r.text, c.text) << c.dir;
    }
    // This directory was run both directly and through the link, and not even a lock file may be
    // left in it.
    EXPECT_TRUE(fs::is_empty(real));
    EXPECT_FALSE(fs::exists(tmp.path() / "elsewhere")) << "nothing followed the lock link";
}

// Here the chain itself qualifies for recovery, so the linked lock is the one thing standing
// between the job and a backup. No backup and an unchanged verdict on the directory show that the
// lock check comes before any writing.
TEST(LegacyRecoveryJob, ALinkedLockFileIsRefusedBeforeTheChainIsRead) {
    TempDir tmp;
    write_unmigratable_legacy_chain(tmp.path());
    fs::create_symlink(tmp.path() / "elsewhere", tmp.path() / ".corvantis-lock");
    const LegacyRecoveryResult r = run_legacy_recovery(tmp.path(), DEVNET);
    EXPECT_EQ(r.kind, LegacyRecoveryResult::Kind::Refused);
    EXPECT_EQ(backups_in(tmp.path()), 0u);
    EXPECT_TRUE(ChainStore::legacy_pruned_recovery_required(tmp.path(), DEVNET)) << "the chain files are as they were";
}

class LegacyRecovery : public AppScreen {
protected:
    // Puts the App where a refused start leaves it, with the error line set and the banner
    // offered, without needing a node or a chain on disk.
    void SetUp() override {
        AppScreen::SetUp();
        if (HasFatalFailure()) return;
        app->node_error = LEGACY_TEXT;
        app->legacy_recovery_pending = true;
    }
    // The banner's "Back up chain and resync" with its confirmation open.
    void press() {
        // Both flags are needed: a request with the confirmation closed is dropped, as the test of
        // the start conditions shows.
        app->legacy_confirm = true;
        app->legacy_recovery_requested = true;
        app->legacy_recovery_frame(ctx());
    }
    // Frames until the job's result was taken.
    bool settle() {
        // At most 500 rounds of 10 ms, about 5 seconds, so a job that hangs fails the test instead
        // of blocking it. The job pointer is cleared by the frame that takes the result, which is
        // why frames must keep running here.
        for (int i = 0; i < 500; ++i) {
            app->legacy_recovery_frame(ctx());
            if (!app->legacy_recovery) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

TEST_F(LegacyRecovery, RefusedWithoutTheDataDirectoryLock) {
    app->lock.reset();
    press();
    ASSERT_EQ(app->toasts.items.size(), 1u);
    EXPECT_EQ(app->toasts.items[0].text, "Core has no data-directory lock; recovery refused");
    EXPECT_EQ(app->toasts.items[0].colour, Palette::DANGER);
    EXPECT_FALSE(app->legacy_recovery_running->load());
    EXPECT_FALSE(app->legacy_recovery);
    EXPECT_TRUE(app->legacy_recovery_pending);
    EXPECT_TRUE(app->legacy_confirm) << "nothing else changes";
}

// The symlinked path makes the real job refuse at one of its first checks. The App then wraps the
// job's text between its own prefix and the advice on the backup and journal, and leaves
// node_starts alone.
TEST_F(LegacyRecovery, AFailureBecomesTheNodeErrorLineAndKeepsTheBanner) {
    fs::create_symlink(data.dir, data.tmp.path() / "linked");
    app->data_dir = data.tmp.path() / "linked";
    const std::uint32_t starts = app->node_starts;
    press();
    EXPECT_FALSE(app->legacy_confirm) << "a started job closes the confirmation";
    ASSERT_TRUE(settle());
    EXPECT_EQ(app->node_error, "Legacy pruned recovery refused: --datadir " + app->data_dir.string() +
                                   " is a symlink; refusing to follow it. Keep the backup and journal.");
    EXPECT_TRUE(app->legacy_recovery_pending) << "the banner offers the recovery again";
    EXPECT_FALSE(app->legacy_recovery_running->load());
    EXPECT_EQ(app->node_starts, starts);
    EXPECT_TRUE(app->toasts.items.empty());
}

// The fixture's directory holds no legacy pruned chain, so the job answers NotEligible. The App
// treats that as good news: it drops the flag and the error and starts the node.
TEST_F(LegacyRecovery, ADirectoryNoLongerEligibleStartsTheNode) {
    const std::uint32_t starts = app->node_starts;
    press();
    // A second press while the job runs starts nothing.
    app->legacy_confirm = true;
    app->legacy_recovery_requested = true;
    const auto* first = app->legacy_recovery.get();
    app->legacy_recovery_frame(ctx());
    // The extra frame may already have taken the finished result, so a null pointer is accepted
    // too; what must not appear is a different job.
    ASSERT_TRUE(!app->legacy_recovery || app->legacy_recovery.get() == first);
    ASSERT_TRUE(settle());
    EXPECT_FALSE(app->legacy_recovery_pending);
    EXPECT_FALSE(app->node_error);
    EXPECT_EQ(app->node_starts, starts + 1) << "one job, one start";
    EXPECT_TRUE(app->toasts.items.empty());
}

// Each row breaks one condition and leaves the other two met, so a job that stays null can be laid
// to that condition alone.
TEST_F(LegacyRecovery, NotStartedUnlessPendingConfirmedIdleAndWithoutANode) {
    const struct Case {
        const char* why;
        bool pending, confirm, running;
    } cases[] = {
        {"nothing pending", false, true, false},
        {"confirmation closed", true, false, false},
        {"a job runs", true, true, true},
    };
    for (const Case& c : cases) {
        app->legacy_recovery_pending = c.pending;
        app->legacy_confirm = c.confirm;
        app->legacy_recovery_running->store(c.running);
        app->legacy_recovery_requested = true;
        app->legacy_recovery_frame(ctx());
        EXPECT_FALSE(app->legacy_recovery) << c.why;
        // A request left standing would start a job later, as soon as the conditions came true,
        // without a new press.
        EXPECT_FALSE(app->legacy_recovery_requested) << c.why << ": the press is used up";
    }
    // The flag was set by hand with no job behind it, so it is put back before the fixture is torn
    // down.
    app->legacy_recovery_running->store(false);
}

// A real devnet node in the fixture's data directory, on loopback ports the
// OS gave, with a plaintext wallet beside the chain.
class LegacyRecoveryNode : public Screen {
protected:
    void SetUp() override {
        Screen::SetUp();
        if (HasFatalFailure()) return;
        data.legacy();
        // A failed assertion in the helper returns from the helper only, hence the check right
        // after it. The seed is read before the App exists, so the later comparison is with the
        // untouched file.
        write_unmigratable_legacy_chain(data.dir);
        if (HasFatalFailure()) return;
        seed = read_text(data.dir / "core.seed");
        p2p_port = test_ports::free_loopback_port();
        rpc_port = test_ports::free_loopback_port();
        ASSERT_NE(p2p_port, 0);
        ASSERT_NE(rpc_port, 0);
        AppEnv env = devnet_node_env(p2p_port, rpc_port);
        app = App::construct(ctx(), data.lock, DEVNET, env);
    }
    void TearDown() override {
        // The App was built with the screen's ctx(), so it goes while the screen still stands.
        app.reset();
        Screen::TearDown();
    }
    // Frames of the frame loop until `done`, none of them waiting.
    template <class F>
    bool frames_until(F done) {
        // Up to 1500 pauses of 10 ms, about 15 seconds plus the frames themselves. The one-second
        // limit on each frame catches a node start or a recovery that runs on the frame thread.
        for (int i = 0; i < 1500 && !done(); ++i) {
            const auto t = Clock::now();
            screen().frame([&](ui::Ui&) { app->update(ctx(), FrameInput{t, true, false}); });
            EXPECT_LT(Clock::now() - t, std::chrono::seconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return done();
    }
    // A click on a button the frame loop drew.
    void press(std::string_view label) {
        const auto at = Clock::now();
        const auto body = [&](ui::Ui&) {
            app->update(ctx(), FrameInput{at, true, false});
            // The harness's own full-screen window was made first and would
            // take the pointer; the real window has none behind the page.
            if (ImGuiWindow* page = ImGui::FindWindowByName("##page")) ImGui::BringWindowToDisplayFront(page);
        };
        // The first frame is needed to learn where the button lies; the click then runs the same
        // body, so the pointer meets the layout just measured.
        screen().frame(body);
        const auto* w = drawn().find_widget(label);
        ASSERT_NE(w, nullptr) << label;
        click(w->rect.GetCenter(), body);
    }
    // A timeout counts as false. The node pointer, the exact error text and the flag are checked
    // together, since a start that failed for another reason would also leave no node.
    bool refused_at_start() {
        return frames_until([&] { return !app->node_starting; }) && !app->node && app->node_error == LEGACY_TEXT &&
               app->legacy_recovery_pending;
    }

    // Declared before app, so the directory is destroyed after it even if TearDown did not run.
    DataDir data;
    std::unique_ptr<App> app;
    std::string seed;
    std::uint16_t p2p_port = 0, rpc_port = 0;
};

TEST_F(LegacyRecoveryNode, RefusedAtStartBackedUpAndStartedOnGenesis) {
    ASSERT_TRUE(refused_at_start()) << app->node_error.value_or("(no error)");
    // The shell's banner, as the user meets it.
    press("Recover legacy pruned chain (keep wallet)");
    ASSERT_TRUE(app->legacy_confirm);
    press("Back up chain and resync");
    // A status that is no longer loading means the job has finished and the node has started after
    // it, so the chain figures below are those of the new chain.
    ASSERT_TRUE(frames_until([&] { return app->status && !app->status->loading; }))
        << app->node_error.value_or("(no error)");
    EXPECT_FALSE(app->legacy_recovery_pending);
    EXPECT_EQ(app->status->tip_height, 0u) << "a fresh chain: genesis only";
    EXPECT_EQ(app->status->blocks, 0u);

    ASSERT_EQ(backups_in(data.dir), 1u);
    fs::path backup;
    for (const auto& e : fs::directory_iterator(data.dir))
        if (e.path().filename().string().starts_with(node::recovery::kRecoveryBackupPrefix)) backup = e.path();
    // The old chain's files must lie inside the backup, which shows they were kept and not merely
    // cleared for the reset.
    for (const char* f : {"chain-meta.json", "headers.jsonl", "utxo-horizon.json"})
        EXPECT_TRUE(fs::exists(backup / f)) << f;
    EXPECT_EQ(read_text(data.dir / "core.seed"), seed) << "the wallet is untouched";
    ASSERT_FALSE(app->toasts.items.empty());
    EXPECT_EQ(app->toasts.items[0].text,
              "Legacy chain backed up in " + backup.string() + ". Wallet preserved. Resync from genesis.");
    EXPECT_EQ(app->toasts.items[0].colour, Palette::NOTICE);
}

// The chain is repaired after the App has already shown its refusal, so the flag in memory is out
// of date. The job has to look at the disk again, and the node must then load the chain it finds
// there.
TEST_F(LegacyRecoveryNode, RepairedMeanwhileTheFlagClearsAndTheNodeStarts) {
    ASSERT_TRUE(refused_at_start()) << app->node_error.value_or("(no error)");
    // Repaired by other means: the chain saved again in the current form.
    auto chain = storage_test::devnet_chain(12);
    ASSERT_TRUE(chain.prune_keep(4));
    ASSERT_TRUE(ChainStore::save(data.dir, chain));
    ASSERT_FALSE(ChainStore::legacy_pruned_recovery_required(data.dir, DEVNET));

    // Setting the flags takes the place of the two clicks; the next update() picks them up.
    app->legacy_confirm = true;
    app->legacy_recovery_requested = true;
    ASSERT_TRUE(frames_until([&] { return app->status && !app->status->loading; }))
        << app->node_error.value_or("(no error)");
    EXPECT_FALSE(app->legacy_recovery_pending);
    EXPECT_EQ(app->status->tip_height, 11u) << "the repaired chain, not a fresh one";
    EXPECT_EQ(backups_in(data.dir), 0u);
    EXPECT_TRUE(app->toasts.items.empty());
}

}  // namespace
