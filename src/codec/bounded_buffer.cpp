/*
 * Builds JSON text in a string that never outgrows its cap. Appends go through write_all, except
 * for one in write_json_bytes32 that makes the same check itself, and the first failure is passed
 * straight up. An object is opened, given its members through an Object that remembers whether a
 * comma is due, then closed. Pieces written before a failure stay in the buffer, so its text is
 * then incomplete.
 */
#include "codec/bounded_buffer.h"

#include <charconv>

namespace codec {

types::Result<void, IoError> BoundedBuffer::write_all(std::string_view bytes) {
    if (bytes.empty()) return {};
    // The subtraction cannot wrap, because data_ never exceeds cap_, whereas adding the two sizes
    // could overflow. With a cap of 10 and 7 bytes held, 3 more fit and 4 fail.
    if (bytes.size() > cap_ - data_.size()) {
        return types::fail(IoError::invalid_data(std::string(kPeerMessageTooLarge)));
    }
    data_.append(bytes);
    return {};
}

types::Result<void, IoError> BoundedBuffer::write_json_str(std::string_view text) {
    return json::detail::write_escaped(*this, text);
}

types::Result<void, IoError> BoundedBuffer::write_json_bytes32(const std::array<std::uint8_t, 32>& bytes) {
    // When the whole array fits, the pieces would all go in: append them at
    // once. Otherwise go piece by piece, so the buffer ends exactly where the
    // first piece that does not fit begins.
    char text[2 + 4 * 32];
    // At most 129 characters: 32 values of three digits, 31 commas and two brackets.
    const std::size_t len = json::detail::format_byte_array(text, bytes);
    if (len <= cap_ - data_.size()) {
        data_.append(text, len);
        return {};
    }
    CV_TRY(write_all("["));
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) CV_TRY(write_all(","));
        char buf[4];
        const char* end = std::to_chars(buf, buf + sizeof buf, bytes[i]).ptr;
        CV_TRY(write_all(std::string_view(buf, static_cast<std::size_t>(end - buf))));
    }
    return write_all("]");
}

// Only zero matters in `member_count`; any other number opens the object the same way.
types::Result<BoundedBuffer::Object, IoError> BoundedBuffer::write_json_object_begin(std::size_t member_count) {
    Object o;
    if (member_count == 0) {
        CV_TRY(write_all("{}"));
        o.empty = true;
        return o;
    }
    CV_TRY(write_all("{"));
    return o;
}

types::Result<void, IoError> BoundedBuffer::field_name(Object& o, std::string_view name) {
    if (!o.first) CV_TRY(write_all(","));
    o.first = false;
    CV_TRY(write_json_str(name));
    return write_all(":");
}

types::Result<void, IoError> BoundedBuffer::write_json_field_u32(Object& o, std::string_view name, std::uint32_t v) {
    return write_json_field_u64(o, name, v);
}

types::Result<void, IoError> BoundedBuffer::write_json_field_u64(Object& o, std::string_view name, std::uint64_t v) {
    CV_TRY(field_name(o, name));
    // The largest 64-bit value has 20 digits, so the conversion cannot run out of room.
    char buf[24];
    const char* end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    return write_all(std::string_view(buf, static_cast<std::size_t>(end - buf)));
}

types::Result<void, IoError> BoundedBuffer::write_json_field_hash(Object& o, std::string_view name,
                                                                  const std::array<std::uint8_t, 32>& bytes) {
    CV_TRY(field_name(o, name));
    return write_json_bytes32(bytes);
}

types::Result<void, IoError> BoundedBuffer::write_json_field_commitment(Object& o, std::string_view name,
                                                                        const std::array<std::uint8_t, 32>& bytes) {
    return write_json_field_hash(o, name, bytes);
}

types::Result<void, IoError> BoundedBuffer::write_json_field_optional_hash(
    Object& o, std::string_view name, const std::optional<std::array<std::uint8_t, 32>>& bytes) {
    CV_TRY(field_name(o, name));
    // The name is already written, so an absent value must still put something after the colon.
    if (!bytes) return write_all("null");
    return write_json_bytes32(*bytes);
}

types::Result<void, IoError> BoundedBuffer::write_json_object_end(Object& o) {
    if (o.empty) return {};
    return write_all("}");
}

}  // namespace codec
