// The compact codec's scans on processors with AVX-512 (F, BW, VBMI and
// VBMI2): 64 bytes a step where the portable code takes one or sixteen.
//
// Nothing here may run unless `available()` says so; the functions are
// compiled for that instruction set alone. Each gives exactly the answer
// of its portable counterpart, or says that it cannot, so that a caller
// can leave anything unusual to the portable code.
#pragma once

#include <cstddef>
#include <string_view>

namespace codec::avx512 {

bool available() noexcept;

// Where a run of expand_run() stopped, and where the next goes on.
struct ExpandRun {
    enum class Stop {
        done,          // no string is left: text[copied, end) is still to be copied
        room,          // the next array needs `need` bytes past `len`, more than `out` holds
        flaw,          // the "hex:" string text[open, close] has a bad digit: the caller writes it
        unterminated,  // a string is not closed
        bad_array,     // a "hex:" string has an odd number of digits
        too_large,     // the result would pass the limit
    };
    std::size_t i = 0;       // the scan goes on from text[i]
    std::size_t copied = 0;  // text[copied, i) is still to be copied
    std::size_t len = 0;     // out[0, len) is the result so far, never past the limit
    std::size_t open = 0;    // for `flaw`: the string's quotes
    std::size_t close = 0;
    std::size_t need = 0;  // for `room`
};

// Expands the "hex:" strings of `text` into `out` (`size` bytes) from where
// `run` stands, exactly as the portable code does, until the text is done,
// the next array would not fit, or something needs the caller: a bad digit
// (the text before the string is then written, and the array is the
// caller's to write from out[len]) or a refusal. Stores in whole 64-byte steps
// within `size`.
ExpandRun::Stop expand_run(std::string_view text, std::size_t limit, char* out, std::size_t size,
                           ExpandRun& run) noexcept;

}  // namespace codec::avx512
