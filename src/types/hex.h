// Hexadecimal digits, read in either case.
#pragma once

namespace types {

// The value of one hexadecimal digit, or -1 for any other character.
constexpr int hex_value(int c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace types
