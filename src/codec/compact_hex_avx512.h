// The compact codec's scans on processors with AVX-512 (F, BW, VBMI and
// VBMI2): 64 bytes a step where the portable code takes one or sixteen.
//
// Nothing here may run unless `available()` says so; the functions are
// compiled for that instruction set alone. Each gives exactly the answer
// of its portable counterpart, or says that it cannot, so that a caller
// can leave anything unusual to the portable code.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace codec::avx512 {

bool available() noexcept;

// The quotes, backslashes and opening brackets of one 64-byte block of a
// text (the block at `at`, counted from the text's start; bit i is byte
// at + i). Scans that go forward through a text keep the last block, so
// that the short strings of a message cost a few mask operations each.
struct Block {
    std::size_t at = std::string_view::npos;
    std::uint64_t quote = 0;
    std::uint64_t escape = 0;
    std::uint64_t bracket = 0;
};

// Fills `b` with the block of `text` that starts at `at`.
void load_block(std::string_view text, std::size_t at, Block& b) noexcept;

// The first byte at or after `from` whose bit is in `pick(b)`, npos when
// there is none; `escaped` is set when a backslash comes before it.
template <class Pick>
std::size_t next_in(std::string_view text, std::size_t from, Block& b, Pick pick, bool& escaped) noexcept {
    escaped = false;
    while (from < text.size()) {
        const std::size_t at = from & ~std::size_t{63};
        if (b.at != at) load_block(text, at, b);
        const std::uint64_t keep = ~std::uint64_t{0} << (from - at);
        const std::uint64_t hit = pick(b) & keep;
        const std::uint64_t escape = b.escape & keep;
        if (hit != 0) {
            escaped = escaped || (escape & ((hit & (0 - hit)) - 1)) != 0;
            return at + static_cast<std::size_t>(std::countr_zero(hit));
        }
        escaped = escaped || escape != 0;
        from = at + 64;
    }
    return std::string_view::npos;
}

// The first quote at or after `from`.
inline std::size_t next_quote(std::string_view text, std::size_t from, Block& b) noexcept {
    bool escaped = false;
    return next_in(
        text, from, b, [](const Block& k) { return k.quote; }, escaped);
}

// The first quote or opening bracket at or after `from`.
inline std::size_t next_quote_or_bracket(std::string_view text, std::size_t from, Block& b) noexcept {
    bool escaped = false;
    return next_in(
        text, from, b, [](const Block& k) { return k.quote | k.bracket; }, escaped);
}

// The index of the quote that closes the string opened just before `from`,
// skipping each character after a backslash; npos when the text ends first.
std::size_t closing_quote(std::string_view text, std::size_t from) noexcept;

// The quote that closes the string opened just before `from`, as
// closing_quote() above finds it, from the kept block when no backslash
// comes first.
inline std::size_t closing_quote(std::string_view text, std::size_t from, Block& b) noexcept {
    bool escaped = false;
    const std::size_t quote = next_in(
        text, from, b, [](const Block& k) { return k.quote; }, escaped);
    return escaped ? closing_quote(text, from) : quote;
}

// Where a run of expand_run() stopped, and where the next goes on.
struct ExpandRun {
    enum class Stop {
        done,          // no string is left: text[copied, end) is still to be copied
        room,          // the next array needs `need` bytes more than `out` holds past `len`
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

// The byte values of the `pairs` digit pairs at `digits` (either case),
// written in decimal, each followed by a comma ("0,255,"). Returns the end
// of what was written, or nullptr when any digit is not hexadecimal (what
// was written is then garbage). Stores in whole 64-byte steps, so `out`
// must have room for 64 bytes past the last comma.
char* expand_pairs(const char* digits, std::size_t pairs, char* out) noexcept;

}  // namespace codec::avx512
