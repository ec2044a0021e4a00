/*
 * Writes a block piece by piece into a bounded peer message and offers plain functions for reading
 * blocks and headers back. The reading side only picks an entry point of the shared JSON layer by
 * input type (text, Content or Value), which then reaches the read_json overloads declared in the
 * header. The keys spelled out in the writer must stay equal to the json_form key tables, because
 * the readers look keys up there and require each one.
 */
#include "consensus/block_json.h"

namespace consensus {

// The result is the position in kHeaderKeys, the same number that the switch in read_json takes:
// "nonce" gives 8, while "Nonce" gives none. Reordering the table without the switch would put
// values into the wrong fields.
std::optional<std::size_t> header_field_index(std::string_view key) noexcept {
    for (std::size_t i = 0; i < std::size(json_form::kHeaderKeys); ++i) {
        if (json_form::kHeaderKeys[i] == key) return i;
    }
    return std::nullopt;
}

// The outer object is punctuated by hand and the two inner ones go through the object writer,
// giving {"header":{...},"body":{...}}. Each step returns at once on error, so a failed call can
// leave an unclosed object in the buffer and the caller must not send it.
types::Result<void, codec::IoError> serialize_block(const Block& block, codec::BoundedBuffer& out) {
    const BlockHeader& h = block.header;
    CV_TRY(out.write_all("{"));
    CV_TRY(out.write_json_str("header"));
    CV_TRY(out.write_all(":"));
    // The count matches the ten field calls below. A new header field has to be added here, in the
    // key and rule tables, and in both read_json and write_json.
    auto header = out.write_json_object_begin(10);
    // Checked by hand because the object handle inside the result is needed by the field calls
    // that follow.
    if (!header) return types::fail(std::move(header).error());
    CV_TRY(out.write_json_field_u32(*header, "version", h.version));
    CV_TRY(out.write_json_field_u64(*header, "height", h.height));
    CV_TRY(out.write_json_field_hash(*header, "prev_hash", h.prev_hash.bytes));
    CV_TRY(out.write_json_field_hash(*header, "utxo_root", h.utxo_root.bytes));
    CV_TRY(out.write_json_field_commitment(*header, "kernel_sum", h.kernel_sum));
    CV_TRY(out.write_json_field_hash(*header, "body_root", h.body_root.bytes));
    CV_TRY(out.write_json_field_u64(*header, "timestamp_unix", h.timestamp_unix));
    CV_TRY(out.write_json_field_u64(*header, "difficulty", h.difficulty));
    CV_TRY(out.write_json_field_u64(*header, "nonce", h.nonce));
    CV_TRY(out.write_json_field_u64(*header, "reward_darks", h.reward_darks));
    CV_TRY(out.write_json_object_end(*header));

    const ledger::BlockBody& b = block.body;
    CV_TRY(out.write_all(","));
    CV_TRY(out.write_json_str("body"));
    CV_TRY(out.write_all(":"));
    // Five field calls follow, counting the two optional offsets whether or not they are set.
    auto body = out.write_json_object_begin(5);
    if (!body) return types::fail(std::move(body).error());
    CV_TRY(out.write_json_field_inputs(*body, b.inputs));
    CV_TRY(out.write_json_field_outputs(*body, b.outputs));
    CV_TRY(out.write_json_field_kernels(*body, b.kernels));
    CV_TRY(out.write_json_field_optional_hash(*body, "stealth_offset", b.stealth_offset));
    CV_TRY(out.write_json_field_optional_hash(*body, "kernel_offset", b.kernel_offset));
    CV_TRY(out.write_json_object_end(*body));
    return out.write_all("}");
}

types::Result<Block, JsonError> deserialize_block(std::string_view text) { return codec::json::from_text<Block>(text); }
types::Result<BlockHeader, JsonError> deserialize_header(std::string_view text) {
    return codec::json::from_text<BlockHeader>(text);
}
types::Result<CompactHeader, JsonError> deserialize_compact_header(std::string_view text) {
    return codec::json::from_text<CompactHeader>(text);
}

types::Result<Block, JsonError> deserialize_block(const codec::json::Content& value) {
    return codec::json::from_content<Block>(value);
}
types::Result<Block, JsonError> deserialize_block(const codec::json::Value& value) {
    return codec::json::from_value<Block>(value);
}
types::Result<BlockHeader, JsonError> deserialize_header(const codec::json::Content& value) {
    return codec::json::from_content<BlockHeader>(value);
}
types::Result<BlockHeader, JsonError> deserialize_header(const codec::json::Value& value) {
    return codec::json::from_value<BlockHeader>(value);
}
types::Result<CompactHeader, JsonError> deserialize_compact_header(const codec::json::Content& value) {
    return codec::json::from_content<CompactHeader>(value);
}
types::Result<CompactHeader, JsonError> deserialize_compact_header(const codec::json::Value& value) {
    return codec::json::from_value<CompactHeader>(value);
}

// The list is read as one value: the result holds either the whole vector or an error, so a caller
// cannot pick out the blocks that came before a bad one.
types::Result<std::vector<Block>, JsonError> deserialize_blocks(const codec::json::Content& value) {
    return codec::json::from_content<std::vector<Block>>(value);
}
types::Result<std::vector<Block>, JsonError> deserialize_blocks(const codec::json::Value& value) {
    return codec::json::from_value<std::vector<Block>>(value);
}

}  // namespace consensus
