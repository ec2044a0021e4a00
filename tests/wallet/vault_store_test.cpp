// The vault store on a real directory: install and reopen, the refusal of
// links and oversize files, commits with their disk checks and the
// uncertain-commit latch, password changes, and encrypted backups.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>

#include "storage/dirlock.h"
#include "wallet/vault_store.h"
#include "wallet_fixture.h"

namespace {

using namespace wallet_test;
using wallet::StoreErrorKind;
using wallet::VaultError;
using wallet::VaultStore;
namespace fs = std::filesystem;

constexpr auto DEVNET = types::NetworkId::Devnet;
const std::string kPassword = "correct horse battery";

// Exports the whole wallet state as text, so two wallets are compared in full rather than field by
// field.
std::string state_of(const wallet::Wallet& w) { return std::string(crypto::as_text(w.export_state())); }

// The scanned_to value 4 is the baseline that later tests look for after a failed commit. Another
// tag yields a wallet that the backup check treats as a different one.
wallet::Wallet sample_wallet(std::uint8_t tag = 3) {
    wallet::Wallet w = memory_wallet(tag, DEVNET);
    w.db.outputs.push_back(fake_output(12'345, 9, 4));
    w.db.scanned_to = 4;
    return w;
}

// Owns a temporary data directory and the lock on it. Members are initialised in declaration
// order, so tmp must stay above dir, which is built from its path; on destruction the lock
// reference is dropped before tmp goes.
struct DataDir {
    TempDir tmp;
    fs::path dir = tmp.path() / "data";
    std::shared_ptr<const storage::DirLock> lock;

    DataDir() {
        // Failures throw because gtest's ASSERT macros return from the enclosing function, which a
        // constructor does not allow.
        auto l = storage::dirlock::acquire(dir);
        if (!l) throw std::runtime_error("lock");
        lock = std::make_shared<const storage::DirLock>(std::move(*l));
    }
    fs::path vault_dir() const { return dir / "core.seed.vault"; }
    fs::path envelope() const { return vault_dir() / "wallet.cvv"; }

    // Stores opened here share the one data directory lock, so a Lock error from a second open
    // comes from the vault directory's own lock.
    types::Result<VaultStore, wallet::StoreError> open(types::NetworkId network = DEVNET) const {
        return VaultStore::open(lock, "core.seed", network);
    }
    // Opens and initialises in one go. The returned store is already unlocked, so a test can read
    // its wallet or copy a session without calling unlock.
    VaultStore installed(const wallet::Wallet& w) const {
        auto store = open();
        if (!store) throw std::runtime_error(store.error().display());
        auto r = store->initialize(w, kPassword);
        if (!r) throw std::runtime_error(r.error().display());
        return std::move(*store);
    }
    // Counts leftover temporary files by name prefix, adding each comparison as 0 or 1. The vault
    // directory must exist, since directory_iterator throws otherwise.
    std::size_t pending_files() const {
        std::size_t n = 0;
        for (const auto& e : fs::directory_iterator(vault_dir()))
            n += e.path().filename().string().starts_with("pending-");
        return n;
    }
};

StoreErrorKind kind_of(const wallet::StoreError& e) { return e.kind; }

TEST(VaultStore, InstallThenReopenAndUnlock) {
    DataDir d;
    const wallet::Wallet w = sample_wallet();
    {
        // The inner scope matters: destroying this store releases the vault directory, and the
        // open in the next block would otherwise be refused just as the second one is here.
        VaultStore store = d.installed(w);
        EXPECT_EQ(mode_of(d.vault_dir()), 0700u);
        EXPECT_EQ(mode_of(d.envelope()), 0600u);
        ASSERT_TRUE(store.wallet());
        EXPECT_EQ(state_of(**store.wallet()), state_of(w));
        EXPECT_EQ(d.pending_files(), 0u);
        // A second holder of the same vault directory is refused.
        auto second = d.open();
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().kind, StoreErrorKind::Lock);
    }
    {
        auto store = d.open();
        ASSERT_TRUE(store) << store.error().display();
        EXPECT_EQ(store->wallet().error(), wallet::StoreError::of(VaultError::Locked));
        // A wrong password leaves the store locked but usable, so the correct one works right
        // after it on the same object.
        EXPECT_EQ(store->unlock("not the password").error(), wallet::StoreError::of(VaultError::Authentication));
        ASSERT_TRUE(store->unlock(kPassword));
        EXPECT_EQ(state_of(**store->wallet()), state_of(w));
        store->lock();
        EXPECT_EQ(store->wallet().error(), wallet::StoreError::of(VaultError::Locked));
    }
    // Opening under the wrong network succeeds; the mismatch comes out at unlock, even with the
    // right password.
    auto mainnet = d.open(types::NetworkId::Mainnet);
    ASSERT_TRUE(mainnet) << mainnet.error().display();
    EXPECT_EQ(mainnet->unlock(kPassword).error(), wallet::StoreError::of(VaultError::WrongNetwork));
}

TEST(VaultStore, RefusesLinksAndOversizeFiles) {
    DataDir d;
    { VaultStore s = d.installed(sample_wallet()); }
    // A genuine envelope serves as the starting point for the cases, so a refusal comes from what
    // arrange changed and not from poor sample data.
    const std::string bytes = read_text(d.envelope());

    // One way to spoil a vault directory and the error kind it must give. An empty vault_text
    // skips the message comparison.
    struct Case {
        const char* what;
        std::function<void(const DataDir&)> arrange;
        StoreErrorKind want;
        std::string vault_text = {};
    };
    const std::vector<Case> cases = {
        {"hard link", [](const DataDir& x) { fs::create_hard_link(x.envelope(), x.dir / "second"); },
         StoreErrorKind::HardLinked},
        {"symbolic link",
         [&](const DataDir& x) {
             // The link target holds the valid envelope bytes, so following the link would find a
             // readable vault; the refusal is about the link itself.
             write_text(x.dir / "elsewhere.cvv", bytes);
             fs::remove(x.envelope());
             fs::create_symlink(x.dir / "elsewhere.cvv", x.envelope());
         },
         StoreErrorKind::NotRegular},
        {"directory",
         [](const DataDir& x) {
             fs::remove(x.envelope());
             fs::create_directory(x.envelope());
         },
         StoreErrorKind::NotRegular},
        {"oversize", [](const DataDir& x) { fs::resize_file(x.envelope(), wallet::VAULT_MAX_BYTES + 1); },
         StoreErrorKind::InvalidOrOversize},
        {"bad format",
         [&](const DataDir& x) {
             std::string b = bytes;
             // Changing this single byte is enough to have the file reported as an unsupported
             // format.
             b[8] = 2;
             write_text(x.envelope(), b);
         },
         StoreErrorKind::Vault, "Unsupported vault format, KDF profile or protocol. Do not overwrite this file."},
        {"lock file hard-linked",
         [](const DataDir& x) { fs::create_hard_link(x.vault_dir() / ".corvantis-lock", x.dir / "lock2"); },
         StoreErrorKind::HardLinked},
    };
    for (const Case& c : cases) {
        DataDir x;
        fs::create_directory(x.vault_dir());
        write_text(x.envelope(), bytes);
        // The directory is laid out by hand, without a store. The lock file has to exist before
        // arrange runs because the last case makes a hard link to it.
        write_text(x.vault_dir() / ".corvantis-lock", "");
        c.arrange(x);
        auto s = x.open();
        ASSERT_FALSE(s) << c.what;
        EXPECT_EQ(kind_of(s.error()), c.want) << c.what << ": " << s.error().display();
        if (!c.vault_text.empty()) {
            EXPECT_EQ(s.error().message(), c.vault_text);
        }
    }

    DataDir linked;
    // The target is a real directory, so a check that followed the link would accept it.
    fs::create_directory(linked.dir / "real");
    fs::create_directory_symlink(linked.dir / "real", linked.vault_dir());
    auto s = linked.open();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "Vault directory is not a real directory.");
}

TEST(VaultStore, CommitSessionsAndTheirChecks) {
    DataDir d;
    VaultStore store = d.installed(sample_wallet());

    // A commit works on a copy: copy_session gives a second unlocked vault, the test edits it, and
    // commit_session takes it over. The store's own wallet stays as it was until the commit
    // succeeds.
    auto session = store.vault->copy_session();
    ASSERT_TRUE(session);
    session->unlocked->wallet.db.scanned_to = 77;
    ASSERT_TRUE(store.commit_session(std::move(*session)));
    EXPECT_EQ((*store.wallet())->db.scanned_to, 77u);
    EXPECT_EQ(read_text(d.envelope()), std::string(store.committed->begin(), store.committed->end()));

    // A copy holding another wallet may not replace this one.
    auto other = store.vault->copy_session();
    // Everything but the keys still matches the store's wallet, so the keys alone decide that this
    // is another identity.
    other->unlocked->wallet.keys = crypto::WalletKeys::from_seed(seed_of(8));
    EXPECT_EQ(store.commit_session(std::move(*other)).error().message(), "Cannot replace a vault's wallet identity.");

    // Someone else rewrote the envelope: nothing is written over it.
    const std::string theirs = read_text(d.envelope()) + "x";
    write_text(d.envelope(), theirs);
    auto s2 = store.vault->copy_session();
    s2->unlocked->wallet.db.scanned_to = 78;
    auto r = store.commit_session(std::move(*s2));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, StoreErrorKind::ChangedOnDisk);
    EXPECT_EQ(read_text(d.envelope()), theirs);
    EXPECT_EQ(d.pending_files(), 0u);
    // The refused commit leaves 77 in memory, not 78, so memory does not run ahead of the disk.
    EXPECT_EQ((*store.wallet())->db.scanned_to, 77u);
}

TEST(VaultStore, UncertainCommitLatchesUntilReopened) {
    DataDir d;
    {
        VaultStore store = d.installed(sample_wallet());
        // The hook runs before a file step; a nonzero errno makes that step fail and 0 lets it go
        // on. It is set after the install, so only the commit meets the failure. SyncDir comes
        // after the rename, when the new envelope already has its final name.
        store.seam.before = [](storage::FileStep step, const fs::path&) {
            return step == storage::FileStep::SyncDir ? EIO : 0;
        };
        auto session = store.vault->copy_session();
        session->unlocked->wallet.db.scanned_to = 50;
        auto r = store.commit_session(std::move(*session));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, StoreErrorKind::Io);
        // Reads the vault member directly, because wallet() reports the uncertain state from here
        // on.
        EXPECT_EQ((*store.vault).unlocked->wallet.db.scanned_to, 4u);  // the store kept its old vault
        // With the injected failure gone, the errors below can come only from the latch kept in
        // the store.
        store.seam = {};
        const std::string uncertain =
            "Storage commit outcome is uncertain. Close and reopen the vault before continuing.";
        EXPECT_EQ(store.ready().error().message(), uncertain);
        EXPECT_EQ(store.wallet().error().message(), uncertain);
        EXPECT_EQ(store.persist(*store.committed).error().message(), uncertain);
        EXPECT_EQ(store.change_password("another long password").error().message(), uncertain);
    }
    // The rename happened, so the reopened store finds the new state.
    auto store = d.open();
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->ready());
    ASSERT_TRUE(store->unlock(kPassword));
    // The value 50 belongs to the commit that returned an error, so an Io error there does not
    // mean that the old state is still on disk.
    EXPECT_EQ((*store->wallet())->db.scanned_to, 50u);
}

TEST(VaultStore, FailedWriteRemovesItsTemporaryFile) {
    DataDir d;
    VaultStore store = d.installed(sample_wallet());
    const std::string before = read_text(d.envelope());
    // These three steps fail before the new envelope takes its final name. The old file is
    // therefore known to be intact, and the store stays ready instead of latching as it does after
    // a failed SyncDir.
    for (storage::FileStep failing : {storage::FileStep::Write, storage::FileStep::Sync, storage::FileStep::Rename}) {
        store.seam.before = [failing](storage::FileStep step, const fs::path&) { return step == failing ? ENOSPC : 0; };
        // The previous pass moved its session away, so a fresh copy is needed. Reusing the store
        // also shows that it still works after the failure before.
        auto session = store.vault->copy_session();
        session->unlocked->wallet.db.scanned_to = 60;
        EXPECT_FALSE(store.commit_session(std::move(*session)));
        EXPECT_EQ(d.pending_files(), 0u);
        EXPECT_EQ(read_text(d.envelope()), before);
        EXPECT_TRUE(store.ready());
    }
}

TEST(VaultStore, PasswordChangeAndBackups) {
    DataDir d;
    VaultStore store = d.installed(sample_wallet());
    const fs::path outside = d.tmp.path() / "usb";
    fs::create_directory(outside);
    const std::string backup = (outside / "before.cvv").string();

    ASSERT_TRUE(store.save_backup(kPassword, backup));
    EXPECT_EQ(read_text(backup), read_text(d.envelope()));
    EXPECT_EQ(mode_of(backup), 0600u);
    // The result has three outcomes: true for a backup that matches the current vault, false for
    // an older one of the same wallet, and an error when it cannot be opened or belongs to another
    // wallet.
    EXPECT_EQ(*store.verify_backup(kPassword, backup), true);

    // A later commit makes the backup older, not foreign.
    auto session = store.vault->copy_session();
    session->unlocked->wallet.db.scanned_to = 90;
    ASSERT_TRUE(store.commit_session(std::move(*session)));
    EXPECT_EQ(*store.verify_backup(kPassword, backup), false);

    const std::string next = "a new and longer password";
    ASSERT_TRUE(store.change_password(next));
    {
        // Builds a separate locked vault from the committed bytes, so the password is tested
        // against what was written and not against the store's unlocked memory. The value 90 shows
        // that the change kept the latest state.
        wallet::Vault disk =
            wallet::Vault::locked(std::vector<std::uint8_t>(store.committed->begin(), store.committed->end()));
        EXPECT_EQ(disk.unlock(kPassword, DEVNET).error(), VaultError::Authentication);
        ASSERT_TRUE(disk.unlock(next, DEVNET));
        EXPECT_EQ(disk.unlocked->wallet.db.scanned_to, 90u);
    }
    // The old backup keeps its old password.
    EXPECT_EQ(store.verify_backup(next, backup).error(), wallet::StoreError::of(VaultError::Authentication));
    // The password given is tried on the backup itself, so the old one still opens it although the
    // store now uses the new one.
    EXPECT_EQ(*store.verify_backup(kPassword, backup), false);

    // A backup of another wallet is told apart from an older one.
    DataDir other;
    {
        // The other wallet is saved under the same password, so the check gets past decryption and
        // has to refuse on identity.
        VaultStore o = other.installed(sample_wallet(5));
        ASSERT_TRUE(o.save_backup(kPassword, (outside / "other.cvv").string()));
    }
    EXPECT_EQ(store.verify_backup(kPassword, (outside / "other.cvv").string()).error().message(),
              "This valid backup belongs to a different wallet. Nothing was imported.");
}

TEST(VaultStore, BackupPathRefusals) {
    DataDir d;
    VaultStore store = d.installed(sample_wallet());
    const fs::path outside = d.tmp.path() / "usb";
    fs::create_directory(outside);
    fs::create_directory(d.dir / "sub");
    // By its spelling this path lies outside the data directory, but it resolves to sub inside it;
    // the check has to resolve links to notice.
    fs::create_directory_symlink(d.dir / "sub", outside / "sneaky");
    write_text(outside / "taken.cvv", "keep me");

    const std::string inside =
        "Save backups outside the active wallet data directory, preferably on a separate offline device.";
    struct Case {
        std::string path;
        std::string password;
        std::string want;
    };
    // The last case has an acceptable path, so only the password can cause its refusal; the others
    // use the correct password, so there the path is at fault.
    const std::vector<Case> cases = {
        {"backup.cvv", kPassword, "Use an absolute backup filename."},
        {"", kPassword, "Use an absolute backup filename."},
        {"/", kPassword, "Missing backup directory"},
        {(outside / "..").string(), kPassword, "Missing backup filename"},
        {(d.dir / "b.cvv").string(), kPassword, inside},
        {(d.vault_dir() / "b.cvv").string(), kPassword, inside},
        {(d.dir / "sub" / "b.cvv").string(), kPassword, inside},
        {(outside / "sneaky" / "b.cvv").string(), kPassword, inside},
        {(outside / "taken.cvv").string(), kPassword,
         "Backup not created. Choose a new filename; existing files are never replaced"},
        {(outside / "new.cvv").string(), "wrong password here",
         "Wrong password or damaged vault. Nothing was changed."},
    };
    for (const Case& c : cases) {
        auto r = store.save_backup(c.password, c.path);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().message(), c.want) << c.path;
    }
    EXPECT_EQ(read_text(outside / "taken.cvv"), "keep me");
    EXPECT_FALSE(fs::exists(outside / "new.cvv"));
    // The plain path through sub and the one through the sneaky link name this same file, so one
    // check covers both.
    EXPECT_FALSE(fs::exists(d.dir / "sub" / "b.cvv"));
}

}  // namespace

namespace {

TEST(VaultStore, FailedInstallLeavesNoCommittedCopy) {
    // A wallet of another network seals fine but cannot be reopened by this
    // store: the written envelope must be taken back.
    DataDir d;
    auto store = d.open();
    ASSERT_TRUE(store);
    // The wallet is for Testnet while open() defaults to Devnet.
    auto r = store->install(memory_wallet(9, types::NetworkId::Testnet), kPassword);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), wallet::StoreError::of(VaultError::WrongNetwork));
    EXPECT_FALSE(fs::exists(d.envelope()));
    // Both members must be empty again, or the store would claim an envelope that is no longer on
    // disk.
    EXPECT_FALSE(store->committed);
    EXPECT_FALSE(store->vault);
    EXPECT_EQ(d.pending_files(), 0u);
    // A second install on the same object proves that the failed one left nothing in the way.
    EXPECT_TRUE(store->install(sample_wallet(), kPassword));
}

}  // namespace
