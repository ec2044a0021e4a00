/*
 * Checks transaction kernels and the balance term against values rebuilt from curve and hash
 * primitives. A fixture makes one signed kernel with a stealth part from two random scalars; its
 * tests mostly copy that kernel, alter a field and ask which of the two signatures still verifies.
 * Identity and shape rules use kernels built on the spot. The last group recomputes an excess from
 * commitments, fee and reward, with blinding factors on H and amounts on G.
 */
#include "crypto/kernel.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "crypto/generators.h"
#include "crypto/hash.h"

namespace crypto::kernel {
namespace {

// All bits set: the tests count on point decoding to refuse this value.
Bytes32 undecodable() {
    Bytes32 b;
    b.fill(0xff);
    return b;
}

// GoogleTest constructs the fixture anew for each test, so the secrets differ between tests and no
// change leaks from one to the next.
struct SignedKernel : ::testing::Test {
    Scalar x = Scalar::random();
    Scalar p = Scalar::random();
    // Members are initialised in declaration order, and this lambda reads both x and p, so it has
    // to stay below them.
    TxKernel kernel = [&] {
        TxKernel k = build_kernel(KernelFeature::Plain, 1500, 0, 42, x);
        k.attach_stealth(p);
        return k;
    }();
};

TEST_F(SignedKernel, BuildsAVerifyingKernel) {
    EXPECT_EQ(kernel.excess, (H() * x).encode());
    EXPECT_TRUE(kernel.check_shape());
    EXPECT_TRUE(kernel.verify_signature());
    // The excess signature is made with H; it must not pass as one made with G.
    EXPECT_FALSE(schnorr::verify(*Point::decode(kernel.excess), G(), kernel.message().bytes, kernel.excess_sig));
    // The point comes back only when both stealth fields are present, the excess decodes and the
    // stealth signature verifies; otherwise the optional is empty.
    const auto e = kernel.verified_stealth_excess();
    ASSERT_TRUE(e.has_value());
    // The stealth secret multiplies G, whereas the kernel excess above is a multiple of H.
    EXPECT_EQ(*e, Point::mul_base(p));
    EXPECT_EQ(kernel.stealth_excess, Point::mul_base(p).encode());
}

TEST_F(SignedKernel, MessageIsTheTaggedLittleEndianFields) {
    TxKernel k;
    k.feature = KernelFeature::Coinbase;
    // Every byte of the three numbers is different, so a swapped field or a wrong byte order
    // changes the hash. The fee 0x0102030405060708, for instance, must be hashed as 8, 7, 6 down
    // to 1.
    k.fee_darks = 0x0102030405060708;
    k.reward_darks = 0x1112131415161718;
    k.lock_height = 0x2122232425262728;
    k.excess = kernel.excess;
    const std::uint8_t feature[] = {1};
    const std::uint8_t fee[] = {8, 7, 6, 5, 4, 3, 2, 1};
    const std::uint8_t reward[] = {0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11};
    const std::uint8_t lock[] = {0x28, 0x27, 0x26, 0x25, 0x24, 0x23, 0x22, 0x21};
    EXPECT_EQ(k.message(), hash_multi("corvantis:kernel:v2", {ByteView(feature), ByteView(fee), ByteView(reward),
                                                              ByteView(lock), ByteView(k.excess)}));

    // Signatures and stealth fields stay out of it.
    TxKernel same = k;
    // The message is what gets signed, so it cannot depend on a signature. Leaving out the stealth
    // excess as well lets a stealth part be attached after the excess signature is made.
    same.excess_sig = kernel.excess_sig;
    same.stealth_excess = kernel.stealth_excess;
    same.stealth_sig = kernel.stealth_sig;
    EXPECT_EQ(same.message(), k.message());

    // The stealth message wraps the kernel message, so the stealth signature covers every kernel
    // field in addition to its own excess.
    const Bytes32 e = *kernel.stealth_excess;
    EXPECT_EQ(k.stealth_message(e),
              hash_multi("corvantis:kernel:stealth:v1", {ByteView(k.message().bytes), ByteView(e)}));
}

TEST_F(SignedKernel, ChangingAnySignedFieldBreaksTheSignaturesItCovers) {
    // A valid point, so the cases that use it fail on the signature and not on decoding.
    const Bytes32 other_point = Point::mul_base(Scalar::random()).encode();
    struct Case {
        const char* field;
        std::function<void(TxKernel&)> change;
        bool excess_sig_survives;
    };
    // Only the last change leaves the excess signature intact, because the stealth excess is not
    // in the kernel message. The stealth signature breaks in every case, since its message
    // contains the kernel's.
    const Case cases[] = {
        {"feature", [](TxKernel& k) { k.feature = KernelFeature::Coinbase; }, false},
        {"fee", [](TxKernel& k) { k.fee_darks += 1; }, false},
        {"reward", [](TxKernel& k) { k.reward_darks = 1; }, false},
        {"lock height", [](TxKernel& k) { k.lock_height += 1; }, false},
        {"excess", [&](TxKernel& k) { k.excess = other_point; }, false},
        {"stealth excess", [&](TxKernel& k) { k.stealth_excess = other_point; }, true},
    };
    for (const Case& c : cases) {
        TxKernel k = kernel;
        c.change(k);
        EXPECT_EQ(k.verify_signature(), c.excess_sig_survives) << c.field;
        EXPECT_FALSE(k.verified_stealth_excess().has_value()) << c.field;
    }
}

TEST_F(SignedKernel, StealthNeedsBothFields) {
    TxKernel no_sig = kernel;
    no_sig.stealth_sig.reset();
    EXPECT_FALSE(no_sig.verified_stealth_excess().has_value());
    TxKernel no_excess = kernel;
    no_excess.stealth_excess.reset();
    EXPECT_FALSE(no_excess.verified_stealth_excess().has_value());
    TxKernel bad = kernel;
    bad.stealth_excess = undecodable();
    EXPECT_FALSE(bad.verified_stealth_excess().has_value());
    // A kernel that never had attach_stealth called on it gives nothing either.
    EXPECT_FALSE(build_kernel(KernelFeature::Plain, 1, 0, 0, x).verified_stealth_excess().has_value());
}

TEST_F(SignedKernel, AttachingAgainReplacesTheStealthFields) {
    TxKernel k = kernel;
    const Scalar p2 = Scalar::random();
    k.attach_stealth(p2);
    EXPECT_EQ(k.verified_stealth_excess(), Point::mul_base(p2));
    // Attaching again does not touch the kernel message, so the excess signature made earlier
    // stays valid.
    EXPECT_TRUE(k.verify_signature());
}

// A zero excess proves nothing about blinding, so it is refused even with a
// signature that verifies; a zero stealth excess is allowed.
TEST(Kernel, IdentityRules) {
    TxKernel k = build_kernel(KernelFeature::Plain, 10, 0, 0, Scalar::zero());
    // Blinding with zero gives the identity point, which encodes as 32 zero bytes.
    ASSERT_EQ(k.excess, Bytes32{});
    EXPECT_TRUE(k.check_shape());
    // Verifying directly against the identity succeeds, which shows that the refusal below comes
    // from the identity rule and not from a bad signature.
    EXPECT_TRUE(schnorr::verify(Point::identity(), H(), k.message().bytes, k.excess_sig));
    EXPECT_FALSE(k.verify_signature());

    TxKernel s = build_kernel(KernelFeature::Plain, 10, 0, 0, Scalar::random());
    s.attach_stealth(Scalar::zero());
    ASSERT_EQ(s.stealth_excess, Bytes32{});
    const auto e = s.verified_stealth_excess();
    ASSERT_TRUE(e.has_value());
    EXPECT_TRUE(e->is_identity());
}

TEST(Kernel, ShapeRules) {
    const Scalar x = Scalar::random();
    struct Case {
        KernelFeature feature;
        std::uint64_t fee;
        std::uint64_t reward;
        bool undecodable_excess;
        bool passes;
    };
    // A coinbase may carry a reward but no fee, a plain kernel a fee but no reward, and zero for
    // both suits either kind. An undecodable excess fails even when the amounts fit.
    const Case cases[] = {
        {KernelFeature::Coinbase, 0, 0, false, true},
        {KernelFeature::Coinbase, 0, 5'000'000'000, false, true},
        {KernelFeature::Coinbase, 1, 5'000'000'000, false, false},
        {KernelFeature::Plain, 0, 0, false, true},
        {KernelFeature::Plain, 1500, 0, false, true},
        {KernelFeature::Plain, 0, 1, false, false},
        {KernelFeature::Plain, 1500, 0, true, false},
        {KernelFeature::Coinbase, 0, 1, true, false},
    };
    for (const Case& c : cases) {
        TxKernel k = build_kernel(c.feature, c.fee, c.reward, 7, x);
        // Replaced after signing, so the excess signature no longer matches; check_shape is
        // expected to fail on the encoding alone.
        if (c.undecodable_excess) k.excess = undecodable();
        EXPECT_EQ(k.check_shape(), c.passes)
            << int(c.feature) << " fee " << c.fee << " reward " << c.reward << " bad excess " << c.undecodable_excess;
    }
    // Stealth fields are no business of the shape check.
    TxKernel k = build_kernel(KernelFeature::Plain, 1, 0, 0, x);
    k.stealth_excess = undecodable();
    EXPECT_TRUE(k.check_shape());
}

TEST(Kernel, UndecodableExcessFailsTheSignatureWithoutCrashing) {
    TxKernel k = build_kernel(KernelFeature::Plain, 1, 0, 0, Scalar::random());
    k.excess = undecodable();
    EXPECT_FALSE(k.verify_signature());
}

// ---- the balance term ------------------------------------------------------

TEST(ExpectedExcess, BalancedTransactionEqualsItsKernelExcess) {
    const Scalar r_in1 = Scalar::random(), r_in2 = Scalar::random();
    const Scalar r_out = Scalar::random(), r_change = Scalar::random();
    const std::vector<Commitment> inputs = {Commitment::create(60, r_in1), Commitment::create(40, r_in2)};
    const std::vector<Commitment> outputs = {Commitment::create(70, r_out), Commitment::create(27, r_change)};
    // Outputs minus inputs leaves this factor on H. On G the amounts cancel: 70 + 27 - 60 - 40 + 3
    // = 0.
    const Scalar x = r_out + r_change - r_in1 - r_in2;
    const TxKernel k = build_kernel(KernelFeature::Plain, 3, 0, 0, x);

    const auto e = expected_excess(inputs, outputs, 3, 0);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->encode(), k.excess);
    // With a fee of 2 the sum on G is -1, so a stray multiple of G remains and the points differ.
    EXPECT_NE(expected_excess(inputs, outputs, 2, 0)->encode(), k.excess) << "a wrong fee must not balance";
}

TEST(ExpectedExcess, CoinbaseRewardEntersNegatively) {
    const Scalar r = Scalar::random();
    const std::vector<Commitment> outputs = {Commitment::create(500, r)};
    const auto e = expected_excess({}, outputs, 0, 500);
    ASSERT_TRUE(e.has_value());
    // The output contributes 500 on G and the reward takes 500 off, leaving only the blinding
    // part.
    EXPECT_EQ(*e, H() * r);
}

TEST(ExpectedExcess, EmptyListsGiveFeeMinusRewardTimesG) {
    const struct {
        std::uint64_t fee, reward;
    } cases[] = {{0, 0}, {7, 0}, {0, 7}, {10, 3}, {3, 10}, {~std::uint64_t{0}, 1}};
    for (const auto& c : cases) {
        const auto e = expected_excess({}, {}, c.fee, c.reward);
        ASSERT_TRUE(e.has_value());
        // The expected value subtracts points, not integers. For fee 3 and reward 10 it is -7
        // times G, where an unsigned 64-bit subtraction would wrap to a huge number.
        EXPECT_EQ(*e, Point::mul_base(Scalar::from_u64(c.fee)) - Point::mul_base(Scalar::from_u64(c.reward)))
            << c.fee << " " << c.reward;
    }
}

TEST(ExpectedExcess, AnyUndecodableCommitmentGivesNothing) {
    const Commitment good = Commitment::create(1, Scalar::random());
    const Commitment bad{undecodable()};
    EXPECT_FALSE(expected_excess({}, std::vector<Commitment>{bad}, 0, 0).has_value());
    EXPECT_FALSE(expected_excess(std::vector<Commitment>{bad}, {}, 0, 0).has_value());
    // The bad commitment stands last among the inputs here and first among the outputs below, so
    // checking only one end of a list would not pass.
    EXPECT_FALSE(expected_excess(std::vector<Commitment>{good, bad}, std::vector<Commitment>{good}, 1, 0).has_value());
    EXPECT_FALSE(expected_excess(std::vector<Commitment>{good}, std::vector<Commitment>{bad, good}, 1, 0).has_value());
}

}  // namespace
}  // namespace crypto::kernel
