// The JSON forms of blocks, block headers and compact headers: in peer
// messages, the JSON-lines block file, "headers.jsonl", RPC results and the
// JSON form of a checkpoint snapshot.
//
// Writers produce the compact object form, keys in field order. Readers take
// the keys in any order (a repeated key is refused, unknown keys skipped,
// every field required) or the positional array of the values. 32-byte values
// are arrays of 32 integers and nothing else: the peer codec turns its "hex:"
// strings back into arrays before these readers see a message.
//
// The record readers and writers are overloads in codec::json, so every
// entry point of the shared JSON layer reads and writes these records too:
//
//   auto block = codec::json::from_content<consensus::Block>(message["block"]);
//   std::string line = codec::json::to_text(chain.headers.back());
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/bounded_buffer.h"
#include "codec/io/io_error.h"
#include "codec/json/error.h"
#include "codec/json/read.h"
#include "codec/json/tree.h"
#include "codec/json/writer.h"
#include "codec/records/records.h"
#include "consensus/block.h"
#include "types/result.h"

namespace consensus::json_form {

inline constexpr std::string_view kHeaderKeys[] = {"version",    "height",      "prev_hash",      "utxo_root",
                                                   "kernel_sum", "body_root",   "timestamp_unix", "difficulty",
                                                   "nonce",      "reward_darks"};
inline constexpr codec::json::MemberRule kHeaderRules[10] = {
    codec::json::MemberRule::required, codec::json::MemberRule::required, codec::json::MemberRule::required,
    codec::json::MemberRule::required, codec::json::MemberRule::required, codec::json::MemberRule::required,
    codec::json::MemberRule::required, codec::json::MemberRule::required, codec::json::MemberRule::required,
    codec::json::MemberRule::required};
inline constexpr codec::json::StructDesc kHeaderDesc{"struct BlockHeader", "struct BlockHeader with 10 elements",
                                                     kHeaderKeys, kHeaderRules};

inline constexpr std::string_view kBlockKeys[] = {"header", "body"};
inline constexpr codec::json::MemberRule kBlockRules[2] = {codec::json::MemberRule::required,
                                                           codec::json::MemberRule::required};
inline constexpr codec::json::StructDesc kBlockDesc{"struct Block", "struct Block with 2 elements", kBlockKeys,
                                                    kBlockRules};

inline constexpr std::string_view kCompactKeys[] = {"height", "hash", "prev_hash", "timestamp_unix", "difficulty"};
inline constexpr codec::json::MemberRule kCompactRules[5] = {
    codec::json::MemberRule::required, codec::json::MemberRule::required, codec::json::MemberRule::required,
    codec::json::MemberRule::required, codec::json::MemberRule::required};
inline constexpr codec::json::StructDesc kCompactDesc{"struct CompactHeader", "struct CompactHeader with 5 elements",
                                                      kCompactKeys, kCompactRules};

}  // namespace consensus::json_form

namespace codec::json {

// --- BlockHeader ---

template <class R>
types::Result<void, Error> read_json(R& r, consensus::BlockHeader& out) {
    return read_struct(r, consensus::json_form::kHeaderDesc, [&](std::size_t i) -> types::Result<void, Error> {
        switch (i) {
            case 0: return read_json(r, out.version);
            case 1: return read_json(r, out.height);
            case 2: return read_json(r, out.prev_hash);
            case 3: return read_json(r, out.utxo_root);
            case 4: return read_json(r, out.kernel_sum);
            case 5: return read_json(r, out.body_root);
            case 6: return read_json(r, out.timestamp_unix);
            case 7: return read_json(r, out.difficulty);
            case 8: return read_json(r, out.nonce);
            default: return read_json(r, out.reward_darks);
        }
    });
}
template <class W>
types::Result<void, IoError> write_json(W& w, const consensus::BlockHeader& h) {
    CV_TRY(w.begin_object());
    CV_TRY(w.key("version"));
    CV_TRY(w.u64(h.version));
    CV_TRY(w.key("height"));
    CV_TRY(w.u64(h.height));
    CV_TRY(w.key("prev_hash"));
    CV_TRY(w.bytes32(h.prev_hash.bytes));
    CV_TRY(w.key("utxo_root"));
    CV_TRY(w.bytes32(h.utxo_root.bytes));
    CV_TRY(w.key("kernel_sum"));
    CV_TRY(w.bytes32(h.kernel_sum));
    CV_TRY(w.key("body_root"));
    CV_TRY(w.bytes32(h.body_root.bytes));
    CV_TRY(w.key("timestamp_unix"));
    CV_TRY(w.u64(h.timestamp_unix));
    CV_TRY(w.key("difficulty"));
    CV_TRY(w.u64(h.difficulty));
    CV_TRY(w.key("nonce"));
    CV_TRY(w.u64(h.nonce));
    CV_TRY(w.key("reward_darks"));
    CV_TRY(w.u64(h.reward_darks));
    return w.end_object();
}

// --- Block: {"header": ..., "body": ...} ---

template <class R>
types::Result<void, Error> read_json(R& r, consensus::Block& out) {
    return read_struct(r, consensus::json_form::kBlockDesc, [&](std::size_t i) -> types::Result<void, Error> {
        if (i == 0) return read_json(r, out.header);
        return read_json(r, out.body);
    });
}
template <class W>
types::Result<void, IoError> write_json(W& w, const consensus::Block& b) {
    CV_TRY(w.begin_object());
    CV_TRY(w.key("header"));
    CV_TRY(write_json(w, b.header));
    CV_TRY(w.key("body"));
    CV_TRY(write_json(w, b.body));
    return w.end_object();
}

// --- CompactHeader ---

template <class R>
types::Result<void, Error> read_json(R& r, consensus::CompactHeader& out) {
    return read_struct(r, consensus::json_form::kCompactDesc, [&](std::size_t i) -> types::Result<void, Error> {
        switch (i) {
            case 0: return read_json(r, out.height);
            case 1: return read_json(r, out.hash);
            case 2: return read_json(r, out.prev_hash);
            case 3: return read_json(r, out.timestamp_unix);
            default: return read_json(r, out.difficulty);
        }
    });
}
template <class W>
types::Result<void, IoError> write_json(W& w, const consensus::CompactHeader& h) {
    CV_TRY(w.begin_object());
    CV_TRY(w.key("height"));
    CV_TRY(w.u64(h.height));
    CV_TRY(w.key("hash"));
    CV_TRY(w.bytes32(h.hash.bytes));
    CV_TRY(w.key("prev_hash"));
    CV_TRY(w.bytes32(h.prev_hash.bytes));
    CV_TRY(w.key("timestamp_unix"));
    CV_TRY(w.u64(h.timestamp_unix));
    CV_TRY(w.key("difficulty"));
    CV_TRY(w.u64(h.difficulty));
    return w.end_object();
}

}  // namespace codec::json

namespace consensus {

using JsonError = codec::json::Error;

// The field number (0 to 9, in writing order) of a header key, compared byte
// for byte after escapes are decoded; none for any other key.
std::optional<std::size_t> header_field_index(std::string_view key) noexcept;

// Appends the compact object form of one block to an outgoing peer message,
// piece by piece, with no intermediate document: a block too large for the
// message fails at the first piece past the cap, and what was appended
// before stays in the buffer.
types::Result<void, codec::IoError> serialize_block(const Block& block, codec::BoundedBuffer& out);

// One record in a complete text, with nothing but white space around it.
types::Result<Block, JsonError> deserialize_block(std::string_view text);
types::Result<BlockHeader, JsonError> deserialize_header(std::string_view text);
types::Result<CompactHeader, JsonError> deserialize_compact_header(std::string_view text);

// One record out of a parsed peer message (every key as it came, so a
// repeated key is still refused) or a parsed request value.
types::Result<Block, JsonError> deserialize_block(const codec::json::Content& value);
types::Result<Block, JsonError> deserialize_block(const codec::json::Value& value);
types::Result<BlockHeader, JsonError> deserialize_header(const codec::json::Content& value);
types::Result<BlockHeader, JsonError> deserialize_header(const codec::json::Value& value);
types::Result<CompactHeader, JsonError> deserialize_compact_header(const codec::json::Content& value);
types::Result<CompactHeader, JsonError> deserialize_compact_header(const codec::json::Value& value);

// A list of blocks in array order (the "blocks" of a peer message).
types::Result<std::vector<Block>, JsonError> deserialize_blocks(const codec::json::Content& value);
types::Result<std::vector<Block>, JsonError> deserialize_blocks(const codec::json::Value& value);

}  // namespace consensus
