// The edwards arithmetic behind the multiscalar sums, checked against the
// group layer: field reduction at the edges of the modulus, square roots,
// Ristretto decoding of every kind of bad input, and encodings that must
// not depend on which representative of a class a sum lands on.
#include "crypto/edwards/ristretto.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "crypto/group.h"

namespace {

using crypto::Bytes32;
using crypto::Point;
using crypto::Scalar;
namespace ed = crypto::edwards;

// p + k for k ≤ 18 (p = 2^255 - 19), as 32 little-endian bytes.
Bytes32 p_plus(unsigned k) {
    Bytes32 b;
    b.fill(0xff);
    b[31] = 0x7f;
    b[0] = static_cast<std::uint8_t>(0xed + k);
    return b;
}

Bytes32 small(std::uint8_t v) {
    Bytes32 b{};
    b[0] = v;
    return b;
}

TEST(EdwardsField, CanonicalBytesAtTheEdgesOfTheModulus) {
    Bytes32 all_ones;
    all_ones.fill(0xff);  // top bit ignored: 2^255 - 1 = p + 18
    const struct {
        Bytes32 in;
        Bytes32 out;
    } cases[] = {
        {small(0), small(0)},  {small(1), small(1)},    {p_plus(0), small(0)},
        {p_plus(1), small(1)}, {p_plus(18), small(18)}, {all_ones, small(18)},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(ed::to_bytes(ed::from_bytes(cases[i].in)), cases[i].out) << "case " << i;
    }
    // p - 1 stays p - 1, and survives arithmetic that wraps it.
    Bytes32 p_minus_1 = p_plus(0);
    p_minus_1[0] = 0xec;
    const ed::Fe m1 = ed::from_bytes(p_minus_1);
    EXPECT_EQ(ed::to_bytes(m1), p_minus_1);
    EXPECT_EQ(ed::to_bytes(ed::add(m1, ed::FE_ONE)), small(0));
    EXPECT_EQ(ed::to_bytes(ed::mul(m1, m1)), small(1));
    EXPECT_EQ(ed::to_bytes(ed::sub(ed::FE_ZERO, ed::FE_ONE)), p_minus_1);
}

TEST(EdwardsField, InverseAndSquareRoots) {
    for (int i = 0; i < 20; ++i) {
        const ed::Fe a = ed::from_bytes(Scalar::random().bytes());
        EXPECT_TRUE(ed::equal(ed::mul(a, ed::invert(a)), ed::FE_ONE));
        const ed::Fe a2 = ed::sq(a);
        const auto r = ed::sqrt_ratio_m1(a2, ed::FE_ONE);
        EXPECT_TRUE(r.was_square);
        EXPECT_TRUE(ed::equal(ed::sq(r.root), a2));
        EXPECT_FALSE(ed::is_negative(r.root));
        // i·a² is never a square (i is not), and the root returned is of i·u/v.
        const auto nr = ed::sqrt_ratio_m1(ed::mul(a2, ed::FE_SQRT_M1), ed::FE_ONE);
        EXPECT_FALSE(nr.was_square);
        EXPECT_TRUE(ed::equal(ed::sq(nr.root), ed::mul(ed::mul(a2, ed::FE_SQRT_M1), ed::FE_SQRT_M1)));
    }
    const auto zero_over_zero = ed::sqrt_ratio_m1(ed::FE_ZERO, ed::FE_ZERO);
    EXPECT_TRUE(zero_over_zero.was_square);
    EXPECT_TRUE(ed::is_zero(zero_over_zero.root));
    const auto one_over_zero = ed::sqrt_ratio_m1(ed::FE_ONE, ed::FE_ZERO);
    EXPECT_FALSE(one_over_zero.was_square);
    EXPECT_TRUE(ed::is_zero(one_over_zero.root));
}

TEST(Ristretto, DecodingAgreesWithTheGroupLayer) {
    std::vector<Bytes32> inputs = {small(0), small(1), small(2), p_plus(0), p_plus(2), p_plus(18)};
    for (int i = 0; i < 64; ++i) {
        Bytes32 valid = Point::mul_base(Scalar::random()).encode();
        inputs.push_back(valid);
        Bytes32 flipped = valid;
        flipped[static_cast<std::size_t>(i) % 32] ^= static_cast<std::uint8_t>(1u << (i % 8));
        inputs.push_back(flipped);
        Bytes32 high = valid;
        high[31] |= 0x80;
        inputs.push_back(high);
        inputs.push_back(Scalar::random().bytes());
    }
    std::size_t accepted = 0;
    for (const Bytes32& in : inputs) {
        const auto ours = ed::ristretto_decode(in);
        const auto theirs = Point::decode(in);
        ASSERT_EQ(ours.has_value(), theirs.has_value()) << "decoding disagrees";
        if (!ours) continue;
        ++accepted;
        EXPECT_EQ(ed::ristretto_encode(*ours), in);
    }
    EXPECT_GT(accepted, 64u);
    EXPECT_LT(accepted, inputs.size());
}

TEST(Ristretto, SumsEncodeLikeTheGroupLayer) {
    const Point base = Point::generator();
    const ed::Extended b = ed::from_point(base);
    ed::Extended acc = ed::EXTENDED_IDENTITY;
    Point expected;
    for (int k = 0; k < 16; ++k) {
        EXPECT_EQ(ed::ristretto_encode(acc), expected.encode()) << k << "·B";
        EXPECT_EQ(ed::ristretto_is_identity(acc), k == 0);
        acc = acc + b;
        expected += base;
    }
    for (int i = 0; i < 16; ++i) {
        const Point p = Point::mul_base(Scalar::random());
        const Point q = Point::mul_base(Scalar::random());
        const ed::Extended ep = ed::from_point(p);
        const ed::Extended eq = ed::from_point(q);
        EXPECT_EQ(ed::to_point(ep + eq), p + q);
        EXPECT_EQ(ed::to_point(ep - ed::to_cached(eq)), p - q);
        EXPECT_EQ(ed::to_point(ed::doubled(ep)), p.doubled());
        EXPECT_EQ(ed::to_point(ed::doubled_n(ep, 4)), p * Scalar::from_u64(16));
        EXPECT_TRUE(ed::ristretto_is_identity(ep + ed::negate(ep)));
        std::vector<ed::Affine> affine(2);
        ed::to_affine(std::vector<ed::Extended>{ed::doubled(eq), eq}, affine);
        EXPECT_EQ(ed::to_point(ep + affine[0]), p + q.doubled());
        EXPECT_EQ(ed::to_point(ep - affine[1]), p - q);
        EXPECT_EQ(ed::to_point(ep + ed::negate(affine[1])), p - q);
    }
}

// A Ristretto class has four edwards representatives, P plus each point of
// the 4-torsion; sums can land on any of them and must encode the same.
TEST(Ristretto, EncodingIgnoresTheTorsionRepresentative) {
    const ed::Extended t2{ed::FE_ZERO, ed::neg(ed::FE_ONE), ed::FE_ONE, ed::FE_ZERO};  // (0, -1)
    const ed::Extended t4{ed::FE_SQRT_M1, ed::FE_ZERO, ed::FE_ONE, ed::FE_ZERO};       // (i, 0)
    const ed::Extended torsion[] = {t2, t4, ed::negate(t4)};
    for (const auto& t : torsion) EXPECT_TRUE(ed::ristretto_is_identity(t));
    for (int i = 0; i < 16; ++i) {
        const ed::Extended p = ed::from_point(Point::mul_base(Scalar::random()));
        const Bytes32 enc = ed::ristretto_encode(p);
        for (const auto& t : torsion) {
            EXPECT_EQ(ed::ristretto_encode(p + t), enc);
            EXPECT_FALSE(ed::ristretto_is_identity(p + t));
        }
    }
}

// Decoding many at once (four to a vector exponentiation) gives each
// point that decoding one by one gives, for every count around the vector
// width, and refuses the list when any one member is bad, wherever it is.
TEST(Ristretto, DecodingManyAgreesWithOneByOne) {
    std::vector<Bytes32> valid;
    for (int i = 0; i < 11; ++i) valid.push_back(Point::mul_base(Scalar::random()).encode());
    valid.push_back(small(0));
    for (std::size_t n = 0; n <= valid.size(); ++n) {
        std::vector<const std::uint8_t*> ptrs;
        for (std::size_t i = 0; i < n; ++i) ptrs.push_back(valid[i].data());
        std::vector<ed::Extended> out(n);
        ASSERT_TRUE(ed::ristretto_decode_each(ptrs, out.data())) << n;
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(ed::ristretto_encode(out[i]), valid[i]) << i << " of " << n;
        for (std::size_t bad = 0; bad < n; ++bad) {
            std::vector<Bytes32> copy(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(n));
            copy[bad][0] ^= 2;  // still even, rarely a valid encoding
            if (ed::ristretto_decode(copy[bad])) continue;
            std::vector<const std::uint8_t*> bad_ptrs;
            for (const auto& b : copy) bad_ptrs.push_back(b.data());
            EXPECT_FALSE(ed::ristretto_decode_each(bad_ptrs, out.data())) << "bad at " << bad << " of " << n;
        }
    }
}

}  // namespace
