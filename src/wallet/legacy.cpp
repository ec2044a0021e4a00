// Moving a plaintext wallet into its vault, and retiring the plaintext.
//
// Migration only writes the vault; retirement, run afterwards with the
// password, proves the vault holds exactly what the legacy files hold before
// it deletes the database and overwrites the seed with the marker. Until
// then the store refuses to be used.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "types/hash256.h"
#include "types/utf8.h"
#include "wallet/hex.h"
#include "wallet/vault_store.h"

namespace wallet {

namespace {

using K = StoreErrorKind;
namespace fs = std::filesystem;

StoreError os_error(int e) { return StoreError::io(storage::IoError::from_errno(e)); }

// Whether the entry exists, not following a final link.
types::Result<bool, StoreError> exists_no_follow(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return true;
    // Only a missing entry means false. Another failure, such as a directory that may not be
    // searched, is returned as an error, so an unreadable path is not taken for an absent one.
    if (errno == ENOENT) return false;
    return types::fail(os_error(errno));
}

bool is_tombstone(std::span<const std::uint8_t> bytes) noexcept {
    return bytes.size() == vault_store::TOMBSTONE.size() &&
           std::equal(bytes.begin(), bytes.end(), vault_store::TOMBSTONE.begin());
}

// Overwrites a read buffer that held seed or database text.
struct WipeOnExit {
    // This is a reference, so declare the guard after the optional: it is then destroyed first,
    // while the buffer still exists. Nothing happens if no file was read.
    std::optional<std::vector<std::uint8_t>>& bytes;
    ~WipeOnExit() {
        if (bytes) crypto::wipe(bytes->data(), bytes->size());
    }
};

types::Result<void, StoreError> vault_result(types::Result<void, VaultError> r) {
    if (!r) return types::fail(StoreError::of(r.error()));
    return {};
}

}  // namespace

namespace vault_store {

// Accepts 64 hexadecimal digits with white space around them, such as a final newline. The UTF-8
// test comes first, as the trimming reads the bytes as text.
types::Result<crypto::WalletKeys, StoreError> parse_seed(std::span<const std::uint8_t> bytes) {
    if (!types::is_valid_utf8(bytes)) {
        return types::fail(StoreError::caused(K::SeedEncoding, "invalid utf-8 sequence"));
    }
    const std::string_view text =
        types::trim_white_space(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    crypto::SecretBytes32 seed;
    if (auto r = decode_hex_exact(text, seed.get()); !r)
        return types::fail(StoreError::caused(K::InvalidSeed, r.error()));
    return crypto::WalletKeys::from_seed(seed.get());
}

types::Result<WalletFile, StoreError> parse_database(std::span<const std::uint8_t> bytes) {
    auto db = Database::deserialize(bytes);
    if (!db) return types::fail(StoreError::caused(K::InvalidDatabase, db.error().message()));
    WalletFile f;
    // Migration and the check before retirement both read the database through here, so a field
    // missed in this list would be lost without their comparison noticing.
    f.outputs = std::move(db->outputs);
    f.scanned_to = db->scanned_to;
    f.history = std::move(db->history);
    f.birth_height = db->birth_height;
    f.reserved = std::move(db->reserved);
    f.scanned_tip = std::move(db->scanned_tip);
    f.invoices = std::move(db->invoices);
    f.air_signed = std::move(db->air_signed);
    return f;
}

bool same_database(const WalletFile& a, const WalletFile& b) { return same_state(a, b); }

// Replaces the seed file by writing the marker under a temporary name and renaming it over the
// seed, so the seed's name leads to the old file or to the whole marker, not to a part of it.
types::Result<void, StoreError> write_tombstone(const fs::path& seed_path, const storage::FileSeam& seam) {
    if (!seed_path.has_parent_path()) return types::fail(StoreError::of(K::MissingSeedDir));
    const fs::path dir = seed_path.parent_path();
    std::array<std::uint8_t, 16> name{};
    if (!crypto::sodium_ready()) return types::fail(StoreError::of(VaultError::RandomUnavailable));
    randombytes_buf(name.data(), name.size());
    const fs::path tmp = dir / ("vault-retirement-" + types::to_hex(name.data(), name.size()) + ".tmp");

    auto fail_removing = [&](StoreError e) -> types::Result<void, StoreError> {
        ::unlink(tmp.c_str());
        return types::fail(std::move(e));
    };
    {
        // O_EXCL makes an existing entry an error, links included, so the marker is written only
        // to a file created here. That is also why a failed open returns without unlinking
        // anything.
        auto file = storage::open_for_write(tmp, O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK, 0600, seam);
        if (!file) return types::fail(StoreError::io(file.error()));
        const auto* marker = reinterpret_cast<const std::uint8_t*>(TOMBSTONE.data());
        if (auto w = storage::write_all(*file, std::span(marker, TOMBSTONE.size()), tmp, seam); !w) {
            return fail_removing(StoreError::io(w.error()));
        }
        // The contents must be on disk before the rename, or a power loss could leave the seed's
        // name on an incomplete file.
        if (auto s = storage::sync_file(*file, tmp, seam); !s) return fail_removing(StoreError::io(s.error()));
    }
    if (auto r = storage::rename_file(tmp, seed_path, seam); !r) return fail_removing(StoreError::io(r.error()));
    // The rename is a change to the directory, so the directory needs its own sync to make it
    // last.
    if (auto s = sync_directory(dir, seam); !s) return fail_removing(s.error());
    return {};
}

}  // namespace vault_store

types::Result<bool, StoreError> VaultStore::needs_legacy_retirement() const {
    const auto [seed, db, db_tmp] = paths();
    for (const fs::path& p : {db, db_tmp}) {
        auto there = exists_no_follow(p);
        if (!there) return types::fail(std::move(there).error());
        if (*there) return true;
    }
    auto bytes = vault_store::read_optional(seed, vault_store::MAX_SEED_FILE_BYTES);
    if (!bytes) return types::fail(std::move(bytes).error());
    WipeOnExit wipe{*bytes};
    // With no seed file the vault decides: if one is committed, its marker must still be written;
    // if none is, there is nothing to retire.
    if (!*bytes) return committed.has_value();
    return !is_tombstone(**bytes);
}

types::Result<void, StoreError> VaultStore::initialize(const Wallet& w, std::string_view password) {
    if (commit_uncertain) return types::fail(StoreError::of(K::Uncertain));
    if (committed) return types::fail(StoreError::of(K::AlreadyExists));
    auto legacy = needs_legacy_retirement();
    if (!legacy) return types::fail(std::move(legacy).error());
    if (*legacy) return types::fail(StoreError::of(K::LegacyFound));
    const fs::path seed = std::get<0>(paths());
    auto marker = exists_no_follow(seed);
    if (!marker) return types::fail(std::move(marker).error());
    // needs_legacy_retirement() said no, so an entry found here is the marker, and committed is
    // empty, so the vault it speaks for is not there. Creating a new wallet would cover up that
    // loss.
    if (*marker) return types::fail(StoreError::of(K::MarkerWithoutVault));
    if (w.network != network) return types::fail(StoreError::of(K::OtherNetwork));
    CV_TRY(install(w, password));
    // The vault is installed but its marker is not. If writing the marker fails the flag stays
    // set, and initialize, migrate_legacy and retire_legacy then answer Uncertain.
    commit_uncertain = true;
    CV_TRY(vault_store::write_tombstone(seed, seam));
    commit_uncertain = false;
    return {};
}

types::Result<void, StoreError> VaultStore::migrate_legacy(std::string_view password) {
    if (commit_uncertain) return types::fail(StoreError::of(K::Uncertain));
    const auto [seed_path, db_path, db_tmp] = paths();
    // A leftover temporary file means a save was cut off. Migration does not choose between it and
    // the database, and stops before reading the seed.
    auto unfinished = exists_no_follow(db_tmp);
    if (!unfinished) return types::fail(std::move(unfinished).error());
    if (*unfinished) return types::fail(StoreError::of(K::UnfinishedSaveMigrate));

    Wallet legacy;
    {
        auto seed_bytes = vault_store::read_required(seed_path, vault_store::MAX_SEED_FILE_BYTES);
        if (!seed_bytes) return types::fail(std::move(seed_bytes).error());
        // Moving the vector hands over its buffer, so no second copy of the seed text is made here
        // for the guard to miss.
        std::optional<std::vector<std::uint8_t>> held{std::move(*seed_bytes)};
        WipeOnExit wipe{held};
        auto keys = vault_store::parse_seed(*held);
        if (!keys) return types::fail(std::move(keys).error());
        legacy.keys = std::move(*keys);
    }
    legacy.network = network;
    {
        auto db_bytes = vault_store::read_optional(db_path, MAX_STATE_BYTES);
        if (!db_bytes) return types::fail(std::move(db_bytes).error());
        WipeOnExit wipe{*db_bytes};
        // A seed without a database is accepted; the vault then gets the wallet's default state.
        if (*db_bytes) {
            auto file = vault_store::parse_database(**db_bytes);
            if (!file) return types::fail(std::move(file).error());
            legacy.db = std::move(*file);
        }
    }
    return install(legacy, password);
}

types::Result<void, StoreError> VaultStore::retire_legacy(std::string_view password) {
    if (commit_uncertain) return types::fail(StoreError::of(K::Uncertain));
    CV_TRY(check_disk());
    const auto [seed_path, db_path, db_tmp] = paths();
    auto unfinished = exists_no_follow(db_tmp);
    if (!unfinished) return types::fail(std::move(unfinished).error());
    if (*unfinished) return types::fail(StoreError::of(K::UnfinishedSaveRetire));

    // The vault is read again from disk, not taken from memory, because the proof must concern the
    // file that remains once the plaintext is gone.
    auto envelope = vault_store::read_required(envelope_path(), VAULT_MAX_BYTES);
    if (!envelope) return types::fail(std::move(envelope).error());
    CV_TRY(vault_result(vault::check_header(*envelope)));
    Vault opened = Vault::locked(*envelope);
    CV_TRY(vault_result(opened.unlock(password, network)));
    // Refers into opened, which is moved away near the end, so held must not be used after that.
    const Wallet& held = opened.unlocked->wallet;

    // Either file may already be gone if an earlier run stopped partway, so a missing one is not
    // an error and only what is present gets compared.
    auto seed_bytes = vault_store::read_optional(seed_path, vault_store::MAX_SEED_FILE_BYTES);
    if (!seed_bytes) return types::fail(std::move(seed_bytes).error());
    WipeOnExit wipe_seed{*seed_bytes};
    auto db_bytes = vault_store::read_optional(db_path, MAX_STATE_BYTES);
    if (!db_bytes) return types::fail(std::move(db_bytes).error());
    WipeOnExit wipe_db{*db_bytes};

    const bool marker_in_place = *seed_bytes && is_tombstone(**seed_bytes);
    if (*seed_bytes && !marker_in_place) {
        auto keys = vault_store::parse_seed(**seed_bytes);
        if (!keys) return types::fail(std::move(keys).error());
        if (keys->seed.get() != held.keys.seed.get()) return types::fail(StoreError::of(K::SeedDiffers));
    }
    if (*db_bytes) {
        auto file = vault_store::parse_database(**db_bytes);
        if (!file) return types::fail(std::move(file).error());
        if (!vault_store::same_database(*file, held.db)) return types::fail(StoreError::of(K::DatabaseDiffers));
    }

    // From here on the files change; a failure leaves the store refusing
    // until it is reopened and retirement runs again.
    commit_uncertain = true;
    // The database goes first, and its removal is synced before the seed is touched. After a crash
    // in between, the seed file is not yet the marker, so needs_legacy_retirement() still asks for
    // another run.
    if (*db_bytes) {
        if (auto r = storage::remove_file(db_path, seam); !r) return types::fail(StoreError::io(r.error()));
        CV_TRY(vault_store::sync_directory(directory, seam));
    }
    if (!marker_in_place) CV_TRY(vault_store::write_tombstone(seed_path, seam));
    // When the marker was already in place and no database was left, this is the only directory
    // sync after the comparisons, and it makes an earlier run's changes last.
    CV_TRY(vault_store::sync_directory(directory, seam));
    // The unlocked vault replaces the store's own only after the steps on disk have succeeded.
    vault = std::move(opened);
    commit_uncertain = false;
    return {};
}

}  // namespace wallet
