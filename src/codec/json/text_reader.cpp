/*
 * Appends decoded code points as UTF-8 and words parsed numbers for type errors.
 */
#include "codec/json/text_reader.h"

namespace codec::json::detail {

void append_utf8(std::string& out, std::uint32_t cp) {
    auto put = [&](std::uint32_t v) { out.push_back(static_cast<char>(static_cast<unsigned char>(v))); };
    if (cp < 0x80) {
        put(cp);
    } else if (cp < 0x800) {
        put(0xC0 | (cp >> 6));
        put(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        // U+20AC gives E2 82 AC. Surrogates are not checked for here; string_body pairs or refuses
        // them first.
        put(0xE0 | (cp >> 12));
        put(0x80 | ((cp >> 6) & 0x3F));
        put(0x80 | (cp & 0x3F));
    } else {
        put(0xF0 | (cp >> 18));
        put(0x80 | ((cp >> 12) & 0x3F));
        put(0x80 | ((cp >> 6) & 0x3F));
        put(0x80 | (cp & 0x3F));
    }
}

std::string describe(const Number& n) {
    // Only the member that type selects is current, as the reader reuses one Number.
    switch (n.type) {
        case Number::Type::u64: return msg::describe_unsigned(n.u);
        case Number::Type::i64: return msg::describe_signed(n.i);
        case Number::Type::f64: break;
    }
    return msg::describe_float(n.f);
}

}  // namespace codec::json::detail
