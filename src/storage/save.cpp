// Saving a chain so that a crash at any instant leaves a directory that
// loads at the state before the save or at the state after it.
//
// The rules that make that true:
//  - nothing that the commit record in force describes is changed before the
//    new record is in place, except that an append may add bytes beyond the
//    committed length (an uncommitted tail, which the load cuts off);
//  - every file that replaces one in place is staged as "<name>.tmp" and
//    forced to disk, and the directory is forced, before the record that
//    names it is committed; the renames into place come after the record,
//    and an interrupted rename is finished by settle_staged_files;
//  - an append starts at the committed length, so records that an earlier
//    failed save left behind are never committed by a later one.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "consensus/precheck.h"
#include "storage/datadir.h"
#include "storage/horizon.h"
#include "storage/store_internal.h"

namespace storage {

namespace {

using detail::FileSizes;
using detail::io;

bool record_is_ours(const std::filesystem::path& dir, const ChainMeta& meta) {
    const auto id = read_install_id(dir);
    return id && !meta.validated_by.empty() && *id == meta.validated_by;
}

// Whether the chain's block at the last committed height is the committed tip.
bool tip_matches(const consensus::Chain& chain, std::uint64_t stored, const ChainMeta& meta) {
    if (meta.validated_tip.empty()) return false;
    const auto id = chain.hash_at(stored - 1);
    return id && detail::hex(*id) == meta.validated_tip;
}

bool tip_matches(const detail::FullView& chain, std::uint64_t stored, const ChainMeta& meta) {
    if (meta.validated_tip.empty()) return false;
    const auto id = chain.hash_at(stored - 1);
    return id && detail::hex(*id) == meta.validated_tip;
}

types::Result<void, StorageError> cut_to(const std::filesystem::path& path, std::uint64_t length,
                                         const FileSeam& seam) {
    auto file = open_for_write(path, 0, 0666, seam);
    if (!file) return types::fail(io(std::move(file).error(), path));
    if (auto r = truncate_file(*file, length, path, seam); !r) return types::fail(io(std::move(r).error(), path));
    if (auto r = sync_file(*file, path, seam); !r) return types::fail(io(std::move(r).error(), path));
    return {};
}

// Cuts the block file back to the committed length, appends `bodies` and
// forces the file to disk; the new length. After a failure the file is cut
// back again, so a full disk never leaves records for a later save to commit.
types::Result<std::uint64_t, StorageError> append_bodies(const std::filesystem::path& path, codec::Format format,
                                                         std::uint64_t committed,
                                                         std::span<const consensus::Block> bodies,
                                                         const FileSeam& seam) {
    auto file = open_for_write(path, O_CREAT, 0666, seam);
    if (!file) return types::fail(io(std::move(file).error(), path));
    if (auto r = truncate_file(*file, committed, path, seam); !r) return types::fail(io(std::move(r).error(), path));
    if (::lseek(file->fd(), static_cast<off_t>(committed), SEEK_SET) < 0) {
        return types::fail(io(IoError::from_errno(errno), path));
    }
    auto written = [&]() -> types::Result<std::uint64_t, StorageError> {
        BufferedFileWriter out(*file, path, seam);
        for (const consensus::Block& b : bodies) CV_TRY(codec::write_block(out, b, format));
        if (auto f = out.flush(); !f) return types::fail(io(std::move(f).error(), path));
        if (auto s = sync_file(*file, path, seam); !s) return types::fail(io(std::move(s).error(), path));
        return committed + out.written();
    }();
    if (!written) {
        if (truncate_file(*file, committed, path, seam)) (void)sync_file(*file, path, seam);
    }
    return written;
}

// Reads exactly `n` bytes at `offset`.
bool read_at(int fd, std::uint8_t* out, std::size_t n, std::uint64_t offset) {
    while (n > 0) {
        const ssize_t got = ::pread(fd, out, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        out += got;
        n -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

// Where the stored chain and `chain` part: the lowest height at which the
// committed records of a binary block file hold another block than the
// chain (or the chain ends), and the offset where that record starts.
struct Parting {
    std::uint64_t height = 0;
    std::uint64_t offset = 0;
};

// Records below the view are stepped over by their lengths; from the one
// below the view's first block on, each is decoded and its id compared.
// None when the records cannot be read so, or when the chains part below
// what the view reaches.
std::optional<Parting> stored_parting(const std::filesystem::path& path, std::uint64_t committed, std::uint64_t stored,
                                      const detail::FullView& chain) {
    auto file = open_regular_for_read(path);
    if (!file) return std::nullopt;
    std::vector<std::uint8_t> record;
    std::uint64_t offset = 0;
    for (std::uint64_t h = 0; h < stored; ++h) {
        std::uint8_t prefix[4];
        if (committed - offset < sizeof prefix || !read_at(file->fd(), prefix, sizeof prefix, offset)) {
            return std::nullopt;
        }
        const std::uint32_t n = static_cast<std::uint32_t>(prefix[0]) | static_cast<std::uint32_t>(prefix[1]) << 8 |
                                static_cast<std::uint32_t>(prefix[2]) << 16 |
                                static_cast<std::uint32_t>(prefix[3]) << 24;
        if (n == 0 || n > codec::kMaxRecordBytes || committed - offset - sizeof prefix < n) return std::nullopt;
        if (h + 1 >= chain.first) {
            const auto want = chain.hash_at(h);
            if (!want) return Parting{h, offset};  // the chain ends here
            record.resize(n);
            if (!read_at(file->fd(), record.data(), n, offset + sizeof prefix)) return std::nullopt;
            auto block = codec::decode_binary_record(record);
            if (!block) return std::nullopt;
            if (block->hash() != *want) {
                if (h < chain.first) return std::nullopt;
                return Parting{h, offset};
            }
        }
        offset += sizeof prefix + n;
    }
    return Parting{stored, offset};
}

// Cuts the block file back to where the stored chain and `chain` part and
// appends the chain's blocks from there. Records are whole and stand alone,
// so the bytes are those of the file written anew. The record of the part
// both chains share is committed first: a crash midway leaves the old
// chain, that shared part, or the new chain.
types::Result<void, StorageError> cut_back(const std::filesystem::path& dir, const std::filesystem::path& path,
                                           codec::Format format, const detail::FullView& chain, const Parting& at,
                                           const StoreOptions& options) {
    FileSizes sizes;
    sizes.blocks = at.offset;
    sizes.horizon = size_of(dir / kHorizonFile).value_or(0);
    sizes.headers = size_of(dir / kHeadersFile).value_or(0);
    auto shared = detail::build_record(dir, chain.prefix(at.height), sizes, options);
    if (!shared) return types::fail(std::move(shared).error());
    CV_TRY(detail::commit_record(dir, *shared, options));
    if (at.height == chain.block_count) return cut_to(path, at.offset, options.seam);
    auto grown = append_bodies(path, format, at.offset, chain.blocks.subspan(at.height - chain.first), options.seam);
    if (!grown) return types::fail(std::move(grown).error());
    sizes.blocks = *grown;
    auto record = detail::build_record(dir, chain, sizes, options);
    if (!record) return types::fail(std::move(record).error());
    return detail::commit_record(dir, *record, options);
}

// Renames each staged file over its target, then forces the directory.
types::Result<void, StorageError> promote(const std::filesystem::path& dir,
                                          std::span<const std::filesystem::path> targets, const FileSeam& seam) {
    for (const auto& target : targets) {
        if (auto r = rename_file(staged(target), target, seam); !r) {
            return types::fail(io(std::move(r).error(), staged(target)));
        }
    }
    if (auto r = sync_dir_with(dir, seam); !r) return types::fail(io(std::move(r).error(), dir));
    return {};
}

types::Result<void, StorageError> sync_dir_or_fail(const std::filesystem::path& dir, const FileSeam& seam) {
    if (auto r = sync_dir_with(dir, seam); !r) return types::fail(io(std::move(r).error(), dir));
    return {};
}

// The whole block file of a full chain, staged, committed, moved into place.
types::Result<void, StorageError> rewrite_full(const std::filesystem::path& dir, const detail::FullView& chain,
                                               const StoreOptions& options) {
    const codec::Format format = codec::detect(dir);
    const auto target = codec::block_file_path(dir, format);
    // No record names the staged file yet: a failed write leaves nothing
    // to keep.
    if (auto w = detail::write_blocks_file(staged(target), chain.blocks, format, options.seam); !w) {
        (void)remove_file(staged(target), options.seam);
        return types::fail(std::move(w).error());
    }
    CV_TRY(sync_dir_or_fail(dir, options.seam));
    FileSizes sizes;
    sizes.blocks = size_of(staged(target)).value_or(0);
    sizes.horizon = size_of(dir / kHorizonFile).value_or(0);
    sizes.headers = size_of(dir / kHeadersFile).value_or(0);
    auto record = detail::build_record(dir, chain, sizes, options);
    if (!record) return types::fail(std::move(record).error());
    CV_TRY(detail::commit_record(dir, *record, options));
    const std::filesystem::path targets[] = {target};
    return promote(dir, targets, options.seam);
}

// Saves a full chain; false, with nothing written, when the view lacks
// blocks the save would write (a tail that reaches back less far than the
// files hold, or files that must be written anew from a tail).
types::Result<bool, StorageError> save_full(const std::filesystem::path& dir, const detail::FullView& chain,
                                            const StoreOptions& options) {
    const auto meta = ChainStore::read_meta(dir);
    const std::uint64_t stored = meta ? meta->block_count : 0;
    const std::uint64_t n = chain.block_count;
    const codec::Format format = codec::detect(dir);
    const auto path = codec::block_file_path(dir, format);
    const auto size = size_of(path);
    const auto rewrite = [&]() -> types::Result<bool, StorageError> {
        if (chain.first != 0) return false;
        CV_TRY(rewrite_full(dir, chain, options));
        return true;
    };
    if (!meta || !size || stored == 0) return rewrite();
    // A tail that does not reach the committed tip cannot tell whether the
    // stored history is still the chain's own.
    if (stored < chain.first) return false;
    // Appending trusts the first validated_bytes bytes to hold exactly the
    // first `stored` blocks; only a full-chain record this installation
    // wrote says so. Anything else is written anew once.
    const bool trusted = !meta->pruned && meta->first_height == 0 && record_is_ours(dir, *meta) &&
                         meta->validated_bytes <= *size && meta->validated_bytes != 0;
    const bool longer = stored > n;
    if (longer || !tip_matches(chain, stored, *meta)) {
        if (trusted && format == codec::Format::Binary) {
            const auto at = stored_parting(path, meta->validated_bytes, stored, chain);
            if (at && at->height > 0) {
                detail::log_event(options, LogLevel::Info,
                                  "chain diverged from stored history — cutting block file back",
                                  {{"height", std::to_string(at->height)}});
                CV_TRY(cut_back(dir, path, format, chain, *at, options));
                return true;
            }
        }
        if (chain.first != 0) return false;
        if (!longer) {
            detail::log_event(options, LogLevel::Info, "chain diverged from stored history — rewriting block file");
        }
        return rewrite();
    }
    if (!trusted) return rewrite();

    FileSizes sizes;
    if (stored == n) {
        if (*size > meta->validated_bytes) CV_TRY(cut_to(path, meta->validated_bytes, options.seam));
        sizes.blocks = meta->validated_bytes;
    } else {
        const std::span<const consensus::Block> fresh = chain.blocks.subspan(stored - chain.first);
        auto grown = append_bodies(path, format, meta->validated_bytes, fresh, options.seam);
        if (!grown) return types::fail(std::move(grown).error());
        sizes.blocks = *grown;
    }
    sizes.horizon = size_of(dir / kHorizonFile).value_or(0);
    sizes.headers = size_of(dir / kHeadersFile).value_or(0);
    auto record = detail::build_record(dir, chain, sizes, options);
    if (!record) return types::fail(std::move(record).error());
    CV_TRY(detail::commit_record(dir, *record, options));
    return true;
}

types::Result<void, StorageError> save_pruned(const std::filesystem::path& dir, const consensus::Chain& chain,
                                              const StoreOptions& options, bool force_rewrite) {
    if (!chain.horizon) return types::fail(StorageError::of(StorageError::Kind::MissingHorizon));
    const auto meta = ChainStore::read_meta(dir);
    const std::uint64_t stored = meta ? meta->block_count : 0;
    const std::uint64_t stored_first = meta ? meta->first_height : 0;
    const std::uint64_t n = chain.block_count();
    const codec::Format format = codec::detect(dir);
    const auto target = codec::block_file_path(dir, format);
    const auto size = size_of(target);

    const bool tip_mismatch = meta && stored > 0 && !tip_matches(chain, stored, *meta);
    bool diverged = force_rewrite || !size || stored_first != chain.first_height || stored > n || tip_mismatch;
    // As for a full chain, the committed prefix is appended to only when
    // this installation committed it as this pruned layout.
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access) a missing size has set `diverged`.
    if (!diverged && (!meta || !meta->pruned || !record_is_ours(dir, *meta) || meta->validated_bytes > *size)) {
        diverged = true;
    }

    const auto headers_target = dir / kHeadersFile;
    const auto horizon_target = dir / kHorizonFile;
    CV_TRY(detail::write_headers_file(staged(headers_target), chain.headers, options.seam));
    CV_TRY(detail::write_horizon_file(staged(horizon_target), *chain.horizon, options.seam));

    FileSizes sizes;
    std::vector<std::filesystem::path> targets;
    if (diverged) {
        CV_TRY(detail::write_blocks_file(staged(target), chain.blocks, format, options.seam));
        sizes.blocks = size_of(staged(target)).value_or(0);
        targets.push_back(target);
    } else if (stored >= n) {
        if (*size > meta->validated_bytes) CV_TRY(cut_to(target, meta->validated_bytes, options.seam));
        sizes.blocks = meta->validated_bytes;
    } else {
        const std::uint64_t start = stored > stored_first ? stored - stored_first : 0;
        const std::span<const consensus::Block> fresh(chain.blocks.data() + start, chain.blocks.size() - start);
        auto grown = append_bodies(target, format, meta->validated_bytes, fresh, options.seam);
        if (!grown) return types::fail(std::move(grown).error());
        sizes.blocks = *grown;
    }
    sizes.headers = size_of(staged(headers_target)).value_or(0);
    sizes.horizon = size_of(staged(horizon_target)).value_or(0);
    targets.push_back(headers_target);
    targets.push_back(horizon_target);
    CV_TRY(sync_dir_or_fail(dir, options.seam));

    auto record = detail::build_record(dir, chain, sizes, options);
    if (!record) return types::fail(std::move(record).error());
    CV_TRY(detail::commit_record(dir, *record, options));
    return promote(dir, targets, options.seam);
}

}  // namespace

types::Result<void, StorageError> ChainStore::save(const std::filesystem::path& dir, const consensus::Chain& chain,
                                                   const StoreOptions& options) {
    if (auto made = create_dirs(dir); !made) return types::fail(io(std::move(made).error(), dir));
    CV_TRY(settle_staged_files(dir, options));
    if (chain.first_height == 0) {
        CV_TRY(save_full(dir, detail::FullView::of(chain), options));
        return {};
    }
    return save_pruned(dir, chain, options, false);
}

ChainTail ChainTail::of(const consensus::Chain& chain, std::uint64_t first) {
    ChainTail t;
    t.network = chain.network;
    t.genesis_hash = chain.genesis_hash;
    t.horizon_work = chain.horizon_work;
    t.block_count = chain.block_count();
    t.tip = chain.tip_hash();
    t.first = std::min(first, t.block_count);
    if (t.first > 0) t.below = chain.hash_at(t.first - 1).value_or(types::Hash256{});
    const std::uint64_t from = t.first - chain.first_height;
    t.blocks.assign(chain.blocks.begin() + static_cast<std::ptrdiff_t>(from), chain.blocks.end());
    return t;
}

types::Result<bool, StorageError> ChainStore::save_tail(const std::filesystem::path& dir, const ChainTail& tail,
                                                        const StoreOptions& options) {
    if (auto made = create_dirs(dir); !made) return types::fail(io(std::move(made).error(), dir));
    CV_TRY(settle_staged_files(dir, options));
    return save_full(dir, detail::FullView::of(tail), options);
}

types::Result<void, StorageError> ChainStore::rewrite_bodies(const std::filesystem::path& dir,
                                                             std::span<const consensus::Block> blocks,
                                                             const StoreOptions& options) {
    const codec::Format format = codec::detect(dir);
    const auto target = codec::block_file_path(dir, format);
    CV_TRY(detail::write_blocks_file(staged(target), blocks, format, options.seam));
    const std::filesystem::path targets[] = {target};
    return promote(dir, targets, options.seam);
}

types::Result<void, StorageError> ChainStore::rewrite_all(const std::filesystem::path& dir,
                                                          const consensus::Chain& chain, const StoreOptions& options) {
    if (auto made = create_dirs(dir); !made) return types::fail(io(std::move(made).error(), dir));
    CV_TRY(settle_staged_files(dir, options));
    if (chain.first_height == 0) return rewrite_full(dir, detail::FullView::of(chain), options);
    return save_pruned(dir, chain, options, true);
}

types::Result<void, StorageError> ChainStore::settle_staged_files(const std::filesystem::path& dir,
                                                                  const StoreOptions& options) {
    const auto meta = read_meta(dir);
    const codec::Format format = codec::detect(dir);
    const auto blocks = codec::block_file_path(dir, format);
    const auto headers = dir / kHeadersFile;
    const auto horizon = dir / kHorizonFile;
    auto matches = [&](const std::filesystem::path& path, int which) {
        if (!meta) return false;
        switch (which) {
            case 0: return detail::block_file_matches(path, format, *meta);
            case 1: return detail::headers_file_matches(path, *meta);
            default: return detail::horizon_file_matches(path, *meta);
        }
    };
    bool changed = false;
    const std::filesystem::path targets[] = {blocks, headers, horizon};
    for (int which = 0; which < 3; ++which) {
        const auto& target = targets[which];
        if (!entry_exists(staged(target))) continue;
        changed = true;
        if (matches(staged(target), which) && !matches(target, which)) {
            if (auto r = rename_file(staged(target), target, options.seam); !r) {
                return types::fail(io(std::move(r).error(), staged(target)));
            }
        } else {
            if (auto r = remove_file(staged(target), options.seam); !r) {
                return types::fail(io(std::move(r).error(), staged(target)));
            }
        }
    }
    if (changed) CV_TRY(sync_dir_or_fail(dir, options.seam));
    return {};
}

types::Result<void, StorageError> ChainStore::recover_uncommitted_archive_tail(const std::filesystem::path& dir,
                                                                               types::NetworkId network,
                                                                               const StoreOptions& options) {
    const auto meta = read_meta(dir);
    if (!meta || meta->network != network) return {};
    auto fresh = consensus::Chain::new_fair(network);
    if (!fresh || meta->genesis_hash != detail::hex(fresh->genesis_hash)) return {};
    if (meta->validated_bytes == 0 || meta->first_height != 0 || meta->pruned || meta->validated_tip.empty() ||
        meta->validated_by.empty() || meta->validated_by != install_id(dir)) {
        return {};
    }
    const codec::Format format = codec::detect(dir);
    const auto path = codec::block_file_path(dir, format);
    const auto length = size_of(path);
    if (!length || *length <= meta->validated_bytes) return {};

    std::vector<consensus::Block> blocks;
    {
        auto file = open_regular_for_read(path);
        if (!file) return types::fail(io(std::move(file).error(), path));
        FileSource source(*file, meta->validated_bytes);
        auto read = codec::read_blocks(source, format);
        if (!read) return {};
        blocks = std::move(read).value();
    }

    // Every block is validated in full, its proof of work included: only a
    // prefix that is exactly the committed chain may lose the bytes after it.
    // The proofs of work of each run are computed on several threads first;
    // they are the same verdicts validation would reach alone.
    consensus::Chain rebuilt = std::move(fresh).value();
    const std::uint64_t now = now_unix();
    const auto params = consensus::pow_params(network);
    for (std::size_t start = 0; start < blocks.size(); start += 512) {
        const std::size_t end = std::min(blocks.size(), start + 512);
        const std::span<const consensus::Block> batch(blocks.data() + start, end - start);
        consensus::VerdictList verdicts;
        if (auto v = consensus::precheck_pow(batch, params, crypto::pow::default_threads()))
            verdicts = std::move(v).value();
        for (std::size_t i = start; i < end; ++i) {
            const std::size_t slot = i - start;
            std::optional<consensus::PowVerdict> verdict;
            if (slot < verdicts.size()) verdict = verdicts[slot];
            if (!rebuilt.apply_block_inner(std::move(blocks[i]), now, verdict)) return {};
        }
    }
    if (!rebuilt.verify_supply() || rebuilt.block_count() != meta->block_count ||
        detail::hex(rebuilt.tip_hash()) != meta->validated_tip ||
        detail::hex(rebuilt.genesis_hash) != meta->genesis_hash) {
        return {};
    }
    CV_TRY(cut_to(path, meta->validated_bytes, options.seam));
    detail::log_event(options, LogLevel::Warn, "discarded uncommitted archive tail left by interrupted save",
                      {{"discarded_bytes", std::to_string(*length - meta->validated_bytes)}});
    return {};
}

types::Result<void, StorageError> ChainStore::recover_uncommitted_pruned_tail(const std::filesystem::path& dir,
                                                                              const StoreOptions& options) {
    const auto meta = read_meta(dir);
    if (!meta || !meta->pruned || meta->first_height == 0 || meta->block_count < meta->first_height) return {};
    if (!record_is_ours(dir, *meta)) return {};
    const codec::Format format = codec::detect(dir);
    const auto path = codec::block_file_path(dir, format);
    const auto length = size_of(path);
    if (!length || *length <= meta->validated_bytes) return {};
    if (!detail::headers_file_matches(dir / kHeadersFile, *meta) ||
        !detail::horizon_file_matches(dir / kHorizonFile, *meta)) {
        return {};
    }
    auto file = open_regular_for_read(path);
    if (!file) return types::fail(io(std::move(file).error(), path));
    FileSource source(*file, meta->validated_bytes);
    auto blocks = codec::read_blocks(source, format);
    if (!blocks || blocks->size() != meta->block_count - meta->first_height) return {};
    if (!blocks->empty() && (blocks->front().header.height != meta->first_height ||
                             detail::hex(blocks->back().hash()) != meta->validated_tip)) {
        return {};
    }
    CV_TRY(cut_to(path, meta->validated_bytes, options.seam));
    detail::log_event(options, LogLevel::Warn, "discarded uncommitted archive tail left by interrupted save",
                      {{"discarded_bytes", std::to_string(*length - meta->validated_bytes)}});
    return {};
}

}  // namespace storage
