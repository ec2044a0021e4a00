/*
 * Decodes hexadecimal text in two passes: the first refuses bad input, the second writes bytes, so
 * no half-decoded result is left behind. decode_hex sizes a vector to the text, while
 * decode_hex_exact fills a fixed array.
 */
#include "wallet/hex.h"

#include "types/hex.h"

namespace wallet {

namespace {

std::string invalid_character(char c, std::size_t at) {
    std::string out = "Invalid character '";
    out += c;
    out += "' at position ";
    out += std::to_string(at);
    return out;
}

}  // namespace

types::Result<void, std::string> decode_hex(std::string_view text, std::vector<std::uint8_t>& out) {
    // Cleared first, so on failure the caller finds an empty vector, not old bytes.
    out.clear();
    // Characters are checked before the length, as a typo is the likelier fault.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (types::hex_value(static_cast<unsigned char>(text[i])) < 0) {
            return types::fail(invalid_character(text[i], i));
        }
    }
    if (text.size() % 2 != 0) return types::fail(std::string("Odd number of digits"));
    out.resize(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        // The first digit of a pair is the high half: "a7" gives 10 * 16 + 7 = 167.
        out[i] = static_cast<std::uint8_t>(types::hex_value(static_cast<unsigned char>(text[2 * i])) * 16 +
                                           types::hex_value(static_cast<unsigned char>(text[2 * i + 1])));
    }
    return {};
}

types::Result<void, std::string> decode_hex_exact(std::string_view text, std::array<std::uint8_t, 32>& out) {
    if (text.size() % 2 != 0) return types::fail(std::string("Odd number of digits"));
    // Length is tested before characters here, and an odd length has its own message: 63 digits
    // are reported as odd, 62 as the wrong length. On failure out keeps its former contents.
    if (text.size() != 64) return types::fail(std::string("Invalid string length"));
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (types::hex_value(static_cast<unsigned char>(text[i])) < 0) {
            return types::fail(invalid_character(text[i], i));
        }
    }
    for (std::size_t i = 0; i < 32; ++i) {
        out[i] = static_cast<std::uint8_t>(types::hex_value(static_cast<unsigned char>(text[2 * i])) * 16 +
                                           types::hex_value(static_cast<unsigned char>(text[2 * i + 1])));
    }
    return {};
}

}  // namespace wallet
