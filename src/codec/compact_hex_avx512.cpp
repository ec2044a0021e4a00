#include "codec/compact_hex_avx512.h"

#if defined(__x86_64__)

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "codec/compact_avx512_target.h"
#include "types/hex.h"

// The decoder's run also takes carry-less products, which every processor
// with AVX-512 has.
#define CV_AVX512_CLMUL [[gnu::target("avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2,bmi,bmi2,popcnt,pclmul")]]
#define CV_AVX512_CLMUL_INLINE                                                                \
    [[gnu::target("avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2,bmi,bmi2,popcnt,pclmul"), \
      gnu::always_inline]] inline

namespace codec::avx512 {

bool available() noexcept {
    // The feature bits are filled in by a constructor; calling the
    // initialiser makes the answer right even before that has run.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi") &&
           __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
           __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("pclmul");
}

namespace {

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

// The decimal digits of every even value 2h (h below 128), by h, for the
// byte permutes below: hundreds, tens and units, each zero where the value
// has no such digit (hundreds below 100, tens below 10). An odd value
// 2h + 1 has the same hundreds and tens, and its units digit is one more:
// an even digit's character with its low bit set.
enum class Place { hundreds, tens, units };
template <Place kPlace>
constexpr std::array<char, 128> kDecimalDigit = [] {
    std::array<char, 128> t{};
    for (std::size_t h = 0; h < 128; ++h) {
        const std::size_t v = 2 * h;
        std::size_t d = v % 10;
        if (kPlace == Place::tens) d = v / 10 % 10;
        if (kPlace == Place::hundreds) d = v / 100;
        const bool shown = kPlace == Place::units || (kPlace == Place::tens ? v >= 10 : v >= 100);
        t[h] = shown ? static_cast<char>('0' + d) : '\0';
    }
    return t;
}();
alignas(64) constexpr std::array<char, 128> kHundredsDigit = kDecimalDigit<Place::hundreds>;
alignas(64) constexpr std::array<char, 128> kTensDigit = kDecimalDigit<Place::tens>;
alignas(64) constexpr std::array<char, 128> kUnitsDigit = kDecimalDigit<Place::units>;

// Byte p of the values vector holds value 16 * ((p >> 2) & 3) + 4 * (p >> 4)
// + (p & 3): interleaving the planes within 128-bit lanes then puts the
// slots of values 16q to 16q + 15 in order in the q-th vector. Value j is
// byte 2j of the two vectors of 16-bit sums side by side.
alignas(64) constexpr std::array<std::uint8_t, 64> kValueOrder = [] {
    std::array<std::uint8_t, 64> t{};
    for (std::size_t p = 0; p < 64; ++p)
        t[p] = static_cast<std::uint8_t>(2 * (16 * ((p >> 2) & 3) + 4 * (p >> 4) + (p & 3)));
    return t;
}();

}  // namespace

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

namespace {

// The tables the conversion keeps in registers.
struct Tables {
    __m512i low;
    __m512i high;
    __m512i hundreds0;
    __m512i hundreds1;
    __m512i tens0;
    __m512i tens1;
    __m512i units0;
    __m512i units1;
    __m512i order;
};

CV_AVX512_INLINE Tables load_tables() noexcept {
    return {_mm512_load_si512(kNibble.data()),        _mm512_load_si512(kNibble.data() + 64),
            _mm512_load_si512(kHundredsDigit.data()), _mm512_load_si512(kHundredsDigit.data() + 64),
            _mm512_load_si512(kTensDigit.data()),     _mm512_load_si512(kTensDigit.data() + 64),
            _mm512_load_si512(kUnitsDigit.data()),    _mm512_load_si512(kUnitsDigit.data() + 64),
            _mm512_load_si512(kValueOrder.data())};
}

// The slots in `slots` that are bytes [from, from + 64) of the `bytes`
// to write, their leading zero-valued bytes squeezed out.
CV_AVX512_INLINE char* put_slots(__m512i slots, std::uint64_t bytes, std::uint64_t from, char* out) noexcept {
    const __mmask64 keep = _mm512_test_epi8_mask(slots, slots) & step_mask(bytes > from ? bytes - from : 0);
    _mm512_storeu_si512(out, _mm512_maskz_compress_epi8(keep, slots));
    return out + _mm_popcnt_u64(keep);
}

// The values summed in the 16-bit lanes of `sums0` and `sums1`, 64 in all,
// as four-byte slots "htu," built from four byte planes, a slot's leading
// zeros (hundreds below 100, tens below 10) left as zero bytes to be
// squeezed out. Interleaving the planes gives the slots in order: values
// 0-15 in the first vector of each half, 16-31 in the second, and the
// second half (`hi`) 32-63 likewise. Where only the first 32 values are
// written, the compiler leaves `hi` unbuilt.
struct Slots {
    __m512i ht_lo, uc_lo, ht_hi, uc_hi;
};

CV_AVX512_INLINE Slots value_slots(const Tables& k, __m512i sums0, __m512i sums1) noexcept {
    const __m512i v = _mm512_permutex2var_epi8(sums0, k.order, sums1);
    // Half of each value in its low seven bits; the permutes look at no
    // other bit, so what the shift brings into the eighth does not matter.
    const __m512i half = _mm512_srli_epi16(v, 1);
    const __m512i hundreds = _mm512_permutex2var_epi8(k.hundreds0, half, k.hundreds1);
    const __m512i tens = _mm512_permutex2var_epi8(k.tens0, half, k.tens1);
    // The units digit of the even value, or'ed with the value's low bit.
    const __m512i units =
        _mm512_ternarylogic_epi32(_mm512_permutex2var_epi8(k.units0, half, k.units1), v, _mm512_set1_epi8(1), 0xF8);
    const __m512i commas = _mm512_set1_epi8(',');
    return {_mm512_unpacklo_epi8(hundreds, tens), _mm512_unpacklo_epi8(units, commas),
            _mm512_unpackhi_epi8(hundreds, tens), _mm512_unpackhi_epi8(units, commas)};
}

// The 32 values of one half of `s` (the first, or `hi`), every slot kept
// but for its zero bytes: two whole 64-byte stores.
CV_AVX512_INLINE char* put_half(const Slots& s, bool hi, char* out) noexcept {
    const __m512i ht = hi ? s.ht_hi : s.ht_lo;
    const __m512i uc = hi ? s.uc_hi : s.uc_lo;
    out = put_slots(_mm512_unpacklo_epi16(ht, uc), 128, 0, out);
    return put_slots(_mm512_unpackhi_epi16(ht, uc), 128, 64, out);
}

// The first `n` (at most 64) of the values summed in the 16-bit lanes of
// `sums0` and `sums1`, written from `out`, each slot squeezed of its
// zero-valued leading bytes. Whole 64-byte stores, two when `n` is at most
// 32 and four otherwise.
CV_AVX512_INLINE char* put_values(const Tables& k, __m512i sums0, __m512i sums1, std::size_t n, char* out) noexcept {
    const Slots s = value_slots(k, sums0, sums1);
    // Slot bytes of the first n values: 4n of the 256, 64 a vector.
    const std::uint64_t bytes = 4 * n;
    out = put_slots(_mm512_unpacklo_epi16(s.ht_lo, s.uc_lo), bytes, 0, out);
    out = put_slots(_mm512_unpackhi_epi16(s.ht_lo, s.uc_lo), bytes, 64, out);
    // The first 32 values, a short array's whole, need only the low half.
    if (n > 32) {
        out = put_slots(_mm512_unpacklo_epi16(s.ht_hi, s.uc_hi), bytes, 128, out);
        out = put_slots(_mm512_unpackhi_epi16(s.ht_hi, s.uc_hi), bytes, 192, out);
    }
    return out;
}

// The 32 pair sums of the `left` bytes (at most 64) from `p`, in 16-bit
// lanes; the mask of those bytes that are not hex digits.
CV_AVX512_INLINE __m512i pair_sums(const Tables& k, const char* p, std::size_t left, std::uint64_t& bad) noexcept {
    const __m512i c = load_step(p, left);
    const __m512i nibble = _mm512_permutex2var_epi8(k.low, c, k.high);
    bad =
        _mm512_test_epi8_mask(_mm512_or_si512(nibble, c), _mm512_set1_epi8(static_cast<char>(0x80))) & step_mask(left);
    return _mm512_maddubs_epi16(nibble, _mm512_set1_epi16(0x0110));
}

// The 32 pair sums of the 64 bytes at each of `p0` and `p1`, in the 16-bit
// lanes of two vectors; false when any of those bytes is not a hex digit.
CV_AVX512_INLINE bool pair_sums_2x64(const Tables& k, const char* p0, const char* p1, __m512i& sums0,
                                     __m512i& sums1) noexcept {
    const __m512i c0 = _mm512_loadu_si512(p0);
    const __m512i c1 = _mm512_loadu_si512(p1);
    const __m512i nibble0 = _mm512_permutex2var_epi8(k.low, c0, k.high);
    const __m512i nibble1 = _mm512_permutex2var_epi8(k.low, c1, k.high);
    // One test of the high bits of all four.
    const __m512i any = _mm512_or_si512(_mm512_ternarylogic_epi32(nibble0, c0, nibble1, 0xFE), c1);
    sums0 = _mm512_maddubs_epi16(nibble0, _mm512_set1_epi16(0x0110));
    sums1 = _mm512_maddubs_epi16(nibble1, _mm512_set1_epi16(0x0110));
    return _mm512_test_epi8_mask(any, _mm512_set1_epi8(static_cast<char>(0x80))) == 0;
}

// The byte values of the `pairs` digit pairs at `digits` (either case),
// written in decimal, each followed by a comma ("0,255,"). Returns the end
// of what was written, or nullptr when any digit is not hexadecimal (what
// was written is then garbage). Stores in whole 64-byte steps, so `out`
// must have room for 64 bytes past the last comma.
CV_AVX512_INLINE char* put_pairs(const Tables& k, const char* digits, std::size_t pairs, char* out) noexcept {
    std::uint64_t bad0 = 0;
    std::uint64_t bad1 = 0;
    // At most 32 pairs, the usual key or commitment: one vector of digits.
    if (pairs <= 32) {
        const __m512i sums = pair_sums(k, digits, 2 * pairs, bad0);
        return bad0 != 0 ? nullptr : put_values(k, sums, sums, pairs, out);
    }
    for (std::size_t at = 0; at < pairs; at += 64) {
        const std::size_t n = pairs - at < 64 ? pairs - at : 64;
        const __m512i sums0 = pair_sums(k, digits + 2 * at, 2 * n, bad0);
        const __m512i sums1 = n > 32 ? pair_sums(k, digits + 2 * at + 64, 2 * n - 64, bad1) : sums0;
        if ((bad0 | bad1) != 0) return nullptr;
        out = put_values(k, sums0, sums1, n, out);
    }
    return out;
}

// The first quote at or after `from`.
CV_AVX512_INLINE std::size_t next_quote(std::string_view text, std::size_t from, Block& b) noexcept {
    bool escaped = false;
    return next_in(
        text, from, b, [](const Block& k) { return k.quote; }, escaped);
}

constexpr char kPrefix[4] = {'h', 'e', 'x', ':'};

// The "hex:" string text[open, close] written after the text before it,
// as the portable code writes it. Returns false, with `stop` set, when the
// run must stop there.
CV_AVX512_INLINE bool put_string(const Tables& k, std::string_view text, std::size_t open, std::size_t close,
                                 std::size_t limit, char* out, std::size_t size, ExpandRun& run,
                                 ExpandRun::Stop& stop) noexcept {
    using Stop = ExpandRun::Stop;
    const std::size_t digits = open + 1 + sizeof kPrefix;
    if ((close - digits) % 2 != 0) {
        stop = Stop::bad_array;
        return false;
    }
    const std::size_t pairs = (close - digits) / 2;
    const std::size_t gap = open - run.copied;
    // The text before the string, the array and a step's overrun.
    const std::size_t need = gap + 4 * pairs + 2 + 64;
    if (size - run.len < need) {
        run.i = open;
        run.need = need;
        stop = Stop::room;
        return false;
    }
    // Plain text goes out whole or not at all, as an append would.
    if (gap > limit - run.len) {
        stop = Stop::too_large;
        return false;
    }
    copy_text(text.data() + run.copied, gap, text.data() + text.size(), out + run.len);
    run.len += gap;
    run.i = close + 1;
    run.copied = close + 1;
    char* const w = out + run.len;
    *w = '[';
    // Every digit good: the budget holds unless the whole array passes
    // it. Any flaw goes to the caller's portable writer, which finds
    // the same first failure as its checks along the way would.
    char* last = put_pairs(k, text.data() + digits, pairs, w + 1);
    if (last == nullptr) {
        run.open = open;
        run.close = close;
        stop = Stop::flaw;
        return false;
    }
    if (pairs == 0) {
        *last++ = ']';
    } else {
        last[-1] = ']';  // in place of the last comma
    }
    if (static_cast<std::size_t>(last - out) > limit) {
        stop = Stop::too_large;
        return false;
    }
    run.len = static_cast<std::size_t>(last - out);
    return true;
}

// Whether text[open, close] is a "hex:" string.
CV_AVX512_INLINE bool is_hex(std::string_view text, std::size_t open, std::size_t close) noexcept {
    return close - open - 1 >= sizeof kPrefix && std::memcmp(text.data() + open + 1, kPrefix, sizeof kPrefix) == 0;
}

// A stretch of text indexed ahead of its conversion: the opening quotes of
// the strings that start with "h" (every "hex:" string among them), found
// from whole blocks' masks with no step that waits on where the last
// string ended. A "hex:" string's closing quote is found by the conversion,
// as the first byte that is not a digit. A stretch takes at most
// kIndexBlocks blocks and kIndexStrings strings.
constexpr std::size_t kIndexBlocks = 32;
constexpr std::size_t kIndexStrings = 256;
// The most strings one block can open ("h" takes three bytes), and the
// position written past the last whatever the count.
constexpr std::size_t kBlockStrings = 22 + 1;

struct Stretch {
    std::array<std::size_t, kIndexStrings + kBlockStrings> open{};
    std::size_t count = 0;  // strings opened in the stretch
    std::size_t end = 0;    // where it ends
    bool inside = false;    // whether a string is open there
};

// Bit i set when an odd number of bits 0..i are.
CV_AVX512_CLMUL_INLINE std::uint64_t prefix_xor(std::uint64_t bits) noexcept {
    const __m128i all = _mm_set1_epi8(static_cast<char>(0xFF));
    return static_cast<std::uint64_t>(
        _mm_cvtsi128_si64(_mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(bits)), all, 0)));
}

// The positions of the bits of `bits` from `to` on, each plus `at`. One is
// written whatever the count (a block opens at most one "hex:" string
// nearly always), and no branch is taken for none or one.
CV_AVX512_INLINE std::size_t put_positions(std::uint64_t bits, std::size_t at, std::size_t* to) noexcept {
    to[0] = at + _tzcnt_u64(bits);
    const std::uint64_t rest = _blsr_u64(bits);
    if (rest != 0) [[unlikely]] {
        std::size_t i = 1;
        for (std::uint64_t b = rest; b != 0; b = _blsr_u64(b)) to[i++] = at + _tzcnt_u64(b);
    }
    return static_cast<std::size_t>(_mm_popcnt_u64(bits));
}

// Indexes the text from `from`, which is outside every string, up to the
// first block holding a backslash (the portable code's escapes are left to
// the walk from quote to quote), the stretch's end or the text's.
CV_AVX512_CLMUL_INLINE void index_stretch(std::string_view text, std::size_t from, Stretch& s) noexcept {
    const char* const p = text.data();
    const std::size_t n = text.size();
    std::size_t at = from & ~std::size_t{63};
    const std::size_t end = n - at > kIndexBlocks * 64 ? at + kIndexBlocks * 64 : n;
    std::uint64_t keep = ~std::uint64_t{0} << (from - at);
    std::uint64_t inside = 0;  // all ones while a block starts inside a string
    std::size_t opens = 0;
    for (; at < end && opens <= kIndexStrings - kBlockStrings; at += 64) {
        const std::size_t left = n - at;
        const __mmask64 m = step_mask(left) & keep;
        const __m512i c = load_step(p + at, left);
        if (_mm512_mask_cmpeq_epi8_mask(m, c, _mm512_set1_epi8('\\')) != 0) break;
        const std::uint64_t quote = _mm512_mask_cmpeq_epi8_mask(m, c, _mm512_set1_epi8('"'));
        // A block wholly inside a string ends the stretch: the string, a
        // long array nearly always, is passed over by its conversion, and
        // the next stretch starts past it.
        if ((quote | ~inside) == 0) break;
        // Byte i + 1 is an "h".
        const std::uint64_t h = _mm512_cmpeq_epi8_mask(load_step(p + at + 1, left - 1), _mm512_set1_epi8('h'));
        // Bits from each opening quote up to its closing one.
        const std::uint64_t in = prefix_xor(quote) ^ inside;
        inside = static_cast<std::uint64_t>(static_cast<std::int64_t>(in) >> 63);
        opens += put_positions(quote & in & h, at, s.open.data() + opens);
        keep = ~std::uint64_t{0};
    }
    s.count = opens;
    s.end = std::max(from, std::min(at, n));
    s.inside = inside != 0;
}

// The last quote in text[from, end), which holds one.
CV_AVX512_INLINE std::size_t last_quote(std::string_view text, std::size_t from, std::size_t end) noexcept {
    std::size_t at = (end - 1) & ~std::size_t{63};
    for (;;) {
        std::uint64_t quote = _mm512_cmpeq_epi8_mask(load_step(text.data() + at, end - at), _mm512_set1_epi8('"'));
        if (at < from) quote &= ~std::uint64_t{0} << (from - at);
        if (quote != 0) return at + 63 - static_cast<std::size_t>(std::countl_zero(quote));
        at -= 64;
    }
}

// copy_text() for the text between two strings, nearly always shorter than
// a step and far from the text's end: one load and one store.
CV_AVX512_INLINE void copy_gap(const char* from, std::size_t n, const char* end, char* to) noexcept {
    if (n <= 64 && end - from >= 64) {
        _mm512_storeu_si512(to, _mm512_loadu_si512(from));
    } else {
        copy_text(from, n, end, to);
    }
}

// What converting a "hex:" string from its opening quote came to.
enum class Convert {
    done,      // written; run.i is past its closing quote
    careful,   // a byte that is neither a digit nor the closing quote: the careful path decides
    stopped,   // `stop` says why
    single,    // not two short arrays: nothing written, each string goes on its own
};

// Room for what one step of a string's conversion stores past its start.
constexpr std::size_t kStepRoom = 4 * 64 + 64;

// The "hex:" string opening at text[open] and the text before it, with its
// closing quote found as the first byte after the prefix that is not a
// digit. The decisions are made in the portable code's order: an odd count
// first, then the text before the array, then the array.
CV_AVX512_INLINE Convert convert_string(const Tables& k, std::string_view text, std::size_t open, std::size_t limit,
                                        char* out, std::size_t size, ExpandRun& run, ExpandRun::Stop& stop) noexcept {
    using Stop = ExpandRun::Stop;
    const std::size_t n = text.size();
    const std::size_t gap = open - run.copied;
    if (size - run.len < gap + 1 + kStepRoom) {
        run.i = open;
        run.need = gap + 1 + kStepRoom;
        stop = Stop::room;
        return Convert::stopped;
    }
    // Written before the string is decided; kept only when it is.
    copy_gap(text.data() + run.copied, gap, text.data() + n, out + run.len);
    char* w = out + run.len + gap;
    *w++ = '[';
    std::size_t at = open + 1 + sizeof kPrefix;
    std::size_t close = 0;
    for (;;) {
        if (size - static_cast<std::size_t>(w - out) < kStepRoom) {
            // The string starts again once there is room: twice what it
            // has written so far, so that a long one is started again only
            // a few times.
            run.i = open;
            run.need = 2 * (static_cast<std::size_t>(w - out) - run.len) + kStepRoom;
            stop = Stop::room;
            return Convert::stopped;
        }
        // A long array's steps, as many as the room and the text allow,
        // with no check of either between them: each keeps at most 256
        // bytes and overhangs by a step. A step with any byte that is not a
        // digit, the last one nearly always, is taken again below.
        if (n - at > 128 && text[at + 64] != '"') {
            std::size_t steps =
                std::min((size - static_cast<std::size_t>(w - out) - kStepRoom) / 256 + 1, (n - at) / 128);
            for (; steps != 0; --steps) {
                __m512i sums0;
                __m512i sums1;
                if (!pair_sums_2x64(k, text.data() + at, text.data() + at + 64, sums0, sums1)) break;
                w = put_values(k, sums0, sums1, 64, w);
                at += 128;
            }
            if (steps == 0) continue;
        }
        const std::size_t left = n - at;
        std::uint64_t bad0 = 0;
        const __m512i sums0 = pair_sums(k, text.data() + at, left < 64 ? left : 64, bad0);
        // The text's end counts as a byte that is not a digit.
        bad0 |= ~step_mask(left);
        __m512i sums1 = sums0;
        std::size_t digits = 0;
        if (bad0 != 0) {
            digits = _tzcnt_u64(bad0);
        } else if (left > 64 && text[at + 64] == '"') {
            // 32 pairs, the usual key or commitment: the second vector
            // would only find the quote.
            digits = 64;
        } else {
            const std::size_t left1 = left - 64;
            std::uint64_t bad1 = 0;
            sums1 = pair_sums(k, text.data() + at + 64, left1 < 64 ? left1 : 64, bad1);
            bad1 |= ~step_mask(left1);
            if (bad1 == 0) {
                w = put_values(k, sums0, sums1, 64, w);
                at += 128;
                continue;
            }
            digits = 64 + _tzcnt_u64(bad1);
        }
        close = at + digits;
        if (close >= n || text[close] != '"') return Convert::careful;
        if (digits % 2 != 0) {
            stop = Stop::bad_array;
            return Convert::stopped;
        }
        w = put_values(k, sums0, sums1, digits / 2, w);
        break;
    }
    if (close == open + 1 + sizeof kPrefix) {
        *w++ = ']';
    } else {
        w[-1] = ']';  // in place of the last comma
    }
    // Plain text goes out whole or not at all, as an append would; with
    // every digit good, the array passes the budget only as a whole.
    if (gap > limit - run.len || static_cast<std::size_t>(w - out) > limit) {
        stop = Stop::too_large;
        return Convert::stopped;
    }
    run.len = static_cast<std::size_t>(w - out);
    run.i = close + 1;
    run.copied = close + 1;
    return Convert::done;
}

// Two "hex:" strings of 32 pairs each, the usual keys, commitments and
// signature halves, opening at text[a] and text[b]: their values are worked
// out in one set of vectors, the first string's in the low half and the
// second's in the high, where each alone would fill half of them. Taken
// only when both strings are whole and good and both fit the room, so that
// nothing but the budget can stop either. Anything else is left to the
// single path (`single`).
CV_AVX512_INLINE Convert convert_pair(const Tables& k, std::string_view text, std::size_t a, std::size_t b,
                                      std::size_t limit, char* out, std::size_t size, ExpandRun& run,
                                      ExpandRun::Stop& stop) noexcept {
    // From the opening quote to the closing one: the prefix and 64 digits.
    static constexpr std::size_t kClose = 1 + sizeof kPrefix + 64;
    const std::size_t n = text.size();
    const char* const p = text.data();
    if (b <= a + kClose || n - b <= kClose || p[a + kClose] != '"' || p[b + kClose] != '"' ||
        std::memcmp(p + b + 1, kPrefix, sizeof kPrefix) != 0)
        return Convert::single;
    const std::size_t gap_a = a - run.copied;
    const std::size_t gap_b = b - (a + kClose + 1);
    // Each array keeps at most 128 bytes; the last store overhangs by a step.
    if (size - run.len < gap_a + gap_b + 2 + 128 + kStepRoom) return Convert::single;
    __m512i sums_a;
    __m512i sums_b;
    if (!pair_sums_2x64(k, p + a + 1 + sizeof kPrefix, p + b + 1 + sizeof kPrefix, sums_a, sums_b))
        return Convert::single;
    const Slots slots = value_slots(k, sums_a, sums_b);
    copy_gap(p + run.copied, gap_a, p + n, out + run.len);
    char* w = out + run.len + gap_a;
    *w++ = '[';
    w = put_half(slots, false, w);
    w[-1] = ']';  // in place of the last comma
    copy_gap(p + a + kClose + 1, gap_b, p + n, w);
    w += gap_b;
    *w++ = '[';
    w = put_half(slots, true, w);
    w[-1] = ']';
    // Either string's text or array past the budget leaves the end of the
    // second past it too, and nothing else could stop either.
    if (static_cast<std::size_t>(w - out) > limit) {
        stop = ExpandRun::Stop::too_large;
        return Convert::stopped;
    }
    run.len = static_cast<std::size_t>(w - out);
    run.i = b + kClose + 1;
    run.copied = b + kClose + 1;
    return Convert::done;
}

// expand_run() on a copy of the caller's state, which the compiler keeps
// in registers: written through `out`, a char pointer that may alias
// anything, the caller's own would be stored and loaded again at every
// string.
CV_AVX512_CLMUL_INLINE ExpandRun::Stop run_strings(std::string_view text, std::size_t limit, char* out,
                                                   std::size_t size, ExpandRun& run) noexcept {
    using Stop = ExpandRun::Stop;
    const Tables k = load_tables();
    const std::size_t n = text.size();
    Stop stop = Stop::done;
    Block block;
    Stretch s;
    while (run.i < n) {
        // A stretch's text writes at most twice itself, with a step's
        // overrun: room for that is asked before it is indexed, so that a
        // stop for room seldom throws an index away. (Text before the
        // stretch and strings past it are checked as they are written.)
        const std::size_t at = run.i & ~std::size_t{63};
        const std::size_t reach = n - at > kIndexBlocks * 64 ? at + kIndexBlocks * 64 : n;
        const std::size_t need = 2 * (reach - at) + 8 * 64;
        if (size - run.len < need) {
            run.need = need;
            return Stop::room;
        }
        const std::size_t from = run.i;
        index_stretch(text, from, s);
        bool careful = false;
        for (std::size_t j = 0; j < s.count; ++j) {
            const std::size_t open = s.open[j];
            if (n - open < 1 + sizeof kPrefix || std::memcmp(text.data() + open + 1, kPrefix, sizeof kPrefix) != 0)
                continue;
            if (j + 1 < s.count) {
                const Convert c = convert_pair(k, text, open, s.open[j + 1], limit, out, size, run, stop);
                if (c == Convert::stopped) return stop;
                if (c == Convert::done) {
                    ++j;
                    continue;
                }
            }
            const Convert c = convert_string(k, text, open, limit, out, size, run, stop);
            if (c == Convert::stopped) return stop;
            if (c == Convert::careful) {
                run.i = open;
                careful = true;
                break;
            }
        }
        if (!careful) {
            // Past the stretch, or back to the string still open at its
            // end: the last quote before it, unless that string was the
            // last one converted.
            if (!s.inside) {
                run.i = std::max(run.i, s.end);
            } else if (run.i < s.end) {
                run.i = last_quote(text, run.i, s.end);
            }
            if (run.i != from) continue;
        }
        // A backslash, a flaw or a string longer than a stretch: one string
        // from quote to quote.
        const std::size_t open = next_quote(text, run.i, block);
        if (open == std::string_view::npos) break;
        const std::size_t close = closing_quote(text, open + 1, block);
        if (close == std::string_view::npos) return Stop::unterminated;
        if (!is_hex(text, open, close)) {
            run.i = close + 1;
            continue;
        }
        if (!put_string(k, text, open, close, limit, out, size, run, stop)) return stop;
    }
    return Stop::done;
}

}  // namespace

CV_AVX512_CLMUL ExpandRun::Stop expand_run(std::string_view text, std::size_t limit, char* out, std::size_t size,
                                           ExpandRun& run) noexcept {
    ExpandRun local = run;
    const ExpandRun::Stop stop = run_strings(text, limit, out, size, local);
    run = local;
    return stop;
}

}  // namespace codec::avx512

#else

namespace codec::avx512 {

bool available() noexcept { return false; }
ExpandRun::Stop expand_run(std::string_view, std::size_t, char*, std::size_t, ExpandRun&) noexcept {
    return ExpandRun::Stop::unterminated;
}

}  // namespace codec::avx512

#endif
