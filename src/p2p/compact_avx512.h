// The compact encoder's byte arrays on processors with AVX-512 (F, BW,
// VBMI, VBMI2): up to 32 values read, checked and turned into hex digits a
// step.
//
// Nothing here may run unless codec::avx512::available() says so.
#pragma once

#include <cstddef>
#include <string_view>

namespace p2p::avx512 {

// What became of the array whose opening bracket is t[open].
struct ArrayScan {
    enum class Kind {
        compacted,  // a "hex:" string of `written` characters is at `out`; the array ends before t[end]
        refused,    // not an array of 16 or more canonical byte values
        unsure,     // something unusual: the portable code must decide
    };
    Kind kind = Kind::unsure;
    std::size_t end = 0;
    std::size_t written = 0;
};

// Reads the array at t[open] as the portable encoder does (canonical byte
// values: no sign, no leading zero, no space, at most 255; at least 16 of
// them) and writes its "hex:" string, quotes included, to `out`. Stores in
// whole 64-byte steps: `out` must have room for the array's length in the
// text plus 70 bytes.
ArrayScan byte_array_to_hex(std::string_view t, std::size_t open, char* out) noexcept;

}  // namespace p2p::avx512
