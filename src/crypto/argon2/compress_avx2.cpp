// G with 256-bit vectors: one vector holds a row of P's 4×4 word matrix, so
// each step of GB runs on four columns (or, after a lane rotation, four
// diagonals) at once.
#include <immintrin.h>

#include "crypto/argon2/compress.h"

// Nothing here runs unless supported(Fill::avx2).
#define CV_AVX2 [[gnu::target("avx2")]]
#define CV_AVX2_INLINE [[gnu::target("avx2"), gnu::always_inline]] inline

namespace crypto::argon2::detail {

namespace {

CV_AVX2_INLINE __m256i blamka(__m256i a, __m256i b) {
    const __m256i m = _mm256_mul_epu32(a, b);
    return _mm256_add_epi64(_mm256_add_epi64(a, b), _mm256_add_epi64(m, m));
}

// Rotations by whole bytes are byte shuffles; by 63, a shift and an add.
CV_AVX2_INLINE __m256i rotr32(__m256i x) { return _mm256_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1)); }
CV_AVX2_INLINE __m256i rotr24(__m256i x) {
    const __m256i m = _mm256_setr_epi8(3, 4, 5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10, 3, 4, 5, 6, 7, 0, 1, 2, 11,
                                       12, 13, 14, 15, 8, 9, 10);
    return _mm256_shuffle_epi8(x, m);
}
CV_AVX2_INLINE __m256i rotr16(__m256i x) {
    const __m256i m = _mm256_setr_epi8(2, 3, 4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9, 2, 3, 4, 5, 6, 7, 0, 1, 10,
                                       11, 12, 13, 14, 15, 8, 9);
    return _mm256_shuffle_epi8(x, m);
}
CV_AVX2_INLINE __m256i rotr63(__m256i x) { return _mm256_xor_si256(_mm256_srli_epi64(x, 63), _mm256_add_epi64(x, x)); }

CV_AVX2_INLINE void gb(__m256i& a, __m256i& b, __m256i& c, __m256i& d) {
    a = blamka(a, b);
    d = rotr32(_mm256_xor_si256(d, a));
    c = blamka(c, d);
    b = rotr24(_mm256_xor_si256(b, c));
    a = blamka(a, b);
    d = rotr16(_mm256_xor_si256(d, a));
    c = blamka(c, d);
    b = rotr63(_mm256_xor_si256(b, c));
}

// P on the matrix with rows a = (v0..v3), b = (v4..v7), c = (v8..v11),
// d = (v12..v15): the column step, then the diagonal step with rows b, c
// and d rotated left by one, two and three words.
CV_AVX2_INLINE void permute(__m256i& a, __m256i& b, __m256i& c, __m256i& d) {
    gb(a, b, c, d);
    b = _mm256_permute4x64_epi64(b, _MM_SHUFFLE(0, 3, 2, 1));
    c = _mm256_permute4x64_epi64(c, _MM_SHUFFLE(1, 0, 3, 2));
    d = _mm256_permute4x64_epi64(d, _MM_SHUFFLE(2, 1, 0, 3));
    gb(a, b, c, d);
    b = _mm256_permute4x64_epi64(b, _MM_SHUFFLE(2, 1, 0, 3));
    c = _mm256_permute4x64_epi64(c, _MM_SHUFFLE(1, 0, 3, 2));
    d = _mm256_permute4x64_epi64(d, _MM_SHUFFLE(0, 3, 2, 1));
}

CV_AVX2_INLINE __m256i load(const std::uint64_t* p) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(p)); }

}  // namespace

CV_AVX2 void compress_avx2(const Block& x, const Block& y, Block& out, bool accumulate,
                           const EarlyWord* early) noexcept {
    // s[4r + k] = words 4k .. 4k+3 of row r (row r is words 16r .. 16r+15).
    __m256i r[32];
    __m256i s[32];
    for (std::size_t i = 0; i < 32; ++i) s[i] = r[i] = _mm256_xor_si256(load(x.w + 4 * i), load(y.w + 4 * i));

    for (std::size_t row = 0; row < 8; ++row) permute(s[4 * row], s[4 * row + 1], s[4 * row + 2], s[4 * row + 3]);

    // Column 2j is the low half of s[4r + j] over the rows r, column 2j + 1
    // the high half; P's matrix row i holds rows 2i and 2i + 1 of it.
    for (std::size_t j = 0; j < 4; ++j) {
        __m256i lo[4], hi[4];
        for (std::size_t i = 0; i < 4; ++i) {
            lo[i] = _mm256_permute2x128_si256(s[8 * i + j], s[8 * i + 4 + j], 0x20);
            hi[i] = _mm256_permute2x128_si256(s[8 * i + j], s[8 * i + 4 + j], 0x31);
        }
        permute(lo[0], lo[1], lo[2], lo[3]);
        permute(hi[0], hi[1], hi[2], hi[3]);
        for (std::size_t i = 0; i < 4; ++i) {
            s[8 * i + j] = _mm256_permute2x128_si256(lo[i], hi[i], 0x20);
            s[8 * i + 4 + j] = _mm256_permute2x128_si256(lo[i], hi[i], 0x31);
        }
        if (j == 0 && early != nullptr) {
            // Word 0 is final once columns 0 and 1 are.
            auto w0 =
                static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm256_castsi256_si128(_mm256_xor_si256(s[0], r[0]))));
            if (accumulate) w0 ^= out.w[0];
            early->call(early->context, w0);
        }
    }

    auto* dst = reinterpret_cast<__m256i*>(out.w);
    for (std::size_t i = 0; i < 32; ++i) {
        __m256i v = _mm256_xor_si256(s[i], r[i]);
        if (accumulate) v = _mm256_xor_si256(v, _mm256_load_si256(dst + i));
        _mm256_store_si256(dst + i, v);
    }
}

}  // namespace crypto::argon2::detail
