// The compact encoder's byte arrays on processors with AVX-512 (F, BW,
// VBMI, VBMI2): up to 32 values read, checked and turned into hex digits a
// step.
//
// Nothing here may run unless codec::avx512::available() says so.
#pragma once

#include <cstddef>
#include <string_view>

namespace p2p::avx512 {

// Where a run of compact_run() stopped, and where the next goes on.
struct CompactRun {
    enum class Stop {
        done,          // nothing is left to compact: t[copied, end) is still to be copied
        room,          // the next piece needs `need` bytes past `len`, more than `out` holds
        unsure,        // the array at t[i] is the portable code's to decide; t[copied, i) is written
        unterminated,  // a string is not closed
    };
    std::size_t i = 0;       // the scan goes on from t[i]
    std::size_t copied = 0;  // t[copied, i) is still to be copied
    std::size_t len = 0;     // out[0, len) is the result so far
    std::size_t need = 0;    // for `room`
};

// Compacts `t` into `out` (`size` bytes) from where `run` stands, exactly
// as the portable encoder does: each byte array of at least 16 canonical
// values (no sign, no leading zero, no space, at most 255) becomes a
// "hex:" string, and each string that already begins with "hex:" has its
// "h" escaped. Runs until the text is done, the next piece would not fit,
// or an array needs the portable code. Stores in whole 64-byte steps
// within `size`.
CompactRun::Stop compact_run(std::string_view t, char* out, std::size_t size, CompactRun& run) noexcept;

}  // namespace p2p::avx512
