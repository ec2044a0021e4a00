// UTF-8 rules shared by every reader of outside text.
// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace types {

bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept;

inline bool is_valid_utf8(std::string_view text) noexcept {
    return is_valid_utf8(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The text without leading and trailing characters of the Unicode White_Space
// property. Only well-formed characters are trimmed; malformed bytes stay.
std::string_view trim_white_space(std::string_view text) noexcept;

// The bytes as UTF-8 text: valid characters kept, and each maximal invalid
// subpart (the longest start of a character that cannot be completed)
// replaced by one U+FFFD.
std::string to_utf8_lossy(std::span<const std::uint8_t> bytes);
inline std::string to_utf8_lossy(std::string_view text) {
    return to_utf8_lossy(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace types
