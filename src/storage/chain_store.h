// The chain files of a node's data directory: saving a chain crash-safely,
// loading it back (on trust when the files are this installation's own and
// unchanged, re-verified in full otherwise), and the rules that decide how
// far a directory can be trusted.
//
// A save writes the block file, then for a pruned chain the header and
// horizon files, and commits them with "chain-meta.json" last. Every file
// that replaces an existing one is staged first under its name with ".tmp"
// appended and forced to disk; the commit record names the staged sizes and
// fingerprints; only then are the staged files renamed into place. A crash
// before the record leaves the previous files and record whole, a crash
// after it leaves staged files that the record names, and the next save or
// load finishes the rename (settle_staged_files). Block-file bytes beyond
// the committed length are an uncommitted tail, cut off before every append
// and at every load.
//
// None of these functions takes the data-directory lock: the program that
// owns the directory holds it (dirlock.h) and serialises saves and loads.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "consensus/block.h"
#include "consensus/chain.h"
#include "consensus/work.h"
#include "ledger/state.h"
#include "storage/checkpoint/error.h"
#include "storage/error.h"
#include "storage/file_ops.h"
#include "storage/meta.h"
#include "types/hash256.h"
#include "types/network.h"
#include "types/result.h"

namespace storage {

enum class LogLevel : std::uint8_t { Info, Warn };

struct LogField {
    std::string key;
    std::string value;
};

// Structured events of the loader and the saver. An empty sink writes them
// to standard error.
using LogSink = std::function<void(LogLevel, std::string_view message, std::span<const LogField> fields)>;

struct StoreOptions {
    FileSeam seam;  // consulted before every change to the directory
    LogSink log;
    // Asked between batches of a full replay; true abandons the load with
    // LoadStopped (a node that is stopping does not wait for a long replay).
    std::function<bool()> stop;
};

// (blocks applied so far, blocks expected)
using LoadProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// The progress report of ChainStore::load_or_new: at most one line every 5
// seconds, with the rate and the minutes left once there is a rate.
struct LoadProgressLog {
    using Clock = std::chrono::steady_clock;
    Clock::time_point start;
    Clock::time_point last;

    explicit LoadProgressLog(Clock::time_point now) : start(now), last(now) {}
    // The line to log for (done, total) at `now`, or none.
    std::optional<std::string> report(std::uint64_t done, std::uint64_t total, Clock::time_point now);
};

inline constexpr const char* kImportMarker = ".checkpoint-import-in-progress";
inline constexpr const char* kRecoveryJournal = ".recovery-journal.json";
inline constexpr const char* kLegacyChainFile = "chain.json";
inline constexpr const char* kCheckpointArchiveV3 = "checkpoint-wallet-v3.bin";
inline constexpr const char* kCheckpointArchiveV2 = "checkpoint-wallet-v2.json";
inline constexpr std::uint64_t kTrustedProgressInterval = 128;

// What a save of a full chain (first height 0) writes of it, taken without
// copying what the files already hold: the chain's identity and tip, and its
// blocks from height `first` on with the id of the block below them. A node
// takes one under its lock and writes it after letting go.
struct ChainTail {
    types::NetworkId network = types::NetworkId::Mainnet;
    types::Hash256 genesis_hash;
    consensus::Work horizon_work = 0;
    std::uint64_t block_count = 0;
    types::Hash256 tip;
    std::uint64_t first = 0;
    types::Hash256 below;                  // id at first - 1; unused when first is 0
    std::vector<consensus::Block> blocks;  // heights first .. block_count - 1

    // Copies the blocks of a full chain from height `first` (at most its
    // block count) on.
    static ChainTail of(const consensus::Chain& chain, std::uint64_t first);
};

struct ChainStore {
    // --- identity and files --------------------------------------------------

    // The installation identity of `dir`, created when missing. Never fails:
    // an identity that cannot be stored is still returned (and differs on
    // every call).
    static std::string install_id(const std::filesystem::path& dir);
    static std::filesystem::path blocks_path(const std::filesystem::path& dir);

    // --- commit record ---------------------------------------------------------

    // Measures the block, header and horizon files of `dir` and commits a
    // record of `chain` for them. Fails, leaving the previous record in
    // force, when the installation identity cannot be stored.
    static types::Result<void, StorageError> write_meta(const std::filesystem::path& dir, const consensus::Chain& chain,
                                                        const StoreOptions& options = {});
    static std::optional<ChainMeta> read_meta(const std::filesystem::path& dir);
    static std::optional<MetaPeek> peek_meta(const std::filesystem::path& dir);
    static std::optional<ChainMeta> parse_meta(const std::string& text);

    // --- pruned-chain files ------------------------------------------------------

    static types::Result<void, StorageError> write_headers(const std::filesystem::path& dir,
                                                           std::span<const consensus::CompactHeader> headers,
                                                           const StoreOptions& options = {});
    static std::vector<consensus::CompactHeader> keep_headers_below(std::vector<consensus::CompactHeader> headers,
                                                                    std::uint64_t bound);
    static types::Result<void, StorageError> write_horizon(const std::filesystem::path& dir,
                                                           const consensus::Chain& chain,
                                                           const StoreOptions& options = {});

    // --- saving ------------------------------------------------------------------

    // Makes the files of `dir` describe `chain`: appends the blocks new since
    // the last commit, or writes the block file anew when the stored history
    // is no longer the chain's own.
    static types::Result<void, StorageError> save(const std::filesystem::path& dir, const consensus::Chain& chain,
                                                  const StoreOptions& options = {});
    // The same files as save() of the whole chain, written from its tail.
    // False, with nothing of the chain written, when the files hold less of
    // the chain than the tail reaches back to, or when they must be written
    // anew: the caller saves the whole chain then.
    static types::Result<bool, StorageError> save_tail(const std::filesystem::path& dir, const ChainTail& tail,
                                                       const StoreOptions& options = {});
    // Replaces the block file with exactly `blocks` (staged and renamed).
    static types::Result<void, StorageError> rewrite_bodies(const std::filesystem::path& dir,
                                                            std::span<const consensus::Block> blocks,
                                                            const StoreOptions& options = {});
    // Writes every file of `chain` anew and commits them.
    static types::Result<void, StorageError> rewrite_all(const std::filesystem::path& dir,
                                                         const consensus::Chain& chain,
                                                         const StoreOptions& options = {});
    // Cuts block-file bytes beyond the committed length of a full chain this
    // installation committed, once the committed prefix replays in full to
    // exactly the recorded chain. Leaves the file alone in every other case.
    static types::Result<void, StorageError> recover_uncommitted_archive_tail(const std::filesystem::path& dir,
                                                                              types::NetworkId network,
                                                                              const StoreOptions& options = {});
    // The same for a pruned chain of our own whose header and horizon files
    // match the record: the prefix must read back as exactly the committed
    // bodies (no proof of work; the trusted load checks the tip after it).
    static types::Result<void, StorageError> recover_uncommitted_pruned_tail(const std::filesystem::path& dir,
                                                                             const StoreOptions& options = {});
    // Finishes or abandons the staged files of an interrupted save: a staged
    // file that the commit record names, where the file in place does not
    // match it, is renamed into place; every other staged file is removed.
    static types::Result<void, StorageError> settle_staged_files(const std::filesystem::path& dir,
                                                                 const StoreOptions& options = {});

    // --- loading -----------------------------------------------------------------

    static types::Result<consensus::Chain, StorageError> load_or_new_with_progress(const std::filesystem::path& dir,
                                                                                   types::NetworkId network,
                                                                                   const LoadProgress& progress,
                                                                                   const StoreOptions& options = {});
    // The same with a progress report logged at most every 5 seconds.
    static types::Result<consensus::Chain, StorageError> load_or_new(const std::filesystem::path& dir,
                                                                     types::NetworkId network,
                                                                     const StoreOptions& options = {});

    // --- trust and refusal ---------------------------------------------------------

    static types::Result<void, StorageError> refuse_if_interrupted_recovery(const std::filesystem::path& dir);
    // The predicates never fail: any error reading a file counts as false.
    static bool is_own_file_trusted(const std::filesystem::path& dir);
    // The first file of the directory that fails its commit record, in the
    // order is_own_file_trusted checks them; none when the directory is trusted.
    static std::optional<std::filesystem::path> file_failing_trust(const std::filesystem::path& dir);
    static bool legacy_pruned_migration_candidate(const std::filesystem::path& dir, types::NetworkId network);
    static bool legacy_pruned_recovery_required(const std::filesystem::path& dir, types::NetworkId network);
    static bool checkpoint_counts_unknown(const std::filesystem::path& dir);

    // --- checkpoint import (storage/checkpoint/import.h) ---------------------------

    // Installs a snapshot into a fresh mainnet directory against this build's
    // pin; a build without pins refuses before reading anything.
    static types::Result<consensus::Chain, checkpoint::CheckpointError> import_checkpoint_snapshot(
        const std::filesystem::path& dir, const std::filesystem::path& snapshot_file, types::NetworkId network);
};

// --- pruned-chain file helpers ------------------------------------------------------

inline constexpr const char* kHeadersFile = "headers.jsonl";
// A compact header line is a few hundred bytes; no longer line is read.
inline constexpr std::size_t kMaxHeaderLineBytes = 64 * 1024;

// hash_multi over the list's count and one leaf per header, in list order.
types::Hash256 compact_headers_fingerprint(std::span<const consensus::CompactHeader> headers);
types::Result<std::vector<consensus::CompactHeader>, StorageError> load_jsonl_headers(
    const std::filesystem::path& path);

// The file name with ".tmp" appended: the staging name of every file the
// chain store replaces.
std::filesystem::path staged(const std::filesystem::path& path);

}  // namespace storage
