// Eight inputs (chunks or parents) at a time in 256-bit vectors: state
// word i of every lane in one vector, so the rounds need no shuffles; the
// message blocks are transposed into the same form as they are loaded.
#include <immintrin.h>

#include "crypto/blake3_simd.h"

// Nothing here runs unless the processor has AVX2.
#define CV_AVX2 [[gnu::target("avx2")]]
// The helpers carry the same target as their caller, since GCC rejects an always_inline function
// that needs instructions its caller was not built for.
#define CV_AVX2_INLINE [[gnu::target("avx2"), gnu::always_inline]] inline

namespace crypto::blake3_detail {

namespace {

CV_AVX2_INLINE __m256i add(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
// The shuffle names the source byte of each result byte. Words are little-endian, so 0xAABBCCDD
// lies as DD CC BB AA and indices 2, 3, 0, 1 give BB AA DD CC, which is 0xCCDDAABB. The sixteen
// indices appear twice because the instruction works inside each 128-bit half.
CV_AVX2_INLINE __m256i rotr16(__m256i x) {
    const __m256i m = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1, 6, 7, 4, 5, 10,
                                       11, 8, 9, 14, 15, 12, 13);
    return _mm256_shuffle_epi8(x, m);
}
CV_AVX2_INLINE __m256i rotr8(__m256i x) {
    const __m256i m = _mm256_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12, 1, 2, 3, 0, 5, 6, 7, 4, 9,
                                       10, 11, 8, 13, 14, 15, 12);
    return _mm256_shuffle_epi8(x, m);
}
// AVX2 has no 32-bit rotate, and 12 is not a whole number of bytes, so two shifts are joined;
// their counts must add up to 32.
CV_AVX2_INLINE __m256i rotr12(__m256i x) { return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20)); }
CV_AVX2_INLINE __m256i rotr7(__m256i x) { return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25)); }

// Here a to d are indices into v, not values. Each step reads the word the step before it changed,
// so the order is fixed.
CV_AVX2_INLINE void g(__m256i* v, std::size_t a, std::size_t b, std::size_t c, std::size_t d, __m256i x, __m256i y) {
    v[a] = add(add(v[a], v[b]), x);
    v[d] = rotr16(_mm256_xor_si256(v[d], v[a]));
    v[c] = add(v[c], v[d]);
    v[b] = rotr12(_mm256_xor_si256(v[b], v[c]));
    v[a] = add(add(v[a], v[b]), y);
    v[d] = rotr8(_mm256_xor_si256(v[d], v[a]));
    v[c] = add(v[c], v[d]);
    v[b] = rotr7(_mm256_xor_si256(v[b], v[c]));
}

// The message stays in place and `at` picks the words, where the portable code permutes them: in
// round 1 the first call reads m[2] and m[6]. The first four calls mix columns and must finish
// before the last four mix diagonals.
CV_AVX2_INLINE void round_fn(__m256i* v, const __m256i* m, const std::size_t (&at)[16]) {
    g(v, 0, 4, 8, 12, m[at[0]], m[at[1]]);
    g(v, 1, 5, 9, 13, m[at[2]], m[at[3]]);
    g(v, 2, 6, 10, 14, m[at[4]], m[at[5]]);
    g(v, 3, 7, 11, 15, m[at[6]], m[at[7]]);
    g(v, 0, 5, 10, 15, m[at[8]], m[at[9]]);
    g(v, 1, 6, 11, 12, m[at[10]], m[at[11]]);
    g(v, 2, 7, 8, 13, m[at[12]], m[at[13]]);
    g(v, 3, 4, 9, 14, m[at[14]], m[at[15]]);
}

// out[k] = word k of rows r[0..7] (an 8×8 transpose of 32-bit words).
CV_AVX2_INLINE void transpose(const __m256i* r, __m256i* out) {
    __m256i t[8], u[8];
    // Unpacking stays inside 128-bit halves, so each group of four rows is transposed on its own:
    // t[0] starts with word 0 of rows 0 and 1, then word 1 of both.
    for (std::size_t g4 = 0; g4 < 2; ++g4) {
        const __m256i* q = r + 4 * g4;
        t[4 * g4 + 0] = _mm256_unpacklo_epi32(q[0], q[1]);
        t[4 * g4 + 1] = _mm256_unpackhi_epi32(q[0], q[1]);
        t[4 * g4 + 2] = _mm256_unpacklo_epi32(q[2], q[3]);
        t[4 * g4 + 3] = _mm256_unpackhi_epi32(q[2], q[3]);
        // u[4·g4 + k], 128-bit half h: word 4h + k of rows 4·g4 .. 4·g4 + 3.
        u[4 * g4 + 0] = _mm256_unpacklo_epi64(t[4 * g4 + 0], t[4 * g4 + 2]);
        u[4 * g4 + 1] = _mm256_unpackhi_epi64(t[4 * g4 + 0], t[4 * g4 + 2]);
        u[4 * g4 + 2] = _mm256_unpacklo_epi64(t[4 * g4 + 1], t[4 * g4 + 3]);
        u[4 * g4 + 3] = _mm256_unpackhi_epi64(t[4 * g4 + 1], t[4 * g4 + 3]);
    }
    for (std::size_t k = 0; k < 4; ++k) {
        // 0x20 joins the two low halves, giving word k of all eight rows; 0x31 joins the high
        // halves, giving word 4 + k.
        out[k] = _mm256_permute2x128_si256(u[k], u[4 + k], 0x20);
        out[4 + k] = _mm256_permute2x128_si256(u[k], u[4 + k], 0x31);
    }
}

}  // namespace

CV_AVX2 void hash_many_avx2(const Batch& batch, std::uint32_t (*out)[8]) noexcept {
    // Lanes past count repeat input 0; their results are dropped.
    const std::uint8_t* in[AVX2_LANES];
    alignas(32) std::uint32_t ctr_lo[AVX2_LANES];
    alignas(32) std::uint32_t ctr_hi[AVX2_LANES];
    for (std::size_t i = 0; i < AVX2_LANES; ++i) {
        in[i] = batch.input + batch.stride * (i < batch.count ? i : 0);
        // The sum is made in 64 bits before the split so that a carry reaches the high word: from
        // 0xFFFFFFFE, lane 2 gets low 0 and high 1.
        const std::uint64_t c = batch.counter + (batch.increment ? i : 0);
        ctr_lo[i] = static_cast<std::uint32_t>(c);
        ctr_hi[i] = static_cast<std::uint32_t>(c >> 32);
    }
    const __m256i counter_lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ctr_lo));
    const __m256i counter_hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ctr_hi));
    __m256i h[8];
    for (std::size_t i = 0; i < 8; ++i) h[i] = _mm256_set1_epi32(static_cast<int>(IV[i]));

    for (std::size_t block = 0; block < batch.blocks; ++block) {
        __m256i m[16];
        // Each lane's block is loaded as two 32-byte rows, filling m[0..7] and then m[8..15]. All
        // 64 bytes are read even when last_len is smaller.
        for (std::size_t half = 0; half < 2; ++half) {
            __m256i rows[AVX2_LANES];
            for (std::size_t i = 0; i < AVX2_LANES; ++i) {
                rows[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in[i] + BLOCK_LEN * block + 32 * half));
            }
            transpose(rows, m + 8 * half);
        }
        std::uint32_t flags = batch.flags;
        // A one-block input takes both the start and the end flags.
        if (block == 0) flags |= batch.flags_start;
        if (block + 1 == batch.blocks) flags |= batch.flags_end;
        __m256i v[16];
        for (std::size_t i = 0; i < 8; ++i) v[i] = h[i];
        for (std::size_t i = 0; i < 4; ++i) v[8 + i] = _mm256_set1_epi32(static_cast<int>(IV[i]));
        v[12] = counter_lo;
        v[13] = counter_hi;
        // A 100-byte message has two blocks, compressed with lengths 64 and 36.
        v[14] = _mm256_set1_epi32(static_cast<int>(block + 1 == batch.blocks ? batch.last_len : BLOCK_LEN));
        v[15] = _mm256_set1_epi32(static_cast<int>(flags));
        for (std::size_t r = 0; r < 7; ++r) round_fn(v, m, SCHEDULE.at[r]);
        for (std::size_t i = 0; i < 8; ++i) h[i] = _mm256_xor_si256(v[i], v[i + 8]);
    }

    alignas(32) std::uint32_t words[8][AVX2_LANES];
    for (std::size_t i = 0; i < 8; ++i) _mm256_store_si256(reinterpret_cast<__m256i*>(words[i]), h[i]);
    // Only count rows are written, so `out` may be shorter than eight rows.
    for (std::size_t lane = 0; lane < batch.count; ++lane) {
        for (std::size_t i = 0; i < 8; ++i) out[lane][i] = words[i][lane];
    }
}

}  // namespace crypto::blake3_detail
