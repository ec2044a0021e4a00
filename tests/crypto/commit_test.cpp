/*
 * Checks commitments of the form v·G + r·H. Their bytes are compared with a second computation
 * made directly through libsodium. The remaining tests cover what callers build on: adding
 * commitments adds their values and blinds, a sum fails if one member does not decode, and the hex
 * text and ordering follow the stored bytes.
 */
#include "crypto/commit.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <vector>

#include "crypto/generators.h"

namespace crypto {
namespace {

// Not a canonical point encoding, so decoding it must fail.
Bytes32 undecodable() {
    Bytes32 b;
    b.fill(0xff);
    return b;
}

// v·G + r·H computed with libsodium alone, as an independent oracle.
Bytes32 reference_commit(std::uint64_t v, const Scalar& r) {
    Bytes32 vs{};
    // Writes v as a little-endian scalar: 258 becomes 2, 1, then zeros. The upper 24 bytes stay
    // zero, so even the largest v is below the group order.
    for (std::size_t i = 0; i < 8; ++i) vs[i] = static_cast<std::uint8_t>(v >> (8 * i));
    Bytes32 vg{}, rh{}, sum{};
    // H is taken from the code under test, so this oracle checks the arithmetic with H but not how
    // H was derived.
    const Bytes32 h = H().encode();
    // Both calls refuse a zero scalar (identity result); fall back to the identity then.
    if (crypto_scalarmult_ristretto255_base(vg.data(), vs.data()) != 0) vg.fill(0);
    // All-zero bytes encode the identity, so the addition below then leaves the other term
    // unchanged: with r zero the result is v·G.
    if (crypto_scalarmult_ristretto255(rh.data(), r.bytes().data(), h.data()) != 0) rh.fill(0);
    EXPECT_EQ(crypto_core_ristretto255_add(sum.data(), vg.data(), rh.data()), 0);
    return sum;
}

TEST(Commitment, MatchesIndependentArithmetic) {
    // sodium_init returns 1 when the library was already initialised, so only a negative result is
    // a failure.
    ASSERT_GE(sodium_init(), 0);
    const Scalar r = Scalar::random();
    // Zero reaches the identity fallback in the oracle, and the last value is 2^64 - 1, the
    // largest a commitment can take here.
    for (const std::uint64_t v : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{123456789},
                                  std::uint64_t{9'000'000'000'000'000}, ~std::uint64_t{0}}) {
        SCOPED_TRACE(v);
        EXPECT_EQ(Commitment::create(v, r).bytes, reference_commit(v, r));
        EXPECT_EQ(Commitment::create(v, Scalar::zero()).bytes, reference_commit(v, Scalar::zero()));
    }
}

TEST(Commitment, ZeroValueAndBlindIsTheIdentityEncoding) {
    EXPECT_EQ(Commitment::create(0, Scalar::zero()).bytes, Bytes32{});
}

TEST(Commitment, AddsHomomorphically) {
    const Scalar r1 = Scalar::random();
    const Scalar r2 = Scalar::random();
    const std::vector<Commitment> parts = {Commitment::create(2, r1), Commitment::create(3, r2)};
    const auto total = Commitment::sum(parts);
    ASSERT_TRUE(total.has_value());
    // Values and blinds add separately: 2 + 3 = 5 under r1 + r2. The sum is a point, so it is
    // encoded before the bytes are compared.
    EXPECT_EQ(total->encode(), Commitment::create(5, r1 + r2).bytes);
}

TEST(Commitment, PublicValueIsAZeroBlindCommitment) {
    for (const std::uint64_t v : {std::uint64_t{0}, std::uint64_t{7}, ~std::uint64_t{0}}) {
        EXPECT_EQ(commit::commit_public_value(v).encode(), Commitment::create(v, Scalar::zero()).bytes) << v;
    }
}

TEST(Commitment, SumOfNothingIsTheIdentity) {
    // An empty list is a valid sum and must not be confused with the nullopt that reports a
    // decoding failure.
    const auto total = Commitment::sum(std::span<const Commitment>{});
    ASSERT_TRUE(total.has_value());
    EXPECT_TRUE(total->is_identity());
}

TEST(Commitment, SumRefusesAnUndecodableCommitmentWhereverItStands) {
    const Commitment good = Commitment::create(1, Scalar::random());
    const Commitment bad{undecodable()};
    // The bad entry is tried first, in the middle and last, so a sum that skips either end is
    // caught. Both forms of input are covered, commitments and raw bytes.
    for (std::size_t at = 0; at < 3; ++at) {
        std::vector<Commitment> list(3, good);
        list[at] = bad;
        EXPECT_FALSE(Commitment::sum(list).has_value()) << "bad at " << at;
        std::vector<Bytes32> raw = {good.bytes, good.bytes, good.bytes};
        raw[at] = bad.bytes;
        EXPECT_FALSE(Commitment::sum(raw).has_value()) << "bad at " << at;
    }
    // A list of one must still be decoded, not passed through unchecked.
    EXPECT_FALSE(Commitment::sum(std::vector<Commitment>{bad}).has_value());
}

TEST(Commitment, HexText) {
    struct Case {
        Bytes32 bytes;
        std::string_view prefix;
    };
    Bytes32 ab{};
    ab[0] = 0xab;
    Bytes32 ramp{};
    // Runs from 1 to 31 × 8 + 1 = 249 (0xf9), so no value overflows a byte and each position has a
    // different one. The first two bytes also check that a leading zero digit is kept.
    for (std::size_t i = 0; i < 32; ++i) ramp[i] = static_cast<std::uint8_t>(i * 8 + 1);
    const Case cases[] = {
        {Bytes32{}, "0000000000000000000000000000000000000000000000000000000000000000"},
        {ab, "ab00"},
        {ramp, "0109111921293139414951596169717981899199a1a9b1b9c1c9d1d9e1e9f1f9"},
    };
    for (const Case& c : cases) {
        const std::string hex = Commitment{c.bytes}.to_hex();
        EXPECT_EQ(hex.size(), 64u);
        EXPECT_EQ(hex.substr(0, c.prefix.size()), c.prefix);
    }
}

TEST(Commitment, OrdersByBytesFromTheFirst) {
    Commitment a{}, b{};
    a.bytes[0] = 1;
    // The large last byte makes a the greater one if comparison started from the end; a < b holds
    // only when byte 0 decides.
    a.bytes[31] = 0xff;
    b.bytes[0] = 2;
    EXPECT_LT(a, b);
    EXPECT_NE(a, b);
    Commitment c = a;
    EXPECT_EQ(a, c);
}

}  // namespace
}  // namespace crypto
