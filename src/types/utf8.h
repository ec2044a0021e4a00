// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace types {

bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept;

inline bool is_valid_utf8(std::string_view text) noexcept {
    return is_valid_utf8(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace types
