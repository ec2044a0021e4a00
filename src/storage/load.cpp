// Opening the chain stored in a data directory.
//
// How much is verified again follows from the directory alone: files this
// installation committed and that still match their record are replayed on
// trust; a pruned directory of an older release without the fingerprints is
// replayed on trust once and its record rewritten; any other block file is
// re-verified in full. Directories left mid-import or mid-recovery, a
// version-4 chain and a pruned directory that fails its record are refused
// with a message that says what to do.
#include <sys/stat.h>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "consensus/replay.h"
#include "ledger/state_fingerprint.h"
#include "storage/datadir.h"
#include "storage/horizon.h"
#include "storage/store_internal.h"

namespace storage {

namespace {

using detail::io;
using Kind = StorageError::Kind;

StorageError failed_block(const std::filesystem::path& file, std::uint64_t index, const consensus::ConsensusError& e) {
    return about_file(StorageError::with_index(Kind::StoredBlockFailed, index, 0, e.message()), file.string());
}

types::Result<ledger::LedgerState, StorageError> load_adopted_horizon(const std::filesystem::path& dir,
                                                                      types::NetworkId network) {
    auto horizon = load_horizon_file(dir / kHorizonFile);
    if (!horizon) return types::fail(about_file(std::move(horizon).error(), (dir / kHorizonFile).string()));
    adopt_for_network(*horizon, network);
    return horizon;
}

// Installs the pruned prefix: the horizon state and the compact headers
// below the first stored body, with the work they stand for.
types::Result<void, StorageError> install_pruned_prefix(const std::filesystem::path& dir, const ChainMeta& meta,
                                                        consensus::Chain& chain) {
    const std::uint64_t first = meta.first_height;
    if (first == 0) {
        return types::fail(about_file(StorageError::of(Kind::PrunedFirstHeightZero), (dir / kMetaFile).string()));
    }
    auto horizon = load_adopted_horizon(dir, chain.network);
    if (!horizon) return types::fail(std::move(horizon).error());
    if (horizon->height != first - 1) {
        StorageError e = StorageError::with_index(Kind::HorizonHeight, horizon->height, first - 1);
        e.extra = first;
        return types::fail(about_file(std::move(e), (dir / kHorizonFile).string()));
    }
    const auto headers_file = (dir / kHeadersFile).string();
    auto headers = load_jsonl_headers(dir / kHeadersFile);
    if (!headers) return types::fail(about_file(std::move(headers).error(), headers_file));
    auto kept = ChainStore::keep_headers_below(std::move(headers).value(), first);
    if (kept.size() != first) {
        return types::fail(about_file(StorageError::with_index(Kind::HeaderPrefix, kept.size(), first), headers_file));
    }
    consensus::Work work = 0;
    for (const auto& h : kept) {
        const consensus::Work add = std::max<std::uint64_t>(h.difficulty, 1);
        if (work + add < work) return types::fail(StorageError::of(Kind::HorizonWorkOverflow));
        work += add;
    }
    chain.headers = std::move(kept);
    chain.horizon_work = work;
    chain.total_work = work;
    chain.first_height = first;
    chain.state = *horizon;
    chain.horizon = std::move(horizon).value();
    return {};
}

types::Result<void, StorageError> migrate_legacy(const std::filesystem::path& dir, types::NetworkId network,
                                                 const consensus::Chain& chain, const StoreOptions& options) {
    if (!ChainStore::legacy_pruned_migration_candidate(dir, network)) {
        return types::fail(StorageError::of(Kind::LegacyEligibility));
    }
    auto headers = load_jsonl_headers(dir / kHeadersFile);
    if (!headers) return types::fail(about_file(std::move(headers).error(), (dir / kHeadersFile).string()));
    if (compact_headers_fingerprint(*headers) != compact_headers_fingerprint(chain.headers)) {
        return types::fail(StorageError::of(Kind::LegacyHeaders));
    }
    auto horizon = load_adopted_horizon(dir, network);
    if (!horizon) return types::fail(std::move(horizon).error());
    if (!chain.horizon) return types::fail(StorageError::of(Kind::LegacyHorizonMissing));
    if (ledger::state_fingerprint::state_fingerprint(*horizon) !=
        ledger::state_fingerprint::state_fingerprint(*chain.horizon)) {
        return types::fail(StorageError::of(Kind::LegacyHorizonDiffers));
    }
    struct stat st {};
    if (::lstat((dir / kMetaTmpFile).c_str(), &st) == 0 || errno != ENOENT) {
        return types::fail(StorageError::of(Kind::LegacyStagingExists));
    }
    CV_TRY(ChainStore::write_meta(dir, chain, options));
    detail::log_event(options, LogLevel::Info,
                      "Migrated local 1.1.x pruned validation record in place; historical local trust retained",
                      {{"blocks", std::to_string(chain.block_count())}});
    return {};
}

}  // namespace

types::Result<consensus::Chain, StorageError> ChainStore::load_or_new_with_progress(const std::filesystem::path& dir,
                                                                                    types::NetworkId network,
                                                                                    const LoadProgress& progress,
                                                                                    const StoreOptions& options) {
    auto report = [&](std::uint64_t done, std::uint64_t total) {
        if (progress) progress(done, total);
    };
    if (auto made = create_dirs(dir); !made) return types::fail(io(std::move(made).error(), dir));
    CV_TRY(refuse_if_interrupted_recovery(dir));
    // A save interrupted after its record but before its renames leaves the
    // new files staged; they are the committed ones.
    CV_TRY(settle_staged_files(dir, options));

    const auto block_file = blocks_path(dir);
    const bool has_block_file = entry_exists(block_file);
    if (entry_exists(dir / kLegacyChainFile) && !has_block_file) {
        return types::fail(StorageError::with_text(Kind::ProtocolV4, (dir / kLegacyChainFile).string()));
    }
    // A record of this network that names stored bodies vouches for a block
    // file; without one the directory lost its chain, which a fresh start
    // would hide (and the next save would overwrite the record).
    if (const auto record = read_meta(dir); record && record->network == network &&
                                            record->block_count > record->first_height &&
                                            (!has_block_file || size_of(block_file).value_or(0) == 0)) {
        StorageError e = StorageError::with_text(Kind::BlockFileMissing, block_file.string());
        e.number = record->block_count - record->first_height;
        return types::fail(std::move(e));
    }
    if (!has_block_file) {
        auto fresh = consensus::Chain::new_fair(network);
        if (!fresh) return types::fail(StorageError::consensus(fresh.error().message()));
        return std::move(fresh).value();
    }
    if (const auto first_look = read_meta(dir); first_look && first_look->network != network) {
        return types::fail(StorageError::with_text(Kind::WrongNetwork, std::string(network_title(network)),
                                                   std::string(network_title(first_look->network))));
    }
    CV_TRY(recover_uncommitted_archive_tail(dir, network, options));
    CV_TRY(recover_uncommitted_pruned_tail(dir, options));

    const auto meta = read_meta(dir);
    // A pruned directory whose record is lost or unreadable would otherwise
    // be replayed from the genesis, which its first body cannot follow; the
    // record is what failed, and the pruned upgrade is the way back.
    if (!meta && (entry_exists(dir / kHeadersFile) || entry_exists(dir / kHorizonFile))) {
        return types::fail(about_file(StorageError::of(Kind::PrunedValidationFailed), (dir / kMetaFile).string()));
    }
    const bool non_empty = size_of(block_file).value_or(0) > 0;
    const bool pruned = meta && (meta->pruned || meta->first_height != 0);
    const bool legacy = pruned && legacy_pruned_migration_candidate(dir, network);
    const bool trusted = is_own_file_trusted(dir);
    if (pruned && !trusted && !legacy) {
        StorageError e = StorageError::of(Kind::PrunedValidationFailed);
        if (const auto failing = file_failing_trust(dir)) e.file = failing->string();
        return types::fail(std::move(e));
    }
    if (!trusted && !legacy && non_empty) {
        detail::log_event(options, LogLevel::Info,
                          "no matching validation record — re-verifying proof of work for the whole chain");
    }
    const std::uint64_t now = now_unix();
    const std::uint64_t expected = meta ? meta->block_count : 0;

    auto made = consensus::Chain::new_fair(network);
    if (!made) return types::fail(StorageError::consensus(made.error().message()));
    consensus::Chain chain = std::move(made).value();
    if (pruned) CV_TRY(install_pruned_prefix(dir, *meta, chain));

    auto read = codec::read_block_file(block_file, codec::detect(dir));
    if (!read) return types::fail(about_file(std::move(read).error(), block_file.string()));
    std::vector<consensus::Block> blocks = std::move(read).value();
    if (!meta && !blocks.empty() && blocks.front().header.height != 0) {
        return types::fail(about_file(StorageError::of(Kind::PrunedValidationFailed), (dir / kMetaFile).string()));
    }
    // Bodies are appended before the record that counts them, so an
    // interrupted save leaves more records than committed, never fewer: a
    // file with fewer whole records was cut or replaced by an older one, and
    // loading it would make the loss permanent at the next save. (A pruned
    // chain's count is held to its record after the replay.)
    if (!pruned && meta && meta->block_count > blocks.size()) {
        StorageError e = StorageError::with_text(Kind::BlockFileShort, block_file.string());
        e.index = blocks.size();
        e.number = meta->block_count;
        return types::fail(std::move(e));
    }

    if (trusted || legacy) {
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            // The record vouches for the file's length and its tip, not for
            // every byte: a body changed in place replays on the state alone
            // (no proof or signature is read), so each body is held to its
            // header's body root, one hash per block, as a full replay does.
            if (auto applied = consensus::apply_block_below_checkpoint(chain, std::move(blocks[i])); !applied) {
                return types::fail(failed_block(block_file, i, applied.error()));
            }
            if (i % kTrustedProgressInterval == 0) report(chain.block_count(), expected);
        }
        if (meta && detail::hex(chain.tip_hash()) != meta->validated_tip) {
            // Deleting the record of a pruned directory leaves it unloadable;
            // its way back is the pruned upgrade.
            if (pruned) {
                return types::fail(
                    about_file(StorageError::of(Kind::PrunedValidationFailed), (dir / kMetaFile).string()));
            }
            return types::fail(
                StorageError::with_text(Kind::TipMismatch, meta->validated_tip, detail::hex(chain.tip_hash())));
        }
        if (!chain.blocks.empty()) {
            const auto& tip = chain.blocks.back().header;
            if (chain.state.utxo_root() != tip.utxo_root) {
                return types::fail(about_file(StorageError::of(Kind::ReplayedUtxoRoot), block_file.string()));
            }
            if (chain.state.kernels.sum != tip.kernel_sum) {
                return types::fail(about_file(StorageError::of(Kind::ReplayedKernelSum), block_file.string()));
            }
        }
    } else {
        const std::uint64_t n = blocks.size();
        report(0, n);
        auto replayed = consensus::replay_foreign_blocks(chain, std::move(blocks), now, crypto::pow::default_threads(),
                                                         progress, n, consensus::pins_for(network), options.stop);
        if (!replayed) {
            return types::fail(failed_block(block_file, replayed.error().index, replayed.error().error));
        }
        if (options.stop && options.stop()) return types::fail(StorageError::of(Kind::LoadStopped));
    }

    if (auto supply = chain.verify_supply(); !supply) {
        return types::fail(StorageError::with_text(Kind::SupplyViolated, {}, supply.error().message()));
    }
    if (pruned && expected != 0 && chain.block_count() != expected) {
        return types::fail(StorageError::with_index(Kind::PrunedCount, chain.block_count(), expected));
    }
    if (!legacy) return chain;
    CV_TRY(migrate_legacy(dir, network, chain, options));
    return chain;
}

std::optional<std::string> LoadProgressLog::report(std::uint64_t done, std::uint64_t total, Clock::time_point now) {
    if (now < last || now - last < std::chrono::seconds(5)) return std::nullopt;
    last = now;
    const double t = now > start ? std::chrono::duration<double>(now - start).count() : 0.0;
    const double rate = t > 0 ? static_cast<double>(done) / t : 0.0;
    char text[160];
    // NOLINTBEGIN(cert-err33-c) the buffer holds the longest of these lines; a cut one would still be a progress line.
    if (total == 0) {
        std::snprintf(text, sizeof text, "verifying %llu blocks", static_cast<unsigned long long>(done));
    } else if (!(rate > 0)) {
        std::snprintf(text, sizeof text, "verifying %llu/%llu blocks", static_cast<unsigned long long>(done),
                      static_cast<unsigned long long>(total));
    } else {
        const double left = done > total ? 0.0 : static_cast<double>(total - done);
        std::snprintf(text, sizeof text, "verifying %llu/%llu blocks (%.0f%%) — about %.0f min left",
                      static_cast<unsigned long long>(done), static_cast<unsigned long long>(total),
                      static_cast<double>(done) / static_cast<double>(total) * 100.0, std::ceil(left / rate / 60.0));
    }
    // NOLINTEND(cert-err33-c)
    return std::string(text);
}

types::Result<consensus::Chain, StorageError> ChainStore::load_or_new(const std::filesystem::path& dir,
                                                                      types::NetworkId network,
                                                                      const StoreOptions& options) {
    LoadProgressLog progress_log(LoadProgressLog::Clock::now());
    const LoadProgress log_progress = [&](std::uint64_t done, std::uint64_t total) {
        if (auto line = progress_log.report(done, total, LoadProgressLog::Clock::now())) {
            detail::log_event(options, LogLevel::Info, *line);
        }
    };
    return load_or_new_with_progress(dir, network, log_progress, options);
}

}  // namespace storage
