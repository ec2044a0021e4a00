// The capped buffer that every peer-message writer writes into.
//
// The cap is hard: a write that would take the buffer past it appends
// nothing and fails, so a message too large to send is refused at the first
// piece that does not fit rather than after it has been built in full. The
// error text names 4194304 bytes whatever the cap, because that is the limit
// peers enforce on a line; the larger cap only leaves room for the compact
// "hex:" form to be made from the text afterwards.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "codec/io/io_error.h"
#include "codec/json/writer.h"
#include "types/result.h"

namespace codec {

inline constexpr std::string_view kPeerMessageTooLarge = "peer message exceeds 4194304 bytes";

class BoundedBuffer {
public:
    // For a message sent as plain text.
    static constexpr std::size_t kPlainCap = 4'194'303;
    // For a message whose compact "hex:" form is made from the text later.
    static constexpr std::size_t kCompactCap = 8'388'608;

    explicit BoundedBuffer(std::size_t cap) noexcept : cap_(cap) {}

    // Appends the bytes when they fit under the cap (reaching it exactly is
    // allowed); otherwise appends nothing and fails with an invalid-data error.
    types::Result<void, IoError> write_all(std::string_view bytes);
    types::Result<void, IoError> write_all(std::span<const std::uint8_t> bytes) {
        return write_all(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }

    // A JSON string, escaped, each piece through write_all.
    types::Result<void, IoError> write_json_str(std::string_view text);
    // "[" then the 32 values in decimal separated by "," then "]", each piece
    // through write_all. Always integers; never a hex string.
    types::Result<void, IoError> write_json_bytes32(const std::array<std::uint8_t, 32>& bytes);

    // --- objects written member by member (block headers and bodies) ---

    // Tracks whether a member has been written, for the separating comma.
    struct Object {
        bool first = true;
        bool empty = false;  // an object of no members, closed when opened
    };

    // "{", or "{}" at once for an object that will have no members.
    types::Result<Object, IoError> write_json_object_begin(std::size_t member_count = 1);
    // "," unless first, the name, ":" and the number in decimal.
    types::Result<void, IoError> write_json_field_u32(Object& o, std::string_view name, std::uint32_t v);
    types::Result<void, IoError> write_json_field_u64(Object& o, std::string_view name, std::uint64_t v);
    // "," unless first, the name, ":" and a 32-byte array.
    types::Result<void, IoError> write_json_field_hash(Object& o, std::string_view name,
                                                       const std::array<std::uint8_t, 32>& bytes);
    types::Result<void, IoError> write_json_field_commitment(Object& o, std::string_view name,
                                                             const std::array<std::uint8_t, 32>& bytes);
    // As write_json_field_hash, or null for an absent value.
    types::Result<void, IoError> write_json_field_optional_hash(
        Object& o, std::string_view name, const std::optional<std::array<std::uint8_t, 32>>& bytes);
    // A member whose value is any record with a JSON writer, compact.
    template <class T>
    types::Result<void, IoError> write_json_field(Object& o, std::string_view name, const T& value) {
        CV_TRY(field_name(o, name));
        json::Writer<BoundedBuffer> w(*this);
        return write_json(w, value);
    }
    // The "inputs", "outputs" and "kernels" members of a block body.
    template <class List>
    types::Result<void, IoError> write_json_field_inputs(Object& o, const List& inputs) {
        return write_json_field(o, "inputs", inputs);
    }
    template <class List>
    types::Result<void, IoError> write_json_field_outputs(Object& o, const List& outputs) {
        return write_json_field(o, "outputs", outputs);
    }
    template <class List>
    types::Result<void, IoError> write_json_field_kernels(Object& o, const List& kernels) {
        return write_json_field(o, "kernels", kernels);
    }
    // "}", unless the object was closed when it was opened.
    types::Result<void, IoError> write_json_object_end(Object& o);

    std::string_view view() const noexcept { return data_; }
    std::size_t size() const noexcept { return data_.size(); }
    std::size_t cap() const noexcept { return cap_; }
    std::string take() && { return std::move(data_); }

private:
    types::Result<void, IoError> field_name(Object& o, std::string_view name);

    std::size_t cap_;
    std::string data_;
};

}  // namespace codec
