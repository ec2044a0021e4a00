// The block file: the stored blocks of a chain in height order, either as
// length-prefixed binary records ("blocks.bin") or as JSON lines
// ("blocks.jsonl").
//
// A binary record is a u32 little-endian length n (1 ≤ n ≤ 8 MiB) and n
// bytes: either the 8-byte magic FF "CVBLK" 02 00 and the block's binary
// record form, or, with no magic, the legacy layout that older releases
// wrote (header, 96-byte inputs, outputs, 124-byte kernels, no offsets).
// Blocks that carry none of the binding fields are still written in the
// legacy layout, so files stay readable by those releases for as long as
// the chain allows. The file has no header, trailer or checksum: the commit
// record says how much of it counts.
//
// The codec knows nothing of chain rules; it turns bytes into blocks and back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "codec/binary/codec.h"
#include "codec/binary/error.h"
#include "consensus/block.h"
#include "storage/error.h"
#include "storage/file_ops.h"
#include "storage/file_source.h"
#include "types/result.h"

namespace storage::codec {

// The header's fixed 172-byte binary form, field by field in declaration
// order; shared by block records and checkpoint snapshots.
template <class Out>
void write_header_bin(Out& out, const consensus::BlockHeader& h) {
    ::codec::binary::write_bin(out, h.version);
    ::codec::binary::write_bin(out, h.height);
    ::codec::binary::write_bin(out, h.prev_hash.bytes);
    ::codec::binary::write_bin(out, h.utxo_root.bytes);
    ::codec::binary::write_bin(out, h.kernel_sum);
    ::codec::binary::write_bin(out, h.body_root.bytes);
    ::codec::binary::write_bin(out, h.timestamp_unix);
    ::codec::binary::write_bin(out, h.difficulty);
    ::codec::binary::write_bin(out, h.nonce);
    ::codec::binary::write_bin(out, h.reward_darks);
}

template <class R>
types::Result<void, ::codec::binary::Error> read_header_bin(R& r, consensus::BlockHeader& h) {
    CV_TRY(::codec::binary::read_bin(r, h.version));
    CV_TRY(::codec::binary::read_bin(r, h.height));
    CV_TRY(::codec::binary::read_bin(r, h.prev_hash.bytes));
    CV_TRY(::codec::binary::read_bin(r, h.utxo_root.bytes));
    CV_TRY(::codec::binary::read_bin(r, h.kernel_sum));
    CV_TRY(::codec::binary::read_bin(r, h.body_root.bytes));
    CV_TRY(::codec::binary::read_bin(r, h.timestamp_unix));
    CV_TRY(::codec::binary::read_bin(r, h.difficulty));
    CV_TRY(::codec::binary::read_bin(r, h.nonce));
    return ::codec::binary::read_bin(r, h.reward_darks);
}

enum class Format : std::uint8_t { Json, Binary };

// "Json" or "Binary".
std::string_view debug_name(Format format) noexcept;

inline constexpr const char* kBinaryFile = "blocks.bin";
inline constexpr const char* kJsonFile = "blocks.jsonl";
inline constexpr std::uint32_t kMaxRecordBytes = 8 * 1024 * 1024;
inline constexpr std::uint8_t kRecordMagic[8] = {0xFF, 0x43, 0x56, 0x42, 0x4C, 0x4B, 0x02, 0x00};
// A JSON line is the block's JSON form; a record of 8 MiB expands to well
// below this, and no longer line is read into memory.
inline constexpr std::size_t kMaxJsonLineBytes = 64 * 1024 * 1024;

// Binary when "blocks.bin" exists in any form, else Json when
// "blocks.jsonl" does, else Binary (a new directory).
Format detect(const std::filesystem::path& dir);
// The block file of `dir` in its detected format.
std::filesystem::path block_file_path(const std::filesystem::path& dir);
std::filesystem::path block_file_path(const std::filesystem::path& dir, Format format);

// True when the block needs the versioned record: any offset, input key,
// key signature, stealth excess or stealth signature.
bool uses_v2_fields(const consensus::Block& block) noexcept;

// One block's record bytes (without the length prefix), sized exactly
// before encoding. Refuses a block whose record would pass the limit, so the
// file never holds a record its own reader refuses.
types::Result<std::vector<std::uint8_t>, StorageError> encode_binary_record(const consensus::Block& block);
types::Result<consensus::Block, ::codec::binary::Error> decode_binary_record(std::span<const std::uint8_t> record);

// Writes one record (length and bytes) or one JSON line at the writer's
// position; positioning, flushing and syncing are the caller's.
types::Result<void, StorageError> write_block(BufferedFileWriter& out, const consensus::Block& block, Format format);

// Every block of the source in file order, or the first failure, naming the
// zero-based record (or line) it concerns. A torn tail is a failure, not a
// silent stop: cutting uncommitted bytes off is the caller's business.
types::Result<std::vector<consensus::Block>, StorageError> read_blocks(FileSource& source, Format format);
// The same for a whole file, or only its first `limit` bytes.
types::Result<std::vector<consensus::Block>, StorageError> read_block_file(const std::filesystem::path& path,
                                                                           Format format,
                                                                           std::uint64_t limit = UINT64_MAX);

}  // namespace storage::codec
