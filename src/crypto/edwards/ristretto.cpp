#include "crypto/edwards/ristretto.h"

#include <algorithm>

namespace crypto::edwards {

std::optional<Extended> ristretto_decode(std::span<const std::uint8_t, 32> bytes) noexcept {
    const Fe s = from_bytes(bytes);
    // Canonical means below p (which also rules out a set top bit) and
    // non-negative.
    const auto reencoded = to_bytes(s);
    if (!std::equal(reencoded.begin(), reencoded.end(), bytes.begin()) || (reencoded[0] & 1) != 0) {
        return std::nullopt;
    }

    const Fe ss = sq(s);
    const Fe u1 = sub(FE_ONE, ss);
    const Fe u2 = carry(add(FE_ONE, ss));
    const Fe u2_sqr = sq(u2);
    const Fe v = sub(neg(mul(FE_D, sq(u1))), u2_sqr);
    const SqrtRatio inv = sqrt_ratio_m1(FE_ONE, mul(v, u2_sqr));
    const Fe den_x = mul(inv.root, u2);
    const Fe den_y = mul(mul(inv.root, den_x), v);
    const Fe x = abs(mul(add(s, s), den_x));
    const Fe y = mul(u1, den_y);
    const Fe t = mul(x, y);
    if (!inv.was_square || is_negative(t) || is_zero(y)) return std::nullopt;
    return Extended{x, y, FE_ONE, t};
}

std::array<std::uint8_t, 32> ristretto_encode(const Extended& p) noexcept {
    const Fe u1 = mul(carry(add(p.Z, p.Y)), sub(p.Z, p.Y));
    const Fe u2 = mul(p.X, p.Y);
    const SqrtRatio inv = sqrt_ratio_m1(FE_ONE, mul(u1, sq(u2)));
    const Fe den1 = mul(inv.root, u1);
    const Fe den2 = mul(inv.root, u2);
    const Fe z_inv = mul(mul(den1, den2), p.T);
    const Fe ix = mul(p.X, FE_SQRT_M1);
    const Fe iy = mul(p.Y, FE_SQRT_M1);
    const Fe enchanted = mul(den1, FE_INVSQRT_A_MINUS_D);
    const bool rotate = is_negative(mul(p.T, z_inv));
    const Fe x = select(p.X, iy, rotate);
    Fe y = select(p.Y, ix, rotate);
    const Fe den_inv = select(den2, enchanted, rotate);
    y = select(y, neg(y), is_negative(mul(x, z_inv)));
    return to_bytes(abs(mul(den_inv, sub(p.Z, y))));
}

bool ristretto_is_identity(const Extended& p) noexcept { return is_zero(p.X) || is_zero(p.Y); }

Extended from_point(const Point& p) noexcept {
    // An encoding made by the group layer always decodes.
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access)
    return *ristretto_decode(p.encode());
}

// An encoding of a valid point always decodes.
// NOLINTNEXTLINE(bugprone-unchecked-optional-access)
Point to_point(const Extended& p) noexcept { return *Point::decode(ristretto_encode(p)); }

}  // namespace crypto::edwards
