/*
 * Converts field elements to and from bytes, inverts them and takes square roots of ratios.
 * Inversion and roots share one fixed chain of squarings and products, so the steps don't depend
 * on the value. Zero, equality and sign tests go through the canonical bytes, because one value
 * can have several limb forms. A root runs as start, power, finish, and finish needs the same u
 * and v as start.
 */
#include "crypto/edwards/field.h"

#include <bit>
#include <cstring>

#include "types/le_bytes.h"

namespace crypto::edwards {

namespace {

// z^(2^250 - 1) and z^11, the shared part of inversion and square roots.
struct Chain {
    Fe z11;
    Fe z_250_0;
};

Chain chain(const Fe& z) noexcept {
    const Fe z2 = sq(z);
    const Fe z9 = mul(sq_n(z2, 2), z);
    const Fe z11 = mul(z9, z2);
    // Exponent 2·11 + 9 = 31 = 2^5 - 1; squaring n times and multiplying then extends a run of n
    // one bits to 2n.
    const Fe z_5_0 = mul(sq(z11), z9);
    const Fe z_10_0 = mul(sq_n(z_5_0, 5), z_5_0);
    const Fe z_20_0 = mul(sq_n(z_10_0, 10), z_10_0);
    const Fe z_40_0 = mul(sq_n(z_20_0, 20), z_20_0);
    const Fe z_50_0 = mul(sq_n(z_40_0, 10), z_10_0);
    const Fe z_100_0 = mul(sq_n(z_50_0, 50), z_50_0);
    const Fe z_200_0 = mul(sq_n(z_100_0, 100), z_100_0);
    return {z11, mul(sq_n(z_200_0, 50), z_50_0)};
}

}  // namespace

// The exponent is 4·(2^250 - 1) + 1 = 2^252 - 3.
Fe pow22523(const Fe& z) noexcept { return mul(sq_n(chain(z).z_250_0, 2), z); }

Fe from_bytes(std::span<const std::uint8_t, 32> bytes) noexcept {
    const std::uint64_t w0 = types::from_le_bytes<std::uint64_t>(bytes.data());
    const std::uint64_t w1 = types::from_le_bytes<std::uint64_t>(bytes.data() + 8);
    const std::uint64_t w2 = types::from_le_bytes<std::uint64_t>(bytes.data() + 16);
    const std::uint64_t w3 = types::from_le_bytes<std::uint64_t>(bytes.data() + 24);
    // Limbs start at bits 0, 51, 102, 153 and 204. Values from p to 2^255 - 1 are accepted and
    // stay unreduced here.
    return Fe{{w0 & LIMB_MASK, ((w0 >> 51) | (w1 << 13)) & LIMB_MASK, ((w1 >> 38) | (w2 << 26)) & LIMB_MASK,
               ((w2 >> 25) | (w3 << 39)) & LIMB_MASK, (w3 >> 12) & LIMB_MASK}};
}

std::array<std::uint8_t, 32> to_bytes(const Fe& a) noexcept {
    // Two carry passes leave a value below 2^255 + 19 with limbs 1..4 below
    // 2^51; q is then 1 exactly when the value is at least p.
    Fe t = carry(carry(a));
    std::uint64_t q = (t.v[0] + 19) >> 51;
    for (int i = 1; i < 5; ++i) q = (t.v[i] + q) >> 51;
    // Adding 19 and later dropping bit 255 subtracts p, so an input of p comes out as 0.
    t.v[0] += 19 * q;
    for (int i = 0; i < 4; ++i) {
        t.v[i + 1] += t.v[i] >> 51;
        t.v[i] &= LIMB_MASK;
    }
    t.v[4] &= LIMB_MASK;
    const std::uint64_t w[4] = {t.v[0] | (t.v[1] << 51), (t.v[1] >> 13) | (t.v[2] << 38),
                                (t.v[2] >> 26) | (t.v[3] << 25), (t.v[3] >> 39) | (t.v[4] << 12)};
    std::array<std::uint8_t, 32> out{};
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out.data(), w, 32);
    } else {
        for (std::size_t i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(w[i / 8] >> (8 * (i % 8)));
    }
    return out;
}

Fe invert(const Fe& a) noexcept {
    const Chain c = chain(a);
    // The exponent is 32·(2^250 - 1) + 11; zero maps to zero.
    return mul(sq_n(c.z_250_0, 5), c.z11);  // a^(2^255 - 21) = a^(p - 2)
}

bool is_zero(const Fe& a) noexcept {
    const auto b = to_bytes(a);
    std::uint8_t acc = 0;
    for (const std::uint8_t x : b) acc = static_cast<std::uint8_t>(acc | x);
    return acc == 0;
}

bool equal(const Fe& a, const Fe& b) noexcept { return is_zero(sub(a, b)); }

// p is odd, so a nonzero x and p - x differ in this bit.
bool is_negative(const Fe& a) noexcept { return (to_bytes(a)[0] & 1) != 0; }

SqrtRatioStart sqrt_ratio_start(const Fe& u, const Fe& v) noexcept {
    const Fe v3 = mul(sq(v), v);
    const Fe v7 = mul(sq(v3), v);
    return {mul(u, v3), mul(u, v7)};
}

SqrtRatio sqrt_ratio_finish(const Fe& u, const Fe& v, const Fe& uv3, const Fe& power) noexcept {
    Fe r = mul(uv3, power);
    const Fe check = mul(v, sq(r));
    const Fe minus_u = neg(u);
    const bool correct = equal(check, u);
    const bool flipped = equal(check, minus_u);
    // For nonzero u and v, check is u times 1, -1, i or -i. Multiplying r by i negates check,
    // turning -u into u and -i·u into i·u; the remaining case, i·u, already has the root wanted
    // for a non-square.
    const bool flipped_i = equal(check, mul(minus_u, FE_SQRT_M1));
    r = select(r, mul(FE_SQRT_M1, r), static_cast<bool>(flipped | flipped_i));
    return {static_cast<bool>(correct | flipped), abs(r)};
}

SqrtRatio sqrt_ratio_m1(const Fe& u, const Fe& v) noexcept {
    const SqrtRatioStart start = sqrt_ratio_start(u, v);
    return sqrt_ratio_finish(u, v, start.uv3, pow22523(start.base));
}

}  // namespace crypto::edwards
