/*
 * Checks the signature that binds a commitment to an input key K and a spent key P. The fixture
 * makes fresh random secrets and one good signature for each test. The tests then swap or replace
 * one argument at a time, or rebuild the signature, the coefficient and the message from
 * lower-level primitives and compare them. The last test covers the random scalars on their own.
 */
#include "crypto/binding.h"

#include <gtest/gtest.h>

#include <array>
#include <set>

#include "crypto/generators.h"
#include "crypto/hash.h"

namespace crypto::binding {
namespace {

// Read as a little-endian number, 32 bytes of 0xff exceed the field prime 2^255 - 19, so they are
// not a canonical encoding and cannot decode to a point.
Bytes32 undecodable() {
    Bytes32 b;
    b.fill(0xff);
    return b;
}

// Members are initialised in the order they are declared, so the secrets must stay above the keys
// and all of them above sig, which is made from C, k and p.
struct BoundInput : ::testing::Test {
    Scalar k = Scalar::random();  // input-key secret
    Scalar p = Scalar::random();  // spent one-time key secret
    Bytes32 K = Point::mul_base(k).encode();
    Bytes32 P = Point::mul_base(p).encode();
    Commitment C = Commitment::create(1000, Scalar::random());
    SchnorrSig sig = sign_input_key(C, k, p);
};

TEST_F(BoundInput, VerifiesForItsCommitmentAndKeysOnly) {
    EXPECT_TRUE(verify_input_key(C, K, P, sig));
    EXPECT_FALSE(verify_input_key(C, P, K, sig)) << "keys swapped";
    EXPECT_FALSE(verify_input_key(Commitment::create(1001, Scalar::random()), K, P, sig)) << "other commitment";
    EXPECT_FALSE(verify_input_key(C, K, Point::mul_base(Scalar::random()).encode(), sig)) << "other spent key";
    EXPECT_FALSE(verify_input_key(C, Point::mul_base(Scalar::random()).encode(), P, sig)) << "other input key";
}

// Knowing k alone must not be enough: the signature has to come from k + a·p.
TEST_F(BoundInput, NeedsTheSpentKeySecretToo) {
    // A valid signature over the right message, but under K alone. It must fail because the
    // verifier's key also contains a multiple of P.
    const SchnorrSig by_k = schnorr::sign(k, G(), binding_message(C, K).bytes);
    EXPECT_FALSE(verify_input_key(C, K, P, by_k));
    // The coefficient is public, computed from both encoded keys. Since (k + a·p)·G = K + a·P, the
    // sum of secrets below signs for the combined key.
    const Scalar a = input_key_coefficient(K, P);
    const SchnorrSig aggregated = schnorr::sign(k + a * p, G(), binding_message(C, K).bytes);
    EXPECT_TRUE(verify_input_key(C, K, P, aggregated));
}

TEST_F(BoundInput, UndecodableKeysAreRefused) {
    EXPECT_FALSE(verify_input_key(C, undecodable(), P, sig));
    EXPECT_FALSE(verify_input_key(C, K, undecodable(), sig));
    EXPECT_FALSE(verify_input_key(C, undecodable(), undecodable(), sig));
}

TEST_F(BoundInput, CoefficientAndMessageHashTheStoredBytes) {
    // The suffixes are the ASCII digits "0" and "1" (0x30, 0x31).
    const types::Hash256 h0 = hash_multi("corvantis:input:key:coeff:v1", {ByteView(K), ByteView(P), bytes_of("0")});
    const types::Hash256 h1 = hash_multi("corvantis:input:key:coeff:v1", {ByteView(K), ByteView(P), bytes_of("1")});
    // Two 32-byte hashes fill the 64-byte input of the wide reduction: h0 in bytes 0 to 31, h1 in
    // bytes 32 to 63. Swapping the halves would give another scalar.
    std::array<std::uint8_t, 64> wide{};
    std::copy(h0.bytes.begin(), h0.bytes.end(), wide.begin());
    std::copy(h1.bytes.begin(), h1.bytes.end(), wide.begin() + 32);
    EXPECT_EQ(input_key_coefficient(K, P), Scalar::reduce_wide(wide));
    // The key order is part of the hash, so the roles of K and P cannot be exchanged.
    EXPECT_NE(input_key_coefficient(K, P), input_key_coefficient(P, K));

    // Raw counter bytes 0x00 and 0x01 in place of the digits must give a different coefficient.
    // This catches a change of suffix encoding, which would invalidate existing signatures.
    const std::uint8_t zero[] = {0x00};
    const std::uint8_t one[] = {0x01};
    const types::Hash256 b0 = hash_multi("corvantis:input:key:coeff:v1", {ByteView(K), ByteView(P), ByteView(zero)});
    const types::Hash256 b1 = hash_multi("corvantis:input:key:coeff:v1", {ByteView(K), ByteView(P), ByteView(one)});
    std::copy(b0.bytes.begin(), b0.bytes.end(), wide.begin());
    std::copy(b1.bytes.begin(), b1.bytes.end(), wide.begin() + 32);
    EXPECT_NE(input_key_coefficient(K, P), Scalar::reduce_wide(wide));

    EXPECT_EQ(binding_message(C, K), hash_multi("corvantis:input:bind:v1", {ByteView(C.bytes), ByteView(K)}));
}

TEST(RandomScalar, DrawsFreshValues) {
    // The set drops duplicates, so one repeated draw among the 64 would leave its size below 64.
    std::set<Bytes32> seen;
    for (int i = 0; i < 64; ++i) {
        const Scalar s = random_scalar();
        EXPECT_FALSE(s.is_zero());
        EXPECT_TRUE(Scalar::from_canonical(s.bytes()).has_value());
        seen.insert(s.bytes());
    }
    EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace crypto::binding
