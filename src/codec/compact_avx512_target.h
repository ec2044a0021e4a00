// What the compact codec's AVX-512 files share: the vector header and the
// instruction set they are compiled for, function by function. Included
// only by those files (and only on x86-64), since it also quiets a warning
// for the rest of the file. Holds the scan for strings that both the
// decoder and the encoder run, inlined into each.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
// g++ 12's AVX-512 header starts several intrinsics from an undefined vector
// and then reports it as uninitialised wherever they are inlined (GCC bug
// 105593); the warning concerns the header, not this code.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

// Every function that touches a vector is compiled for these instructions
// and inlined only into others that are; none of them is reached unless
// codec::avx512::available() is true.
#define CV_AVX512 [[gnu::target("avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2,bmi,bmi2,popcnt")]]
#define CV_AVX512_INLINE \
    [[gnu::target("avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2,bmi,bmi2,popcnt"), gnu::always_inline]] inline

namespace codec::avx512 {

// The bytes of a step of at most 64, where `left` bytes are left.
CV_AVX512_INLINE __mmask64 step_mask(std::size_t left) noexcept {
    return left >= 64 ? ~std::uint64_t{0} : _bzhi_u64(~std::uint64_t{0}, static_cast<unsigned>(left));
}

// Those bytes from `p`; none is read past them. A masked load costs
// several plain ones on some processors, so only a text's last step takes
// one.
CV_AVX512_INLINE __m512i load_step(const char* p, std::size_t left) noexcept {
    if (left >= 64) return _mm512_loadu_si512(p);
    return _mm512_maskz_loadu_epi8(step_mask(left), p);
}

// The `n` bytes at `from` to `to`, in whole 64-byte stores; nothing is
// read from `end` on.
CV_AVX512_INLINE void copy_text(const char* from, std::size_t n, const char* end, char* to) noexcept {
    for (; n >= 64; n -= 64, from += 64, to += 64) _mm512_storeu_si512(to, _mm512_loadu_si512(from));
    if (n != 0) _mm512_storeu_si512(to, load_step(from, static_cast<std::size_t>(end - from)));
}

// The quotes, backslashes and opening brackets of one 64-byte block of a
// text (the block at `at`, counted from the text's start; bit i is byte
// at + i), and of the block after it. Scans that go forward through a text
// keep them, so that the short strings of a message cost a few mask
// operations each; the block after is compared before the scan reaches it,
// so that moving on waits for no load.
struct Block {
    std::size_t at = std::string_view::npos;
    std::uint64_t quote = 0;
    std::uint64_t escape = 0;
    std::uint64_t bracket = 0;
    std::uint64_t next_quote = 0;
    std::uint64_t next_escape = 0;
    std::uint64_t next_bracket = 0;
};

// The masks of the block at `at`, all zero when it starts past the text.
CV_AVX512_INLINE void block_masks(std::string_view text, std::size_t at, std::uint64_t& quote, std::uint64_t& escape,
                                  std::uint64_t& bracket) noexcept {
    if (at >= text.size()) {
        quote = escape = bracket = 0;
        return;
    }
    const __mmask64 m = step_mask(text.size() - at);
    const __m512i c = load_step(text.data() + at, text.size() - at);
    quote = _mm512_mask_cmpeq_epi8_mask(m, c, _mm512_set1_epi8('"'));
    escape = _mm512_mask_cmpeq_epi8_mask(m, c, _mm512_set1_epi8('\\'));
    bracket = _mm512_mask_cmpeq_epi8_mask(m, c, _mm512_set1_epi8('['));
}

CV_AVX512_INLINE void fill_block(std::string_view text, std::size_t at, Block& b) noexcept {
    if (at == b.at + 64) {
        b.quote = b.next_quote;
        b.escape = b.next_escape;
        b.bracket = b.next_bracket;
    } else {
        block_masks(text, at, b.quote, b.escape, b.bracket);
    }
    b.at = at;
    block_masks(text, at + 64, b.next_quote, b.next_escape, b.next_bracket);
}

// The first byte at or after `from` whose bit is in `pick(b)`, npos when
// there is none; `escaped` is set when a backslash comes before it.
template <class Pick>
CV_AVX512_INLINE std::size_t next_in(std::string_view text, std::size_t from, Block& b, Pick pick,
                                     bool& escaped) noexcept {
    escaped = false;
    while (from < text.size()) {
        const std::size_t at = from & ~std::size_t{63};
        if (b.at != at) fill_block(text, at, b);
        const std::uint64_t keep = ~std::uint64_t{0} << (from - at);
        const std::uint64_t hit = pick(b) & keep;
        const std::uint64_t escape = b.escape & keep;
        if (hit != 0) {
            escaped = escaped || (escape & (_blsi_u64(hit) - 1)) != 0;
            return at + static_cast<std::size_t>(std::countr_zero(hit));
        }
        escaped = escaped || escape != 0;
        from = at + 64;
    }
    return std::string_view::npos;
}

// The index of the quote that closes the string opened just before `from`,
// skipping each character after a backslash; npos when the text ends first.
std::size_t closing_quote(std::string_view text, std::size_t from) noexcept;

// The same, from the kept block when no backslash comes first.
CV_AVX512_INLINE std::size_t closing_quote(std::string_view text, std::size_t from, Block& b) noexcept {
    bool escaped = false;
    const std::size_t quote = next_in(
        text, from, b, [](const Block& k) { return k.quote; }, escaped);
    return escaped ? closing_quote(text, from) : quote;
}

}  // namespace codec::avx512
