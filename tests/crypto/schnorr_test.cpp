/*
 * Checks Schnorr signing and verification over both generators, G and H, with one parameterised
 * fixture that makes a fresh random key pair for each test. Most tests sign a message, then change
 * one input or one part of the signature and expect verify to refuse the result. Others pin the
 * nonce behaviour through sign_with_entropy, where the caller supplies the entropy, and check that
 * the overloads taking an encoded public key agree with the plain ones. A last test, outside the
 * fixture, passes the generator as a separate object.
 */
#include "crypto/schnorr.h"

#include <gtest/gtest.h>

#include <array>
#include <string_view>

#include "crypto/generators.h"

namespace crypto {
namespace {

std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// s + ℓ as a 256-bit little-endian sum: the same residue, another spelling.
Bytes32 plus_order(const Bytes32& s) {
    Bytes32 out{};
    unsigned carry = 0;
    for (std::size_t i = 0; i < 32; ++i) {
        const unsigned v = unsigned{s[i]} + unsigned{GROUP_ORDER_BYTES[i]} + carry;
        out[i] = static_cast<std::uint8_t>(v & 0xff);
        carry = v >> 8;
    }
    EXPECT_EQ(carry, 0u);  // s < ℓ < 2^253, so s + ℓ still fits
    return out;
}

struct Generator {
    const char* name;
    const Point& (*get)();
};

class SchnorrOverGenerator : public ::testing::TestWithParam<Generator> {
protected:
    const Point& base() const { return GetParam().get(); }
    // Tells the generators apart by address, so get() has to return the same long-lived object on
    // each call and not a copy.
    const Point& other() const { return &GetParam().get() == &G() ? H() : G(); }

    Scalar secret = Scalar::random();
    // Members initialise in declaration order, so secret must stay above public_key.
    Point public_key = base() * secret;
    std::string_view msg = "kernel message";
};

TEST_P(SchnorrOverGenerator, VerifiesOnlyForItsKeyGeneratorAndMessage) {
    const SchnorrSig sig = schnorr::sign(secret, base(), bytes(msg));
    EXPECT_TRUE(schnorr::verify(public_key, base(), bytes(msg), sig));

    EXPECT_FALSE(schnorr::verify(public_key, other(), bytes(msg), sig)) << "other generator, same key";
    // Key and generator fit each other here, but the nonce in sig was made on base(), so a
    // consistent pair is still not enough.
    EXPECT_FALSE(schnorr::verify(other() * secret, other(), bytes(msg), sig)) << "other generator and its key";
    EXPECT_FALSE(schnorr::verify(public_key, base(), bytes("kernel messagf"), sig)) << "other message";
    EXPECT_FALSE(schnorr::verify(public_key, base(), bytes(""), sig)) << "empty message";
    EXPECT_FALSE(schnorr::verify(base() * Scalar::random(), base(), bytes(msg), sig)) << "other key";
}

TEST_P(SchnorrOverGenerator, AnyFlippedBitIsRejected) {
    const SchnorrSig sig = schnorr::sign(secret, base(), bytes(msg));
    // Bits 0 to 255 fall in r and 256 to 511 in s. Bit 300, for instance, is 300 % 256 = 44 within
    // s, which is byte 5, mask 0x10.
    for (std::size_t bit = 0; bit < 512; ++bit) {
        SchnorrSig bad = sig;
        Bytes32& field = bit < 256 ? bad.r : bad.s;
        field[(bit % 256) / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        EXPECT_FALSE(schnorr::verify(public_key, base(), bytes(msg), bad)) << "bit " << bit;
    }
}

TEST_P(SchnorrOverGenerator, RejectsTheSameResponseSpelledPlusTheOrder) {
    SchnorrSig sig = schnorr::sign(secret, base(), bytes(msg));
    const Bytes32 high = plus_order(sig.s);
    // The upper 32 bytes stay zero, so the wide value is exactly s + ℓ and its reduction must give
    // s back. Without this check the refusal below could come from a wrong sum.
    std::array<std::uint8_t, 64> wide{};
    std::copy(high.begin(), high.end(), wide.begin());
    ASSERT_EQ(Scalar::reduce_wide(wide).bytes(), sig.s) << "must be the same residue";
    sig.s = high;
    EXPECT_FALSE(schnorr::verify(public_key, base(), bytes(msg), sig));
}

TEST_P(SchnorrOverGenerator, RejectsANonceThatIsNoEncoding) {
    SchnorrSig sig = schnorr::sign(secret, base(), bytes(msg));
    Bytes32 ff;
    ff.fill(0xff);
    // The first candidate is all 0xff; the second is the real nonce with its lowest bit set, so it
    // differs from a good encoding in that bit alone. s is left as signed in both rounds.
    for (const Bytes32& r : {ff, [&] {
                                 Bytes32 odd = sig.r;
                                 odd[0] |= 1;  // canonical encodings are even
                                 return odd;
                             }()}) {
        sig.r = r;
        EXPECT_FALSE(schnorr::verify(public_key, base(), bytes(msg), sig));
    }
}

TEST_P(SchnorrOverGenerator, FreshNoncePerSignature) {
    const SchnorrSig a = schnorr::sign(secret, base(), bytes(msg));
    const SchnorrSig b = schnorr::sign(secret, base(), bytes(msg));
    EXPECT_NE(a.r, b.r);
    EXPECT_NE(a.s, b.s);
    EXPECT_TRUE(schnorr::verify(public_key, base(), bytes(msg), a));
    EXPECT_TRUE(schnorr::verify(public_key, base(), bytes(msg), b));
}

// With no randomness (the fallback when the source fails) the nonce still
// differs per message and per key, so no secret leaks from two signatures.
TEST_P(SchnorrOverGenerator, ZeroEntropyStillGivesDistinctNonces) {
    const SecretBytes32 zero;
    const SchnorrSig a = schnorr::sign_with_entropy(secret, base(), bytes(msg), zero);
    // With equal key, message and entropy the signature repeats exactly, which is what makes the
    // inequalities below meaningful: each changes one input.
    EXPECT_EQ(a, schnorr::sign_with_entropy(secret, base(), bytes(msg), zero));
    EXPECT_TRUE(schnorr::verify(public_key, base(), bytes(msg), a));
    EXPECT_NE(a.r, schnorr::sign_with_entropy(secret, base(), bytes("another"), zero).r);
    EXPECT_NE(a.r, schnorr::sign_with_entropy(Scalar::random(), base(), bytes(msg), zero).r);
    SecretBytes32 one;
    one.get()[31] = 1;
    EXPECT_NE(a.r, schnorr::sign_with_entropy(secret, base(), bytes(msg), one).r);
}

// The identity is not refused here; callers that must refuse it do so.
TEST_P(SchnorrOverGenerator, IdentityKeyIsNotRefusedByTheSignatureItself) {
    // A zero secret has the identity as its public key, since base() * 0 is the identity, so this
    // is an honest signature for that key.
    const SchnorrSig sig = schnorr::sign(Scalar::zero(), base(), bytes(msg));
    EXPECT_TRUE(schnorr::verify(Point::identity(), base(), bytes(msg), sig));
    EXPECT_FALSE(schnorr::verify(public_key, base(), bytes(msg), sig));
}

// The key-pair forms give and take the same signatures as the plain ones;
// a signature made with a public key that is not the pair's never verifies.
TEST_P(SchnorrOverGenerator, KeyPairFormsAgreeWithThePlainOnes) {
    const Bytes32 encoded = public_key.encode();
    SecretBytes32 entropy;
    entropy.get()[0] = 7;
    const SchnorrSig plain = schnorr::sign_with_entropy(secret, base(), bytes(msg), entropy);
    // The caller supplies the encoded public key here. Equality with the plain form shows that
    // passing it in changes nothing in the output.
    EXPECT_EQ(schnorr::sign_with_entropy(secret, encoded, base(), bytes(msg), entropy), plain);

    const SchnorrSig sig = schnorr::sign(secret, encoded, base(), bytes(msg));
    EXPECT_TRUE(schnorr::verify(public_key, base(), bytes(msg), sig));
    EXPECT_TRUE(schnorr::verify(public_key, encoded, base(), bytes(msg), sig));
    EXPECT_TRUE(schnorr::verify(public_key, encoded, base(), bytes(msg), plain));
    EXPECT_FALSE(schnorr::verify(public_key, encoded, other(), bytes(msg), sig));
    EXPECT_FALSE(schnorr::verify(public_key, encoded, base(), bytes("other"), sig));

    // A valid encoding, but of an unrelated key. Signing does not report the mismatch; it shows
    // only when the signature is verified.
    const Bytes32 wrong = (base() * Scalar::random()).encode();
    const SchnorrSig bad = schnorr::sign(secret, wrong, base(), bytes(msg));
    EXPECT_FALSE(schnorr::verify(public_key, base(), bytes(msg), bad));
    EXPECT_FALSE(schnorr::verify(public_key, encoded, base(), bytes(msg), bad));
}

// The lambda makes the test names end in G or H. Suffixes must be unique and use only characters
// gtest accepts in names.
INSTANTIATE_TEST_SUITE_P(Generators, SchnorrOverGenerator, ::testing::Values(Generator{"G", &G}, Generator{"H", &H}),
                         [](const auto& instance) { return std::string(instance.param.name); });

TEST(Schnorr, GeneratorPassedAsACopyVerifiesTheSame) {
    const Scalar x = Scalar::random();
    // Decoding the encoding yields an equal point at another address, so signing may not depend on
    // being handed the G() object itself.
    const Point g_copy = Point::decode(G().encode()).value();
    const SchnorrSig sig = schnorr::sign(x, g_copy, bytes("m"));
    EXPECT_TRUE(schnorr::verify(Point::mul_base(x), G(), bytes("m"), sig));
}

}  // namespace
}  // namespace crypto
