// Sixteen inputs (chunks or parents) at a time in 512-bit vectors, laid
// out as the AVX2 form; the rotations are single instructions.
#if defined(__GNUC__) && !defined(__clang__)
// g++ 12's AVX-512 header starts several intrinsics from an undefined vector
// and then reports it as uninitialised wherever they are inlined (GCC bug
// 105593); the warning concerns the header, not this code.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include "crypto/blake3_simd.h"

// Nothing here runs unless the processor has AVX-512F.
#define CV_AVX512 [[gnu::target("avx512f")]]
#define CV_AVX512_INLINE [[gnu::target("avx512f"), gnu::always_inline]] inline

namespace crypto::blake3_detail {

namespace {

CV_AVX512_INLINE __m512i add(__m512i a, __m512i b) { return _mm512_add_epi32(a, b); }

CV_AVX512_INLINE void g(__m512i* v, std::size_t a, std::size_t b, std::size_t c, std::size_t d, __m512i x, __m512i y) {
    v[a] = add(add(v[a], v[b]), x);
    v[d] = _mm512_ror_epi32(_mm512_xor_si512(v[d], v[a]), 16);
    v[c] = add(v[c], v[d]);
    v[b] = _mm512_ror_epi32(_mm512_xor_si512(v[b], v[c]), 12);
    v[a] = add(add(v[a], v[b]), y);
    v[d] = _mm512_ror_epi32(_mm512_xor_si512(v[d], v[a]), 8);
    v[c] = add(v[c], v[d]);
    v[b] = _mm512_ror_epi32(_mm512_xor_si512(v[b], v[c]), 7);
}

CV_AVX512_INLINE void round_fn(__m512i* v, const __m512i* m, const std::size_t (&at)[16]) {
    g(v, 0, 4, 8, 12, m[at[0]], m[at[1]]);
    g(v, 1, 5, 9, 13, m[at[2]], m[at[3]]);
    g(v, 2, 6, 10, 14, m[at[4]], m[at[5]]);
    g(v, 3, 7, 11, 15, m[at[6]], m[at[7]]);
    g(v, 0, 5, 10, 15, m[at[8]], m[at[9]]);
    g(v, 1, 6, 11, 12, m[at[10]], m[at[11]]);
    g(v, 2, 7, 8, 13, m[at[12]], m[at[13]]);
    g(v, 3, 4, 9, 14, m[at[14]], m[at[15]]);
}

// out[w] = word w of rows r[0..15] (a 16×16 transpose of 32-bit words):
// 4×4 transposes inside each 128-bit quarter, then of the quarters.
CV_AVX512_INLINE void transpose(const __m512i* r, __m512i* out) {
    __m512i u[4][4];  // u[g][k], quarter q: word 4q + k of rows 4g .. 4g + 3
    for (std::size_t g4 = 0; g4 < 4; ++g4) {
        const __m512i* q = r + 4 * g4;
        const __m512i t0 = _mm512_unpacklo_epi32(q[0], q[1]);
        const __m512i t1 = _mm512_unpackhi_epi32(q[0], q[1]);
        const __m512i t2 = _mm512_unpacklo_epi32(q[2], q[3]);
        const __m512i t3 = _mm512_unpackhi_epi32(q[2], q[3]);
        u[g4][0] = _mm512_unpacklo_epi64(t0, t2);
        u[g4][1] = _mm512_unpackhi_epi64(t0, t2);
        u[g4][2] = _mm512_unpacklo_epi64(t1, t3);
        u[g4][3] = _mm512_unpackhi_epi64(t1, t3);
    }
    for (std::size_t k = 0; k < 4; ++k) {
        const __m512i a = _mm512_shuffle_i32x4(u[0][k], u[1][k], 0x44);
        const __m512i b = _mm512_shuffle_i32x4(u[0][k], u[1][k], 0xEE);
        const __m512i c = _mm512_shuffle_i32x4(u[2][k], u[3][k], 0x44);
        const __m512i d = _mm512_shuffle_i32x4(u[2][k], u[3][k], 0xEE);
        out[k] = _mm512_shuffle_i32x4(a, c, 0x88);
        out[4 + k] = _mm512_shuffle_i32x4(a, c, 0xDD);
        out[8 + k] = _mm512_shuffle_i32x4(b, d, 0x88);
        out[12 + k] = _mm512_shuffle_i32x4(b, d, 0xDD);
    }
}

}  // namespace

CV_AVX512 void hash_many_avx512(const Batch& batch, std::uint32_t (*out)[8]) noexcept {
    // Lanes past count repeat input 0; their results are dropped.
    const std::uint8_t* in[AVX512_LANES];
    alignas(64) std::uint32_t ctr_lo[AVX512_LANES];
    alignas(64) std::uint32_t ctr_hi[AVX512_LANES];
    for (std::size_t i = 0; i < AVX512_LANES; ++i) {
        in[i] = batch.input + batch.stride * (i < batch.count ? i : 0);
        const std::uint64_t c = batch.counter + (batch.increment ? i : 0);
        ctr_lo[i] = static_cast<std::uint32_t>(c);
        ctr_hi[i] = static_cast<std::uint32_t>(c >> 32);
    }
    const __m512i counter_lo = _mm512_load_si512(ctr_lo);
    const __m512i counter_hi = _mm512_load_si512(ctr_hi);
    __m512i h[8];
    for (std::size_t i = 0; i < 8; ++i) h[i] = _mm512_set1_epi32(static_cast<int>(IV[i]));

    for (std::size_t block = 0; block < batch.blocks; ++block) {
        __m512i rows[AVX512_LANES];
        for (std::size_t i = 0; i < AVX512_LANES; ++i) rows[i] = _mm512_loadu_si512(in[i] + BLOCK_LEN * block);
        __m512i m[16];
        transpose(rows, m);
        std::uint32_t flags = batch.flags;
        if (block == 0) flags |= batch.flags_start;
        if (block + 1 == batch.blocks) flags |= batch.flags_end;
        __m512i v[16];
        for (std::size_t i = 0; i < 8; ++i) v[i] = h[i];
        for (std::size_t i = 0; i < 4; ++i) v[8 + i] = _mm512_set1_epi32(static_cast<int>(IV[i]));
        v[12] = counter_lo;
        v[13] = counter_hi;
        v[14] = _mm512_set1_epi32(static_cast<int>(block + 1 == batch.blocks ? batch.last_len : BLOCK_LEN));
        v[15] = _mm512_set1_epi32(static_cast<int>(flags));
        for (std::size_t r = 0; r < 7; ++r) round_fn(v, m, SCHEDULE.at[r]);
        for (std::size_t i = 0; i < 8; ++i) h[i] = _mm512_xor_si512(v[i], v[i + 8]);
    }

    alignas(64) std::uint32_t words[8][AVX512_LANES];
    for (std::size_t i = 0; i < 8; ++i) _mm512_store_si512(words[i], h[i]);
    for (std::size_t lane = 0; lane < batch.count; ++lane) {
        for (std::size_t i = 0; i < 8; ++i) out[lane][i] = words[i][lane];
    }
}

}  // namespace crypto::blake3_detail
