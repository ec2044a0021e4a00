// A 32-byte digest: block and transaction ids, Merkle roots, fingerprints.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "types/error.h"
#include "types/result.h"

namespace types {

struct Hash256 {
    std::array<std::uint8_t, 32> bytes{};

    // Parses 64 hexadecimal digits in either case. The text is not trimmed;
    // an odd length or any non-digit byte is InvalidHex, and a well-formed
    // text of any other length is InvalidHashLength.
    static Result<Hash256, TypesError> from_hex(std::string_view text);
    // 64 lower-case hexadecimal digits.
    std::string fmt() const;

    const std::uint8_t* data() const noexcept { return bytes.data(); }
    std::uint8_t* data() noexcept { return bytes.data(); }
    static constexpr std::size_t size() noexcept { return 32; }

    friend auto operator<=>(const Hash256&, const Hash256&) = default;
    friend bool operator==(const Hash256&, const Hash256&) = default;
};

// Lower-case hexadecimal of any byte string, two digits per byte.
std::string to_hex(const std::uint8_t* data, std::size_t size);

// Writes the bare text form; a width or fill set on the stream is ignored
// (and reset), because the text forms are fixed.
std::ostream& operator<<(std::ostream& os, const Hash256& h);

}  // namespace types
