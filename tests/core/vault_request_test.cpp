// App::request_vault and the Vault jobs on a real session: the refusals
// made before any job starts, each kind against a legacy wallet and a
// locked and an unlocked Vault, a password change that must prove the
// password in force, a job body that throws, and a lock asked for while an
// unlock runs.
#include <gtest/gtest.h>

#include "core/widgets/buttons.h"
#include "vault_fixture.h"

namespace {

using namespace core;
using namespace core::test;

// One text answers several different refusals, so each backup row in the first table spoils a
// single input and keeps the others valid. Otherwise a row could pass for the wrong reason.
constexpr std::string_view BACKUP_INPUTS =
    "Unlock Vault, enter an absolute backup filename and its password, and confirm the backup notice.";
// Expected both for a password that is too short and for one made only of spaces.
constexpr std::string_view POLICY =
    "Use at least 12 characters; passwords are limited to 1024 UTF-8 bytes. Do not use your recovery words.";
// Compared whole, and shared by a password change with the wrong current password and an unlock
// with an outdated one.
constexpr std::string_view WRONG = "Wrong password or damaged vault. Nothing was changed.";

class VaultRequest : public VaultApp {};

TEST_F(VaultRequest, RefusalsStartNothingAndKeepTheInputs) {
    // The slash makes this 4097 bytes, one past the limit, while the path stays absolute. It is a
    // named variable because the table keeps only a view of it.
    const std::string long_path = "/" + std::string(4096, 'a');
    const struct {
        const char* what;
        VaultJob kind;
        Custody custody;
        std::string_view password, again, backup_path, backup_password;
        bool ack;
        bool no_lock;
        std::string_view text;
    } cases[] = {
        {"different passwords", VaultJob::Migrate, Custody::Legacy, "long enough password", "long enough passw0rd", "",
         "", true, false, "The passwords do not match."},
        {"11 characters", VaultJob::Migrate, Custody::Legacy, "elevenchars", "elevenchars", "", "", true, false,
         POLICY},
        {"white space only", VaultJob::ChangePassword, Custody::Unlocked, "              ", "              ", "", "",
         false, false, POLICY},
        {"change, different", VaultJob::ChangePassword, Custody::Unlocked, "long enough password", "other", "", "",
         false, false, "The passwords do not match."},
        {"migrate, notice off", VaultJob::Migrate, Custody::Legacy, "long enough password", "long enough password", "",
         "", false, false, "Confirm the recovery and backup notice first."},
        {"retire, notice off", VaultJob::Retire, Custody::Uncommitted, "long enough password", "", "", "", false, false,
         "Confirm the recovery and backup notice first."},
        {"migrate, no directory lock", VaultJob::Migrate, Custody::Legacy, "long enough password",
         "long enough password", "", "", true, true,
         "The wallet directory lock is unavailable. Restart Core before migration."},
        {"save while locked", VaultJob::SaveBackup, Custody::Locked, "", "", "/tmp/b.cvv", "pw", true, false,
         BACKUP_INPUTS},
        {"save, notice off", VaultJob::SaveBackup, Custody::Unlocked, "", "", "/tmp/b.cvv", "pw", false, false,
         BACKUP_INPUTS},
        {"save, relative path", VaultJob::SaveBackup, Custody::Unlocked, "", "", "b.cvv", "pw", true, false,
         BACKUP_INPUTS},
        {"check, tilde path", VaultJob::CheckBackup, Custody::Unlocked, "", "", "~/b.cvv", "pw", true, false,
         BACKUP_INPUTS},
        {"check, no password", VaultJob::CheckBackup, Custody::Unlocked, "", "", "/tmp/b.cvv", "", true, false,
         BACKUP_INPUTS},
        {"save, path over 4096 bytes", VaultJob::SaveBackup, Custody::Unlocked, "", "", long_path, "pw", true, false,
         BACKUP_INPUTS},
    };
    // The rows share one app, so each sets custody and the inputs afresh. Custody is assigned
    // directly, with no matching wallet prepared on disk, because these requests must be refused
    // before a job needs one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Neighbouring rows expect the same text, so a message left from the row before would hide
        // a refusal that said nothing.
        app->vault.message.reset();
        app->vault.custody = c.custody;
        type_passwords(c.password, c.again);
        // Filled for all rows, so that a password change is not refused over an empty current
        // password instead of the fault its row names.
        app->vault.current.assign("current password");
        app->vault.backup_path.assign(c.backup_path);
        app->vault.backup_password.assign(c.backup_password);
        app->vault.migration_acknowledged = app->vault.backup_acknowledged = c.ack;
        // This copy lets the row without a directory lock drop the app's handle and get the same
        // lock back afterwards.
        auto held = app->lock;
        if (c.no_lock) app->lock.reset();
        app->request_vault(c.kind);
        app->lock = held;
        // Read straight after the request, with no frame or wait between: a refusal has to be
        // complete when request_vault returns.
        EXPECT_FALSE(app->vault.job);
        EXPECT_FALSE(app->vault.busy);
        EXPECT_EQ(message(), c.text);
        // A refused request leaves the typed text for the user to correct, whereas a started
        // unlock takes the password out of its field.
        EXPECT_EQ(app->vault.password.view(), c.password);
        EXPECT_EQ(app->vault.backup_path.view(), c.backup_path);
        EXPECT_EQ(app->vault.backup_password.view(), c.backup_password);
    }
}

// Each kind with inputs that pass the request's checks, against the
// session of each custody: what the job answers and where custody lands.
TEST_F(VaultRequest, EachKindAgainstEachCustody) {
    // Chooses both the files and the session: Legacy writes a plaintext wallet, the other two
    // write the sample Vault, and Unlocked also opens it after the restart.
    enum class Start : std::uint8_t { Legacy, Locked, Unlocked };
    // Custody moves in just two rows, Unlock from Locked and Lock from Unlocked. In the others it
    // must end where it began.
    const struct {
        Start start;
        VaultJob kind;
        Custody after;
        std::string_view text;  // the job's message, empty for none
    } cases[] = {
        {Start::Legacy, VaultJob::Unlock, Custody::Legacy, "No encrypted vault is available."},
        {Start::Legacy, VaultJob::ChangePassword, Custody::Legacy, "No encrypted vault is available."},
        {Start::Legacy, VaultJob::Retire, Custody::Legacy, "No vault migration is available."},
        {Start::Legacy, VaultJob::SaveBackup, Custody::Legacy, BACKUP_INPUTS},
        {Start::Locked, VaultJob::Migrate, Custody::Locked,
         "Encrypted copy already exists. Verify and finish its migration."},
        {Start::Locked, VaultJob::ChangePassword, Custody::Locked, "The wallet is locked."},
        {Start::Locked, VaultJob::Retire, Custody::Locked, ""},
        {Start::Locked, VaultJob::CheckBackup, Custody::Locked, BACKUP_INPUTS},
        {Start::Locked, VaultJob::Unlock, Custody::Unlocked, ""},
        {Start::Unlocked, VaultJob::Unlock, Custody::Unlocked, "The wallet is already unlocked."},
        {Start::Unlocked, VaultJob::Migrate, Custody::Unlocked,
         "Encrypted copy already exists. Verify and finish its migration."},
        {Start::Unlocked, VaultJob::CheckBackup, Custody::Unlocked, "No such file or directory"},
        {Start::Unlocked, VaultJob::Lock, Custody::Locked, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "start " << static_cast<int>(c.start) << " kind " << static_cast<int>(c.kind));
        // The old app goes first, so no live session is left working on files that are about to be
        // deleted.
        app.reset();
        std::filesystem::remove_all(data.dir / "core.seed.vault");
        // Both kinds of start write "core.seed", as a wallet or as the Vault's marker, so the
        // previous row's file must not remain.
        for (const char* f : {"core.seed", "core.seed.outputs.json"}) std::filesystem::remove(data.dir / f);
        if (c.start == Start::Legacy)
            data.legacy();
        else
            data.vault();
        restart();
        if (c.start == Start::Unlocked) unlock_vault();
        // The inputs belong to the app, so they are filled only after the restart has made a new
        // one.
        type_passwords(VAULT_PASSWORD, VAULT_PASSWORD);
        app->vault.current.assign(VAULT_PASSWORD);
        // An absolute path that passes the input check but names a file nobody created.
        // CheckBackup on the unlocked Vault therefore gets as far as the disk and reports the
        // system's error.
        app->vault.backup_path.assign((data.tmp.path() / "missing.cvv").string());
        app->vault.backup_password.assign(VAULT_PASSWORD);
        app->vault.migration_acknowledged = app->vault.backup_acknowledged = true;
        run(c.kind);
        EXPECT_EQ(app->vault.custody, c.after);
        // A substring search, and an empty text is found in any message, so rows that expect
        // silence need the exact comparison that follows.
        EXPECT_NE(message().find(c.text), std::string::npos) << message();
        if (c.text.empty()) EXPECT_EQ(message(), "");
    }
}

TEST_F(VaultRequest, PasswordChangeMustProveThePasswordInForce) {
    data.vault();
    restart();
    unlock_vault();
    // The envelope's bytes are the yardstick: a refused change must leave them identical, an
    // accepted one must alter them.
    const std::string before = read_text(data.envelope());
    const std::filesystem::path backup = data.tmp.path() / "before-change.cvv";
    app->vault.backup_path.assign(backup.string());
    app->vault.backup_password.assign(VAULT_PASSWORD);
    app->vault.backup_acknowledged = true;
    run(VaultJob::SaveBackup);
    // Fatal on failure, because the check after the password change reads this backup.
    ASSERT_EQ(app->vault.detail, BACKUP_SAVED) << message();

    // A wrong current password: refused on the job thread, nothing written.
    type_passwords(NEW_PASSWORD, NEW_PASSWORD);
    app->vault.current.assign("not the password at all");
    run(VaultJob::ChangePassword);
    EXPECT_EQ(message(), WRONG);
    EXPECT_EQ(app->vault.custody, Custody::Unlocked);
    EXPECT_EQ(read_text(data.envelope()), before);

    // Typed again because a job that starts may empty the fields, as the unlock test below shows
    // for the password.
    type_passwords(NEW_PASSWORD, NEW_PASSWORD);
    app->vault.current.assign(VAULT_PASSWORD);
    run(VaultJob::ChangePassword);
    EXPECT_EQ(message(), "");
    EXPECT_EQ(app->vault.custody, Custody::Unlocked);
    EXPECT_NE(read_text(data.envelope()), before);
    // With a start position of 0, rfind matches only a name that begins with "pending-", so npos
    // means no such entry was left in the Vault directory.
    for (const auto& e : std::filesystem::directory_iterator(data.vault_dir()))
        EXPECT_EQ(e.path().filename().string().rfind("pending-", 0), std::string::npos) << e.path();

    // The earlier backup keeps its old password; the Vault takes the new one.
    app->vault.backup_path.assign(backup.string());
    app->vault.backup_password.assign(VAULT_PASSWORD);
    app->vault.backup_acknowledged = true;
    run(VaultJob::CheckBackup);
    EXPECT_EQ(app->vault.detail, BACKUP_MATCHED) << message();
    // Locking first makes the next two unlocks test the passwords against the changed envelope.
    run(VaultJob::Lock);
    app->vault.password.assign(VAULT_PASSWORD);
    run(VaultJob::Unlock);
    EXPECT_EQ(message(), WRONG);
    EXPECT_EQ(app->vault.custody, Custody::Locked);
    app->vault.password.assign(NEW_PASSWORD);
    run(VaultJob::Unlock);
    EXPECT_EQ(app->vault.custody, Custody::Unlocked);
}

TEST_F(VaultRequest, AJobBodyThatThrowsLeavesCustodyFailed) {
    data.vault();
    restart();
    unlock_vault();
    // Such a hook normally returns 0 to let a file step proceed or an error number to fail it.
    // Throwing bypasses that route, so the exception has to be caught around the job body.
    app->vault.seam.before = [](storage::FileStep, const std::filesystem::path&) -> int {
        throw std::runtime_error("disk went away");
    };
    // Valid passwords throughout, so the job gets past its checks to the file steps where the hook
    // throws.
    type_passwords(NEW_PASSWORD, NEW_PASSWORD);
    app->vault.current.assign(VAULT_PASSWORD);
    run(VaultJob::ChangePassword);
    EXPECT_EQ(app->vault.custody, Custody::Failed);
    EXPECT_EQ(message(), JOB_STOPPED);
    // The gate says so, and keeps saying so while the session stays empty.
    for (int i = 0; i < 2; ++i) {
        screen().frame([&](ui::Ui& ui) { app->vault_gate(ctx(), ui); });
        EXPECT_NE(drawn().find_text("Wallet needs attention"), nullptr);
        EXPECT_NE(drawn().find_text(std::string(JOB_STOPPED)), nullptr);
    }
}

TEST_F(VaultRequest, ALockAskedForDuringAnUnlockLocksTheResult) {
    data.vault();
    restart();
    // Holding the session keeps the unlock from finishing, so the requests below reliably meet a
    // busy Vault.
    SessionHolder holder(*app->wallet);
    app->vault.password.assign(VAULT_PASSWORD);
    app->request_vault(VaultJob::Unlock);
    EXPECT_TRUE(app->vault.busy);
    EXPECT_TRUE(app->vault.password.view().empty()) << "the job took the password";
    app->request_vault(VaultJob::Unlock);  // busy: ignored
    // Typed after the unlock began, so only the lock request can account for these inputs being
    // cleared. The wipe is immediate even though the lock itself has to wait.
    app->vault.backup_password.assign("typed meanwhile");
    app->vault.backup_acknowledged = true;
    app->request_vault(VaultJob::Lock);
    EXPECT_TRUE(app->vault.lock_pending);
    EXPECT_TRUE(app->vault.backup_password.view().empty()) << "a lock request wipes the inputs";
    EXPECT_FALSE(app->vault.backup_acknowledged);
    // The unlock needs the session, so it must be released before waiting for the jobs to settle.
    holder.release();
    ASSERT_TRUE(settle());
    EXPECT_EQ(app->vault.custody, Custody::Locked);
    // An unlock normally leads to the node starting; one that ends locked must not start it.
    EXPECT_EQ(app->node_starts, 0u);
}

// A payment's result lands after a lock was asked for: the Vault comes back
// locked and the gate says what happened; no toast claims a payment.
TEST_F(VaultRequest, APaymentResultAfterALockGoesToTheGate) {
    data.vault();
    restart();
    unlock_vault();
    // Empties the session as a running payment would. The state goes back inside the pending
    // result, giving the delayed lock a wallet to secure.
    WalletState taken = app->wallet->take();
    // No payment thread exists here. These flags stand for one and must be set before the lock
    // request, so that it is deferred.
    app->vault.busy = true;
    app->vault.payment_running = true;
    app->vault.pending = JobResult{std::move(taken), std::nullopt, {}, PaymentOutcome{std::nullopt, {1, 2, 3}}};
    app->request_vault(VaultJob::Lock);
    EXPECT_TRUE(app->vault.lock_pending);
    // Time is advanced by hand, 16 ms a frame and 48 ms in all. The window is reported focused and
    // not minimised, so leaving it cannot be what locks the Vault.
    auto now = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
        now += std::chrono::milliseconds(16);
        screen().frame([&](ui::Ui&) { app->update(ctx(), FrameInput{now, true, false}); });
    }
    EXPECT_EQ(app->vault.custody, Custody::Locked);
    EXPECT_EQ(app->shown, Shown::VaultGate);
    EXPECT_TRUE(app->toasts.items.empty());
    const std::string text =
        "A payment operation finished while the wallet was being secured. Unlock and check "
        "Activity before creating another payment.";
    EXPECT_EQ(message(), text);
    EXPECT_NE(drawn().find_text(text), nullptr);
}

}  // namespace
