#include "codec/compact_hex.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include "codec/compact_hex_avx512.h"
#include "codec/string_overwrite.h"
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

// The values of `pairs` digit pairs at `d`, comma-separated, and the
// closing bracket, written from `w` on (just past the opening bracket) in
// a buffer that starts at `base`, with room for four characters a value.
// Returns the end of what was written. The budget is checked where a
// 258-byte buffer would have been flushed, so that a text both too large
// and malformed always fails the same way.
types::Result<char*, CompactHexError> put_array(const unsigned char* d, std::size_t pairs, const char* base, char* w,
                                                std::size_t limit) noexcept {
    std::size_t pending = 1;  // characters since the last check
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
    return w;
}

constexpr std::string_view kPrefix = "hex:";

types::Result<std::string, CompactHexError> expand_portable(std::string_view text, std::size_t limit) {
    std::string out;
    // A byte of two digits becomes at most four characters ("255,"), and
    // its string held at least two ("hex:" and the quotes too), so the
    // output is at most twice the input; the limit bounds it in any case.
    out.reserve(std::min(limit, 2 * text.size()));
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
        // byte and the brackets.
        const std::size_t start = out.size();
        const std::size_t pairs = digits.size() / 2;
        out.resize(start + 4 * pairs + 2);
        char* const base = out.data();
        base[start] = '[';
        auto end =
            put_array(reinterpret_cast<const unsigned char*>(digits.data()), pairs, base, base + start + 1, limit);
        if (!end) return types::fail(end.error());
        out.resize(static_cast<std::size_t>(*end - base));
        copied = i;
    }
    if (!append(text.substr(copied))) return types::fail(CompactHexError::too_large);
    return out;
}

// The same on the vector kernel, which runs through the text until it
// needs more room or a decision of the portable code. The result is written
// into a string kept longer than what it holds, so that whole 64-byte steps
// can be stored and no piece costs an allocation or a check of its own; the
// string's room is not filled before the kernel writes it.
types::Result<std::string, CompactHexError> expand_avx512(std::string_view text, std::size_t limit) {
    using Stop = avx512::ExpandRun::Stop;
    static constexpr std::size_t kStep = 16 * 1024;
    std::string out;
    // Room for the whole result, with a step's overrun, unless the limit
    // comes first: then the kernel asks for more as it goes.
    std::size_t size = std::min(limit, 2 * text.size()) + kStep;
    avx512::ExpandRun run;
    Stop stop = Stop::done;
    std::optional<CompactHexError> refused;
    auto write = [&](char* data, std::size_t n) {
        for (;;) {
            stop = avx512::expand_run(text, limit, data, n, run);
            if (stop != Stop::flaw) break;
            const std::size_t digits = run.open + 1 + kPrefix.size();
            char* const w = data + run.len;
            *w = '[';
            auto put = put_array(reinterpret_cast<const unsigned char*>(text.data() + digits), (run.close - digits) / 2,
                                 data, w + 1, limit);
            if (!put) {
                refused = put.error();
                break;
            }
            run.len = static_cast<std::size_t>(*put - data);
        }
        return run.len;
    };
    for (;;) {
        resize_and_overwrite(out, size, write);
        if (refused) return types::fail(*refused);
        if (stop != Stop::room) break;
        size = std::max(size + kStep, run.len + run.need);
    }
    switch (stop) {
        case Stop::unterminated: return types::fail(CompactHexError::unterminated);
        case Stop::bad_array: return types::fail(CompactHexError::bad_array);
        case Stop::too_large: return types::fail(CompactHexError::too_large);
        case Stop::done:
        case Stop::room:
        case Stop::flaw: break;
    }
    // Plain text goes out whole or not at all, as an append would.
    const std::size_t rest = text.size() - run.copied;
    if (rest > limit - run.len) return types::fail(CompactHexError::too_large);
    out.append(text.substr(run.copied));
    return out;
}

}  // namespace

std::string_view message(CompactHexError e) noexcept {
    switch (e) {
        case CompactHexError::bad_array: return "bad compact byte array";
        case CompactHexError::unterminated: return "unterminated string in peer message";
        case CompactHexError::too_large: return "compact peer message expands beyond its budget";
    }
    return "bad compact byte array";
}

bool kernel_available(CompactKernel kernel) noexcept {
    static const bool avx512 = avx512::available();
    return kernel == CompactKernel::portable || avx512;
}

CompactKernel best_compact_kernel() noexcept {
    return kernel_available(CompactKernel::avx512) ? CompactKernel::avx512 : CompactKernel::portable;
}

types::Result<std::string, CompactHexError> expand_compact_hex(std::string_view text, std::size_t limit,
                                                               CompactKernel kernel) {
    if (kernel == CompactKernel::avx512 && kernel_available(kernel)) return expand_avx512(text, limit);
    return expand_portable(text, limit);
}

}  // namespace codec
