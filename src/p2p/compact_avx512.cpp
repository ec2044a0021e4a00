#include "p2p/compact_avx512.h"

#if defined(__x86_64__)

#if defined(__GNUC__) && !defined(__clang__)
// g++ 12's AVX-512 header starts several intrinsics from an undefined vector
// and then reports it as uninitialised wherever they are inlined (GCC bug
// 105593); the warning concerns the header, not this code.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <algorithm>
#include <cstdint>

#define CV_AVX512 [[gnu::target("avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2,bmi,bmi2,popcnt")]]

namespace p2p::avx512 {

CV_AVX512 ArrayScan byte_array_to_hex(std::string_view t, std::size_t open, char* out) noexcept {
    using Kind = ArrayScan::Kind;
    const char* p = t.data() + open + 1;
    const char* const end = t.data() + t.size();
    // Not even a first digit: refused at once, as the portable code does.
    if (p == end || static_cast<unsigned char>(*p - '0') > 9) return {Kind::refused};

    // byte i - 1 (i - 2) of a vector at byte i
    const __m512i iota =
        _mm512_set_epi8(63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46, 45, 44, 43, 42, 41, 40,
                        39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16,
                        15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    const __m512i back1 = _mm512_sub_epi8(iota, _mm512_set1_epi8(1));
    const __m512i back2 = _mm512_sub_epi8(iota, _mm512_set1_epi8(2));
    // 10·d and 100·d for a digit d, by table (every 128-bit lane the same).
    const __m512i times10 =
        _mm512_broadcast_i32x4(_mm_setr_epi8(0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 0, 0, 0, 0, 0, 0));
    const __m512i times100 =
        _mm512_broadcast_i32x4(_mm_setr_epi8(0, 100, static_cast<char>(200), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
    const __m512i hex = _mm512_broadcast_i32x4(
        _mm_setr_epi8('0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'));

    constexpr std::string_view kOpen = "\"hex:";
    char* w = std::copy(kOpen.begin(), kOpen.end(), out);
    std::size_t count = 0;
    for (;;) {
        const auto left = static_cast<std::size_t>(end - p);
        if (left == 0) return {Kind::unsure};
        const __mmask64 m = left >= 64 ? ~std::uint64_t{0} : _bzhi_u64(~std::uint64_t{0}, static_cast<unsigned>(left));
        // A masked load costs several plain ones on some processors.
        const __m512i c = left >= 64 ? _mm512_loadu_si512(p) : _mm512_maskz_loadu_epi8(m, p);
        const __m512i v = _mm512_sub_epi8(c, _mm512_set1_epi8('0'));
        const __mmask64 digit = _mm512_mask_cmple_epu8_mask(m, v, _mm512_set1_epi8(9));
        const __mmask64 comma = _mm512_mask_cmpeq_epi8_mask(m, c, _mm512_set1_epi8(','));
        const __mmask64 close = _mm512_mask_cmpeq_epi8_mask(m, c, _mm512_set1_epi8(']'));
        // This step takes the bytes up to the closing bracket, or else up to
        // the last comma: only whole values.
        __mmask64 span = 0;
        if (close != 0) {
            span = _blsmsk_u64(close);
        } else if (comma != 0) {
            span = ~std::uint64_t{0} >> __builtin_clzll(comma);
        } else {
            return {Kind::unsure};
        }
        const __mmask64 sep = (comma | close) & span;
        const __mmask64 dig = digit & span;
        // Where each digit stands in its value, counted from the separator
        // that ends it.
        const __mmask64 ones = dig & (sep >> 1);
        const __mmask64 tens = dig & (ones >> 1);
        const __mmask64 hundreds = dig & (tens >> 1);
        const __mmask64 first = dig & ~(dig << 1);
        const __mmask64 zero = _mm512_mask_cmpeq_epi8_mask(dig, c, _mm512_set1_epi8('0'));
        // Anything but digits and separators, a fourth digit, a separator
        // with no value before it, or a leading zero.
        if ((dig | sep) != span || (dig & ~(ones | tens | hundreds)) != 0 || (sep & ~(dig << 1)) != 0 ||
            (zero & first & ~ones) != 0) {
            return {Kind::unsure};
        }
        // Each value at its units digit: units + 10·tens + 100·hundreds.
        const __m512i t10 = _mm512_maskz_permutexvar_epi8(tens << 1, back1, v);
        const __m512i h100 = _mm512_maskz_permutexvar_epi8(hundreds << 2, back2, v);
        const __m512i low = _mm512_add_epi8(v, _mm512_shuffle_epi8(times10, t10));
        // Past 255: hundreds above 2, or 2 with more than 55 after them.
        const __mmask64 big = _mm512_mask_cmpgt_epu8_mask(ones, h100, _mm512_set1_epi8(2)) |
                              (_mm512_mask_cmpeq_epi8_mask(ones, h100, _mm512_set1_epi8(2)) &
                               _mm512_cmpgt_epu8_mask(low, _mm512_set1_epi8(55)));
        if (big != 0) return {Kind::unsure};
        const __m512i value = _mm512_add_epi8(low, _mm512_shuffle_epi8(times100, h100));
        // At most 32 values: each takes a digit and a separator.
        const __m512i packed = _mm512_maskz_compress_epi8(ones, value);
        const __m512i words = _mm512_cvtepu8_epi16(_mm512_castsi512_si256(packed));
        const __m512i nibbles = _mm512_or_si512(_mm512_srli_epi16(words, 4),
                                                _mm512_slli_epi16(_mm512_and_si512(words, _mm512_set1_epi16(0x0F)), 8));
        _mm512_storeu_si512(w, _mm512_shuffle_epi8(hex, nibbles));
        const auto values = static_cast<std::size_t>(_mm_popcnt_u64(ones));
        w += 2 * values;
        count += values;
        p += _mm_popcnt_u64(span);
        if (close != 0) break;
    }
    if (count < 16) return {Kind::refused};
    *w++ = '"';
    return {Kind::compacted, static_cast<std::size_t>(p - t.data()), static_cast<std::size_t>(w - out)};
}

}  // namespace p2p::avx512

#else

namespace p2p::avx512 {

ArrayScan byte_array_to_hex(std::string_view, std::size_t, char*) noexcept { return {}; }

}  // namespace p2p::avx512

#endif
