#include "codec/compact_hex_avx512.h"

#if defined(__x86_64__)

#include <array>
#include <cstdint>

#include "codec/compact_avx512_target.h"
#include "types/hex.h"

namespace codec::avx512 {

bool available() noexcept {
    // The feature bits are filled in by a constructor; calling the
    // initialiser makes the answer right even before that has run.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi") &&
           __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
           __builtin_cpu_supports("popcnt");
}

namespace {

// The bytes of a step of at most 64 from `p`, where `left` bytes are left;
// none is read past them.
CV_AVX512_INLINE __mmask64 step_mask(std::size_t left) noexcept {
    return left >= 64 ? ~std::uint64_t{0} : _bzhi_u64(~std::uint64_t{0}, static_cast<unsigned>(left));
}

// Those bytes. A masked load costs several plain ones on some processors,
// so only the last step of a text takes one.
CV_AVX512_INLINE __m512i load_step(const char* p, std::size_t left) noexcept {
    if (left >= 64) return _mm512_loadu_si512(p);
    return _mm512_maskz_loadu_epi8(step_mask(left), p);
}

// The value of each hex digit (either case) by the low seven bits of a
// byte, 0x80 for everything else; bytes from 0x80 up are refused apart.
alignas(64) constexpr std::array<std::uint8_t, 128> kNibble = [] {
    std::array<std::uint8_t, 128> t{};
    for (std::size_t c = 0; c < 128; ++c) {
        const int v = types::hex_value(static_cast<int>(c));
        t[c] = v < 0 ? 0x80 : static_cast<std::uint8_t>(v);
    }
    return t;
}();

// Sixteen values, one in the low bytes of each 32-bit lane as
// (hundreds, tens, units, 0), as decimal text: each in a four-byte slot
// "htu," whose leading zeros are then squeezed out; `count` slots are
// written.
CV_AVX512_INLINE char* put_16(__m512i digits, std::size_t count, char* out) noexcept {
    // A slot keeps its hundreds when they are not zero, its tens when
    // either is not, and always its units and comma.
    const __m512i marks = _mm512_ternarylogic_epi32(digits, _mm512_slli_epi32(digits, 8),
                                                    _mm512_set1_epi32(static_cast<int>(0xFFFF0000)), 0xFE);
    const __mmask64 keep = _mm512_test_epi8_mask(marks, marks) & step_mask(4 * count);
    const __m512i text = _mm512_or_si512(digits, _mm512_set1_epi32(0x2C303030));  // '0' '0' '0' ','
    _mm512_storeu_si512(out, _mm512_maskz_compress_epi8(keep, text));
    return out + _mm_popcnt_u64(keep);
}

}  // namespace

CV_AVX512 void load_block(std::string_view text, std::size_t at, Block& b) noexcept {
    const __mmask64 m = step_mask(text.size() - at);
    const __m512i c = load_step(text.data() + at, text.size() - at);
    b.at = at;
    b.quote = _mm512_mask_cmpeq_epi8_mask(m, c, _mm512_set1_epi8('"'));
    b.escape = _mm512_mask_cmpeq_epi8_mask(m, c, _mm512_set1_epi8('\\'));
    b.bracket = _mm512_mask_cmpeq_epi8_mask(m, c, _mm512_set1_epi8('['));
}

CV_AVX512 std::size_t closing_quote(std::string_view text, std::size_t from) noexcept {
    std::size_t i = from;
    while (i < text.size()) {
        const __mmask64 m = step_mask(text.size() - i);
        const __m512i c = load_step(text.data() + i, text.size() - i);
        const __mmask64 quote = _mm512_mask_cmpeq_epi8_mask(m, c, _mm512_set1_epi8('"'));
        const __mmask64 escape = _mm512_mask_cmpeq_epi8_mask(m, c, _mm512_set1_epi8('\\'));
        // A quote before the first backslash closes the string (with no
        // backslash the mask is all ones).
        if (const __mmask64 end = quote & _blsmsk_u64(escape); end != 0) return i + _tzcnt_u64(end);
        if (escape == 0) {
            i += 64;
        } else {
            i += _tzcnt_u64(escape) + 2;  // the escaped character, whatever it is, is passed over
        }
    }
    return std::string_view::npos;
}

CV_AVX512 char* expand_pairs(const char* digits, std::size_t pairs, char* out) noexcept {
    const __m512i low = _mm512_load_si512(kNibble.data());
    const __m512i high = _mm512_load_si512(kNibble.data() + 64);
    // Words 8L + j and 8L + 4 + j (j < 4) of 128-bit lane L hold values
    // 4L + j and 16 + 4L + j, so that interleaving the words of two
    // vectors lane by lane gives the slots of values 0-15 and 16-31 in order.
    const __m512i order = _mm512_set_epi16(31, 30, 29, 28, 15, 14, 13, 12, 27, 26, 25, 24, 11, 10, 9, 8, 23, 22, 21, 20,
                                           7, 6, 5, 4, 19, 18, 17, 16, 3, 2, 1, 0);
    for (std::size_t k = 0; k < pairs; k += 32) {
        const std::size_t n = pairs - k < 32 ? pairs - k : 32;
        const __mmask64 m = step_mask(2 * n);
        const __m512i c = load_step(digits + 2 * k, 2 * n);
        const __m512i nibble = _mm512_permutex2var_epi8(low, c, high);
        if (_mm512_mask_test_epi8_mask(m, _mm512_or_si512(nibble, c), _mm512_set1_epi8(static_cast<char>(0x80))) != 0) {
            return nullptr;
        }
        // Each 16-bit lane holds (first digit, second digit): 16·first + second.
        const __m512i v = _mm512_permutexvar_epi16(order, _mm512_maddubs_epi16(nibble, _mm512_set1_epi16(0x0110)));
        // v / 100 and r / 10 by multiplication: exact for every v below 256.
        const __m512i h = _mm512_mulhi_epu16(v, _mm512_set1_epi16(656));
        const __m512i r = _mm512_sub_epi16(v, _mm512_mullo_epi16(h, _mm512_set1_epi16(100)));
        const __m512i t = _mm512_mulhi_epu16(r, _mm512_set1_epi16(6554));
        const __m512i u = _mm512_sub_epi16(r, _mm512_mullo_epi16(t, _mm512_set1_epi16(10)));
        const __m512i ht = _mm512_or_si512(h, _mm512_slli_epi16(t, 8));
        out = put_16(_mm512_unpacklo_epi16(ht, u), n < 16 ? n : 16, out);
        if (n > 16) out = put_16(_mm512_unpackhi_epi16(ht, u), n - 16, out);
    }
    return out;
}

}  // namespace codec::avx512

#else

namespace codec::avx512 {

bool available() noexcept { return false; }
void load_block(std::string_view, std::size_t, Block&) noexcept {}
std::size_t closing_quote(std::string_view, std::size_t) noexcept { return std::string_view::npos; }
char* expand_pairs(const char*, std::size_t, char*) noexcept { return nullptr; }

}  // namespace codec::avx512

#endif
