#include "p2p/compact_avx512.h"

#if defined(__x86_64__)

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "codec/compact_avx512_target.h"

namespace p2p::avx512 {

namespace {

// The bytes k places before each byte of the step at `p` (`left` bytes to
// the text's end); nothing past the end is read.
CV_AVX512_INLINE __m512i bytes_back(const char* p, std::size_t left, unsigned k) noexcept {
    return left >= 64 ? _mm512_loadu_si512(p - k)
                      : _mm512_maskz_loadu_epi8(_bzhi_u64(~std::uint64_t{0}, static_cast<unsigned>(left) + k), p - k);
}

// Each byte's digit value, and 10 for any byte that is not a digit.
CV_AVX512_INLINE __m512i digit_or_ten(__m512i c) noexcept {
    return _mm512_min_epu8(_mm512_sub_epi8(c, _mm512_set1_epi8('0')), _mm512_set1_epi8(10));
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

// The kernel's constants, set up once a run rather than once an array.
struct Tables {
    __m512i times10, times100, over255, no_tens, hex, quarters, nibble_offsets;
};

CV_AVX512_INLINE Tables kernel_tables() noexcept {
    // Tables by digit value, 10 standing for "no digit" (every 128-bit lane
    // the same): 10·d and 100·d, which are 0 for no digit; the least
    // remainder past 255 after d hundreds (none after no hundreds); and 10
    // where no tens digit leaves no hundreds either.
    return {
        .times10 = _mm512_broadcast_i32x4(_mm_setr_epi8(0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 0, 0, 0, 0, 0, 0)),
        .times100 = _mm512_broadcast_i32x4(
            _mm_setr_epi8(0, 100, static_cast<char>(200), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)),
        .over255 = _mm512_broadcast_i32x4(_mm_setr_epi8(static_cast<char>(255), static_cast<char>(255), 56, 0, 0, 0, 0,
                                                        0, 0, 0, static_cast<char>(255), 0, 0, 0, 0, 0)),
        .no_tens = _mm512_broadcast_i32x4(_mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0)),
        .hex = _mm512_broadcast_i32x4(
            _mm_setr_epi8('0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f')),
        .quarters = _mm512_set_epi64(0x1f1e1d1c1f1e1d1c, 0x1b1a19181b1a1918, 0x1716151417161514, 0x1312111013121110,
                                     0x0f0e0d0c0f0e0d0c, 0x0b0a09080b0a0908, 0x0706050407060504, 0x0302010003020100),
        .nibble_offsets = _mm512_set1_epi64(0x181c1014080c0004),
    };
}

// Reads the array at t[open] as the portable encoder does and writes its
// "hex:" string, quotes included, to `out`, which has room for the array's
// length in the text plus 70 bytes.
CV_AVX512_INLINE ArrayScan byte_array_to_hex(std::string_view t, std::size_t open, char* out,
                                             const Tables& k) noexcept {
    using Kind = ArrayScan::Kind;
    const char* p = t.data() + open + 1;
    const char* const end = t.data() + t.size();
    // Not even a first digit: refused at once, as the portable code does.
    if (p == end || static_cast<unsigned char>(*p - '0') > 9) return {Kind::refused};

    // Each value is read from the text again at its separator, 1 to 3 bytes
    // back, so the first step reads from two bytes before the bracket.
    if (open < 2) return {Kind::unsure};
    constexpr std::string_view kOpen = "\"hex:";
    char* w = std::copy(kOpen.begin(), kOpen.end(), out);
    // The step before: its digits and zeros. Before the first step stands
    // the bracket, no digit.
    std::uint64_t digits_before = 0;
    std::uint64_t zeros_before = 0;
    __mmask64 past_255 = 0;
    // Steps at fixed places, so that no step waits for the one before it to
    // be read; a value cut by a step's edge is read from both.
    for (;; p += 64) {
        const auto left = static_cast<std::size_t>(end - p);
        if (left == 0) return {Kind::unsure};
        const __m512i c = codec::avx512::load_step(p, left);
        const __m512i v = _mm512_sub_epi8(c, _mm512_set1_epi8('0'));
        // Compared whole and cut to the array in general registers: a mask
        // moved into a mask register costs more than a few logic steps.
        const std::uint64_t close = _mm512_cmpeq_epi8_mask(c, _mm512_set1_epi8(']'));
        // The array's bytes in this step: up to its closing bracket. A text
        // that ends inside the array is left to the portable code.
        if (close == 0 && left < 64) return {Kind::unsure};
        const std::uint64_t span = close != 0 ? _blsmsk_u64(close) : ~std::uint64_t{0};
        const std::uint64_t digit = _mm512_cmple_epu8_mask(v, _mm512_set1_epi8(9)) & span;
        const std::uint64_t sep = (_mm512_cmpeq_epi8_mask(c, _mm512_set1_epi8(',')) & span) | _blsi_u64(close);
        const std::uint64_t zero = _mm512_cmpeq_epi8_mask(c, _mm512_set1_epi8('0')) & digit;
        // Digits 1 to 3 places before each byte and zeros 1 place before,
        // the step before included.
        const std::uint64_t d1 = (digit << 1) | (digits_before >> 63);
        const std::uint64_t d2 = (digit << 2) | (digits_before >> 62);
        const std::uint64_t d3 = (digit << 3) | (digits_before >> 61);
        const std::uint64_t z1 = (zero << 1) | (zeros_before >> 63);
        // Refused: anything but digits and separators, a separator with no
        // digit before it, a fourth digit in a row, or a digit after a zero
        // that starts its value. One branch for all of them.
        if ((((digit | sep) ^ span) | (sep & ~d1) | (digit & d1 & d2 & d3) | (digit & z1 & ~d2)) != 0) {
            return {Kind::unsure};
        }
        // Each value at its separator: units + 10·tens + 100·hundreds, read
        // back from the text with no mask: a byte that is no digit counts
        // as 10, which the tables turn into nothing. Only the lanes of the
        // separators are kept.
        const __m512i units = _mm512_sub_epi8(bytes_back(p, left, 1), _mm512_set1_epi8('0'));
        const __m512i tens = digit_or_ten(bytes_back(p, left, 2));
        const __m512i hundreds =
            _mm512_max_epu8(digit_or_ten(bytes_back(p, left, 3)), _mm512_shuffle_epi8(k.no_tens, tens));
        const __m512i low = _mm512_add_epi8(units, _mm512_shuffle_epi8(k.times10, tens));
        // Past 255: hundreds above 2, or 2 with more than 55 after them;
        // the least past-255 remainder for each hundreds digit, by table.
        // Checked once the array is read: the branch need not wait for it.
        // (Kept in a mask register: the general ones are all taken.)
        past_255 =
            _kor_mask64(past_255, _mm512_mask_cmpge_epu8_mask(sep, low, _mm512_shuffle_epi8(k.over255, hundreds)));
        const __m512i value = _mm512_add_epi8(low, _mm512_shuffle_epi8(k.times100, hundreds));
        // At most 32 values: each separator follows a digit.
        const __m512i packed = _mm512_maskz_compress_epi8(sep, value);
        // Values 4q to 4q + 3 into the low half of 64-bit lane q, and from
        // each its high then its low four bits (with whatever bits follow:
        // the table reads only the low four of each index).
        const __m512i nibbles =
            _mm512_multishift_epi64_epi8(k.nibble_offsets, _mm512_permutexvar_epi8(k.quarters, packed));
        _mm512_storeu_si512(w, _mm512_permutexvar_epi8(nibbles, k.hex));
        w += 2 * static_cast<std::size_t>(_mm_popcnt_u64(sep));
        if (close != 0) {
            p += _tzcnt_u64(close) + 1;
            break;
        }
        digits_before = digit;
        zeros_before = zero;
    }
    if (!_ktestz_mask64_u8(past_255, past_255)) return {Kind::unsure};
    // Two hex digits a value after the opening quote and prefix.
    if (w - out < static_cast<std::ptrdiff_t>(kOpen.size() + 2 * 16)) return {Kind::refused};
    *w++ = '"';
    return {Kind::compacted, static_cast<std::size_t>(p - t.data()), static_cast<std::size_t>(w - out)};
}

// What one piece of the text came to: the run goes on, or stops.
struct Piece {
    bool stop = false;
    CompactRun::Stop why = CompactRun::Stop::done;
};

// The "hex:" string whose quotes are t[open] and t[close], written again
// with its "h" escaped, so that the decoder leaves it alone.
CV_AVX512_INLINE Piece escape_hex_string(std::string_view t, std::size_t open, std::size_t close, char* out,
                                         std::size_t size, CompactRun& run) noexcept {
    constexpr std::string_view kEscapedH = "\"\\u0068";
    const char* const end = t.data() + t.size();
    const std::size_t gap = open - run.copied;
    const std::size_t rest = close + 1 - (open + 2);
    if (size - run.len < gap + kEscapedH.size() + rest + 64) {
        run.i = open;
        run.need = gap + kEscapedH.size() + rest + 64;
        return {true, CompactRun::Stop::room};
    }
    codec::avx512::copy_text(t.data() + run.copied, gap, end, out + run.len);
    run.len += gap;
    std::memcpy(out + run.len, kEscapedH.data(), kEscapedH.size());
    run.len += kEscapedH.size();
    codec::avx512::copy_text(t.data() + open + 2, rest, end, out + run.len);
    run.len += rest;
    run.copied = close + 1;
    run.i = close + 1;
    return {};
}

// The byte array that may open at t[open]: compacted, passed over, or
// left to the portable code. run.i is where the scan goes on.
CV_AVX512_INLINE Piece array_piece(std::string_view t, std::size_t open, char* out, std::size_t size, CompactRun& run,
                                   const Tables& k) noexcept {
    const char* const end = t.data() + t.size();
    const std::size_t gap = open - run.copied;
    run.i = open;
    // The array's hex digits take no more room than its text.
    if (size - run.len < gap + (t.size() - open) + 8 + 64) {
        run.need = gap + (t.size() - open) + 8 + 64;
        return {true, CompactRun::Stop::room};
    }
    codec::avx512::copy_text(t.data() + run.copied, gap, end, out + run.len);
    run.len += gap;
    run.copied = open;
    const ArrayScan scan = byte_array_to_hex(t, open, out + run.len, k);
    if (scan.kind == ArrayScan::Kind::compacted) {
        run.len += scan.written;
        run.copied = scan.end;
        run.i = scan.end;
        return {};
    }
    if (scan.kind == ArrayScan::Kind::unsure) return {true, CompactRun::Stop::unsure};
    run.i = open + 1;
    return {};
}

// The next piece from run.i, a string or an opening bracket, found string
// by string: the way through text with backslashes.
CV_AVX512_INLINE Piece next_piece(std::string_view t, char* out, std::size_t size, CompactRun& run,
                                  codec::avx512::Block& block, const Tables& k) noexcept {
    bool escaped = false;
    const std::size_t i = codec::avx512::next_in(
        t, run.i, block, [](const codec::avx512::Block& b) { return b.quote | b.bracket; }, escaped);
    if (i == std::string_view::npos) return {true, CompactRun::Stop::done};
    if (t[i] != '"') return array_piece(t, i, out, size, run, k);
    const std::size_t close = codec::avx512::closing_quote(t, i + 1, block);
    if (close == std::string_view::npos) return {true, CompactRun::Stop::unterminated};
    if (close - i <= 4 || std::memcmp(t.data() + i + 1, "hex:", 4) != 0) {
        run.i = close + 1;
        return {};
    }
    return escape_hex_string(t, i, close, out, size, run);
}

// Where the scan from a place outside every string next has work.
struct Found {
    enum class Kind {
        bracket,    // an opening bracket outside the strings at `at`
        hex,        // a string that begins with "hex:" opens at `at`
        backslash,  // a block with a backslash; every string before `at` is closed
        end,        // nothing up to the text's end
        open,       // the text ends inside the string that opens at `at`
    };
    Kind kind = Kind::end;
    std::size_t at = 0;
};

// The first piece at or after `from` (outside every string), found block
// by block: only the brackets of a block, and its quotes followed by an
// "h", are looked at one by one, each inside a string or not as the count
// of quotes before it is odd or even. Strings cost nothing else, and where
// the next piece lies does not wait for that count. A block with a
// backslash is left to the string-by-string scan.
CV_AVX512_INLINE Found find_piece(std::string_view t, std::size_t from) noexcept {
    using Kind = Found::Kind;
    std::size_t at = from & ~std::size_t{63};
    std::uint64_t keep = ~std::uint64_t{0} << (from - at);
    std::uint64_t inside = 0;  // 1 while a string opened in an earlier block is open
    std::size_t open = 0;      // where that string opened
    for (; at < t.size(); at += 64, keep = ~std::uint64_t{0}) {
        const std::size_t left = t.size() - at;
        const __m512i c = codec::avx512::load_step(t.data() + at, left);
        const __mmask64 m = codec::avx512::step_mask(left) & keep;
        if (_mm512_mask_cmpeq_epi8_mask(m, c, _mm512_set1_epi8('\\')) != 0) {
            return {Kind::backslash, inside != 0 ? open : std::max(at, from)};
        }
        const std::uint64_t quote = _mm512_mask_cmpeq_epi8_mask(m, c, _mm512_set1_epi8('"'));
        const std::uint64_t bracket = _mm512_mask_cmpeq_epi8_mask(m, c, _mm512_set1_epi8('['));
        const std::uint64_t h = _mm512_mask_cmpeq_epi8_mask(m, c, _mm512_set1_epi8('h'));
        // A quote whose next byte is an "h" (or in the next block).
        const std::uint64_t quote_h = quote & ((h >> 1) | (std::uint64_t{1} << 63));
        for (std::uint64_t hits = bracket | quote_h; hits != 0; hits = _blsr_u64(hits)) {
            const std::uint64_t bit = _blsi_u64(hits);
            const std::uint64_t in_string =
                (inside ^ static_cast<std::uint64_t>(_mm_popcnt_u64(quote & (bit - 1)))) & 1;
            if (in_string != 0) continue;
            const std::size_t i = at + _tzcnt_u64(bit);
            if ((bit & bracket) != 0) return {Kind::bracket, i};
            // A quote outside every string opens one.
            if (t.size() - i > 4 && std::memcmp(t.data() + i + 1, "hex:", 4) == 0) return {Kind::hex, i};
        }
        // Where the block ends inside a string, its last quote opened it.
        inside ^= static_cast<std::uint64_t>(_mm_popcnt_u64(quote)) & 1;
        if (quote != 0) open = at + static_cast<std::size_t>(std::bit_width(quote)) - 1;
    }
    return {inside != 0 ? Kind::open : Kind::end, open};
}

// compact_run() on a copy of the caller's state that lives in registers:
// every store through `out` could alias the caller's `run`, which would
// keep its fields in memory, stored and loaded again around each piece.
CV_AVX512_INLINE CompactRun::Stop run_text(std::string_view t, char* out, std::size_t size, CompactRun& run) noexcept {
    using Kind = Found::Kind;
    const Tables k = kernel_tables();
    codec::avx512::Block block;
    for (;;) {
        const Found f = find_piece(t, run.i);
        Piece piece;
        switch (f.kind) {
            case Kind::end: return CompactRun::Stop::done;
            case Kind::open: return CompactRun::Stop::unterminated;
            case Kind::bracket: piece = array_piece(t, f.at, out, size, run, k); break;
            case Kind::hex: {
                const std::size_t close = codec::avx512::closing_quote(t, f.at + 1, block);
                if (close == std::string_view::npos) return CompactRun::Stop::unterminated;
                piece = escape_hex_string(t, f.at, close, out, size, run);
                break;
            }
            case Kind::backslash:
                run.i = f.at;
                piece = next_piece(t, out, size, run, block, k);
                break;
        }
        if (piece.stop) return piece.why;
    }
}

}  // namespace

CV_AVX512 CompactRun::Stop compact_run(std::string_view t, char* out, std::size_t size, CompactRun& run) noexcept {
    CompactRun local = run;
    const CompactRun::Stop stop = run_text(t, out, size, local);
    run = local;
    return stop;
}

}  // namespace p2p::avx512

#else

namespace p2p::avx512 {

CompactRun::Stop compact_run(std::string_view, char*, std::size_t, CompactRun&) noexcept {
    return CompactRun::Stop::unterminated;
}

}  // namespace p2p::avx512

#endif
