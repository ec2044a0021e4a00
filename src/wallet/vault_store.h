// The Vault on disk: "<seed name>.vault/" in the wallet's data directory,
// holding the committed envelope "wallet.cvv" and the directory's lock.
//
// The store opens the directory under its lock, unlocks and locks the
// Vault, replaces "wallet.cvv" crash-safely after every change and writes
// encrypted backups. It never writes over an envelope that is not the one
// it last committed, and once a commit's outcome on disk is unknown (the
// rename happened, the directory flush failed) it refuses all further use
// until it is reopened.
//
// Callers that change a vault wallet: ready(), copy_session() of vault,
// work on the copy, commit_session(). A failed commit keeps the old vault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "storage/dirlock.h"
#include "storage/file_ops.h"
#include "types/result.h"
#include "wallet/vault.h"

namespace wallet {

inline constexpr std::string_view VAULT_FILE_NAME = "wallet.cvv";

enum class StoreErrorKind : std::uint8_t {
    Vault,  // vault = the VaultError
    Io,     // cause = the operating system's error
    Lock,   // cause = the lock's message
    NotRegular,
    HardLinked,
    InvalidOrOversize,
    Oversize,
    MissingDataDir,
    NotRealDirectory,
    Uncertain,
    NotInitialized,
    ChangedOnDisk,
    VerificationFailed,
    NetworkChange,
    IdentityChange,
    RelativeBackup,
    MissingBackupDir,
    BackupInsideDataDir,
    MissingBackupName,
    NoCommitted,
    CommittedMismatch,
    BackupNotCreated,  // cause = the operating system's error
    BackupDiffers,
    BackupVerifyFailed,
    BackupUnverified,  // cause = the underlying failure
    BackupOtherWallet,
    // Legacy migration and retirement.
    RetirementIncomplete,
    AlreadyExists,
    LegacyFound,
    MarkerWithoutVault,
    OtherNetwork,
    SeedEncoding,     // cause = the decoding error
    InvalidSeed,      // cause = the hex error
    InvalidDatabase,  // cause = the reader's error
    MissingSeedDir,
    UnfinishedSaveMigrate,
    UnfinishedSaveRetire,
    SeedDiffers,
    DatabaseDiffers,
};

struct StoreError {
    StoreErrorKind kind = StoreErrorKind::Io;
    VaultError vault = VaultError::InvalidEnvelope;
    std::string cause;

    static StoreError of(StoreErrorKind k) { return StoreError{k, VaultError::InvalidEnvelope, {}}; }
    static StoreError of(VaultError v) { return StoreError{StoreErrorKind::Vault, v, {}}; }
    static StoreError io(const storage::IoError& e) { return StoreError{StoreErrorKind::Io, {}, e.message()}; }
    static StoreError caused(StoreErrorKind k, std::string c) { return StoreError{k, {}, std::move(c)}; }

    // The fixed text (the operating system's for Io).
    std::string message() const;
    // The message, then ": " and the cause when there is one.
    std::string display() const;

    friend bool operator==(const StoreError&, const StoreError&) = default;
};

namespace vault_store {

// A regular, singly linked file read without following links, refused
// above `limit` bytes; a partial read is wiped before it is released.
types::Result<std::vector<std::uint8_t>, StoreError> read_required(const std::filesystem::path& path,
                                                                   std::size_t limit);
// As read_required, but nothing when the path does not exist.
types::Result<std::optional<std::vector<std::uint8_t>>, StoreError> read_optional(const std::filesystem::path& path,
                                                                                  std::size_t limit);
types::Result<void, StoreError> sync_directory(const std::filesystem::path& path, const storage::FileSeam& seam = {});
// Byte equality of the two state documents.
bool same_wallet(const Wallet& a, const Wallet& b);

// The 145 bytes written over a retired seed file.
inline constexpr std::string_view TOMBSTONE =
    "CORVANTIS ENCRYPTED VAULT v1\n"
    "This file is not a seed. Use a vault-compatible wallet. Do not delete this marker or the adjacent .vault "
    "directory.\n";
inline constexpr std::size_t MAX_SEED_FILE_BYTES = 1'024;

// 64 hex digits, white space around them allowed.
types::Result<crypto::WalletKeys, StoreError> parse_seed(std::span<const std::uint8_t> bytes);
// The eight legacy members and the empty swap journal.
types::Result<WalletFile, StoreError> parse_database(std::span<const std::uint8_t> bytes);
bool same_database(const WalletFile& a, const WalletFile& b);
// The marker over the seed file: a new file renamed over it, then the
// directory flushed; the temporary file is removed on every failure.
types::Result<void, StoreError> write_tombstone(const std::filesystem::path& seed_path,
                                                const storage::FileSeam& seam = {});

}  // namespace vault_store

struct VaultStore {
    std::filesystem::path directory;
    std::filesystem::path vault_directory;
    std::string seed_name;
    storage::DirLock vault_lock;
    std::optional<Vault> vault;
    std::optional<std::vector<std::uint8_t>> committed;
    std::shared_ptr<const storage::DirLock> data_lock;
    bool commit_uncertain = false;
    types::NetworkId network = types::NetworkId::Mainnet;
    // Consulted before every file change; tests make a step fail.
    storage::FileSeam seam;

    static types::Result<VaultStore, StoreError> open(std::shared_ptr<const storage::DirLock> data_lock,
                                                      std::string_view seed_name, types::NetworkId network);

    // Seed path, database path, database temporary path.
    std::tuple<std::filesystem::path, std::filesystem::path, std::filesystem::path> paths() const;
    std::filesystem::path envelope_path() const { return vault_directory / VAULT_FILE_NAME; }

    types::Result<void, StoreError> ready() const;
    types::Result<Wallet*, StoreError> wallet();
    types::Result<void, StoreError> unlock(std::string_view password);
    // Drops the opened side; key and wallet secrets are wiped.
    void lock() noexcept;
    // "wallet.cvv" must still hold the committed bytes.
    types::Result<void, StoreError> check_disk() const;
    // The crash-safe replacement of "wallet.cvv"; the vault is not changed.
    types::Result<void, StoreError> persist(std::span<const std::uint8_t> envelope);
    // First write of a vault for `w`, verified by reopening it.
    types::Result<void, StoreError> install(const Wallet& w, std::string_view password);
    // Stores the state of a copy made with copy_session after work on it.
    types::Result<void, StoreError> commit_session(Vault session);
    types::Result<void, StoreError> change_password(std::string_view new_password);
    // The vault of a new wallet; the seed path gets the marker.
    types::Result<void, StoreError> initialize(const Wallet& w, std::string_view password);

    // Whether plaintext files still need retiring (database present, or a
    // seed file that is not the marker, or no marker beside a vault).
    types::Result<bool, StoreError> needs_legacy_retirement() const;
    // Writes and verifies the vault from the legacy files; they stay untouched.
    types::Result<void, StoreError> migrate_legacy(std::string_view password);
    // Proves the vault holds what the legacy files hold, then deletes the
    // database and writes the marker. Safe to repeat after a failure.
    types::Result<void, StoreError> retire_legacy(std::string_view password);

    // A copy of the committed envelope in a new file outside the data
    // directory, reread and reopened before success is reported.
    types::Result<void, StoreError> save_backup(std::string_view password, std::string_view backup_path);
    // Whether a backup of this wallet holds exactly its current state.
    types::Result<bool, StoreError> verify_backup(std::string_view password, std::string_view backup_path);
};

}  // namespace wallet
