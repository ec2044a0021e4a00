// What the Vault jobs do to the files: a legacy wallet protected through
// "Encrypt a verified copy" and "Verify and replace legacy secrets", with a
// failure injected at each file change of either step and a restart after
// it; and the encrypted backup's refusals, its new 0600 file and the four
// verdicts of a check.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "vault_fixture.h"

namespace {

using namespace core;
using namespace core::test;
namespace fs = std::filesystem;

constexpr std::string_view WRONG = "Wrong password or damaged vault. Nothing was changed.";
const std::string PASSWORD = "migration password 1";

// Fails the file change numbered `at` (from 0) and every one after it, as a
// crash at that instant would leave the directory.
struct CrashAt {
    // Shared because the seam's lambda is copied into the App while the test keeps this object.
    // Both count on the same int, so fired() sees the calls made through the copy; a plain int
    // would still read 0 here.
    std::shared_ptr<int> seen = std::make_shared<int>(0);
    storage::FileSeam seam(int at) const {
        // The step and the path are ignored, so changes of every kind share one numbering. With
        // `at` 2, calls 0 and 1 return 0, and call 2 and all later ones return EIO.
        return storage::FileSeam{
            [seen = seen, at](storage::FileStep, const fs::path&) { return (*seen)++ >= at ? EIO : 0; }};
    }
    // Strictly greater: after exactly `at` calls the count equals `at` and nothing has failed yet.
    // False therefore means the job made no more than `at` changes and all of them went through.
    bool fired(int at) const { return *seen > at; }
};

class VaultFiles : public VaultApp {
protected:
    // Puts the directory back to an unprotected wallet, so a sweep can call it once per round. The
    // App goes first, so that no session is open over the files being removed, and the new App
    // carries no seam from the round before.
    void fresh_legacy() {
        app.reset();
        fs::remove_all(data.vault_dir());
        // Removing a missing file is no error here, so this works on the first round and also
        // after a retirement has deleted the database.
        for (const char* f : {"core.seed", "core.seed.outputs.json"}) fs::remove(data.dir / f);
        data.legacy(2);
        restart();
        ASSERT_EQ(app->vault.custody, Custody::Legacy);
    }
    // Fills in every input again for each job, so no step depends on what the last one left. The
    // result has been applied on return, so message() and custody can be read at once.
    void protect(VaultJob kind) {
        type_passwords(PASSWORD, PASSWORD);
        app->vault.migration_acknowledged = true;
        run(kind);
    }
    // From whatever a restart found, the steps the card offers, up to an
    // unlocked Vault of the same address.
    void finish_to_unlocked(const std::string& address_before) {
        // The longest way is Legacy, Migrate, Retire, Unlock: three jobs. The bound leaves one to
        // spare and ends the loop if a step makes no progress.
        for (int step = 0; step < 4 && app->vault.custody != Custody::Unlocked; ++step) {
            switch (app->vault.custody) {
                case Custody::Legacy:
                    ASSERT_EQ(address(), address_before);
                    protect(VaultJob::Migrate);
                    break;
                // Uncommitted covers two states: with a committed copy the retirement is next,
                // without one the migration is done again.
                case Custody::Uncommitted: protect(app->vault.committed ? VaultJob::Retire : VaultJob::Migrate); break;
                case Custody::Locked:
                    app->vault.password.assign(PASSWORD);
                    run(VaultJob::Unlock);
                    break;
                // Any other custody, Failed included, means the restart found nothing usable. FAIL
                // leaves this helper but not the calling test, which is why the sweeps ask
                // HasFatalFailure().
                default: FAIL() << "custody " << static_cast<int>(app->vault.custody) << ": " << message();
            }
            ASSERT_EQ(message(), "");
        }
        ASSERT_EQ(app->vault.custody, Custody::Unlocked);
        // The same address after unlocking shows that the keys came through the whole change, not
        // just that some Vault opens.
        EXPECT_EQ(address(), address_before);
    }
};

TEST_F(VaultFiles, LegacyWalletProtectedAndRetired) {
    fresh_legacy();
    const std::string before = address();
    protect(VaultJob::Migrate);
    EXPECT_EQ(message(), "");
    EXPECT_EQ(app->vault.custody, Custody::Uncommitted);
    EXPECT_TRUE(app->vault.committed);
    EXPECT_TRUE(fs::exists(data.dir / "core.seed.outputs.json")) << "migration changes no legacy file";
    screen().frame([&](ui::Ui& ui) { app->show_vault_settings(ctx(), ui); });
    EXPECT_NE(drawn().find_text("Verify your encrypted copy"), nullptr);

    protect(VaultJob::Retire);
    EXPECT_EQ(message(), "");
    EXPECT_EQ(app->vault.custody, Custody::Locked);
    const std::string seed = read_text(data.dir / "core.seed");
    EXPECT_EQ(seed.size(), 145u);
    // rfind from position 0 can match only at the start, so a result of 0 means "begins with".
    EXPECT_EQ(seed.rfind("CORVANTIS ENCRYPTED VAULT v1", 0), 0u);
    EXPECT_FALSE(fs::exists(data.dir / "core.seed.outputs.json"));
    // A new App has only the files to go by, so Locked here comes from what the retirement wrote
    // and not from memory.
    restart();
    EXPECT_EQ(app->vault.custody, Custody::Locked);
    finish_to_unlocked(before);
}

TEST_F(VaultFiles, RefusalsLeaveTheLegacyFiles) {
    fresh_legacy();
    write_text(data.dir / "core.seed.outputs.json.tmp", "half a save");
    const std::string listing = data.listing();
    protect(VaultJob::Migrate);
    EXPECT_EQ(message(), "Unfinished legacy save found; nothing migrated.");
    fs::remove(data.dir / "core.seed.outputs.json.tmp");
    protect(VaultJob::Migrate);
    ASSERT_EQ(message(), "");

    // The plaintext database edited after the copy: nothing is retired.
    const std::string db = read_text(data.dir / "core.seed.outputs.json");
    write_text(data.dir / "core.seed.outputs.json.tmp", "half a save");
    protect(VaultJob::Retire);
    EXPECT_EQ(message(), "Unfinished legacy save found; preserve and resolve it before migration.");
    fs::remove(data.dir / "core.seed.outputs.json.tmp");
    std::string edited = db;
    const std::size_t at = edited.find("\"scanned_to\":");
    ASSERT_NE(at, std::string::npos);
    // Puts a 9 before the first digit of the value, so 120 would become 9120. It is still a
    // number, so the refusal below is about different content and not a broken file.
    edited.insert(edited.find_first_of("0123456789", at), "9");
    write_text(data.dir / "core.seed.outputs.json", edited);
    // Typed by hand because protect() would enter the right password. The database is already
    // edited, yet the answer is WRONG: the password is judged before the difference is reported.
    app->vault.password.assign("not the migration password");
    app->vault.migration_acknowledged = true;
    run(VaultJob::Retire);
    EXPECT_EQ(message(), WRONG);
    protect(VaultJob::Retire);
    EXPECT_EQ(message(), "Legacy database differs from the encrypted copy; nothing retired.");
    EXPECT_TRUE(fs::exists(data.dir / "core.seed.outputs.json"));
    EXPECT_NE(read_text(data.dir / "core.seed").rfind("CORVANTIS", 0), 0u);
}

// A failure at each file change of the migration, then a restart: the
// legacy wallet or the committed Vault is usable, never neither.
TEST_F(VaultFiles, MigrationFailingAtEachWrite) {
    // Declared outside the loop because its last value is the result. If the job makes 6 changes,
    // rounds 0 to 5 each fail one and round 6 fails none, so the loop stops with `at` equal to 6.
    int at = 0;
    for (; at < 40; ++at) {
        SCOPED_TRACE(::testing::Message() << "failing from change " << at);
        fresh_legacy();
        const std::string before = address();
        CrashAt crash;
        // Set after the restart in fresh_legacy() and lost with the App at the next one, so the
        // failures hit this job and not the recovery.
        app->vault.seam = crash.seam(at);
        protect(VaultJob::Migrate);
        const bool fired = crash.fired(at);
        // A message must appear exactly when a failure was injected: this catches a swallowed
        // error as well as a refusal without cause.
        EXPECT_EQ(message().empty(), !fired) << message();
        EXPECT_TRUE(fs::exists(data.dir / "core.seed.outputs.json"));
        restart();
        finish_to_unlocked(before);
        if (HasFatalFailure() || !fired) break;
    }
    // If the job bypassed the seam, round 0 would not fire and the loop would end there having
    // tested nothing.
    EXPECT_GE(at, 4) << "every write went through the seam";
    EXPECT_LT(at, 40);
}

// The same for the retirement; a failure once the database is gone leaves
// the store refusing (custody 5) for the rest of the run.
TEST_F(VaultFiles, RetirementFailingAtEachWrite) {
    int uncertain = 0;  // failures after the database was deleted
    int at = 0;
    for (; at < 40; ++at) {
        SCOPED_TRACE(::testing::Message() << "failing from change " << at);
        fresh_legacy();
        const std::string before = address();
        // Runs before the seam is set, so the numbering counts the changes of the retirement
        // alone.
        protect(VaultJob::Migrate);
        ASSERT_EQ(message(), "");
        CrashAt crash;
        app->vault.seam = crash.seam(at);
        protect(VaultJob::Retire);
        const bool fired = crash.fired(at);
        EXPECT_EQ(message().empty(), !fired) << message();
        if (fired && !fs::exists(data.dir / "core.seed.outputs.json")) {
            ++uncertain;
            EXPECT_EQ(app->vault.custody, Custody::Failed);
            screen().frame([&](ui::Ui& ui) { app->vault_gate(ctx(), ui); });
            EXPECT_NE(drawn().find_text("Wallet needs attention"), nullptr);
        }
        // Failed belongs to the dropped App. The new one must find a state that
        // finish_to_unlocked() can carry on from, since Failed would end in its default case.
        restart();
        finish_to_unlocked(before);
        if (HasFatalFailure() || !fired) break;
    }
    EXPECT_GE(at, 4) << "every write went through the seam";
    // Shows that the branch above was entered at least once; otherwise its custody and screen
    // checks could be skipped unnoticed.
    EXPECT_GT(uncertain, 0);
    EXPECT_LT(at, 40);
}

class VaultBackups : public VaultApp {
protected:
    void SetUp() override {
        VaultApp::SetUp();
        data.vault();
        // The App has to be built after the sample Vault is on disk, or it would not have opened
        // it.
        restart();
        unlock_vault();
    }
    // Serves both saving and checking. A success is read from `detail` and a refusal from
    // message().
    void backup(VaultJob kind, const fs::path& path, std::string_view password = VAULT_PASSWORD) {
        app->vault.backup_path.assign(path.string());
        app->vault.backup_password.assign(password);
        app->vault.backup_acknowledged = true;
        run(kind);
    }
    fs::path outside() {
        const fs::path d = data.tmp.path() / "offline";
        fs::create_directories(d);
        return d;
    }
};

TEST_F(VaultBackups, SaveRefusals) {
    const fs::path off = outside();
    write_text(off / "taken.cvv", "keep me");
    // The target does not exist, so a save that followed the link would create nowhere.cvv; its
    // absence is checked at the end.
    fs::create_symlink(off / "nowhere.cvv", off / "link.cvv");
    // A path through this link reads as outside the data directory but resolves inside it, so
    // comparing the text of the paths would not be enough.
    fs::create_directory_symlink(data.dir, off / "data-link");
    const struct {
        const char* what;
        fs::path path;
        std::string_view password;
        std::string_view text;
    } cases[] = {
        {"inside the data directory", data.dir / "b.cvv", VAULT_PASSWORD,
         "Save backups outside the active wallet data directory, preferably on a separate offline device."},
        {"inside it through a link", off / "data-link" / "b.cvv", VAULT_PASSWORD,
         "Save backups outside the active wallet data directory, preferably on a separate offline device."},
        {"an existing file", off / "taken.cvv", VAULT_PASSWORD,
         "Backup not created. Choose a new filename; existing files are never replaced"},
        {"a symbolic link", off / "link.cvv", VAULT_PASSWORD,
         "Backup not created. Choose a new filename; existing files are never replaced"},
        {"the root", "/", VAULT_PASSWORD, "Missing backup directory"},
        {"a parent reference", off / "..", VAULT_PASSWORD, "Missing backup filename"},
        {"a wrong password", off / "new.cvv", "not the password", WRONG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        backup(VaultJob::SaveBackup, c.path, c.password);
        EXPECT_EQ(message(), c.text);
        EXPECT_EQ(app->vault.detail, "");
        EXPECT_EQ(app->vault.custody, Custody::Unlocked);
    }
    EXPECT_EQ(read_text(off / "taken.cvv"), "keep me");
    EXPECT_FALSE(fs::exists(off / "nowhere.cvv"));
    EXPECT_FALSE(fs::exists(off / "new.cvv"));
    EXPECT_FALSE(fs::exists(data.dir / "b.cvv"));
}

TEST_F(VaultBackups, SavedOnceThenCheckedFourWays) {
    const fs::path file = outside() / "Corvantis-2026-09-10.cvv";
    backup(VaultJob::SaveBackup, file);
    EXPECT_EQ(app->vault.detail, BACKUP_SAVED) << message();
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits: a regular file's 0100600 becomes 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string saved = read_text(file);
    // The backup is a byte for byte copy of the envelope, which is why a later change to the
    // wallet leaves it behind.
    EXPECT_EQ(saved, read_text(data.envelope()));
    backup(VaultJob::SaveBackup, file);
    EXPECT_EQ(message(), "Backup not created. Choose a new filename; existing files are never replaced");
    EXPECT_EQ(read_text(file), saved);

    backup(VaultJob::CheckBackup, file);
    EXPECT_EQ(app->vault.detail, BACKUP_MATCHED) << message();
    backup(VaultJob::CheckBackup, file, "not the password");
    EXPECT_EQ(message(), WRONG);

    // Another wallet's valid backup.
    const fs::path other = outside() / "other.cvv";
    {
        // A second data directory with its own lock. The password is the same, so the backup opens
        // and the refusal can only be about whose wallet it is.
        DataDir d;
        auto store = wallet::VaultStore::open(d.lock, "core.seed", DEVNET);
        ASSERT_TRUE(store);
        ASSERT_TRUE(store->initialize(wallet_test::memory_wallet(7, DEVNET), VAULT_PASSWORD));
        write_text(other, read_text(d.envelope()));
    }
    backup(VaultJob::CheckBackup, other);
    EXPECT_EQ(message(), "This valid backup belongs to a different wallet. Nothing was imported.");

    // The wallet moves on: the backup is now an older state of it.
    {
        // The guard needs this scope: a job's result is applied only while the session mutex is
        // free, so holding it into the next backup() would keep the job from finishing.
        WalletSession::Guard g = app->wallet->lock();
        auto changed = g->change([](wallet::Wallet& w) -> types::Result<void, SessionError> {
            // One step of progress is enough: the wallet stays the same but its stored state no
            // longer equals the saved one, which turns the verdict from matched to differs.
            w.db.scanned_to += 1;
            return {};
        });
        ASSERT_TRUE(changed) << changed.error().detail;
    }
    backup(VaultJob::CheckBackup, file);
    EXPECT_EQ(app->vault.detail, BACKUP_DIFFERS) << message();
    EXPECT_EQ(app->vault.custody, Custody::Unlocked);
}

}  // namespace
