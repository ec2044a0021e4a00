// Arithmetic modulo p = 2^255 - 19 in five 51-bit limbs, for the sums of
// many points that range proofs need. Everything here runs in time
// independent of the values except where a name says otherwise.
//
// Limb bounds: every function returns limbs below 2^52, and `mul`/`sq`
// accept limbs below 2^54, so one `add` of two results can feed a product
// without a carry. `sub` accepts a subtrahend with limbs below 2^53.
#pragma once

#include <array>
#include <cstdint>
#include <span>

// The arithmetic is only fast when these small functions are inlined into
// the point formulas and those into the loops that call them.
#define CV_INLINE [[gnu::always_inline]] inline

namespace crypto::edwards {

__extension__ typedef unsigned __int128 u128;

struct Fe {
    std::uint64_t v[5];
};

inline constexpr std::uint64_t LIMB_MASK = (std::uint64_t{1} << 51) - 1;

inline constexpr Fe FE_ZERO{{0, 0, 0, 0, 0}};
inline constexpr Fe FE_ONE{{1, 0, 0, 0, 0}};
// The curve constant d = -121665/121666, and 2d.
inline constexpr Fe FE_D{{0x34dca135978a3, 0x1a8283b156ebd, 0x5e7a26001c029, 0x739c663a03cbb, 0x52036cee2b6ff}};
inline constexpr Fe FE_D2{{0x69b9426b2f159, 0x35050762add7a, 0x3cf44c0038052, 0x6738cc7407977, 0x2406d9dc56dff}};
// A square root of -1, and 1/sqrt(a - d) for a = -1.
inline constexpr Fe FE_SQRT_M1{{0x61b274a0ea0b0, 0xd5a5fc8f189d, 0x7ef5e9cbd0c60, 0x78595a6804c9e, 0x2b8324804fc1d}};
inline constexpr Fe FE_INVSQRT_A_MINUS_D{
    {0xfdaa805d40ea, 0x2eb482e57d339, 0x7610274bc58, 0x6510b613dc8ff, 0x786c8905cfaff}};

// Propagates carries so every limb is below 2^51 + 2^13.
CV_INLINE Fe carry(const Fe& a) noexcept {
    Fe r = a;
    std::uint64_t c;
    // clang-format off
    c = r.v[0] >> 51; r.v[0] &= LIMB_MASK; r.v[1] += c;
    c = r.v[1] >> 51; r.v[1] &= LIMB_MASK; r.v[2] += c;
    c = r.v[2] >> 51; r.v[2] &= LIMB_MASK; r.v[3] += c;
    c = r.v[3] >> 51; r.v[3] &= LIMB_MASK; r.v[4] += c;
    c = r.v[4] >> 51; r.v[4] &= LIMB_MASK; r.v[0] += c * 19;
    // clang-format on
    return r;
}

CV_INLINE Fe add(const Fe& a, const Fe& b) noexcept {
    return Fe{{a.v[0] + b.v[0], a.v[1] + b.v[1], a.v[2] + b.v[2], a.v[3] + b.v[3], a.v[4] + b.v[4]}};
}

// a - b computed as a + 4p - b, so no limb goes negative.
CV_INLINE Fe sub(const Fe& a, const Fe& b) noexcept {
    constexpr std::uint64_t FOUR_P0 = 0x1fffffffffffb4;  // 4·(2^51 - 19)
    constexpr std::uint64_t FOUR_PI = 0x1ffffffffffffc;  // 4·(2^51 - 1)
    return carry(Fe{{a.v[0] + FOUR_P0 - b.v[0], a.v[1] + FOUR_PI - b.v[1], a.v[2] + FOUR_PI - b.v[2],
                     a.v[3] + FOUR_PI - b.v[3], a.v[4] + FOUR_PI - b.v[4]}});
}

CV_INLINE Fe neg(const Fe& a) noexcept { return sub(FE_ZERO, a); }

namespace detail {

CV_INLINE Fe reduce_wide(u128 c0, u128 c1, u128 c2, u128 c3, u128 c4) noexcept {
    c1 += static_cast<std::uint64_t>(c0 >> 51);
    c2 += static_cast<std::uint64_t>(c1 >> 51);
    c3 += static_cast<std::uint64_t>(c2 >> 51);
    c4 += static_cast<std::uint64_t>(c3 >> 51);
    const std::uint64_t top = static_cast<std::uint64_t>(c4 >> 51);
    std::uint64_t r0 = (static_cast<std::uint64_t>(c0) & LIMB_MASK) + top * 19;
    std::uint64_t r1 = static_cast<std::uint64_t>(c1) & LIMB_MASK;
    r1 += r0 >> 51;
    r0 &= LIMB_MASK;
    return Fe{{r0, r1, static_cast<std::uint64_t>(c2) & LIMB_MASK, static_cast<std::uint64_t>(c3) & LIMB_MASK,
               static_cast<std::uint64_t>(c4) & LIMB_MASK}};
}

CV_INLINE u128 m(std::uint64_t a, std::uint64_t b) noexcept { return static_cast<u128>(a) * b; }

}  // namespace detail

CV_INLINE Fe mul(const Fe& a, const Fe& b) noexcept {
    using detail::m;
    const std::uint64_t b1 = b.v[1] * 19, b2 = b.v[2] * 19, b3 = b.v[3] * 19, b4 = b.v[4] * 19;
    const u128 c0 = m(a.v[0], b.v[0]) + m(a.v[1], b4) + m(a.v[2], b3) + m(a.v[3], b2) + m(a.v[4], b1);
    const u128 c1 = m(a.v[0], b.v[1]) + m(a.v[1], b.v[0]) + m(a.v[2], b4) + m(a.v[3], b3) + m(a.v[4], b2);
    const u128 c2 = m(a.v[0], b.v[2]) + m(a.v[1], b.v[1]) + m(a.v[2], b.v[0]) + m(a.v[3], b4) + m(a.v[4], b3);
    const u128 c3 = m(a.v[0], b.v[3]) + m(a.v[1], b.v[2]) + m(a.v[2], b.v[1]) + m(a.v[3], b.v[0]) + m(a.v[4], b4);
    const u128 c4 = m(a.v[0], b.v[4]) + m(a.v[1], b.v[3]) + m(a.v[2], b.v[2]) + m(a.v[3], b.v[1]) + m(a.v[4], b.v[0]);
    return detail::reduce_wide(c0, c1, c2, c3, c4);
}

CV_INLINE Fe sq(const Fe& a) noexcept {
    using detail::m;
    const std::uint64_t d0 = a.v[0] * 2, d1 = a.v[1] * 2;
    const std::uint64_t a3_19 = a.v[3] * 19, a4_19 = a.v[4] * 19;
    const u128 c0 = m(a.v[0], a.v[0]) + m(d1, a4_19) + m(a.v[2] * 2, a3_19);
    const u128 c1 = m(d0, a.v[1]) + m(a.v[2] * 2, a4_19) + m(a.v[3], a3_19);
    const u128 c2 = m(d0, a.v[2]) + m(a.v[1], a.v[1]) + m(a.v[3] * 2, a4_19);
    const u128 c3 = m(d0, a.v[3]) + m(d1, a.v[2]) + m(a.v[4], a4_19);
    const u128 c4 = m(d0, a.v[4]) + m(d1, a.v[3]) + m(a.v[2], a.v[2]);
    return detail::reduce_wide(c0, c1, c2, c3, c4);
}

// a^(2^n).
CV_INLINE Fe sq_n(Fe a, unsigned n) noexcept {
    for (unsigned i = 0; i < n; ++i) a = sq(a);
    return a;
}

// Reads 32 little-endian bytes, ignoring the top bit.
Fe from_bytes(std::span<const std::uint8_t, 32> bytes) noexcept;
// The canonical 32 bytes (fully reduced).
std::array<std::uint8_t, 32> to_bytes(const Fe& a) noexcept;

Fe invert(const Fe& a) noexcept;
bool is_zero(const Fe& a) noexcept;
bool equal(const Fe& a, const Fe& b) noexcept;
// The low bit of the canonical value.
bool is_negative(const Fe& a) noexcept;

// Hides a value from the optimiser. A mask built from a bool is otherwise
// known to be 0 or all ones, and clang then turns the selection it drives
// into a jump, which would make the time depend on a secret.
CV_INLINE std::uint64_t value_barrier(std::uint64_t v) noexcept {
    __asm__("" : "+r"(v));
    return v;
}

// Picks b when choose_b is set, a otherwise, without a branch.
CV_INLINE Fe select(const Fe& a, const Fe& b, bool choose_b) noexcept {
    const std::uint64_t mask = value_barrier(0 - static_cast<std::uint64_t>(choose_b));
    Fe r{};
    for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] ^ ((a.v[i] ^ b.v[i]) & mask);
    return r;
}

CV_INLINE Fe abs(const Fe& a) noexcept { return select(a, neg(a), is_negative(a)); }

// For u/v: (true, sqrt(u/v)) when it is a square, otherwise (false,
// sqrt(i·u/v)); the root returned is the non-negative one, and v = 0 gives
// (u = 0, 0).
struct SqrtRatio {
    bool was_square;
    Fe root;
};
SqrtRatio sqrt_ratio_m1(const Fe& u, const Fe& v) noexcept;

// sqrt_ratio_m1 in two halves around its one exponentiation, so that a
// caller with many ratios can raise them together (ifma::pow22523_x4):
// start gives u·v³ and the base u·v⁷, finish takes the power
// base^((p-5)/8).
struct SqrtRatioStart {
    Fe uv3;
    Fe base;
};
SqrtRatioStart sqrt_ratio_start(const Fe& u, const Fe& v) noexcept;
SqrtRatio sqrt_ratio_finish(const Fe& u, const Fe& v, const Fe& uv3, const Fe& power) noexcept;
// z^((p-5)/8) = z^(2^252 - 3).
Fe pow22523(const Fe& z) noexcept;

}  // namespace crypto::edwards
