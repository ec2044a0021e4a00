#include "codec/compact_hex.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "types/hex.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace codec {
namespace {

// The index of the quote that closes the string opened just before `from`,
// skipping escaped characters; npos when the text ends first. Strings
// without a backslash, nearly all of them, are found by two scans at
// memchr's speed.
std::size_t closing_quote(std::string_view text, std::size_t from) noexcept {
    if (from >= text.size()) return std::string_view::npos;
    const char* base = text.data();
    const void* quote = std::memchr(base + from, '"', text.size() - from);
    if (quote == nullptr) return std::string_view::npos;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(quote) - base);
    if (std::memchr(base + from, '\\', at - from) == nullptr) return at;
    for (std::size_t i = from; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
        } else if (text[i] == '"') {
            return i;
        }
    }
    return std::string_view::npos;
}

// The value of each hex digit (either case), 0xFF for every other byte.
constexpr std::array<std::uint8_t, 256> kHexValue = [] {
    std::array<std::uint8_t, 256> t{};
    for (std::size_t c = 0; c < 256; ++c) {
        const int v = types::hex_value(static_cast<int>(c));
        t[c] = v < 0 ? 0xFF : static_cast<std::uint8_t>(v);
    }
    return t;
}();

// Each byte value as a comma and its decimal digits (",0" .. ",255"),
// padded so that four bytes can always be read from after the comma.
struct Decimal {
    std::array<char, 5> text;
    std::uint8_t len;
};
constexpr std::array<Decimal, 256> kDecimal = [] {
    std::array<Decimal, 256> t{};
    for (std::size_t v = 0; v < 256; ++v) {
        Decimal& d = t[v];
        d.text[0] = ',';
        std::size_t n = 1;
        if (v >= 100) d.text[n++] = static_cast<char>('0' + v / 100);
        if (v >= 10) d.text[n++] = static_cast<char>('0' + v / 10 % 10);
        d.text[n++] = static_cast<char>('0' + v % 10);
        d.len = static_cast<std::uint8_t>(n);
    }
    return t;
}();

// The byte values of the next 16 digits (8 pairs, either case) into
// out[0..8); false, and `out` undefined, when any of them is not a digit.
// SSE2 is part of every x86-64 processor; elsewhere the table does it.
bool decode_8_pairs(const unsigned char* d, std::uint8_t* out) noexcept {
#if defined(__SSE2__)
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d));
    // Signed compares: bytes from 0x80 up are negative and fail both ranges.
    const __m128i digit =
        _mm_and_si128(_mm_cmpgt_epi8(c, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(c, _mm_set1_epi8('9' + 1)));
    const __m128i lower = _mm_or_si128(c, _mm_set1_epi8(0x20));
    const __m128i letter =
        _mm_and_si128(_mm_cmpgt_epi8(lower, _mm_set1_epi8('a' - 1)), _mm_cmplt_epi8(lower, _mm_set1_epi8('f' + 1)));
    if (_mm_movemask_epi8(_mm_or_si128(digit, letter)) != 0xFFFF) return false;
    const __m128i nibble = _mm_or_si128(_mm_and_si128(digit, _mm_sub_epi8(c, _mm_set1_epi8('0'))),
                                        _mm_andnot_si128(digit, _mm_sub_epi8(lower, _mm_set1_epi8('a' - 10))));
    // Little-endian 16-bit lanes hold (first digit, second digit).
    const __m128i hi = _mm_slli_epi16(_mm_and_si128(nibble, _mm_set1_epi16(0x00FF)), 4);
    const __m128i lo = _mm_srli_epi16(nibble, 8);
    const __m128i bytes = _mm_packus_epi16(_mm_or_si128(hi, lo), _mm_setzero_si128());
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), bytes);
    return true;
#else
    unsigned bad = 0;
    for (std::size_t k = 0; k < 8; ++k) {
        const unsigned hi = kHexValue[d[2 * k]];
        const unsigned lo = kHexValue[d[2 * k + 1]];
        bad |= hi | lo;
        out[k] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return bad <= 15;
#endif
}

// Written characters between two checks of the budget: the old buffer's
// flush point.
constexpr std::size_t kCheckEvery = 4 * 64 + 2 - 5;

}  // namespace

std::string_view message(CompactHexError e) noexcept {
    switch (e) {
        case CompactHexError::bad_array: return "bad compact byte array";
        case CompactHexError::unterminated: return "unterminated string in peer message";
        case CompactHexError::too_large: return "compact peer message expands beyond its budget";
    }
    return "bad compact byte array";
}

types::Result<std::string, CompactHexError> expand_compact_hex(std::string_view text, std::size_t limit) {
    static constexpr std::string_view kPrefix = "hex:";
    std::string out;
    // A byte of two digits becomes at most four characters ("255,"), so the
    // output is at most twice the input; the limit bounds it in any case.
    out.reserve(std::min(limit, text.size() + text.size() / 2));
    auto append = [&](std::string_view piece) -> bool {
        if (piece.size() > limit - out.size()) return false;
        out.append(piece);
        return true;
    };

    std::size_t copied = 0;  // text[copied, i) is still to be copied
    std::size_t i = 0;
    while (i < text.size()) {
        const char* quote = static_cast<const char*>(std::memchr(text.data() + i, '"', text.size() - i));
        if (quote == nullptr) break;
        const auto open = static_cast<std::size_t>(quote - text.data());
        const std::size_t close = closing_quote(text, open + 1);
        if (close == std::string_view::npos) return types::fail(CompactHexError::unterminated);
        const std::string_view body = text.substr(open + 1, close - open - 1);
        i = close + 1;
        if (body.substr(0, kPrefix.size()) != kPrefix) continue;

        const std::string_view digits = body.substr(kPrefix.size());
        if (digits.size() % 2 != 0) return types::fail(CompactHexError::bad_array);
        if (!append(text.substr(copied, open - copied))) return types::fail(CompactHexError::too_large);
        // The array is written in place, into room for four characters a
        // byte and the brackets. The budget is checked where a 258-byte
        // buffer would have been flushed, so that a text both too large and
        // malformed always fails the same way.
        const std::size_t start = out.size();
        const std::size_t pairs = digits.size() / 2;
        out.resize(start + 4 * pairs + 2);
        char* const base = out.data();
        char* w = base + start;
        *w++ = '[';
        std::size_t pending = 1;  // characters since the last check
        const auto* d = reinterpret_cast<const unsigned char*>(digits.data());
        // One value out, the comma first but for the first value.
        const auto put = [&](unsigned value, std::size_t skip) noexcept {
            const Decimal& dec = kDecimal[value];
            std::memcpy(w, dec.text.data() + skip, 4);
            w += dec.len - skip;
            pending += dec.len - skip;
        };
        const auto over_budget = [&]() noexcept {
            if (pending <= kCheckEvery) return false;
            pending = 0;
            return static_cast<std::size_t>(w - base) > limit;
        };
        std::size_t k = 0;
        // Eight values at a time while whole groups are left; a group with a
        // flaw is left to the loop below, which fails at its first bad pair
        // after the checks before it, as one pair at a time would.
        std::uint8_t group[8];
        while (pairs - k >= 8 && decode_8_pairs(d + 2 * k, group)) {
            for (std::size_t j = 0; j < 8; ++j) {
                put(group[j], k + j == 0 ? 1 : 0);
                if (over_budget()) return types::fail(CompactHexError::too_large);
            }
            k += 8;
        }
        for (; k < pairs; ++k) {
            const unsigned hi = kHexValue[d[2 * k]];
            const unsigned lo = kHexValue[d[2 * k + 1]];
            if ((hi | lo) > 15) return types::fail(CompactHexError::bad_array);
            put(hi * 16 + lo, k == 0 ? 1 : 0);
            if (over_budget()) return types::fail(CompactHexError::too_large);
        }
        *w++ = ']';
        if (static_cast<std::size_t>(w - base) > limit) return types::fail(CompactHexError::too_large);
        out.resize(static_cast<std::size_t>(w - base));
        copied = i;
    }
    if (!append(text.substr(copied))) return types::fail(CompactHexError::too_large);
    return out;
}

}  // namespace codec
