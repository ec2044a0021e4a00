// The older JSON text form of a snapshot file: one CheckpointSnapshot value,
// as an object or as the positional array of its seven fields, with bodies,
// outputs and headers in their usual JSON forms.
//
// Snapshots in this form are large (a header object per block), so the text
// is parsed from the stream and never held whole: the reader keeps the
// record being built and one key or string at a time. Values under keys
// that name no field are skipped without recursion and without the nesting
// limit; the fields themselves are held to it.
//
// Nothing here tests what the record says; the bootstrap does.
#pragma once

#include <cstdint>
#include <span>

#include "codec/io/byte_source.h"
#include "storage/checkpoint/error.h"
#include "storage/checkpoint/snapshot.h"
#include "types/result.h"

namespace storage::checkpoint::json_form {

// The snapshot whose text starts with `prefix` (bytes already taken from
// the source, which count for line and column) and goes on with the rest of
// the source, taken one byte at a time. Only white space may follow the
// value; on success the source has been read to its end.
types::Result<CheckpointSnapshot, CheckpointError> read(::codec::ByteSource source,
                                                        std::span<const std::uint8_t> prefix);

}  // namespace storage::checkpoint::json_form
