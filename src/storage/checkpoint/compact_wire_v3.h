// The version-3 snapshot file, and the reader of both snapshot file forms.
//
// The file is the magic "CVCPV3", two zero bytes, and then the snapshot's
// fields in the fixed-width little-endian record form, back to back:
//
//   wire version u32 (3) | network u32 | checkpoint height u64
//   | header count u64 | 172-byte header records, height 0 first
//   | body count u64 | body records (height u64, then the BlockBody record)
//   | burned supply u64
//   | UTXO count u64 | 72-byte UTXO records (commitment, output key, height)
//
// and nothing after them. A UTXO is stored as those 72 bytes only: its full
// output stands once, in the retained body at its creation height, and the
// reader rebuilds the full entry from there. That is also what authenticates
// it: a UTXO record that names no output of its creation body is refused.
//
// The file comes from a download, so the reader trusts none of it: every
// field is charged to a byte budget before it is read, each of the three
// lists is refused above a million entries before any element is read, and
// no count sizes an allocation more than 1 MiB ahead of the data that has
// actually arrived. The file is decoded from the stream; it is never held
// whole in memory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "codec/io/byte_source.h"
#include "storage/checkpoint/digest_reader.h"
#include "storage/checkpoint/error.h"
#include "storage/checkpoint/snapshot.h"
#include "types/result.h"

namespace storage::checkpoint::compact_wire_v3 {

inline constexpr std::array<std::uint8_t, 8> MAGIC = {'C', 'V', 'C', 'P', 'V', '3', 0, 0};
inline constexpr std::uint32_t WIRE_VERSION = 3;
// The fields after the magic take at most this much, so a whole file at
// most MAX_FILE_BYTES (512 MiB).
inline constexpr std::uint64_t FIELD_BUDGET = 536'870'904;
inline constexpr std::uint64_t MAX_FILE_BYTES = 536'870'912;
inline constexpr std::uint64_t MAX_LIST_COUNT = 1'000'000;
inline constexpr std::size_t HEADER_RECORD_BYTES = 172;
inline constexpr std::size_t UTXO_RECORD_BYTES = 72;

// Reads one snapshot file from its first byte. Files that begin with the
// magic are decoded, checked and expanded into a full snapshot (v 2); any
// other file is read as the JSON form and returned as parsed, unchecked.
// On success every byte of the source has been consumed and nothing past
// the end of the file was asked for.
types::Result<CheckpointSnapshot, CheckpointError> read(::codec::ByteSource source);

// The same over a plain file reader that the call takes over: the file is
// closed when it returns, on success and on failure.
types::Result<CheckpointSnapshot, CheckpointError> read(BufferedFileReader reader);

namespace detail {
// read() with another budget for the fields after the magic, so that the
// limit can be exercised without a 512 MiB file.
types::Result<CheckpointSnapshot, CheckpointError> read_with_budget(::codec::ByteSource source,
                                                                    std::uint64_t field_budget);
}  // namespace detail

}  // namespace storage::checkpoint::compact_wire_v3
