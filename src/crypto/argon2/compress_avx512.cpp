// G with 512-bit vectors: each vector holds rows of P's 4×4 word matrix for
// two independent applications of P (one per 256-bit half), and the
// rotations are single instructions.
#if defined(__GNUC__) && !defined(__clang__)
// g++ 12's AVX-512 header starts several intrinsics from an undefined vector
// and then reports it as uninitialised wherever they are inlined (GCC bug
// 105593); the warning concerns the header, not this code.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include "crypto/argon2/compress.h"

// Nothing here runs unless supported(Fill::avx512).
#define CV_AVX512 [[gnu::target("avx512f")]]
#define CV_AVX512_INLINE [[gnu::target("avx512f"), gnu::always_inline]] inline

namespace crypto::argon2::detail {

namespace {

CV_AVX512_INLINE __m512i blamka(__m512i a, __m512i b) {
    const __m512i m = _mm512_mul_epu32(a, b);
    return _mm512_add_epi64(_mm512_add_epi64(a, b), _mm512_add_epi64(m, m));
}

CV_AVX512_INLINE void gb(__m512i& a, __m512i& b, __m512i& c, __m512i& d) {
    a = blamka(a, b);
    d = _mm512_ror_epi64(_mm512_xor_si512(d, a), 32);
    c = blamka(c, d);
    b = _mm512_ror_epi64(_mm512_xor_si512(b, c), 24);
    a = blamka(a, b);
    d = _mm512_ror_epi64(_mm512_xor_si512(d, a), 16);
    c = blamka(c, d);
    b = _mm512_ror_epi64(_mm512_xor_si512(b, c), 63);
}

// P on two matrices at once, rows a, b, c, d as in the AVX2 form; the
// word rotations act within each 256-bit half.
CV_AVX512_INLINE void permute(__m512i& a, __m512i& b, __m512i& c, __m512i& d) {
    gb(a, b, c, d);
    b = _mm512_permutex_epi64(b, _MM_SHUFFLE(0, 3, 2, 1));
    c = _mm512_permutex_epi64(c, _MM_SHUFFLE(1, 0, 3, 2));
    d = _mm512_permutex_epi64(d, _MM_SHUFFLE(2, 1, 0, 3));
    gb(a, b, c, d);
    b = _mm512_permutex_epi64(b, _MM_SHUFFLE(2, 1, 0, 3));
    c = _mm512_permutex_epi64(c, _MM_SHUFFLE(1, 0, 3, 2));
    d = _mm512_permutex_epi64(d, _MM_SHUFFLE(0, 3, 2, 1));
}

}  // namespace

CV_AVX512 void compress_avx512(const Block& x, const Block& y, Block& out, bool accumulate,
                               const EarlyWord* early) noexcept {
    // z[k] = words 8k .. 8k+7: row r is z[2r] (its registers 0-3, that is
    // columns 0-3) and z[2r + 1] (columns 4-7), each column two words.
    __m512i r[16];
    __m512i z[16];
    for (std::size_t k = 0; k < 16; ++k) {
        z[k] = r[k] = _mm512_xor_si512(_mm512_load_si512(x.w + 8 * k), _mm512_load_si512(y.w + 8 * k));
    }

    // Rows 2i and 2i + 1 together: the low halves carry row 2i's matrix,
    // the high halves row 2i + 1's.
    for (std::size_t i = 0; i < 4; ++i) {
        __m512i& r0l = z[4 * i];
        __m512i& r0h = z[4 * i + 1];
        __m512i& r1l = z[4 * i + 2];
        __m512i& r1h = z[4 * i + 3];
        __m512i a = _mm512_shuffle_i64x2(r0l, r1l, 0x44);
        __m512i b = _mm512_shuffle_i64x2(r0l, r1l, 0xEE);
        __m512i c = _mm512_shuffle_i64x2(r0h, r1h, 0x44);
        __m512i d = _mm512_shuffle_i64x2(r0h, r1h, 0xEE);
        permute(a, b, c, d);
        r0l = _mm512_shuffle_i64x2(a, b, 0x44);
        r1l = _mm512_shuffle_i64x2(a, b, 0xEE);
        r0h = _mm512_shuffle_i64x2(c, d, 0x44);
        r1h = _mm512_shuffle_i64x2(c, d, 0xEE);
    }

    // Columns 4h + l and 4h + l + 1 together (l = 0, 2): matrix row i of a
    // column is the column's registers in rows 2i and 2i + 1, which lie in
    // z[4i + h] and z[4i + 2 + h].
    const __m512i take_lo = _mm512_setr_epi64(0, 1, 8, 9, 2, 3, 10, 11);
    const __m512i take_hi = _mm512_setr_epi64(4, 5, 12, 13, 6, 7, 14, 15);
    const __m512i put_even = _mm512_setr_epi64(0, 1, 4, 5, 8, 9, 12, 13);
    const __m512i put_odd = _mm512_setr_epi64(2, 3, 6, 7, 10, 11, 14, 15);
    for (std::size_t h = 0; h < 2; ++h) {
        __m512i lo[4], hi[4];
        for (std::size_t i = 0; i < 4; ++i) {
            lo[i] = _mm512_permutex2var_epi64(z[4 * i + h], take_lo, z[4 * i + 2 + h]);
            hi[i] = _mm512_permutex2var_epi64(z[4 * i + h], take_hi, z[4 * i + 2 + h]);
        }
        permute(lo[0], lo[1], lo[2], lo[3]);
        permute(hi[0], hi[1], hi[2], hi[3]);
        for (std::size_t i = 0; i < 4; ++i) {
            z[4 * i + h] = _mm512_permutex2var_epi64(lo[i], put_even, hi[i]);
            z[4 * i + 2 + h] = _mm512_permutex2var_epi64(lo[i], put_odd, hi[i]);
        }
        if (h == 0 && early != nullptr) {
            // Word 0 is final once columns 0 to 3 are.
            auto w0 =
                static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm512_castsi512_si128(_mm512_xor_si512(z[0], r[0]))));
            if (accumulate) w0 ^= out.w[0];
            early->call(early->context, w0);
        }
    }

    for (std::size_t k = 0; k < 16; ++k) {
        __m512i v = _mm512_xor_si512(z[k], r[k]);
        if (accumulate) v = _mm512_xor_si512(v, _mm512_load_si512(out.w + 8 * k));
        _mm512_store_si512(out.w + 8 * k, v);
    }
}

}  // namespace crypto::argon2::detail
