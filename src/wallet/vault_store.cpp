/*
 * Keeps one encrypted wallet on disk and its opened session in memory in step. Opening takes a
 * lock in the vault directory, loads the envelope still locked and remembers its exact bytes in
 * `committed`. New envelopes go through persist(), which compares the disk with those bytes,
 * writes a temporary file, flushes it and renames it; the active session is replaced after that
 * succeeds. If the directory flush after the rename fails, `commit_uncertain` stays set and
 * further use is refused. Backups are copies of the committed bytes, proved by reading them back.
 */
#include "wallet/vault_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

#include <cerrno>
#include <system_error>

#include "crypto/secret.h"
#include "types/hex.h"

namespace wallet {

namespace {

using K = StoreErrorKind;
namespace fs = std::filesystem;

StoreError os_error(int e) { return StoreError::io(storage::IoError::from_errno(e)); }
StoreError fs_error(const std::error_code& ec) { return StoreError::io(storage::IoError::from_errno(ec.value())); }

// Turns a vault error into a store error and moves a value through. The void case has no value to
// move, so the branch is chosen at compile time.
template <class T>
types::Result<T, StoreError> vault_result(types::Result<T, VaultError> r) {
    if (!r) return types::fail(StoreError::of(r.error()));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*r);
    }
}

// A regular file inspected without following a final link: absent, or its
// stat, or the error.
types::Result<std::optional<struct stat>, StoreError> inspect(const fs::path& path) {
    struct stat st {};
    // lstat describes a link itself, so a symbolic link shows up as something other than a regular
    // file. Only ENOENT means absent; a permission error, for example, stays an error, so a file
    // that cannot be seen is not taken for a missing one.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::optional<struct stat>{};
        return types::fail(os_error(errno));
    }
    return std::optional<struct stat>{st};
}

types::Result<void, StoreError> check_plain_file(const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return types::fail(StoreError::of(K::NotRegular));
    // A count above one means the same file has another name through which it can change. A count
    // of 0, a file already unlinked, is refused as well.
    if (st.st_nlink != 1) return types::fail(StoreError::of(K::HardLinked));
    return {};
}

std::string_view secret_text(const crypto::SecretBuffer& b) noexcept {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// A Vault of bytes read back from disk, opened with the password.
types::Result<Vault, StoreError> open_envelope(std::span<const std::uint8_t> bytes, std::string_view password,
                                               types::NetworkId network) {
    // unlock() repeats this check, but doing it first rejects oversize input before it is copied.
    CV_TRY(vault_result(vault::check_header(bytes)));
    Vault v = Vault::locked(bytes);
    CV_TRY(vault_result(v.unlock(password, network)));
    return v;
}

// Removes a temporary file on every early return until it is disarmed.
struct RemoveOnFailure {
    fs::path path;
    bool armed = true;
    // The result of unlink is ignored because the early return already carries the error that
    // matters.
    ~RemoveOnFailure() {
        if (armed) ::unlink(path.c_str());
    }
};

// Compares whole components, so /data/wallet2 is not within /data/wallet, while a directory is
// within itself. Links and ".." are not resolved here, so both paths must be canonical already.
bool is_within(const fs::path& dir, const fs::path& root) {
    auto d = dir.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++d) {
        if (r->empty()) continue;  // a trailing separator
        if (d == dir.end() || *d != *r) return false;
    }
    return true;
}

}  // namespace

std::string StoreError::message() const {
    // Io and Lock have no fixed text and answer with `cause` itself; display() relies on this.
    switch (kind) {
        case K::Vault: return std::string(wallet::message(vault));
        case K::Io:
        case K::Lock: return cause;
        case K::NotRegular: return "Wallet path is not a regular file.";
        case K::HardLinked: return "Hard-linked wallet file refused.";
        case K::InvalidOrOversize: return "Wallet file is invalid or exceeds the size limit.";
        case K::Oversize: return "Wallet file exceeds the size limit.";
        case K::MissingDataDir: return "Missing data directory";
        case K::NotRealDirectory: return "Vault directory is not a real directory.";
        case K::Uncertain: return "Storage commit outcome is uncertain. Close and reopen the vault before continuing.";
        case K::NotInitialized: return "Vault has not been initialized.";
        case K::ChangedOnDisk:
            return "Vault changed or disappeared on disk; refusing to overwrite it. Reopen to inspect it.";
        case K::VerificationFailed: return "Saved vault verification failed; original files preserved.";
        case K::NetworkChange: return "Cannot change a vault's network.";
        case K::IdentityChange: return "Cannot replace a vault's wallet identity.";
        case K::RelativeBackup: return "Use an absolute backup filename.";
        case K::MissingBackupDir: return "Missing backup directory";
        case K::BackupInsideDataDir:
            return "Save backups outside the active wallet data directory, preferably on a separate offline device.";
        case K::MissingBackupName: return "Missing backup filename";
        case K::NoCommitted: return "No committed vault snapshot";
        case K::CommittedMismatch: return "Committed vault does not match the active wallet.";
        case K::BackupNotCreated: return "Backup not created. Choose a new filename; existing files are never replaced";
        case K::BackupDiffers: return "Saved backup differs from the committed snapshot.";
        case K::BackupVerifyFailed: return "Saved backup verification failed.";
        case K::BackupUnverified:
            return "Backup could not be verified. A new file may be incomplete; keep existing backups and retry with a "
                   "new filename";
        case K::BackupOtherWallet: return "This valid backup belongs to a different wallet. Nothing was imported.";
        case K::RetirementIncomplete: return "Legacy retirement is incomplete; verify it before using the vault.";
        case K::AlreadyExists: return "A vault already exists; it will not be replaced.";
        case K::LegacyFound: return "Legacy wallet found; use explicit migration.";
        case K::MarkerWithoutVault:
            return "A retired seed marker exists but its vault is missing. Restore the original encrypted backup; do "
                   "not create a replacement wallet.";
        case K::OtherNetwork: return "Wallet belongs to another network.";
        case K::SeedEncoding: return "Invalid legacy seed encoding";
        case K::InvalidSeed: return "Invalid legacy seed";
        case K::InvalidDatabase: return "Invalid or unsupported legacy database; original preserved";
        case K::MissingSeedDir: return "Missing seed directory";
        case K::UnfinishedSaveMigrate: return "Unfinished legacy save found; nothing migrated.";
        case K::UnfinishedSaveRetire: return "Unfinished legacy save found; preserve and resolve it before migration.";
        case K::SeedDiffers: return "Legacy seed differs from the encrypted copy; nothing retired.";
        case K::DatabaseDiffers: return "Legacy database differs from the encrypted copy; nothing retired.";
    }
    return cause;
}

std::string StoreError::display() const {
    // For Io and Lock the message is the cause already, and appending it would print it twice.
    if (kind == K::Io || kind == K::Lock || cause.empty()) return message();
    return message() + ": " + cause;
}

namespace vault_store {

types::Result<std::vector<std::uint8_t>, StoreError> read_required(const fs::path& path, std::size_t limit) {
    auto st = inspect(path);
    if (!st) return types::fail(std::move(st).error());
    if (!*st) return types::fail(os_error(ENOENT));
    CV_TRY(check_plain_file(**st));

    // The name may lead to another file by now, so the open has its own guards and the checks are
    // repeated on the descriptor. O_NOFOLLOW refuses a link as the last component, O_NONBLOCK
    // keeps a FIFO from blocking the open, and O_CLOEXEC keeps the descriptor out of programs
    // started later.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return types::fail(os_error(errno));
    const storage::FileHandle file(fd);
    struct stat open_st {};
    if (::fstat(fd, &open_st) != 0) return types::fail(os_error(errno));
    // The limit is tested before the buffer is sized, so it also bounds the allocation.
    if (!S_ISREG(open_st.st_mode) || static_cast<std::uint64_t>(open_st.st_size) > limit) {
        return types::fail(StoreError::of(K::InvalidOrOversize));
    }
    if (open_st.st_nlink != 1) return types::fail(StoreError::of(K::HardLinked));

    // Envelopes hold ciphertext, but the same reader serves seed files, so a
    // failed read wipes what it had.
    crypto::SecretBuffer buf;
    // The spare byte reveals growth. A 1000-byte file gets a 1001-byte buffer: normally reading
    // stops at 1000, and if it reaches 1001 the file has grown and is refused. An empty file gives
    // an empty result.
    buf.resize(static_cast<std::size_t>(open_st.st_size) + 1);
    std::size_t got = 0;
    while (got < buf.size()) {
        auto n = storage::read_some(file, buf.data() + got, buf.size() - got);
        if (!n) return types::fail(StoreError::io(n.error()));
        // A read may return less than asked, so only zero bytes marks the end. A file that shrank
        // meanwhile gives a shorter result.
        if (*n == 0) break;
        got += *n;
    }
    // The file may have grown since fstat; read once more at its end.
    if (got == buf.size() || got > limit) return types::fail(StoreError::of(K::Oversize));
    return std::vector<std::uint8_t>(buf.data(), buf.data() + got);
}

types::Result<std::optional<std::vector<std::uint8_t>>, StoreError> read_optional(const fs::path& path,
                                                                                  std::size_t limit) {
    auto st = inspect(path);
    if (!st) return types::fail(std::move(st).error());
    if (!*st) return std::optional<std::vector<std::uint8_t>>{};
    // If the file disappears after the inspection, this reports ENOENT as an error rather than an
    // absent file.
    auto bytes = read_required(path, limit);
    if (!bytes) return types::fail(std::move(bytes).error());
    return std::optional<std::vector<std::uint8_t>>{std::move(*bytes)};
}

// Flushing a file does not make its directory entry durable, so the directory needs its own flush
// after an entry is created, renamed or removed.
types::Result<void, StoreError> sync_directory(const fs::path& path, const storage::FileSeam& seam) {
    auto r = storage::sync_dir_with(path, seam);
    if (!r) return types::fail(StoreError::io(r.error()));
    return {};
}

// Two wallets are the same when their exported documents are equal byte for byte, so all exported
// state counts, not just the keys. This relies on equal wallets exporting identical text. The
// buffers are named because the compared views point into them.
bool same_wallet(const Wallet& a, const Wallet& b) {
    const crypto::SecretBuffer x = a.export_state();
    const crypto::SecretBuffer y = b.export_state();
    return secret_text(x) == secret_text(y);
}

}  // namespace vault_store

types::Result<VaultStore, StoreError> VaultStore::open(std::shared_ptr<const storage::DirLock> data_lock,
                                                       std::string_view seed_name, types::NetworkId network) {
    if (!data_lock || !data_lock->path.has_parent_path()) return types::fail(StoreError::of(K::MissingDataDir));
    std::error_code ec;
    // The canonical form lets save_backup() compare this directory by components with a canonical
    // backup directory.
    fs::path dir = fs::canonical(data_lock->path.parent_path(), ec);
    if (ec) return types::fail(fs_error(ec));

    fs::path vdir = dir / (std::string(seed_name) + ".vault");
    auto st = inspect(vdir);
    if (!st) return types::fail(std::move(st).error());
    // The stat is of the entry itself, so a symbolic link to a directory is refused too.
    if (*st && !S_ISDIR((*st)->st_mode)) return types::fail(StoreError::of(K::NotRealDirectory));
    if (!*st && ::mkdir(vdir.c_str(), 0700) != 0) return types::fail(os_error(errno));
    // Makes the entry of a newly created vault directory durable; it also runs when the directory
    // was already there.
    CV_TRY(vault_store::sync_directory(dir));

    // The lock file is examined before it is acquired, so that a link or a special file is not
    // used as the lock. An absent one is no error here.
    auto lock_st = inspect(vdir / storage::dirlock::kLockFileName);
    if (!lock_st) return types::fail(std::move(lock_st).error());
    if (*lock_st) CV_TRY(check_plain_file(**lock_st));
    auto lock = storage::dirlock::acquire(vdir);
    if (!lock) return types::fail(StoreError::caused(K::Lock, lock.error().message()));

    VaultStore store;
    store.directory = std::move(dir);
    store.vault_directory = std::move(vdir);
    store.seed_name = std::string(seed_name);
    store.vault_lock = std::move(*lock);
    store.data_lock = std::move(data_lock);
    store.network = network;

    // Read after the lock is held, so another process that honours the lock cannot replace the
    // envelope in between. Without an envelope both `vault` and `committed` stay empty, and the
    // store opens uninitialized.
    auto bytes = vault_store::read_optional(store.envelope_path(), VAULT_MAX_BYTES);
    if (!bytes) return types::fail(std::move(bytes).error());
    if (*bytes) {
        CV_TRY(vault_result(vault::check_header(**bytes)));
        // Vault::locked() copies the bytes, so it must run before they are moved into `committed`.
        store.vault = Vault::locked(**bytes);
        store.committed = std::move(**bytes);
    }
    return store;
}

// The three paths lie in the data directory, not in the vault directory. The seed name "main"
// gives main, main.outputs.json and main.outputs.json.tmp.
std::tuple<fs::path, fs::path, fs::path> VaultStore::paths() const {
    const fs::path seed = directory / seed_name;
    const fs::path db = directory / (seed_name + ".outputs.json");
    const fs::path tmp = directory / (seed_name + ".outputs.json.tmp");
    return {seed, db, tmp};
}

types::Result<void, StoreError> VaultStore::ready() const {
    // Tested first, because after an unfinished commit no other answer about the disk can be
    // relied on.
    if (commit_uncertain) return types::fail(StoreError::of(K::Uncertain));
    auto needed = needs_legacy_retirement();
    if (!needed) return types::fail(std::move(needed).error());
    if (*needed) return types::fail(StoreError::of(K::RetirementIncomplete));
    return {};
}

types::Result<Wallet*, StoreError> VaultStore::wallet() {
    CV_TRY(ready());
    if (!vault) return types::fail(StoreError::of(K::NotInitialized));
    if (!vault->unlocked) return types::fail(StoreError::of(VaultError::Locked));
    // The pointer leads into the session inside `vault`. lock() destroys that session, and
    // install(), commit_session() and change_password() replace it, so fetch the pointer again
    // after these calls.
    return &vault->unlocked->wallet;
}

types::Result<void, StoreError> VaultStore::unlock(std::string_view password) {
    CV_TRY(ready());
    // Ensures that the bytes about to be opened are still those on disk, before time is spent on
    // the key derivation.
    CV_TRY(check_disk());
    if (!vault) return types::fail(StoreError::of(K::NotInitialized));
    return vault_result(vault->unlock(password, network));
}

void VaultStore::lock() noexcept {
    // Drops only the opened side; the envelope stays, so unlock() can open it again.
    if (vault) vault->unlocked.reset();
}

// Passes when both sides are absent or both hold the same bytes. A file that appeared where none
// was known counts as a change, just like one that vanished.
types::Result<void, StoreError> VaultStore::check_disk() const {
    auto bytes = vault_store::read_optional(envelope_path(), VAULT_MAX_BYTES);
    if (!bytes) return types::fail(std::move(bytes).error());
    if (!*bytes && !committed) return {};
    if (*bytes && committed && **bytes == *committed) return {};
    return types::fail(StoreError::of(K::ChangedOnDisk));
}

types::Result<void, StoreError> VaultStore::persist(std::span<const std::uint8_t> envelope) {
    if (commit_uncertain) return types::fail(StoreError::of(K::Uncertain));
    CV_TRY(vault_result(vault::check_header(envelope)));
    CV_TRY(check_disk());

    std::array<std::uint8_t, 16> name_bytes{};
    if (!crypto::sodium_ready()) return types::fail(StoreError::of(VaultError::RandomUnavailable));
    randombytes_buf(name_bytes.data(), name_bytes.size());
    // Sixteen random bytes become 32 hex digits, so the name should not meet a file left by an
    // interrupted save; if it does, O_EXCL makes the open fail.
    const fs::path tmp = vault_directory / ("pending-" + types::to_hex(name_bytes.data(), name_bytes.size()) + ".cvv");
    {
        auto file = storage::open_for_write(tmp, O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK, 0600, seam);
        if (!file) return types::fail(StoreError::io(file.error()));
        // Created after the open succeeded, so a file that already had this name is not removed.
        RemoveOnFailure guard{tmp};
        if (auto w = storage::write_all(*file, envelope, tmp, seam); !w) return types::fail(StoreError::io(w.error()));
        // The contents must be flushed before the rename, or a crash could leave the final name on
        // an incomplete file.
        if (auto s = storage::sync_file(*file, tmp, seam); !s) return types::fail(StoreError::io(s.error()));
        *file = storage::FileHandle{};
        // rename replaces its target without asking, so the disk is compared once more right
        // before it; writing and flushing took time.
        CV_TRY(check_disk());
        if (auto r = storage::rename_file(tmp, envelope_path(), seam); !r) {
            return types::fail(StoreError::io(r.error()));
        }
        // The temporary name no longer exists after the rename, so there is nothing left to
        // remove.
        guard.armed = false;
    }
    // From the rename on, what the disk holds is unknown until the
    // directory is flushed; a failure here leaves the store refusing.
    commit_uncertain = true;
    CV_TRY(vault_store::sync_directory(vault_directory, seam));
    // `committed` is updated before the flag is cleared, so an allocation failure in this copy
    // also leaves the store refusing.
    committed.emplace(envelope.begin(), envelope.end());
    commit_uncertain = false;
    return {};
}

types::Result<void, StoreError> VaultStore::install(const Wallet& w, std::string_view password) {
    // derive_key() applies the same policy, but testing it here ends a bad request before the
    // wallet is exported.
    CV_TRY(vault_result(Vault::validate_password(password)));
    Unlocked sealed{};
    {
        // The inner scope releases the plain document before the slow key derivation starts.
        const crypto::SecretBuffer state = w.export_state();
        if (state.size() > VAULT_MAX_PLAINTEXT) return types::fail(StoreError::of(VaultError::SizeLimit));
        auto copy = Wallet::import_own_state(secret_text(state));
        if (!copy) return types::fail(StoreError::of(VaultError::InvalidWallet));
        sealed.wallet = std::move(*copy);
    }
    auto prefix = vault::new_prefix(sealed.wallet.network);
    if (!prefix) return types::fail(StoreError::of(prefix.error()));
    sealed.prefix = *prefix;
    // Offset 15 is where vault.cpp keeps the salt. unlock() reads it from the same place, so the
    // two must change together.
    auto key = vault::derive_key(password, std::span(sealed.prefix).subspan<15, VAULT_SALT_BYTES>());
    if (!key) return types::fail(StoreError::of(key.error()));
    sealed.key = std::move(*key);
    auto envelope = vault::encrypt(sealed);
    if (!envelope) return types::fail(StoreError::of(envelope.error()));
    // Has to be read before persist(), which fills `committed`.
    const bool first = !committed.has_value();
    CV_TRY(persist(*envelope));

    // A first write that does not reopen to the same wallet is taken back,
    // so no committed copy of an unverified vault is left behind.
    auto verified = [&]() -> types::Result<Vault, StoreError> {
        // Reads from disk and not from memory, so sealing, writing and the password are proved
        // together. Opening uses the store's own network, so a wallet of another network fails
        // here as well.
        auto reread = vault_store::read_required(envelope_path(), VAULT_MAX_BYTES);
        if (!reread) return types::fail(std::move(reread).error());
        auto reopened = open_envelope(*reread, password, network);
        if (!reopened) return types::fail(std::move(reopened).error());
        if (!vault_store::same_wallet(w, reopened->unlocked->wallet)) {
            return types::fail(StoreError::of(K::VerificationFailed));
        }
        return std::move(*reopened);
    }();
    if (!verified) {
        if (first) {
            // While the removal is under way it is unknown what the disk holds. The flag is
            // cleared only when both the removal and the directory flush succeed; otherwise the
            // store keeps refusing.
            commit_uncertain = true;
            if (storage::remove_file(envelope_path(), seam) && vault_store::sync_directory(vault_directory, seam)) {
                committed.reset();
                commit_uncertain = false;
            }
        }
        return types::fail(std::move(verified).error());
    }
    // The vault that was just reopened becomes the active one, so the store is unlocked after a
    // successful install.
    vault = std::move(*verified);
    return {};
}

// Makes a session that was changed apart from the active one the new active session. `vault` is
// assigned last, so a failure keeps the current session in memory.
types::Result<void, StoreError> VaultStore::commit_session(Vault session) {
    if (session.unlocked && session.unlocked->wallet.network != network) {
        return types::fail(StoreError::of(K::NetworkChange));
    }
    if (!vault || !vault->unlocked || !session.unlocked) return types::fail(StoreError::of(VaultError::Locked));
    const Wallet& mine = vault->unlocked->wallet;
    const Wallet& theirs = session.unlocked->wallet;
    // Seed and address must both match the active wallet; other wallet state may differ, which is
    // what a commit is for.
    if (mine.keys.seed.get() != theirs.keys.seed.get() || mine.address() != theirs.address()) {
        return types::fail(StoreError::of(K::IdentityChange));
    }
    // snapshot() also stores the new envelope in the session, so after the move the vault's
    // envelope equals the committed bytes.
    auto envelope = session.snapshot();
    if (!envelope) return types::fail(StoreError::of(envelope.error()));
    CV_TRY(persist(*envelope));
    vault = std::move(session);
    return {};
}

types::Result<void, StoreError> VaultStore::change_password(std::string_view new_password) {
    CV_TRY(ready());
    if (!vault) return types::fail(StoreError::of(K::NotInitialized));
    // Fails with Locked when no session is open. An open session is enough; the old password is
    // not asked for.
    auto copy = vault_result(vault->copy_session());
    if (!copy) return types::fail(std::move(copy).error());
    if (vault::header_network(copy->envelope) != copy->unlocked->wallet.network) {
        return types::fail(StoreError::of(VaultError::WrongNetwork));
    }
    CV_TRY(vault_result(Vault::validate_password(new_password)));

    Unlocked fresh{};
    {
        const crypto::SecretBuffer state = copy->unlocked->wallet.export_state();
        if (state.size() > VAULT_MAX_PLAINTEXT) return types::fail(StoreError::of(VaultError::InvalidWallet));
        auto rebuilt = Wallet::import_own_state(secret_text(state));
        if (!rebuilt) return types::fail(StoreError::of(VaultError::InvalidWallet));
        fresh.wallet = std::move(*rebuilt);
    }
    // A new prefix brings a new salt, and with it a new key. Backups written earlier keep their
    // own salt and still open with the password they were made with.
    auto prefix = vault::new_prefix(fresh.wallet.network);
    if (!prefix) return types::fail(StoreError::of(prefix.error()));
    fresh.prefix = *prefix;
    auto key = vault::derive_key(new_password, std::span(fresh.prefix).subspan<15, VAULT_SALT_BYTES>());
    if (!key) return types::fail(StoreError::of(key.error()));
    fresh.key = std::move(*key);
    auto envelope = vault::encrypt(fresh);
    if (!envelope) return types::fail(StoreError::of(envelope.error()));

    // The copy is completed before the write, so that only a move remains afterwards. If persist()
    // fails, the copy is dropped and the session in memory keeps its old key.
    copy->envelope = *envelope;
    copy->unlocked.emplace(std::move(fresh));
    CV_TRY(persist(*envelope));
    vault = std::move(*copy);
    return {};
}

types::Result<void, StoreError> VaultStore::save_backup(std::string_view password, std::string_view backup_path) {
    auto current = wallet();
    if (!current) return types::fail(std::move(current).error());
    CV_TRY(check_disk());
    if (backup_path.empty() || backup_path.front() != '/') return types::fail(StoreError::of(K::RelativeBackup));

    const fs::path given{std::string(backup_path)};
    const fs::path name = given.filename();
    // "/" alone names no directory to put a file in.
    if (given.relative_path().empty()) return types::fail(StoreError::of(K::MissingBackupDir));
    std::error_code ec;
    // Resolving the parent exposes links and "..": if /mnt/link leads to the data directory,
    // /mnt/link/b.cvv is refused by the next test. The parent must exist, while the backup file
    // need not.
    const fs::path parent = fs::canonical(given.parent_path(), ec);
    if (ec) return types::fail(fs_error(ec));
    if (is_within(parent, directory)) return types::fail(StoreError::of(K::BackupInsideDataDir));
    // A trailing slash gives an empty name: /mnt/usb/ names a directory but no file.
    if (name.empty() || name == "." || name == "..") return types::fail(StoreError::of(K::MissingBackupName));
    const fs::path target = parent / name;

    if (!committed) return types::fail(StoreError::of(K::NoCommitted));
    // Opening the committed bytes proves the password before a file is created, so a mistyped one
    // leaves nothing behind. The comparison below then refuses a wallet that has changes in memory
    // not yet committed.
    auto opened = open_envelope(*committed, password, network);
    if (!opened) return types::fail(std::move(opened).error());
    if (!vault_store::same_wallet(**current, opened->unlocked->wallet)) {
        return types::fail(StoreError::of(K::CommittedMismatch));
    }

    // Creates the file directly under its final name. O_EXCL makes an existing file an error,
    // whereas a rename would replace it.
    auto file = storage::open_for_write(target, O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK, 0600, seam);
    if (!file) return types::fail(StoreError::caused(K::BackupNotCreated, file.error().message()));

    // From here on the new file stays whatever happens, and the failure says so.
    auto unverified = [](const StoreError& e) { return StoreError::caused(K::BackupUnverified, e.display()); };
    // Writes the committed bytes as they are, so the backup has the same salt and nonce as the
    // vault file and opens with the same password.
    if (auto w = storage::write_all(*file, *committed, target, seam); !w) {
        return types::fail(unverified(StoreError::io(w.error())));
    }
    if (auto s = storage::sync_file(*file, target, seam); !s) return types::fail(unverified(StoreError::io(s.error())));
    *file = storage::FileHandle{};
    if (auto s = vault_store::sync_directory(parent, seam); !s) return types::fail(unverified(s.error()));

    auto reread = vault_store::read_required(target, VAULT_MAX_BYTES);
    if (!reread) return types::fail(unverified(reread.error()));
    // Equal bytes show that the file was stored intact; opening them afterwards shows that what
    // was stored yields the active wallet.
    if (*reread != *committed) return types::fail(unverified(StoreError::of(K::BackupDiffers)));
    auto reopened = open_envelope(*reread, password, network);
    if (!reopened) return types::fail(unverified(reopened.error()));
    if (!vault_store::same_wallet(**current, reopened->unlocked->wallet)) {
        return types::fail(unverified(StoreError::of(K::BackupVerifyFailed)));
    }
    // If the vault file changed while the backup was made, the backup may hold an outdated state,
    // so this counts as unverified too.
    if (auto d = check_disk(); !d) return types::fail(unverified(d.error()));
    return {};
}

// Writes nothing. True means that the backup holds exactly the current state; false means the same
// address with other state, such as an older backup. A file that cannot be opened, or one of
// another wallet, is an error.
types::Result<bool, StoreError> VaultStore::verify_backup(std::string_view password, std::string_view backup_path) {
    auto current = wallet();
    if (!current) return types::fail(std::move(current).error());
    CV_TRY(check_disk());
    if (backup_path.empty() || backup_path.front() != '/') return types::fail(StoreError::of(K::RelativeBackup));
    auto bytes = vault_store::read_required(fs::path{std::string(backup_path)}, VAULT_MAX_BYTES);
    if (!bytes) return types::fail(std::move(bytes).error());
    auto backup = open_envelope(*bytes, password, network);
    if (!backup) return types::fail(std::move(backup).error());
    // The address is compared before the full state, which separates a foreign wallet from a
    // different state of this one.
    if ((*current)->address() != backup->unlocked->wallet.address()) {
        return types::fail(StoreError::of(K::BackupOtherWallet));
    }
    const bool matches = vault_store::same_wallet(**current, backup->unlocked->wallet);
    // Opening the backup takes a full key derivation, so the disk is compared again before the
    // answer is given.
    CV_TRY(check_disk());
    return matches;
}

}  // namespace wallet
