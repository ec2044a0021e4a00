// Pieces the chain store's own files share; not for callers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "consensus/block.h"
#include "consensus/chain.h"
#include "ledger/state.h"
#include "storage/chain_store.h"
#include "storage/codec.h"
#include "storage/error.h"
#include "storage/meta.h"
#include "types/hash256.h"

namespace storage::detail {

// Sizes the commit record names: those of the files that hold (or, staged,
// are about to hold) the chain.
struct FileSizes {
    std::uint64_t blocks = 0;
    std::uint64_t horizon = 0;
    std::uint64_t headers = 0;
};

// A full chain as a save reads it: the whole chain in place, or a tail of it.
struct FullView {
    types::NetworkId network = types::NetworkId::Mainnet;
    types::Hash256 genesis_hash;
    consensus::Work horizon_work = 0;
    std::uint64_t block_count = 0;
    types::Hash256 tip;
    std::uint64_t first = 0;
    types::Hash256 below;
    std::span<const consensus::Block> blocks;

    static FullView of(const consensus::Chain& chain);
    static FullView of(const ChainTail& tail);
    // The id at height h, when the view reaches it.
    std::optional<types::Hash256> hash_at(std::uint64_t h) const;
    // The view of the chain's first `count` blocks (count at most the
    // block count, and at least `first`).
    FullView prefix(std::uint64_t count) const;
};

// The record of a full chain for files of `sizes`.
types::Result<ChainMeta, StorageError> build_record(const std::filesystem::path& dir, const FullView& chain,
                                                    const FileSizes& sizes, const StoreOptions& options);
// The record `chain` gets for files of `sizes`; fails only for a pruned
// chain without a horizon, or when the identity cannot be stored.
types::Result<ChainMeta, StorageError> build_record(const std::filesystem::path& dir, const consensus::Chain& chain,
                                                    const FileSizes& sizes, const StoreOptions& options);
// Stages, forces and renames the record into place, then forces the directory.
types::Result<void, StorageError> commit_record(const std::filesystem::path& dir, const ChainMeta& record,
                                                const StoreOptions& options);

// Writers that create or truncate `path` and force it to stable storage.
types::Result<void, StorageError> write_headers_file(const std::filesystem::path& path,
                                                     std::span<const consensus::CompactHeader> headers,
                                                     const FileSeam& seam);
types::Result<void, StorageError> write_horizon_file(const std::filesystem::path& path,
                                                     const ledger::LedgerState& horizon, const FileSeam& seam);
types::Result<void, StorageError> write_blocks_file(const std::filesystem::path& path,
                                                    std::span<const consensus::Block> blocks, codec::Format format,
                                                    const FileSeam& seam);

// Whether a file holds what `record` commits: its size and, for the pruned
// files, the fingerprint of what it holds; for a block file, the first
// height, count and tip of the blocks it holds.
bool headers_file_matches(const std::filesystem::path& path, const ChainMeta& record);
bool horizon_file_matches(const std::filesystem::path& path, const ChainMeta& record);
bool block_file_matches(const std::filesystem::path& path, codec::Format format, const ChainMeta& record);

std::string hex(const types::Hash256& h);
void log_event(const StoreOptions& options, LogLevel level, std::string_view message,
               std::initializer_list<LogField> fields = {});

StorageError io(IoError e);
// The same, with the file or directory it concerns in front of the text.
StorageError io(IoError e, const std::filesystem::path& path);

}  // namespace storage::detail
