#include "crypto/edwards/ifma.h"

#include <immintrin.h>

// Every function below that touches a vector is compiled for AVX-512 IFMA
// and inlined only into others that are; none of them is reached unless
// available() is true.
#define CV_IFMA [[gnu::target("avx512f,avx512vl,avx512ifma")]]
#define CV_IFMA_INLINE [[gnu::target("avx512f,avx512vl,avx512ifma"), gnu::always_inline]] inline

namespace crypto::edwards::ifma {

bool available() noexcept {
    // The feature bits are filled in by a constructor; calling the
    // initialiser makes the answer right even before that has run.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
           __builtin_cpu_supports("avx512ifma");
}

namespace {

// Four field elements, limb i of all four in l[i].
struct F4 {
    __m256i l[5];
};

CV_IFMA_INLINE __m256i splat(std::uint64_t v) { return _mm256_set1_epi64x(static_cast<long long>(v)); }

CV_IFMA_INLINE F4 load(const Entry& e) {
    F4 r{};
    for (int i = 0; i < 5; ++i) r.l[i] = _mm256_load_si256(reinterpret_cast<const __m256i*>(e.limb[i]));
    return r;
}

CV_IFMA_INLINE F4 add(const F4& a, const F4& b) {
    F4 r{};
    for (int i = 0; i < 5; ++i) r.l[i] = _mm256_add_epi64(a.l[i], b.l[i]);
    return r;
}

// a + 4p - b; b's limbs must be below 2^53 - 76. The result needs a carry
// before it can be multiplied.
CV_IFMA_INLINE F4 sub(const F4& a, const F4& b) {
    const __m256i four_p0 = splat(0x1fffffffffffb4);
    const __m256i four_pi = splat(0x1ffffffffffffc);
    F4 r{};
    r.l[0] = _mm256_sub_epi64(_mm256_add_epi64(a.l[0], four_p0), b.l[0]);
    for (int i = 1; i < 5; ++i) r.l[i] = _mm256_sub_epi64(_mm256_add_epi64(a.l[i], four_pi), b.l[i]);
    return r;
}

CV_IFMA_INLINE __m256i times19(__m256i x) {
    return _mm256_add_epi64(_mm256_add_epi64(_mm256_slli_epi64(x, 4), _mm256_slli_epi64(x, 1)), x);
}

// One carry step on every limb at once: limbs below 2^62 come out below
// 2^52, which is what the multiplier's inputs need.
CV_IFMA_INLINE F4 carry(const F4& a) {
    const __m256i mask = splat(LIMB_MASK);
    __m256i c[5];
    for (int i = 0; i < 5; ++i) c[i] = _mm256_srli_epi64(a.l[i], 51);
    F4 r{};
    r.l[0] = _mm256_add_epi64(_mm256_and_si256(a.l[0], mask), times19(c[4]));
    for (int i = 1; i < 5; ++i) r.l[i] = _mm256_add_epi64(_mm256_and_si256(a.l[i], mask), c[i - 1]);
    return r;
}

// Lane-wise product. Inputs below 2^52 per limb (the instructions read 52
// bits); the output is below 2^51 + 2^15.
//
// The 104-bit product of limbs i and j splits at bit 52: the low half has
// the weight of limb i + j and the high half twice the weight of limb
// i + j + 1, since limbs are 51 bits apart.
CV_IFMA_INLINE F4 mul(const F4& a, const F4& b) {
    const __m256i zero = _mm256_setzero_si256();
    __m256i lo[10], hi[10];
    for (int k = 0; k < 10; ++k) lo[k] = hi[k] = zero;
#pragma GCC unroll 5
    for (int i = 0; i < 5; ++i) {
#pragma GCC unroll 5
        for (int j = 0; j < 5; ++j) {
            lo[i + j] = _mm256_madd52lo_epu64(lo[i + j], a.l[i], b.l[j]);
            hi[i + j + 1] = _mm256_madd52hi_epu64(hi[i + j + 1], a.l[i], b.l[j]);
        }
    }
    __m256i z[10];
    for (int k = 0; k < 10; ++k) z[k] = _mm256_add_epi64(lo[k], _mm256_slli_epi64(hi[k], 1));
    F4 r{};
    // 2^255 = 19 modulo p.
    for (int k = 0; k < 5; ++k) r.l[k] = _mm256_add_epi64(z[k], times19(z[k + 5]));
    return carry(r);
}

template <int L0, int L1, int L2, int L3>
CV_IFMA_INLINE F4 shuffle(const F4& a) {
    constexpr int imm = L0 | (L1 << 2) | (L2 << 4) | (L3 << 6);
    F4 r{};
    for (int i = 0; i < 5; ++i) r.l[i] = _mm256_permute4x64_epi64(a.l[i], imm);
    return r;
}

CV_IFMA_INLINE F4 permute(const F4& a, __m256i idx) {
    F4 r{};
    for (int i = 0; i < 5; ++i) r.l[i] = _mm256_permutexvar_epi64(idx, a.l[i]);
    return r;
}

// Lanes whose bit is set in mask come from b, the others from a.
CV_IFMA_INLINE F4 blend(__mmask8 mask, const F4& a, const F4& b) {
    F4 r{};
    for (int i = 0; i < 5; ++i) r.l[i] = _mm256_mask_blend_epi64(mask, a.l[i], b.l[i]);
    return r;
}

// p + q, or p - q when negative; p in lanes (X, Y, Z, T), q an Entry.
//
// For p - q the first product takes (Y+X, Y-X, …) instead of (Y-X, Y+X,
// …), which swaps A and B and negates C in the formulas; the second stage
// then combines other lanes. Both choices are data (an index and a mask),
// not branches.
CV_IFMA_INLINE F4 add_entry(const F4& p, const F4& q, bool negative) {
    const __m256i keep = _mm256_setr_epi64x(0, 1, 2, 3);
    const __m256i swap01 = _mm256_setr_epi64x(1, 0, 2, 3);
    const __m256i efgh_add = _mm256_setr_epi64x(0, 3, 2, 1);
    const __m256i efgh_sub = _mm256_setr_epi64x(1, 2, 3, 0);
    const auto neg_mask = static_cast<__mmask8>(value_barrier(0 - static_cast<std::uint64_t>(negative)));

    const F4 sw = shuffle<1, 0, 3, 2>(p);  // (Y, X, T, Z)
    F4 t = blend(0b0001, p, sub(sw, p));   // lane 0: Y - X
    t = blend(0b0010, t, add(p, sw));      // lane 1: Y + X
    t = carry(permute(t, _mm256_mask_blend_epi64(neg_mask, keep, swap01)));

    const F4 x = mul(t, q);  // (A, B, D, C), or (B, A, D, -C) for p - q
    const F4 xs = shuffle<1, 0, 3, 2>(x);
    const F4 plus = add(x, xs);    // (x0+x1, x0+x1, x2+x3, x2+x3)
    const F4 minus = sub(xs, x);   // (x1-x0, x0-x1, x3-x2, x2-x3)
    const __mmask8 plus_lanes = static_cast<__mmask8>(0b0110 ^ (neg_mask & 0b0011));  // 0b0101 for p - q
    const F4 y = carry(permute(blend(plus_lanes, minus, plus), _mm256_mask_blend_epi64(neg_mask, efgh_add, efgh_sub)));
    // y = (E, F, G, H); the result is (E·F, G·H, F·G, E·H).
    return mul(shuffle<0, 2, 1, 0>(y), shuffle<1, 3, 2, 3>(y));
}

// 2·p, p in lanes (X, Y, Z, T).
CV_IFMA_INLINE F4 dbl(const F4& p) {
    const F4 xyzx = shuffle<0, 1, 2, 0>(p);
    const F4 t = carry(blend(0b1000, xyzx, add(xyzx, shuffle<1, 1, 1, 1>(p))));  // (X, Y, Z, X+Y)
    const F4 sq = mul(t, t);                                                       // (XX, YY, ZZ, S)
    const F4 xx = shuffle<0, 0, 0, 0>(sq);
    const F4 yy = shuffle<1, 1, 1, 1>(sq);
    const F4 u = carry(blend(0b1100, add(yy, xx), sub(yy, xx)));  // (s, s, d, d), s = YY+XX, d = YY-XX
    F4 w = blend(0b1001, F4{}, shuffle<3, 0, 0, 2>(sq));           // (S, 0, 0, ZZ)
    w = blend(0b1000, w, add(w, w));                                // (S, 0, 0, 2ZZ)
    const F4 r = carry(blend(0b0110, sub(w, u), add(w, u)));        // (S-s, s, d, 2ZZ-d)
    // r is the completed point (X', Y', Z', T'); the result is
    // (X'·T', Y'·Z', Z'·T', X'·Y').
    return mul(shuffle<0, 1, 2, 0>(r), shuffle<3, 2, 3, 1>(r));
}

CV_IFMA_INLINE void store(const F4& a, Entry& e) {
    for (int i = 0; i < 5; ++i) _mm256_store_si256(reinterpret_cast<__m256i*>(e.limb[i]), a.l[i]);
}

// (X, Y, Z, T) to the entry (Y-X, Y+X, 2Z, 2d·T): one product with
// (1, 1, 2, 2d).
CV_IFMA_INLINE F4 prepare(const F4& p, const F4& one_one_two_d2) {
    const F4 sw = shuffle<1, 0, 3, 2>(p);
    F4 t = blend(0b0001, p, sub(sw, p));
    t = blend(0b0010, t, add(p, sw));
    return mul(carry(t), one_one_two_d2);
}

CV_IFMA_INLINE Extended to_extended(const F4& acc) {
    alignas(32) std::uint64_t out[5][4];
    for (int i = 0; i < 5; ++i) _mm256_store_si256(reinterpret_cast<__m256i*>(out[i]), acc.l[i]);
    Extended r{};
    for (int i = 0; i < 5; ++i) {
        r.X.v[i] = out[i][0];
        r.Y.v[i] = out[i][1];
        r.Z.v[i] = out[i][2];
        r.T.v[i] = out[i][3];
    }
    return r;
}

CV_IFMA_INLINE F4 identity() {
    F4 p{};
    p.l[0] = _mm256_setr_epi64x(0, 1, 1, 0);  // (0 : 1 : 1 : 0)
    return p;
}

void put_lane(Entry& e, int lane, const Fe& f) noexcept {
    const Fe c = carry(f);
    for (int i = 0; i < 5; ++i) e.limb[i][lane] = c.v[i];
}

}  // namespace

Entry to_entry(const Affine& p) noexcept {
    Entry e{};
    put_lane(e, 0, p.YminusX);
    put_lane(e, 1, p.YplusX);
    put_lane(e, 2, Fe{{2, 0, 0, 0, 0}});
    put_lane(e, 3, p.XY2d);
    return e;
}

Entry to_entry(const Cached& p) noexcept {
    Entry e{};
    put_lane(e, 0, p.YminusX);
    put_lane(e, 1, p.YplusX);
    put_lane(e, 2, add(p.Z, p.Z));
    put_lane(e, 3, p.T2d);
    return e;
}

namespace {

// out[k] = p + k·step for k < count, the step being p itself or 2p.
CV_IFMA_INLINE void progression(const Extended& p, bool from_double, Entry* out, std::size_t count) {
    Entry packed{};
    put_lane(packed, 0, p.X);
    put_lane(packed, 1, p.Y);
    put_lane(packed, 2, p.Z);
    put_lane(packed, 3, p.T);
    Entry factors{};
    put_lane(factors, 0, FE_ONE);
    put_lane(factors, 1, FE_ONE);
    put_lane(factors, 2, Fe{{2, 0, 0, 0, 0}});
    put_lane(factors, 3, FE_D2);
    const F4 k = load(factors);
    F4 acc = load(packed);
    Entry step_entry{};
    store(prepare(from_double ? dbl(acc) : acc, k), step_entry);
    const F4 step = load(step_entry);
    store(prepare(acc, k), out[0]);
    for (std::size_t i = 1; i < count; ++i) {
        acc = add_entry(acc, step, false);
        store(prepare(acc, k), out[i]);
    }
}

}  // namespace

CV_IFMA void odd_multiples(const Extended& p, Entry* out, std::size_t count) noexcept {
    progression(p, true, out, count);
}

CV_IFMA void multiples(const Extended& p, Entry* out, std::size_t count) noexcept { progression(p, false, out, count); }

CV_IFMA Extended sum_by_position(std::span<const Term> terms, std::span<const std::uint32_t, 257> start) noexcept {
    F4 acc = identity();
    bool started = false;
    // The tables are far larger than the caches, so fetch the entries a few
    // additions ahead.
    constexpr std::size_t AHEAD = 4;
    for (std::size_t pos = 256; pos-- > 0;) {
        if (started) acc = dbl(acc);
        const std::uint32_t end = start[pos + 1];
        for (std::uint32_t k = start[pos]; k < end; ++k) {
            if (k + AHEAD < terms.size()) {
                const auto* next = reinterpret_cast<const char*>(terms[k + AHEAD].entry);
                for (std::size_t line = 0; line < sizeof(Entry); line += 64) __builtin_prefetch(next + line);
            }
            acc = add_entry(acc, load(*terms[k].entry), terms[k].negative);
            started = true;
        }
    }
    return to_extended(acc);
}

CV_IFMA Extended sum_radix16(std::span<const std::array<std::int8_t, 64>> digits, const Entry* tables) noexcept {
    F4 none{};
    none.l[0] = _mm256_setr_epi64x(1, 1, 2, 0);  // the identity as an Entry
    F4 acc = identity();
    for (std::size_t i = 64; i-- > 0;) {
        if (i != 63) acc = dbl(dbl(dbl(dbl(acc))));
        for (std::size_t j = 0; j < digits.size(); ++j) {
            const DigitSplit digit = split_digit(digits[j][i]);
            F4 e = none;
            for (std::uint32_t k = 1; k <= 8; ++k) {
                const auto lanes = static_cast<__mmask8>(
                    value_barrier(0 - static_cast<std::uint64_t>(ct_equal(digit.magnitude, k))) & 0xF);
                e = blend(lanes, e, load(tables[8 * j + k - 1]));
            }
            acc = add_entry(acc, e, digit.negative);
        }
    }
    return to_extended(acc);
}

namespace {

CV_IFMA_INLINE F4 sq_n(F4 a, unsigned n) {
    for (unsigned i = 0; i < n; ++i) a = mul(a, a);
    return a;
}

}  // namespace

CV_IFMA void pow22523_x4(const Fe (&in)[4], Fe (&out)[4]) noexcept {
    Entry packed{};
    for (int lane = 0; lane < 4; ++lane) put_lane(packed, lane, in[lane]);
    const F4 z = load(packed);
    // The addition chain of field.cpp, lane-wise.
    const F4 z2 = mul(z, z);
    const F4 z9 = mul(sq_n(z2, 2), z);
    const F4 z11 = mul(z9, z2);
    const F4 z_5_0 = mul(mul(z11, z11), z9);
    const F4 z_10_0 = mul(sq_n(z_5_0, 5), z_5_0);
    const F4 z_20_0 = mul(sq_n(z_10_0, 10), z_10_0);
    const F4 z_40_0 = mul(sq_n(z_20_0, 20), z_20_0);
    const F4 z_50_0 = mul(sq_n(z_40_0, 10), z_10_0);
    const F4 z_100_0 = mul(sq_n(z_50_0, 50), z_50_0);
    const F4 z_200_0 = mul(sq_n(z_100_0, 100), z_100_0);
    const F4 z_250_0 = mul(sq_n(z_200_0, 50), z_50_0);
    const F4 r = mul(sq_n(z_250_0, 2), z);
    alignas(32) std::uint64_t limbs[5][4];
    for (int i = 0; i < 5; ++i) _mm256_store_si256(reinterpret_cast<__m256i*>(limbs[i]), r.l[i]);
    for (int lane = 0; lane < 4; ++lane) {
        for (int i = 0; i < 5; ++i) out[lane].v[i] = limbs[i][lane];
    }
}

}  // namespace crypto::edwards::ifma
