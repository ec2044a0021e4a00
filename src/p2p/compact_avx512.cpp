#include "p2p/compact_avx512.h"

#if defined(__x86_64__)

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "codec/compact_avx512_target.h"

namespace p2p::avx512 {

namespace {

// The digit values k bytes before each byte of the step at `p` (`left`
// bytes to the text's end), where `keep` is set; zero elsewhere. Nothing
// past the end is read.
CV_AVX512_INLINE __m512i digits_back(const char* p, std::size_t left, unsigned k, __mmask64 keep) noexcept {
    const __m512i c =
        left >= 64 ? _mm512_loadu_si512(p - k)
                   : _mm512_maskz_loadu_epi8(_bzhi_u64(~std::uint64_t{0}, static_cast<unsigned>(left) + k), p - k);
    return _mm512_maskz_sub_epi8(keep, c, _mm512_set1_epi8('0'));
}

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

// Reads the array at t[open] as the portable encoder does and writes its
// "hex:" string, quotes included, to `out`, which has room for the array's
// length in the text plus 70 bytes.
CV_AVX512_INLINE ArrayScan byte_array_to_hex(std::string_view t, std::size_t open, char* out) noexcept {
    using Kind = ArrayScan::Kind;
    const char* p = t.data() + open + 1;
    const char* const end = t.data() + t.size();
    // Not even a first digit: refused at once, as the portable code does.
    if (p == end || static_cast<unsigned char>(*p - '0') > 9) return {Kind::refused};

    // Each value is read from the text again at its separator, 1 to 3 bytes
    // back, so the first step reads from two bytes before the bracket.
    if (open < 2) return {Kind::unsure};
    // 10·d and 100·d for a digit d, by table (every 128-bit lane the same).
    const __m512i times10 =
        _mm512_broadcast_i32x4(_mm_setr_epi8(0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 0, 0, 0, 0, 0, 0));
    const __m512i times100 =
        _mm512_broadcast_i32x4(_mm_setr_epi8(0, 100, static_cast<char>(200), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
    const __m512i over255 = _mm512_broadcast_i32x4(
        _mm_setr_epi8(static_cast<char>(255), static_cast<char>(255), 56, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
    const __m512i hex = _mm512_broadcast_i32x4(
        _mm_setr_epi8('0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'));

    constexpr std::string_view kOpen = "\"hex:";
    char* w = std::copy(kOpen.begin(), kOpen.end(), out);
    std::size_t count = 0;
    // The step before: its digits and zeros. Before the first step stands
    // the bracket, no digit.
    std::uint64_t digits_before = 0;
    std::uint64_t zeros_before = 0;
    std::uint64_t past_255 = 0;
    // Steps at fixed places, so that no step waits for the one before it to
    // be read; a value cut by a step's edge is read from both.
    for (;; p += 64) {
        const auto left = static_cast<std::size_t>(end - p);
        if (left == 0) return {Kind::unsure};
        const __mmask64 m = left >= 64 ? ~std::uint64_t{0} : _bzhi_u64(~std::uint64_t{0}, static_cast<unsigned>(left));
        // A masked load costs several plain ones on some processors.
        const __m512i c = left >= 64 ? _mm512_loadu_si512(p) : _mm512_maskz_loadu_epi8(m, p);
        const __m512i v = _mm512_sub_epi8(c, _mm512_set1_epi8('0'));
        const std::uint64_t close = _mm512_mask_cmpeq_epi8_mask(m, c, _mm512_set1_epi8(']'));
        // The array's bytes in this step: up to its closing bracket. A text
        // that ends inside the array is left to the portable code.
        const std::uint64_t span = close != 0 ? _blsmsk_u64(close) : m;
        if (close == 0 && left < 64) return {Kind::unsure};
        const std::uint64_t digit = _mm512_mask_cmple_epu8_mask(span, v, _mm512_set1_epi8(9));
        const std::uint64_t sep = _mm512_mask_cmpeq_epi8_mask(span, c, _mm512_set1_epi8(',')) | (close & span);
        const std::uint64_t zero = _mm512_mask_cmpeq_epi8_mask(digit, c, _mm512_set1_epi8('0'));
        // Digits 1 to 4 places before each byte, the step before included.
        const std::uint64_t d1 = (digit << 1) | (digits_before >> 63);
        const std::uint64_t d2 = (digit << 2) | (digits_before >> 62);
        const std::uint64_t d3 = (digit << 3) | (digits_before >> 61);
        const std::uint64_t d4 = (digit << 4) | (digits_before >> 60);
        const std::uint64_t z2 = (zero << 2) | (zeros_before >> 62);
        const std::uint64_t z3 = (zero << 3) | (zeros_before >> 61);
        // Each value ends at its separator. Refused: anything but digits
        // and separators, a separator with no digit before it, a fourth
        // digit, or a leading zero.
        // (With a digit just before each separator, d2 is the same value's
        // tens; d3 is its hundreds only with d2.)
        const std::uint64_t two = sep & d2;
        const std::uint64_t three = two & d3;
        // One branch for all of them.
        if ((((digit | sep) ^ span) | (sep & ~d1) | (three & d4) | (two & z2 & ~d3) | (three & z3)) != 0) {
            return {Kind::unsure};
        }
        // Each value at its separator: units + 10·tens + 100·hundreds.
        const __m512i units = digits_back(p, left, 1, sep);
        const __m512i tens = digits_back(p, left, 2, two);
        const __m512i hundreds = digits_back(p, left, 3, three);
        const __m512i low = _mm512_add_epi8(units, _mm512_shuffle_epi8(times10, tens));
        // Past 255: hundreds above 2, or 2 with more than 55 after them;
        // the least past-255 remainder for each hundreds digit, by table.
        const std::uint64_t big = _mm512_mask_cmpge_epu8_mask(three, low, _mm512_shuffle_epi8(over255, hundreds));
        // Checked once the array is read: the branch need not wait for it.
        past_255 |= big;
        const __m512i value = _mm512_add_epi8(low, _mm512_shuffle_epi8(times100, hundreds));
        // At most 32 values: each separator follows a digit.
        const __m512i packed = _mm512_maskz_compress_epi8(sep, value);
        const __m512i words = _mm512_cvtepu8_epi16(_mm512_castsi512_si256(packed));
        const __m512i nibbles = _mm512_or_si512(_mm512_srli_epi16(words, 4),
                                                _mm512_slli_epi16(_mm512_and_si512(words, _mm512_set1_epi16(0x0F)), 8));
        _mm512_storeu_si512(w, _mm512_shuffle_epi8(hex, nibbles));
        const auto values = static_cast<std::size_t>(_mm_popcnt_u64(sep));
        w += 2 * values;
        count += values;
        if (close != 0) {
            p += _tzcnt_u64(close) + 1;
            break;
        }
        digits_before = digit;
        zeros_before = zero;
    }
    if (past_255 != 0) return {Kind::unsure};
    if (count < 16) return {Kind::refused};
    *w++ = '"';
    return {Kind::compacted, static_cast<std::size_t>(p - t.data()), static_cast<std::size_t>(w - out)};
}

}  // namespace

CV_AVX512 CompactRun::Stop compact_run(std::string_view t, char* out, std::size_t size, CompactRun& run) noexcept {
    using Stop = CompactRun::Stop;
    using codec::avx512::Block;
    const char* const end = t.data() + t.size();
    constexpr std::string_view kEscapedH = "\"\\u0068";
    Block block;
    bool escaped = false;
    while ((run.i = codec::avx512::next_in(
                t, run.i, block, [](const Block& k) { return k.quote | k.bracket; }, escaped)) !=
           std::string_view::npos) {
        const std::size_t i = run.i;
        const std::size_t gap = i - run.copied;
        if (t[i] == '"') {
            const std::size_t close = codec::avx512::closing_quote(t, i + 1, block);
            if (close == std::string_view::npos) return Stop::unterminated;
            run.i = close + 1;
            if (close - i <= 4 || std::memcmp(t.data() + i + 1, "hex:", 4) != 0) continue;
            // The string again with its "h" escaped, so that the decoder
            // leaves it alone.
            const std::size_t rest = close + 1 - (i + 2);
            if (size - run.len < gap + kEscapedH.size() + rest + 64) {
                run.i = i;
                run.need = gap + kEscapedH.size() + rest + 64;
                return Stop::room;
            }
            codec::avx512::copy_text(t.data() + run.copied, gap, end, out + run.len);
            run.len += gap;
            std::memcpy(out + run.len, kEscapedH.data(), kEscapedH.size());
            run.len += kEscapedH.size();
            codec::avx512::copy_text(t.data() + i + 2, rest, end, out + run.len);
            run.len += rest;
            run.copied = close + 1;
            continue;
        }
        // The array's hex digits take no more room than its text.
        if (size - run.len < gap + (t.size() - i) + 8 + 64) {
            run.need = gap + (t.size() - i) + 8 + 64;
            return Stop::room;
        }
        codec::avx512::copy_text(t.data() + run.copied, gap, end, out + run.len);
        run.len += gap;
        run.copied = i;
        const ArrayScan scan = byte_array_to_hex(t, i, out + run.len);
        if (scan.kind == ArrayScan::Kind::compacted) {
            run.len += scan.written;
            run.copied = scan.end;
            run.i = scan.end;
            continue;
        }
        if (scan.kind == ArrayScan::Kind::unsure) return Stop::unsure;
        ++run.i;
    }
    return Stop::done;
}

}  // namespace p2p::avx512

#else

namespace p2p::avx512 {

CompactRun::Stop compact_run(std::string_view, char*, std::size_t, CompactRun&) noexcept {
    return CompactRun::Stop::unterminated;
}

}  // namespace p2p::avx512

#endif
