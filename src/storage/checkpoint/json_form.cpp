/*
 * Turns the JSON text of a snapshot into a CheckpointSnapshot in one forward pass over the byte
 * source. The pass starts in read, read_snapshot takes the outer value, and its three list fields
 * go through read_list, which hands each element to read_header, read_body or read_utxo. The
 * record readers share one pattern: a table of keys tells read_struct what to expect, and a
 * callback stores the value for the index it is given. The first failure stops the pass and comes
 * back as a CheckpointError, so a partly filled snapshot is not returned.
 */
#include "storage/checkpoint/json_form.h"

#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/json/input.h"
#include "codec/json/read.h"
#include "codec/json/text_reader.h"
#include "codec/records/records.h"

namespace storage::checkpoint::json_form {

namespace {

namespace json = ::codec::json;
using json::MemberRule;
using json::StructDesc;
using Reader = json::StreamReader;
using JsonResult = types::Result<void, json::Error>;

constexpr MemberRule R = MemberRule::required;

// The position of a key is the index that the callback in read_snapshot switches on, so moving a
// key without its case would store values in the wrong field. For example, "headers" stands at 3
// and case 3 reads s.headers. The tables below are tied to their readers in the same way.
constexpr std::array<std::string_view, 7> kSnapshotKeys = {
    "v", "network", "checkpoint_height", "headers", "recent_bodies", "burned_darks", "utxos"};
constexpr std::array<MemberRule, 7> kSnapshotRules = {R, R, R, R, R, R, R};
constexpr StructDesc kSnapshotDesc{"struct CheckpointSnapshot", "struct CheckpointSnapshot with 7 elements",
                                   kSnapshotKeys, kSnapshotRules};

constexpr std::array<std::string_view, 2> kBodyKeys = {"height", "body"};
constexpr std::array<MemberRule, 2> kBodyRules = {R, R};
constexpr StructDesc kBodyDesc{"struct CheckpointBody", "struct CheckpointBody with 2 elements", kBodyKeys, kBodyRules};

constexpr std::array<std::string_view, 4> kUtxoKeys = {"commit", "output_pk", "height", "output"};
constexpr std::array<MemberRule, 4> kUtxoRules = {R, R, R, R};
constexpr StructDesc kUtxoDesc{"struct CheckpointUtxo", "struct CheckpointUtxo with 4 elements", kUtxoKeys, kUtxoRules};

// The header record as blocks and the header file carry it: every field
// required, 32-byte values as arrays of 32 integers.
constexpr std::array<std::string_view, 10> kHeaderKeys = {"version",    "height",      "prev_hash",      "utxo_root",
                                                          "kernel_sum", "body_root",   "timestamp_unix", "difficulty",
                                                          "nonce",      "reward_darks"};
constexpr std::array<MemberRule, 10> kHeaderRules = {R, R, R, R, R, R, R, R, R, R};
constexpr StructDesc kHeaderDesc{"struct BlockHeader", "struct BlockHeader with 10 elements", kHeaderKeys,
                                 kHeaderRules};

// Index 9, reward_darks, is the one that reaches the default label. A field added to the table
// must get its own case, or it would be read into reward_darks as well.
JsonResult read_header(Reader& r, consensus::BlockHeader& h) {
    return json::read_struct(r, kHeaderDesc, [&](std::size_t i) -> JsonResult {
        switch (i) {
            case 0: return json::read_json(r, h.version);
            case 1: return json::read_json(r, h.height);
            case 2: return r.read_bytes32(h.prev_hash.bytes);
            case 3: return r.read_bytes32(h.utxo_root.bytes);
            case 4: return r.read_bytes32(h.kernel_sum);
            case 5: return r.read_bytes32(h.body_root.bytes);
            case 6: return json::read_json(r, h.timestamp_unix);
            case 7: return json::read_json(r, h.difficulty);
            case 8: return json::read_json(r, h.nonce);
            default: return json::read_json(r, h.reward_darks);
        }
    });
}

JsonResult read_body(Reader& r, CheckpointBody& b) {
    return json::read_struct(r, kBodyDesc, [&](std::size_t i) -> JsonResult {
        if (i == 0) return json::read_json(r, b.height);
        return json::read_json(r, b.body);
    });
}

JsonResult read_utxo(Reader& r, CheckpointUtxo& u) {
    return json::read_struct(r, kUtxoDesc, [&](std::size_t i) -> JsonResult {
        switch (i) {
            case 0: return json::read_json(r, u.commit);
            case 1: return json::read_json(r, u.output_pk);
            case 2: return json::read_json(r, u.height);
            default: return json::read_json(r, u.output);
        }
    });
}

// A JSON array of any length, each element by `element`. The form carries
// no counts, so the list grows as elements arrive.
template <class T, class F>
JsonResult read_list(Reader& r, std::vector<T>& out, F&& element) {
    // The opening of the array is taken before the first next_element; an empty array then ends
    // the loop at once and leaves the list empty.
    CV_TRY(r.begin_seq("a sequence"));
    out.clear();
    for (;;) {
        auto more = r.next_element();
        if (!more) return types::fail(std::move(more).error());
        if (!*more) return {};
        // Each element starts from a fresh value, so nothing of the previous record can carry over
        // into the next one.
        T item{};
        CV_TRY(element(r, item));
        out.push_back(std::move(item));
    }
}

JsonResult read_snapshot(Reader& r, CheckpointSnapshot& s) {
    return json::read_struct(r, kSnapshotDesc, [&](std::size_t i) -> JsonResult {
        switch (i) {
            case 0: return json::read_json(r, s.v);
            case 1: return json::read_json(r, s.network);
            case 2: return json::read_json(r, s.checkpoint_height);
            case 3: return read_list(r, s.headers, read_header);
            case 4: return read_list(r, s.recent_bodies, read_body);
            case 5: return json::read_json(r, s.burned_darks);
            default: return read_list(r, s.utxos, read_utxo);
        }
    });
}

// Only the message survives the conversion; the kind is Json whatever stopped the parse.
CheckpointError json_error(const json::Error& e) {
    return CheckpointError::with_detail(CheckpointError::Kind::Json, e.message());
}

}  // namespace

types::Result<CheckpointSnapshot, CheckpointError> read(::codec::ByteSource source,
                                                        std::span<const std::uint8_t> prefix) {
    Reader r{json::StreamInput(source, prefix)};
    CheckpointSnapshot snapshot;
    if (auto read = read_snapshot(r, snapshot); !read) return types::fail(json_error(read.error()));
    // A complete value is not enough: a second value after the snapshot, for instance, fails the
    // whole read here.
    if (auto end = r.finish(); !end) return types::fail(json_error(end.error()));
    return snapshot;
}

}  // namespace storage::checkpoint::json_form
