/*
 * Converts edwards25519 points to and from their 32-byte encodings, compares them by class and
 * maps uniform bytes to points. Decoding is split around its one costly exponentiation:
 * decode_start checks the bytes and prepares the base, a power is computed singly or for four
 * bases at once, and decode_finish builds and checks the point. The single and the batched path
 * share both halves, so they apply the same checks. Encoding and the Elligator map choose between
 * their cases with select instead of a branch.
 */
#include "crypto/edwards/ristretto.h"

#include <algorithm>

#include "crypto/edwards/ifma.h"

namespace crypto::edwards {

namespace {

// Decoding in two halves around the exponentiation of its square root.
struct DecodeStart {
    // The second half needs u1 = 1 - s², u2 = 1 + s² and v = -d·u1² - u2²; ratio_v = v·u2² is the
    // value whose inverse square root is taken.
    Fe s, u1, u2, v, ratio_v;
    SqrtRatioStart root;
};

// None when the bytes are not a canonical field element: below p (which
// also rules out a set top bit) and non-negative.
std::optional<DecodeStart> decode_start(std::span<const std::uint8_t, 32> bytes) noexcept {
    const Fe s = from_bytes(bytes);
    // Encoding again yields the reduced form, so an input of p + 3 comes back as 3 and fails the
    // comparison. The low bit is the sign, so odd values are refused.
    const auto reencoded = to_bytes(s);
    if (!std::equal(reencoded.begin(), reencoded.end(), bytes.begin()) || (reencoded[0] & 1) != 0) {
        return std::nullopt;
    }
    DecodeStart d{};
    d.s = s;
    const Fe ss = sq(s);
    d.u1 = sub(FE_ONE, ss);
    d.u2 = carry(add(FE_ONE, ss));
    const Fe u2_sqr = sq(d.u2);
    d.v = sub(neg(mul(FE_D, sq(d.u1))), u2_sqr);
    d.ratio_v = mul(d.v, u2_sqr);
    d.root = sqrt_ratio_start(FE_ONE, d.ratio_v);
    return d;
}

std::optional<Extended> decode_finish(const DecodeStart& d, const Fe& power) noexcept {
    const SqrtRatio inv = sqrt_ratio_finish(FE_ONE, d.ratio_v, d.root.uv3, power);
    // With I = 1/sqrt(v·u2²), den_x is I·u2 and den_y is I²·u2·v = 1/u2, so a single root supplies
    // both denominators and y = (1 - s²)/(1 + s²).
    const Fe den_x = mul(inv.root, d.u2);
    const Fe den_y = mul(mul(inv.root, den_x), d.v);
    const Fe x = abs(mul(add(d.s, d.s), den_x));
    const Fe y = mul(d.u1, den_y);
    const Fe t = mul(x, y);
    // A canonical s is not enough: without a root there is no point, and a negative x·y or a zero
    // y marks a string that is no valid encoding.
    if (!inv.was_square || is_negative(t) || is_zero(y)) return std::nullopt;
    return Extended{x, y, FE_ONE, t};
}

bool vector_powers() noexcept {
    static const bool available = ifma::available();
    return available;
}

}  // namespace

std::optional<Extended> ristretto_decode(std::span<const std::uint8_t, 32> bytes) noexcept {
    const std::optional<DecodeStart> d = decode_start(bytes);
    if (!d) return std::nullopt;
    return decode_finish(*d, pow22523(d->root.base));
}

bool ristretto_decode_each(std::span<const std::uint8_t* const> encodings, Extended* out) noexcept {
    const std::size_t n = encodings.size();
    std::size_t i = 0;
    if (vector_powers()) {
        // For n = 10 this handles entries 0 to 7 and leaves i = 8, so the loop below decodes the
        // last two; without vector support that loop does them all.
        for (; i + 4 <= n; i += 4) {
            DecodeStart d[4];
            Fe bases[4], powers[4];
            for (std::size_t k = 0; k < 4; ++k) {
                const std::optional<DecodeStart> start =
                    decode_start(std::span<const std::uint8_t, 32>(encodings[i + k], 32));
                if (!start) return false;
                d[k] = *start;
                bases[k] = start->root.base;
            }
            ifma::pow22523_x4(bases, powers);
            for (std::size_t k = 0; k < 4; ++k) {
                const std::optional<Extended> p = decode_finish(d[k], powers[k]);
                if (!p) return false;
                out[i + k] = *p;
            }
        }
    }
    for (; i < n; ++i) {
        const std::optional<Extended> p = ristretto_decode(std::span<const std::uint8_t, 32>(encodings[i], 32));
        if (!p) return false;
        out[i] = *p;
    }
    return true;
}

std::array<std::uint8_t, 32> ristretto_encode(const Extended& p) noexcept {
    const Fe u1 = mul(carry(add(p.Z, p.Y)), sub(p.Z, p.Y));
    const Fe u2 = mul(p.X, p.Y);
    const SqrtRatio inv = sqrt_ratio_m1(FE_ONE, mul(u1, sq(u2)));
    const Fe den1 = mul(inv.root, u1);
    const Fe den2 = mul(inv.root, u2);
    // den1·den2 = 1/(X·Y), and X·Y = Z·T, so multiplying by T leaves 1/Z without a separate
    // inversion.
    const Fe z_inv = mul(mul(den1, den2), p.T);
    const Fe ix = mul(p.X, FE_SQRT_M1);
    const Fe iy = mul(p.Y, FE_SQRT_M1);
    const Fe enchanted = mul(den1, FE_INVSQRT_A_MINUS_D);
    // A negative x·y selects another member of the class, with iY and iX as coordinates and a
    // matching denominator, so that every representative ends in the same bytes.
    const bool rotate = is_negative(mul(p.T, z_inv));
    const Fe x = select(p.X, iy, rotate);
    Fe y = select(p.Y, ix, rotate);
    const Fe den_inv = select(den2, enchanted, rotate);
    y = select(y, neg(y), is_negative(mul(x, z_inv)));
    return to_bytes(abs(mul(den_inv, sub(p.Z, y))));
}

bool ristretto_is_identity(const Extended& p) noexcept {
    // Both tests run whatever the first one says.
    return (static_cast<unsigned>(is_zero(p.X)) | static_cast<unsigned>(is_zero(p.Y))) != 0;
}

bool ristretto_equal(const Extended& p, const Extended& q) noexcept {
    // Both sides of each comparison carry the factor Z_p·Z_q, so it cancels and no inversion is
    // needed.
    const unsigned same = equal(mul(p.X, q.Y), mul(p.Y, q.X));
    const unsigned rotated = equal(mul(p.Y, q.Y), mul(p.X, q.X));
    return (same | rotated) != 0;
}

namespace {

// 1 - d^2, (d - 1)^2 and sqrt(a·d - 1) for a = -1.
constexpr Fe FE_ONE_MINUS_D_SQ{{0x409c1945fc176, 0x719abc6a1fc4f, 0x1c37f90b20684, 0x6bccca55eedf, 0x29072a8b2b3e}};
constexpr Fe FE_D_MINUS_ONE_SQ{{0x55aaa44ed4d20, 0x59603c3332635, 0x26d3baf4a7928, 0x120a66e6997a9, 0x5968b37af66c2}};
constexpr Fe FE_SQRT_AD_MINUS_ONE{
    {0x7f6a0497b2e1b, 0x1836f0a97afd2, 0x7d747f6be7638, 0x456079e7e6498, 0x376931bf2b834}};

// The Elligator map of one field element.
Extended elligator(const Fe& t) noexcept {
    const Fe r = mul(FE_SQRT_M1, sq(t));
    const Fe u = mul(carry(add(r, FE_ONE)), FE_ONE_MINUS_D_SQ);
    const Fe v = mul(sub(neg(FE_ONE), mul(r, FE_D)), carry(add(r, FE_D)));
    const SqrtRatio root = sqrt_ratio_m1(u, v);
    // In the non-square case the root is that of i·u/v; since r = i·t², multiplying by t turns it
    // into a root of r·u/v.
    const Fe s_prime = neg(abs(mul(root.root, t)));
    const Fe s = select(s_prime, root.root, root.was_square);
    const Fe c = select(r, neg(FE_ONE), root.was_square);
    const Fe n = sub(mul(mul(c, sub(r, FE_ONE)), FE_D_MINUS_ONE_SQ), v);
    const Fe w0 = mul(add(s, s), v);
    const Fe w1 = mul(n, FE_SQRT_AD_MINUS_ONE);
    const Fe ss = sq(s);
    const Fe w2 = sub(FE_ONE, ss);
    const Fe w3 = carry(add(FE_ONE, ss));
    // This is x = w0/w1 and y = w2/w3 brought to the common denominator w1·w3, with T = w0·w2 so
    // that x·y = T/Z.
    return {mul(w0, w3), mul(w2, w1), mul(w1, w3), mul(w0, w2)};
}

}  // namespace

Extended ristretto_from_uniform(std::span<const std::uint8_t, 64> bytes) noexcept {
    // from_bytes ignores the top bit of each half, as the derivation asks.
    const Extended p = elligator(from_bytes(bytes.first<32>()));
    const Extended q = elligator(from_bytes(bytes.last<32>()));
    return p + q;
}

}  // namespace crypto::edwards
