/*
 * Compares a chain directory's files with the directory's own metadata record and names the first
 * file that disagrees. The record ties the files to an install id, to a block file length and,
 * where a horizon applies, to the horizon and headers files. Two further tests pick out pruned
 * directories whose record lacks fingerprints; both consult the check for an interrupted import or
 * recovery, so an unfinished operation rules them out. No result is kept, so a later call looks at
 * the disk again.
 */
#include <sys/stat.h>

#include "codec/json/read.h"
#include "ledger/state_fingerprint.h"
#include "storage/datadir.h"
#include "storage/horizon.h"
#include "storage/store_internal.h"

namespace storage {

namespace {

// A journal is a small JSON object; nothing larger is read.
constexpr std::size_t kJournalMaxBytes = 64 * 1024;

// The "backup" text of a journal object; none when the file is not such an
// object or the member is missing or not text.
std::optional<std::string> journal_backup(const std::filesystem::path& path) {
    auto bytes = read_file_bounded(path, kJournalMaxBytes, false);
    if (!bytes) return std::nullopt;
    namespace json = ::codec::json;
    json::MemoryReader r{json::MemoryInput(std::span<const std::uint8_t>(*bytes))};
    auto form = r.begin_struct("a journal object");
    if (!form || *form != json::Form::object) return std::nullopt;
    // The first "backup" wins: once it is set, a repeated key falls through to skip_value. The
    // text is handed back only after finish succeeds, so a journal that breaks off after this
    // member gives none as well.
    std::optional<std::string> backup;
    for (;;) {
        auto key = r.next_key();
        if (!key) return std::nullopt;
        if (!*key) break;
        // NOLINTNEXTLINE(bugprone-unchecked-optional-access) `*key` is the optional tested just above.
        if (**key == "backup" && !backup) {
            auto text = r.read_string();
            if (!text) return std::nullopt;
            backup = *std::move(text);
        } else if (!r.skip_value()) {
            return std::nullopt;
        }
    }
    if (!r.finish()) return std::nullopt;
    return backup;
}

// An empty recorded id does not match, even if the id read from the directory were empty too.
bool same_trimmed_id(const std::filesystem::path& dir, const std::string& validated_by) {
    auto id = read_install_id(dir);
    return id && !validated_by.empty() && *id == validated_by;
}

// The length comes from lstat, so a symbolic link is refused rather than measured through its
// target. A length of 0 is still a value here; callers that need content must test for it.
std::optional<std::uint64_t> lstat_size_of_regular(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // It must also open for reading.
    if (!open_regular_for_read(path, false)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

// Succeeds only when both the import marker and the recovery journal are absent. Because lstat is
// used, even a dangling link counts as present. The marker is looked at first, so it decides the
// error when both exist.
types::Result<void, StorageError> ChainStore::refuse_if_interrupted_recovery(const std::filesystem::path& dir) {
    struct stat st {};
    if (::lstat((dir / kImportMarker).c_str(), &st) == 0) {
        return types::fail(StorageError::with_text(StorageError::Kind::InterruptedImport, dir.string()));
    }
    // Only ENOENT proves absence. Any other failure leaves the question open, so it is returned as
    // an error instead of letting the caller go on.
    if (errno != ENOENT) return types::fail(StorageError::from_io(IoError::from_errno(errno)));

    const auto journal = dir / kRecoveryJournal;
    if (::lstat(journal.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        StorageError e = StorageError::with_text(StorageError::Kind::JournalStatus, journal.string());
        e.io = IoError::from_errno(errno);
        return types::fail(std::move(e));
    }
    // From here on the refusal is certain; the journal's type and content only choose the wording.
    // A journal that cannot be parsed therefore still refuses, with the general text about the
    // backup directory.
    std::string detail;
    if (S_ISLNK(st.st_mode)) {
        detail = std::string(kRecoveryJournal) + " is a symlink, which is suspicious; it will not be followed.";
    } else if (S_ISREG(st.st_mode)) {
        if (auto backup = journal_backup(journal)) {
            detail = "The original chain is backed up at " + *backup + ".";
        } else {
            detail = "The original chain is in the recovery-backup-* directory.";
        }
    } else {
        detail = std::string(kRecoveryJournal) + " is not a regular file, which is suspicious.";
    }
    return types::fail(StorageError::with_text(StorageError::Kind::InterruptedRecovery, dir.string(), detail));
}

bool ChainStore::is_own_file_trusted(const std::filesystem::path& dir) { return !file_failing_trust(dir); }

// The checks run from the metadata to the headers and stop at the first failure, so one path is
// returned even when several files disagree. None means that the checks that apply have passed.
std::optional<std::filesystem::path> ChainStore::file_failing_trust(const std::filesystem::path& dir) {
    const auto meta = read_meta(dir);
    if (!meta || meta->validated_tip.empty()) return dir / kMetaFile;
    if (!same_trimmed_id(dir, meta->validated_by)) return dir / kInstallIdFile;
    const auto blocks = blocks_path(dir);
    const auto size = size_of(blocks);
    if (!size || *size != meta->validated_bytes) return blocks;
    // A record flagged pruned with a first height of 0 does not count as pruned here: it needs a
    // non-empty block file, yet still goes on to the horizon and headers checks.
    const bool pruned = meta->pruned && meta->first_height != 0;
    if (pruned) {
        // An empty block file fits only when no block is retained. With first_height 500 and
        // block_count 500 it passes; with block_count 510 ten blocks are missing and the block
        // file is named.
        if (*size == 0 && meta->first_height != meta->block_count) return blocks;
    } else {
        if (*size == 0) return blocks;
        // An unpruned record that starts at height 0 is settled here, without looking at the
        // horizon and headers files.
        if (!meta->pruned && meta->first_height == 0) return std::nullopt;
    }
    if (!detail::horizon_file_matches(dir / kHorizonFile, *meta)) return dir / kHorizonFile;
    if (!detail::headers_file_matches(dir / kHeadersFile, *meta)) return dir / kHeadersFile;
    return std::nullopt;
}

bool ChainStore::legacy_pruned_migration_candidate(const std::filesystem::path& dir, types::NetworkId network) {
    if (!refuse_if_interrupted_recovery(dir) || checkpoint_counts_unknown(dir)) return false;
    auto bytes = read_file_bounded(dir / kMetaFile, kMetaMaxBytes);
    if (!bytes || !is_valid_utf8(*bytes)) return false;
    {
        // The record must be an object that predates both fingerprint keys.
        namespace json = ::codec::json;
        // The raw keys are scanned because presence alone disqualifies: a fingerprint key returns
        // false whatever its value, even an empty text.
        json::MemoryReader r{json::MemoryInput(std::span<const std::uint8_t>(*bytes))};
        auto form = r.begin_struct("struct ChainMeta");
        if (!form || *form != json::Form::object) return false;
        for (;;) {
            auto key = r.next_key();
            if (!key) return false;
            if (!*key) break;
            // NOLINTNEXTLINE(bugprone-unchecked-optional-access) `*key` is the optional tested just above.
            if (**key == "validated_horizon_fingerprint" || **key == "validated_headers_fingerprint") return false;
            if (!r.skip_value()) return false;
        }
        if (!r.finish()) return false;
    }
    // Parses the bytes already in memory instead of reading the file again, so the key scan and
    // the field checks judge the same record.
    const auto meta = parse_meta(std::string(bytes->begin(), bytes->end()));
    if (!meta || meta->network != network) return false;
    auto fresh = consensus::Chain::new_fair(network);
    if (!fresh || meta->genesis_hash != detail::hex(fresh->genesis_hash)) return false;
    if (meta->protocol_version != kStoredProtocolVersion || !meta->pruned) return false;
    // At least one block must be retained above a non-zero start: first height 100 of 101 blocks
    // passes, 100 of 100 does not.
    if (meta->first_height == 0 || meta->first_height >= meta->block_count) return false;
    if (meta->validated_tip.empty() || meta->validated_by.empty()) return false;
    if (!same_trimmed_id(dir, meta->validated_by)) return false;
    // With no fingerprint to compare, the recorded lengths are the evidence left. Each must also
    // be non-zero, since a recorded 0 would otherwise match an empty file.
    const auto blocks = lstat_size_of_regular(blocks_path(dir));
    const auto horizon = lstat_size_of_regular(dir / kHorizonFile);
    const auto headers = lstat_size_of_regular(dir / kHeadersFile);
    return blocks && horizon && headers && *blocks != 0 && *horizon != 0 && *headers != 0 &&
           *blocks == meta->validated_bytes && *horizon == meta->validated_horizon_bytes &&
           *headers == meta->validated_headers_bytes;
}

// Looser than the migration test above: one missing fingerprint is enough, and neither lengths nor
// the install id are compared. A directory can thus need recovery without being a migration
// candidate.
bool ChainStore::legacy_pruned_recovery_required(const std::filesystem::path& dir, types::NetworkId network) {
    const auto meta = read_meta(dir);
    if (!meta) return false;
    auto fresh = consensus::Chain::new_fair(network);
    if (!fresh) return false;
    if (meta->network != network || meta->genesis_hash != detail::hex(fresh->genesis_hash)) return false;
    if (!meta->pruned || meta->first_height == 0) return false;
    if (!is_regular(blocks_path(dir)) || !is_regular(dir / kHeadersFile) || !is_regular(dir / kHorizonFile)) {
        return false;
    }
    if (!meta->validated_horizon_fingerprint.empty() && !meta->validated_headers_fingerprint.empty()) return false;
    // The result converts to true on success, so an unfinished import or recovery, or a failure to
    // check for one, answers false.
    return static_cast<bool>(refuse_if_interrupted_recovery(dir));
}

bool ChainStore::checkpoint_counts_unknown(const std::filesystem::path& dir) {
    return entry_exists(dir / kCheckpointArchiveV3) || entry_exists(dir / kCheckpointArchiveV2);
}

}  // namespace storage
