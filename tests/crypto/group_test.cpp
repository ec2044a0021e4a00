/*
 * Checks the scalar and point arithmetic of the ristretto255 group against algebraic identities,
 * published vectors, and the results libsodium and libdecaf compute from the same input. Each
 * library keeps points in its own internal form, so values pass between them as bytes and most
 * results are compared as 32-byte canonical encodings. The first tests cover identities, refusals
 * and a short libsodium comparison. The oracle tests then draw on shared helpers, which supply
 * edge scalars, random scalars and conversions into libdecaf's types. A libsodium call that
 * reports failure needs its own branch, because its output buffer is then no reference.
 */
#include "crypto/group.h"

#include <decaf.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <string_view>
#include <vector>

#include "crypto/secret.h"

namespace crypto {
namespace {

TEST(Scalar, CanonicalDecodingRefusesTheOrderAndAbove) {
    Bytes32 order = GROUP_ORDER_BYTES;
    EXPECT_FALSE(Scalar::from_canonical(order).has_value());
    Bytes32 below = order;
    // The low byte of l is 0xed, so taking one off it gives 0xec with no borrow, and the result is
    // exactly l - 1, the largest value that must still decode.
    below[0] -= 1;
    ASSERT_TRUE(Scalar::from_canonical(below).has_value());
    // Adding one to l - 1 reaches the order itself, so the sum has to be reduced to zero and not
    // left as the unreduced bytes of l.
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
    // The inverse comes back as an optional that is empty for zero. Dereferencing it here relies
    // on the random scalar being nonzero, which fails with a chance of about 2^-252.
    EXPECT_EQ(a * *a.invert(), Scalar::one());
    EXPECT_FALSE(Scalar::zero().invert().has_value());
    EXPECT_EQ(Scalar::from_u64(6), Scalar::from_u64(2) * Scalar::from_u64(3));
}

// The point layer runs on one library and must give the other's bytes.
TEST(Point, AgreesWithLibsodium) {
    // sodium_init returns 0 on the first call, 1 when the library is already set up and -1 on
    // failure. Several tests in this binary call it, so both 0 and 1 must pass.
    ASSERT_GE(sodium_init(), 0);
    for (int i = 0; i < 32; ++i) {
        const Scalar s = Scalar::random();
        Bytes32 ref;
        // This call returns nonzero when the product is the identity, so it would fail for a zero
        // scalar. The random scalars used here make that negligible, and the zero case is tested
        // separately.
        ASSERT_EQ(crypto_scalarmult_ristretto255_base(ref.data(), s.bytes().data()), 0);
        EXPECT_EQ(Point::mul_base(s).encode(), ref);
        EXPECT_EQ((Point::generator() * s).encode(), ref);

        std::array<std::uint8_t, 64> wide;
        randombytes_buf(wide.data(), wide.size());
        // The derivation turns 64 uniform bytes into a point with no known multiple of the base
        // behind it, so the sum below is not just another base multiplication.
        const Point h = Point::from_uniform_bytes(wide);
        Bytes32 sum_ref;
        const Bytes32 h_enc = h.encode();
        ASSERT_EQ(crypto_core_ristretto255_add(sum_ref.data(), ref.data(), h_enc.data()), 0);
        EXPECT_EQ((Point::mul_base(s) + h).encode(), sum_ref);
        // With the second scalar set to one, s·B + 1·h must equal the plain sum, which lets the
        // combined multiplication share the reference already computed for the addition.
        EXPECT_EQ(Point::mul_base_add_vartime(s, Scalar::one(), h).encode(), sum_ref);
    }
}

TEST(Point, IdentityRules) {
    const Bytes32 zero{};
    const auto id = Point::decode(zero);
    ASSERT_TRUE(id.has_value());
    EXPECT_TRUE(id->is_identity());
    // A default-constructed point is the identity. Running sums elsewhere start from one, so this
    // has to hold for them to be right from the first addition.
    EXPECT_EQ(Point().encode(), zero);
    EXPECT_EQ(Point::mul_base(Scalar::zero()).encode(), zero);
    EXPECT_TRUE((Point::generator() - Point::generator()).is_identity());
}

TEST(Point, RefusesNonCanonicalEncodings) {
    Bytes32 ff;
    ff.fill(0xff);
    // Even with the top bit ignored, these bytes hold 2^255 - 1, which is 18 above the field
    // modulus, so no reading of them is canonical.
    EXPECT_FALSE(Point::decode(ff).has_value());
    Bytes32 odd = Point::generator().encode();
    // The generator's first byte is 0xe2, so this turns it into 0xe3. The value stays below the
    // modulus, which leaves the parity rule to reject it before the curve is even considered.
    odd[0] |= 1;  // canonical encodings are even
    EXPECT_FALSE(Point::decode(odd).has_value());
    Bytes32 g = Point::generator().encode();
    ASSERT_TRUE(Point::decode(g).has_value());
    EXPECT_EQ(*Point::decode(g), Point::generator());
}

// ---- Against two independent implementations --------------------------------
//
// The group layer runs on the project's own arithmetic; libsodium and
// libdecaf serve as oracles for every operation, on random inputs and on
// the inputs at the edges of the scalar range and of the encoding rules.

Bytes32 from_hex(std::string_view hex) {
    // Takes exactly the form the tables below use: at least 64 lowercase digits and no prefix,
    // with nothing checked. The pair "e2" gives 14 and 2, and 14 << 4 | 2 is 0xe2. Uppercase
    // letters would come out as wrong values and a shorter string would be read past its end.
    Bytes32 out{};
    for (std::size_t i = 0; i < 32; ++i) {
        auto nibble = [](char c) { return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); };
        out[i] = static_cast<std::uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
    }
    return out;
}

Bytes32 order_minus(std::uint8_t k) {
    // Only the lowest byte changes and no borrow is carried, so the result is l - k only while k
    // is at most 0xed. The callers use 1 and 2, giving low bytes 0xec and 0xeb.
    Bytes32 b = GROUP_ORDER_BYTES;
    b[0] = static_cast<std::uint8_t>(b[0] - k);
    return b;
}

// Reduced scalars worth trying besides random ones: 0, 1, 2, l-1, l-2,
// 2^252, the largest 252-bit value and a value with every limb full.
std::vector<Scalar> edge_scalars() {
    // Every value passed to from_canonical in this function is below l, so its optional holds a
    // scalar and can be dereferenced. An entry at or above l would make that undefined behaviour.
    std::vector<Scalar> out = {Scalar::zero(),
                               Scalar::one(),
                               Scalar::from_u64(2),
                               *Scalar::from_canonical(order_minus(1)),
                               *Scalar::from_canonical(order_minus(2)),
                               Scalar::from_u64(~std::uint64_t{0})};
    Bytes32 b{};
    // Byte 31 carries the weight 2^248, so 0x10 there is 2^252. That is still below l, which is
    // 2^252 plus a number of about 125 bits.
    b[31] = 0x10;
    out.push_back(*Scalar::from_canonical(b));
    // Filling every byte and then cutting the top one to 0x0f leaves 252 one bits, or 2^252 - 1.
    b.fill(0xff);
    b[31] = 0x0f;
    out.push_back(*Scalar::from_canonical(b));
    return out;
}

std::vector<Scalar> test_scalars() {
    // Eight edge values and 24 random ones make 32 scalars. The arithmetic test pairs each with
    // each, so it runs 1024 combinations, and a longer list raises that cost by the square.
    std::vector<Scalar> out = edge_scalars();
    for (int i = 0; i < 24; ++i) out.push_back(Scalar::random());
    return out;
}

// decaf's view of a reduced scalar.
struct DecafScalar {
    // libdecaf's scalar type is a one-element array, which a function cannot return. Wrapping it
    // in a struct allows a temporary such as DecafScalar(a).s to be passed directly, since it
    // lives until the end of the full expression.
    decaf_255_scalar_t s;
    // The decode reports failure for a value that is not below l, so this also checks that the
    // scalar was stored reduced. EXPECT is used because the ASSERT macros return from the
    // function, which a constructor does not permit.
    explicit DecafScalar(const Scalar& x) { EXPECT_EQ(decaf_255_scalar_decode(s, x.bytes().data()), DECAF_SUCCESS); }
};

Bytes32 decaf_encode(const decaf_255_point_t p) {
    Bytes32 out;
    decaf_255_point_encode(out.data(), p);
    return out;
}

TEST(ScalarOracle, ArithmeticMatchesLibsodiumAndLibdecaf) {
    ASSERT_GE(sodium_init(), 0);
    const std::vector<Scalar> xs = test_scalars();
    for (const Scalar& a : xs) {
        for (const Scalar& b : xs) {
            Bytes32 sum, diff, prod;
            crypto_core_ristretto255_scalar_add(sum.data(), a.bytes().data(), b.bytes().data());
            crypto_core_ristretto255_scalar_sub(diff.data(), a.bytes().data(), b.bytes().data());
            crypto_core_ristretto255_scalar_mul(prod.data(), a.bytes().data(), b.bytes().data());
            ASSERT_EQ((a + b).bytes(), sum);
            ASSERT_EQ((a - b).bytes(), diff);
            ASSERT_EQ((a * b).bytes(), prod);
            decaf_255_scalar_t dp;
            // Multiplication gets a second oracle besides libsodium, as it is the operation here
            // that has to reduce a double-width product.
            decaf_255_scalar_mul(dp, DecafScalar(a).s, DecafScalar(b).s);
            Bytes32 decaf_prod;
            decaf_255_scalar_encode(decaf_prod.data(), dp);
            ASSERT_EQ((a * b).bytes(), decaf_prod);
        }
        // The inverse buffer stays unwritten when the scalar is zero, so it may be read only in
        // the branch where libsodium reported success.
        Bytes32 neg, inv;
        crypto_core_ristretto255_scalar_negate(neg.data(), a.bytes().data());
        EXPECT_EQ((-a).bytes(), neg);
        if (a.is_zero()) {
            EXPECT_FALSE(a.invert().has_value());
        } else {
            ASSERT_EQ(crypto_core_ristretto255_scalar_invert(inv.data(), a.bytes().data()), 0);
            EXPECT_EQ(a.invert()->bytes(), inv);
        }
    }
}

TEST(ScalarOracle, WideReductionAndCanonicalReading) {
    // The vector value-initialises its arrays, so entry 0 stays all zero and is itself a case.
    // Entry 2 has l in its low half and zeros above, and must reduce to zero.
    std::vector<std::array<std::uint8_t, 64>> wides(4);
    wides[1].fill(0xff);                                     // 2^512 - 1
    std::copy(GROUP_ORDER_BYTES.begin(), GROUP_ORDER_BYTES.end(), wides[2].begin());  // l
    wides[3][32] = 1;                                        // 2^256
    for (int i = 0; i < 32; ++i) {
        std::array<std::uint8_t, 64> w;
        randombytes_buf(w.data(), w.size());
        wides.push_back(w);
    }
    for (const auto& w : wides) {
        Bytes32 ref;
        // libsodium reads the 64 bytes as one little-endian number and reduces it modulo l, which
        // defines the byte order reduce_wide must follow.
        crypto_core_ristretto255_scalar_reduce(ref.data(), w.data());
        EXPECT_EQ(Scalar::reduce_wide(w).bytes(), ref);
    }

    std::vector<Bytes32> candidates = {GROUP_ORDER_BYTES, order_minus(1), Bytes32{}};
    Bytes32 b = GROUP_ORDER_BYTES;
    b[16] = 1;  // l + 2^128
    candidates.push_back(b);
    b = GROUP_ORDER_BYTES;
    b[31] = 0x0f;
    b[30] = 0xff;  // below l in the top word only after a borrow
    candidates.push_back(b);
    b.fill(0xff);
    candidates.push_back(b);
    for (int i = 0; i < 32; ++i) {
        randombytes_buf(b.data(), b.size());
        b[31] &= 0x1f;  // about half of these are at or above l
        candidates.push_back(b);
    }
    for (const Bytes32& c : candidates) {
        decaf_255_scalar_t s;
        // Only the verdict matters here. libdecaf also writes a scalar for input it refuses, so
        // the return value is what tells whether the candidate was canonical.
        const bool theirs = decaf_255_scalar_decode(s, c.data()) == DECAF_SUCCESS;
        EXPECT_EQ(Scalar::from_canonical(c).has_value(), theirs);
    }
}

// RFC 9496, appendix A.1: the encodings of 0·B … 15·B.
constexpr std::string_view SMALL_MULTIPLES[16] = {
    "0000000000000000000000000000000000000000000000000000000000000000",
    "e2f2ae0a6abc4e71a884a961c500515f58e30b6aa582dd8db6a65945e08d2d76",
    "6a493210f7499cd17fecb510ae0cea23a110e8d5b901f8acadd3095c73a3b919",
    "94741f5d5d52755ece4f23f044ee27d5d1ea1e2bd196b462166b16152a9d0259",
    "da80862773358b466ffadfe0b3293ab3d9fd53c5ea6c955358f568322daf6a57",
    "e882b131016b52c1d3337080187cf768423efccbb517bb495ab812c4160ff44e",
    "f64746d3c92b13050ed8d80236a7f0007c3b3f962f5ba793d19a601ebb1df403",
    "44f53520926ec81fbd5a387845beb7df85a96a24ece18738bdcfa6a7822a176d",
    "903293d8f2287ebe10e2374dc1a53e0bc887e592699f02d077d5263cdd55601c",
    "02622ace8f7303a31cafc63f8fc48fdc16e1c8c8d234b2f0d6685282a9076031",
    "20706fd788b2720a1ed2a5dad4952b01f413bcf0e7564de8cdc816689e2db95f",
    "bce83f8ba5dd2fa572864c24ba1810f9522bc6004afe95877ac73241cafdab42",
    "e4549ee16b9aa03099ca208c67adafcafa4c3f3e4e5303de6026e3ca8ff84460",
    "aa52e000df2e16f55fb1032fc33bc42742dad6bd5a8fc0be0167436c5948501f",
    "46376b80f409b29dc2b5f6f0c52591990896e5716f41477cd30085ab7f10301e",
    "e0c418f7c8d9c4cdd7395b93ea124f3ad99021bb681dfc3302a9d99a2e53e64e",
};

// RFC 9496, appendix A.2: encodings every decoder must refuse.
constexpr std::string_view BAD_ENCODINGS[] = {
    // not below p
    "00ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "f3ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    // negative field elements
    "0100000000000000000000000000000000000000000000000000000000000000",
    "01ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "ed57ffd8c914fb201471d1c3d245ce3c746fcbe63a3679d51b6a516ebebe0e20",
    "c34c4e1826e5d403b78e246e88aa051c36ccf0aafebffe137d148a2bf9104562",
    "c940e5a4404157cfb1628b108db051a8d439e1a421394ec4ebccb9ec92a8ac78",
    "47cfc5497c53dc8e61c91d17fd626ffb1c49e2bca94eed052281b510b1117a24",
    "f1c6165d33367351b0da8f6e4511010c68174a03b6581212c71c0e1d026c3c72",
    "87260f7a2f12495118360f02c26a470f450dadf34a413d21042b43b9d93e1309",
    // non-square x²
    "26948d35ca62e643e26a83177332e6b6afeb9d08e4268b650f1f5bbd8d81d371",
    "4eac077a713c57b4f4397629a4145982c661f48044dd3f96427d40b147d9742f",
    "de6a7b00deadc788eb6b6c8d20c0ae96c2f2019078fa604fee5b87d6e989ad7b",
    "bcab477be20861e01e4a0e295284146a510150d9817763caf1a6f4b422d67042",
    "2a292df7e32cababbd9de088d1d1abec9fc0440f637ed2fba145094dc14bea08",
    "f4a9e534fc0d216c44b218fa0c42d99635a0127ee2e53c712f70609649fdff22",
    "8268436f8c4126196cf64b3c7ddbda90746a378625f9813dd9b8457077256731",
    "2810e5cbc2cc4d4eece54f61c6f69758e289aa7ab440b3cbeaa21995c2f4232b",
    // negative x·y
    "3eb858e78f5a7254d8c9731174a94f76755fd3941c0ac93735c07ba14579630e",
    "a45fdc55c76448c049a1ab33f17023edfb2be3581e9c7aade8a6125215e04220",
    "d483fe813c6ba647ebbfd3ec41adca1c6130c2beeee9d9bf065c8d151c5f396e",
    "8a2e1d30050198c65a54483123960ccc38aef6848e1ec8f5f780e8523769ba32",
    "32888462f8b486c68ad7dd9610be5192bbeaf3b443951ac1a8118419d9fa097b",
    "227142501b9d4355ccba290404bde41575b037693cef1f438c47f8fbf35d1165",
    "5c37cc491da847cfeb9281d407efc41e15144c876e0170b499a96a22ed31e01e",
    "445425117cb8c90edcbc7c1cc0e74f747f2c1efa5630a967c64f287792a48a4b",
    // s = -1, which gives y = 0
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
};

bool decaf_accepts(const Bytes32& b) {
    decaf_255_point_t p;
    // DECAF_TRUE allows the identity, whose encoding is all zeros. Point::decode accepts that
    // encoding too, so passing DECAF_FALSE would make the two disagree on it.
    return decaf_255_point_decode(p, b.data(), DECAF_TRUE) == DECAF_SUCCESS;
}

TEST(PointOracle, PublishedVectors) {
    // Starts at the identity, so the check for k = 0 runs before anything is added. The addition
    // at the end of each round keeps this sum at k·B when the next round compares it.
    Point acc;
    for (std::size_t k = 0; k < 16; ++k) {
        const Bytes32 expected = from_hex(SMALL_MULTIPLES[k]);
        EXPECT_EQ(acc.encode(), expected) << k << "·B by addition";
        EXPECT_EQ(Point::mul_base(Scalar::from_u64(k)).encode(), expected) << k << "·B from the table";
        EXPECT_EQ((Point::generator() * Scalar::from_u64(k)).encode(), expected) << k << "·B by multiplication";
        ASSERT_TRUE(Point::decode(expected).has_value());
        EXPECT_EQ(Point::decode(expected)->encode(), expected);
        acc += Point::generator();
    }
    for (const std::string_view hex : BAD_ENCODINGS) {
        const Bytes32 bad = from_hex(hex);
        EXPECT_FALSE(Point::decode(bad).has_value()) << hex;
        // Asking libdecaf as well separates a mistyped vector from a decoder fault: when this line
        // fails too, the hex string is the first thing to look at.
        EXPECT_FALSE(decaf_accepts(bad)) << "the oracle disagrees with the vector " << hex;
    }
}

// Decoding agrees with libdecaf on valid encodings, on valid encodings with
// one bit changed, and on random bytes; what decodes re-encodes to itself.
TEST(PointOracle, DecodingMatchesLibdecaf) {
    std::vector<Bytes32> inputs;
    for (int i = 0; i < 64; ++i) {
        Bytes32 valid;
        crypto_core_ristretto255_random(valid.data());
        inputs.push_back(valid);
        // For i = 9 this flips bit 1 of byte 9. Over 64 rounds each byte is hit twice, always at
        // the same bit, and byte 31 gets its top bit flipped. The unchanged encoding has already
        // been copied into the list.
        valid[static_cast<std::size_t>(i) % 32] ^= static_cast<std::uint8_t>(1u << (i % 8));
        inputs.push_back(valid);
        Bytes32 noise;
        randombytes_buf(noise.data(), noise.size());
        inputs.push_back(noise);
        // Random bytes often fail at once on the top bit or the parity bit. Clearing both lets
        // nearly all of this second copy through to the square root and sign checks, so those are
        // compared as well.
        noise[31] &= 0x7f;
        noise[0] &= 0xfe;
        inputs.push_back(noise);
    }
    for (const Bytes32& in : inputs) {
        const auto ours = Point::decode(in);
        ASSERT_EQ(ours.has_value(), decaf_accepts(in));
        if (ours) {
            EXPECT_EQ(ours->encode(), in);
        }
    }
}

// Every multiplication, sum and the element derivation on random points
// and edge scalars give the bytes libsodium and libdecaf give.
TEST(PointOracle, MultiplicationsAndSumsMatch) {
    for (const Scalar& s : test_scalars()) {
        Bytes32 p_bytes;
        crypto_core_ristretto255_random(p_bytes.data());
        const Point p = *Point::decode(p_bytes);

        decaf_255_point_t dp, dq;
        // DECAF_FALSE refuses the identity, which a random libsodium point is not expected to be.
        // The decoded dp must stay untouched, because later sums and the doubling reuse it, while
        // dq is overwritten at each step.
        ASSERT_EQ(decaf_255_point_decode(dp, p_bytes.data(), DECAF_FALSE), DECAF_SUCCESS);
        const DecafScalar ds(s);
        decaf_255_point_scalarmul(dq, dp, ds.s);
        EXPECT_EQ((p * s).encode(), decaf_encode(dq));
        EXPECT_EQ(p.mul_vartime(s).encode(), decaf_encode(dq));
        decaf_255_precomputed_scalarmul(dq, decaf_255_precomputed_base, ds.s);
        EXPECT_EQ(Point::mul_base(s).encode(), decaf_encode(dq));

        Bytes32 ref;
        // The zero scalar from the edge list takes the else branch. The random point has prime
        // order l and the other scalars are nonzero modulo l, so their products are never the
        // identity.
        if (crypto_scalarmult_ristretto255(ref.data(), s.bytes().data(), p_bytes.data()) == 0) {
            EXPECT_EQ((p * s).encode(), ref);
        } else {
            EXPECT_TRUE((p * s).is_identity());  // libsodium refuses to return the identity
        }

        const Scalar t = Scalar::random();
        Bytes32 q_bytes;
        crypto_core_ristretto255_random(q_bytes.data());
        const Point q = *Point::decode(q_bytes);
        // From here dq holds q and no longer a product, as both double multiplications below take
        // it as their second point.
        ASSERT_EQ(decaf_255_point_decode(dq, q_bytes.data(), DECAF_FALSE), DECAF_SUCCESS);
        decaf_255_point_t sum;
        decaf_255_base_double_scalarmul_non_secret(sum, ds.s, dq, DecafScalar(t).s);
        EXPECT_EQ(Point::mul_base_add_vartime(s, t, q).encode(), decaf_encode(sum));
        // Passing the generator as an ordinary point must give the same s·B + t·q as the function
        // with the fixed base, so both are held to one libdecaf result.
        EXPECT_EQ(Point::mul_add_vartime(s, Point::generator(), t, q).encode(), decaf_encode(sum));
        decaf_255_point_double_scalarmul(sum, dp, ds.s, dq, DecafScalar(t).s);
        EXPECT_EQ(Point::mul_add_vartime(s, p, t, q).encode(), decaf_encode(sum));
        const Scalar scalars[3] = {s, t, s * t};
        const Point points[3] = {p, q, p + q};
        // The reference is built from single multiplications and additions, whose results are
        // compared with the oracles elsewhere in this loop. The third term reuses p + q and s·t,
        // so its inputs depend on the first two.
        EXPECT_EQ(Point::multiscalar_vartime(scalars, points), p * s + q * t + (p + q) * (s * t));

        Bytes32 add_ref, sub_ref;
        crypto_core_ristretto255_add(add_ref.data(), p_bytes.data(), q_bytes.data());
        crypto_core_ristretto255_sub(sub_ref.data(), p_bytes.data(), q_bytes.data());
        EXPECT_EQ((p + q).encode(), add_ref);
        EXPECT_EQ((p - q).encode(), sub_ref);
        // Negation has no oracle call of its own. Comparing -p + q with q - p ties it to
        // subtraction, which was just checked against libsodium.
        EXPECT_EQ((-p + q).encode(), (q - p).encode());
        decaf_255_point_double(dq, dp);
        EXPECT_EQ(p.doubled().encode(), decaf_encode(dq));
        EXPECT_TRUE(p + q == q + p);
        // Holds because two independent random points coincide with negligible probability. It
        // catches an equality that returns true too readily, which the other comparisons would let
        // through.
        EXPECT_FALSE(p == q);
    }
}

TEST(PointOracle, ElementDerivationMatchesLibsodium) {
    std::vector<std::array<std::uint8_t, 64>> inputs(3);
    // Each 32-byte half then reads as 2^255 - 1, which reduces to 18, so this input also tests
    // field values at or above the modulus.
    inputs[1].fill(0xff);  // both top bits set: they must be ignored
    inputs[2].fill(0x7f);
    for (int i = 0; i < 48; ++i) {
        std::array<std::uint8_t, 64> w;
        randombytes_buf(w.data(), w.size());
        inputs.push_back(w);
    }
    for (const auto& w : inputs) {
        Bytes32 ref;
        crypto_core_ristretto255_from_hash(ref.data(), w.data());
        EXPECT_EQ(Point::from_uniform_bytes(w).encode(), ref);
        decaf_255_point_t d;
        decaf_255_point_from_hash_uniform(d, w.data());
        EXPECT_EQ(Point::from_uniform_bytes(w).encode(), decaf_encode(d));
    }
}

}  // namespace
}  // namespace crypto
