// Points of the curve -x^2 + y^2 = 1 + d·x^2·y^2 (edwards25519) in the
// coordinates that make long sums cheap:
//
//   Extended   (X : Y : Z : T) with x = X/Z, y = Y/Z, x·y = T/Z: the running
//              value of a sum.
//   Cached     (Y+X, Y-X, Z, 2d·T): a point that is added many times.
//   Affine     (y+x, y-x, 2d·x·y) with Z = 1: an entry of a precomputed
//              table; one multiplication cheaper to add than Cached, and
//              smaller.
//   Completed  the intermediate of every addition and doubling.
//
// The addition law is complete on this curve, so none of the formulas has
// an exceptional case (the identity, doubling, or a point plus its
// negative all go through the same code).
#pragma once

#include <cstdint>
#include <span>

#include "crypto/edwards/field.h"

namespace crypto::edwards {

struct Extended {
    Fe X, Y, Z, T;
};

struct Cached {
    Fe YplusX, YminusX, Z, T2d;
};

struct Affine {
    Fe YplusX, YminusX, XY2d;
};

struct Completed {
    Fe X, Y, Z, T;
};

inline constexpr Extended EXTENDED_IDENTITY{FE_ZERO, FE_ONE, FE_ONE, FE_ZERO};
inline constexpr Affine AFFINE_IDENTITY{FE_ONE, FE_ONE, FE_ZERO};

CV_INLINE Extended to_extended(const Completed& c) noexcept {
    return {mul(c.X, c.T), mul(c.Y, c.Z), mul(c.Z, c.T), mul(c.X, c.Y)};
}

CV_INLINE Cached to_cached(const Extended& p) noexcept { return {add(p.Y, p.X), sub(p.Y, p.X), p.Z, mul(p.T, FE_D2)}; }

namespace detail {

// p ± q for q given by its y+x, y-x and 2d·t, with two_z = 2·Z_p·Z_q.
// Subtracting adds (-x, y): y+x and y-x trade places and t changes sign.
template <bool Subtract>
CV_INLINE Completed add_parts(const Extended& p, const Fe& q_plus, const Fe& q_minus, const Fe& q_t2d,
                              const Fe& two_z) noexcept {
    const Fe a = mul(sub(p.Y, p.X), Subtract ? q_plus : q_minus);
    const Fe b = mul(add(p.Y, p.X), Subtract ? q_minus : q_plus);
    const Fe c = mul(p.T, q_t2d);
    const Fe g = Subtract ? sub(two_z, c) : add(two_z, c);
    const Fe f = Subtract ? add(two_z, c) : sub(two_z, c);
    return {sub(b, a), add(b, a), g, f};
}

}  // namespace detail

CV_INLINE Completed add(const Extended& p, const Cached& q) noexcept {
    const Fe zz = mul(p.Z, q.Z);
    return detail::add_parts<false>(p, q.YplusX, q.YminusX, q.T2d, add(zz, zz));
}

CV_INLINE Completed sub(const Extended& p, const Cached& q) noexcept {
    const Fe zz = mul(p.Z, q.Z);
    return detail::add_parts<true>(p, q.YplusX, q.YminusX, q.T2d, add(zz, zz));
}

CV_INLINE Completed add(const Extended& p, const Affine& q) noexcept {
    return detail::add_parts<false>(p, q.YplusX, q.YminusX, q.XY2d, add(p.Z, p.Z));
}

CV_INLINE Completed sub(const Extended& p, const Affine& q) noexcept {
    return detail::add_parts<true>(p, q.YplusX, q.YminusX, q.XY2d, add(p.Z, p.Z));
}

// 2·p; T is not read, so p may come from a Completed value whose T was
// never formed.
CV_INLINE Completed dbl(const Extended& p) noexcept {
    const Fe xx = sq(p.X);
    const Fe yy = sq(p.Y);
    const Fe zz = sq(p.Z);
    const Fe zz2 = add(zz, zz);
    const Fe xy2 = sq(add(p.X, p.Y));
    const Fe y3 = add(yy, xx);
    const Fe z3 = sub(yy, xx);
    return {sub(xy2, y3), y3, z3, sub(zz2, z3)};
}

CV_INLINE Extended operator+(const Extended& p, const Cached& q) noexcept { return to_extended(add(p, q)); }
CV_INLINE Extended operator-(const Extended& p, const Cached& q) noexcept { return to_extended(sub(p, q)); }
CV_INLINE Extended operator+(const Extended& p, const Affine& q) noexcept { return to_extended(add(p, q)); }
CV_INLINE Extended operator-(const Extended& p, const Affine& q) noexcept { return to_extended(sub(p, q)); }
CV_INLINE Extended operator+(const Extended& p, const Extended& q) noexcept { return p + to_cached(q); }
CV_INLINE Extended doubled(const Extended& p) noexcept { return to_extended(dbl(p)); }

// 2^k·p for k ≥ 1. The doublings before the last skip T, which doubling
// never reads.
CV_INLINE Extended doubled_n(Extended p, unsigned k) noexcept {
    for (unsigned i = 1; i < k; ++i) {
        const Completed c = dbl(p);
        p = {mul(c.X, c.T), mul(c.Y, c.Z), mul(c.Z, c.T), FE_ZERO};
    }
    return doubled(p);
}

CV_INLINE Extended negate(const Extended& p) noexcept { return {neg(p.X), p.Y, p.Z, neg(p.T)}; }
CV_INLINE Affine negate(const Affine& p) noexcept { return {p.YminusX, p.YplusX, neg(p.XY2d)}; }
CV_INLINE Cached negate(const Cached& p) noexcept { return {p.YminusX, p.YplusX, p.Z, neg(p.T2d)}; }

// Picks b when choose_b is set, a otherwise, without a branch.
CV_INLINE Affine select(const Affine& a, const Affine& b, bool choose_b) noexcept {
    return {select(a.YplusX, b.YplusX, choose_b), select(a.YminusX, b.YminusX, choose_b),
            select(a.XY2d, b.XY2d, choose_b)};
}
CV_INLINE Cached select(const Cached& a, const Cached& b, bool choose_b) noexcept {
    return {select(a.YplusX, b.YplusX, choose_b), select(a.YminusX, b.YminusX, choose_b), select(a.Z, b.Z, choose_b),
            select(a.T2d, b.T2d, choose_b)};
}

// For table lookups whose index is secret: a signed digit split into its
// size and sign, and an equality test, both without branches.
struct DigitSplit {
    std::uint8_t magnitude;
    bool negative;
};

CV_INLINE DigitSplit split_digit(std::int8_t d) noexcept {
    const auto u = static_cast<std::uint8_t>(d);
    const auto negative = static_cast<std::uint8_t>(u >> 7);
    return {static_cast<std::uint8_t>((u ^ static_cast<std::uint8_t>(-negative)) + negative), negative != 0};
}

// a == b for values below 2^31.
CV_INLINE bool ct_equal(std::uint32_t a, std::uint32_t b) noexcept { return (((a ^ b) - 1) >> 31) != 0; }

// The affine form of every point, with one field inversion in all.
void to_affine(std::span<const Extended> points, std::span<Affine> out);

}  // namespace crypto::edwards
