/*
 * Builds the reader's error texts as plain strings, keeping no state between calls. A describe
 * function first words the value that was found, and the caller passes that phrase on as
 * `unexpected` to invalid_type or invalid_value. Lists of allowed names go through
 * expected_variants, whose result unknown_variant and unknown_field embed in their own text.
 */
#include "codec/json/shapes.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace codec::json::msg {

namespace {

// Joins pieces with appends; keeps clear of the char-pointer-plus-string
// operator, which GCC 12 misreads as an overlapping copy.
std::string join(std::initializer_list<std::string_view> pieces) {
    std::string out;
    // The pieces are views, so whatever they point at must outlive this call; a std::to_string
    // temporary in the caller's return statement does.
    for (std::string_view p : pieces) out.append(p);
    return out;
}

}  // namespace

std::string expected_variants(std::span<const std::string_view> names) {
    switch (names.size()) {
        case 0: return "there are no variants";
        case 1: return join({"`", names[0], "`"});
        case 2: return join({"`", names[0], "` or `", names[1], "`"});
        default: break;
    }
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i != 0) out.append(", ");
        out.append("`").append(names[i]).append("`");
    }
    return out;
}

std::string invalid_type(std::string_view unexpected, std::string_view expected) {
    return join({"invalid type: ", unexpected, ", expected ", expected});
}

std::string invalid_value(std::string_view unexpected, std::string_view expected) {
    return join({"invalid value: ", unexpected, ", expected ", expected});
}

std::string invalid_length(std::size_t length, std::string_view expected) {
    return join({"invalid length ", std::to_string(length), ", expected ", expected});
}

std::string unknown_variant(std::string_view found, std::span<const std::string_view> names) {
    return join({"unknown variant `", found, "`, expected ", expected_variants(names)});
}

std::string missing_field(std::string_view key) { return join({"missing field `", key, "`"}); }

std::string duplicate_field(std::string_view key) { return join({"duplicate field `", key, "`"}); }

std::string unknown_field(std::string_view key, std::span<const std::string_view> keys) {
    // Without this case the text would end in "expected there are no variants".
    if (keys.empty()) return join({"unknown field `", key, "`, there are no fields"});
    return join({"unknown field `", key, "`, expected ", expected_variants(keys)});
}

std::string describe_unsigned(std::uint64_t v) { return join({"integer `", std::to_string(v), "`"}); }

std::string describe_signed(std::int64_t v) { return join({"integer `", std::to_string(v), "`"}); }

std::string describe_float(double v) {
    char buf[64];
    std::string text;
    // NaN and the infinities are worded apart because they contain no `.` or `e`, so the check
    // below would turn "inf" into "inf.0".
    if (std::isnan(v)) {
        text = "NaN";
    } else if (std::isinf(v)) {
        text = v < 0 ? "-inf" : "inf";
    } else {
        // to_chars writes the shortest text that reads back as v, without a terminator, so end
        // marks the length: 2.0 gives "2", which then gains ".0", while 1e30 gives "1e+30" and
        // stays.
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
        text.assign(buf, ec == std::errc() ? end : buf);
        // A float is always shown as one, 1.0 rather than 1.
        if (text.find_first_of(".eE") == std::string::npos) text += ".0";
    }
    return join({"floating point `", text, "`"});
}

std::string describe_bool(bool v) { return v ? "boolean `true`" : "boolean `false`"; }

std::string describe_string(std::string_view s) {
    std::string out = "string \"";
    for (char ch : s) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass for a control
        // character below 0x20.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char esc[8];
                    // NOLINTNEXTLINE(cert-err33-c) the longest escape, the one for 0x7f, fits.
                    std::snprintf(esc, sizeof esc, "\\u{%x}", c);
                    out += esc;
                } else {
                    out += ch;
                }
        }
    }
    out += "\"";
    return out;
}

}  // namespace codec::json::msg
