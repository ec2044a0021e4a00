// Hexadecimal text of secrets and ids, read in either case.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "types/result.h"

namespace wallet {

// The bytes of an even number of hexadecimal digits. The error says what is
// wrong: "Odd number of digits" or "Invalid character 'x' at position n".
types::Result<void, std::string> decode_hex(std::string_view text, std::vector<std::uint8_t>& out);
// Exactly 32 bytes; any other length is "Invalid string length".
types::Result<void, std::string> decode_hex_exact(std::string_view text, std::array<std::uint8_t, 32>& out);

}  // namespace wallet
