#include "crypto/group.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>

namespace crypto {
namespace {

TEST(Scalar, CanonicalDecodingRefusesTheOrderAndAbove) {
    Bytes32 order = GROUP_ORDER_BYTES;
    EXPECT_FALSE(Scalar::from_canonical(order).has_value());
    Bytes32 below = order;
    below[0] -= 1;
    ASSERT_TRUE(Scalar::from_canonical(below).has_value());
    EXPECT_EQ((*Scalar::from_canonical(below) + Scalar::one()), Scalar::zero());
    Bytes32 ff;
    ff.fill(0xff);
    EXPECT_FALSE(Scalar::from_canonical(ff).has_value());
}

TEST(Scalar, ArithmeticAndInverse) {
    const Scalar a = Scalar::random();
    const Scalar b = Scalar::random();
    EXPECT_EQ(a + b - b, a);
    EXPECT_EQ(a + (-a), Scalar::zero());
    EXPECT_EQ(a * *a.invert(), Scalar::one());
    EXPECT_FALSE(Scalar::zero().invert().has_value());
    EXPECT_EQ(Scalar::from_u64(6), Scalar::from_u64(2) * Scalar::from_u64(3));
}

// The point layer runs on one library and must give the other's bytes.
TEST(Point, AgreesWithLibsodium) {
    ASSERT_GE(sodium_init(), 0);
    for (int i = 0; i < 32; ++i) {
        const Scalar s = Scalar::random();
        Bytes32 ref;
        ASSERT_EQ(crypto_scalarmult_ristretto255_base(ref.data(), s.bytes().data()), 0);
        EXPECT_EQ(Point::mul_base(s).encode(), ref);
        EXPECT_EQ((Point::generator() * s).encode(), ref);

        std::array<std::uint8_t, 64> wide;
        randombytes_buf(wide.data(), wide.size());
        const Point h = Point::from_uniform_bytes(wide);
        Bytes32 sum_ref;
        const Bytes32 h_enc = h.encode();
        ASSERT_EQ(crypto_core_ristretto255_add(sum_ref.data(), ref.data(), h_enc.data()), 0);
        EXPECT_EQ((Point::mul_base(s) + h).encode(), sum_ref);
        EXPECT_EQ(Point::mul_base_add_vartime(s, Scalar::one(), h).encode(), sum_ref);
    }
}

TEST(Point, IdentityRules) {
    const Bytes32 zero{};
    const auto id = Point::decode(zero);
    ASSERT_TRUE(id.has_value());
    EXPECT_TRUE(id->is_identity());
    EXPECT_EQ(Point().encode(), zero);
    EXPECT_EQ(Point::mul_base(Scalar::zero()).encode(), zero);
    EXPECT_TRUE((Point::generator() - Point::generator()).is_identity());
}

TEST(Point, RefusesNonCanonicalEncodings) {
    Bytes32 ff;
    ff.fill(0xff);
    EXPECT_FALSE(Point::decode(ff).has_value());
    Bytes32 odd = Point::generator().encode();
    odd[0] |= 1;  // canonical encodings are even
    EXPECT_FALSE(Point::decode(odd).has_value());
    Bytes32 g = Point::generator().encode();
    ASSERT_TRUE(Point::decode(g).has_value());
    EXPECT_EQ(*Point::decode(g), Point::generator());
}

}  // namespace
}  // namespace crypto
