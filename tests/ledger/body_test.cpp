/*
 * Pins down the byte layout of a block body's hash, its canonical order, and the operations that
 * sum kernels or strip the binding fields. The hash tests rebuild the expected parts by hand and
 * pass them to hash_multi, so a change in field order, width or domain tag shows as a mismatch. A
 * body has two layouts: the short one, and a long one used for the whole body as soon as any
 * binding field or offset is present. Inputs and outputs are fixed byte patterns, since hashing
 * and sorting need no valid signatures, while kernels are really built because their excesses are
 * summed as curve points.
 */
#include "ledger/body.h"

#include <gtest/gtest.h>

#include <vector>

#include "crypto/generators.h"
#include "crypto/hash.h"

namespace ledger::aggregate {
namespace {

using crypto::Bytes32;
using crypto::Commitment;
using crypto::Point;
using crypto::Scalar;
using crypto::TxKernel;

Bytes32 filled(std::uint8_t b) {
    Bytes32 out;
    out.fill(b);
    return out;
}

// Inputs differ in the first commitment byte, which therefore decides their order. sig_byte tells
// apart inputs with equal commitments, and s is one higher than r, so swapping the two halves
// would change the hash.
tx::Input input(std::uint8_t first_byte, std::uint8_t sig_byte = 0x11) {
    tx::Input in;
    in.commit.bytes = filled(0x40);
    in.commit.bytes[0] = first_byte;
    in.sig.r = filled(sig_byte);
    in.sig.s = filled(static_cast<std::uint8_t>(sig_byte + 1));
    return in;
}

// The commitment, the keys and the signature halves have different fill bytes, so mixing up two of
// them cannot go unnoticed.
crypto::Output output(std::uint8_t first_byte) {
    crypto::Output o;
    o.commit.bytes = filled(0x50);
    o.commit.bytes[0] = first_byte;
    o.ephemeral_pk = filled(0x60);
    o.output_pk = filled(0x61);
    o.view_tag = 7;
    o.range_proof = {1, 2, 3};
    o.payload = {4, 5};
    o.sender_sig.r = filled(0x62);
    o.sender_sig.s = filled(0x63);
    return o;
}

// The excess is H times the scalar, which the sum test relies on. The sort key is a hash, so a
// larger scalar does not mean a later place in the order.
TxKernel kernel(std::uint64_t scalar) {
    return crypto::kernel::build_kernel(crypto::KernelFeature::Plain, 3, 0, 0, Scalar::from_u64(scalar));
}

std::vector<std::uint8_t> cat(std::initializer_list<std::span<const std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(BlockBody, EmptyBodies) {
    BlockBody body;
    EXPECT_TRUE(body.is_canonical());
    EXPECT_FALSE(body.is_bound());
    // An empty body hashes the short-form tag with no parts at all.
    EXPECT_EQ(body.hash(), crypto::hash_multi("corvantis:txbody:v2", std::span<const crypto::ByteView>{}));

    // An offset alone makes the body bound: two offset parts, the absent
    // stealth offset as zeros.
    body.kernel_offset = filled(0x05);
    EXPECT_TRUE(body.is_bound());
    const Bytes32 zero{};
    // The stealth offset comes before the kernel offset.
    EXPECT_EQ(body.hash(), crypto::hash_multi("corvantis:txbody:bound:v1", {zero, *body.kernel_offset}));
}

TEST(BlockBody, UnboundLayout) {
    BlockBody body;
    body.inputs = {input(1)};
    body.outputs = {output(1)};
    body.kernels = {kernel(9)};
    ASSERT_FALSE(body.is_bound());
    const auto& in = body.inputs[0];
    const auto& out = body.outputs[0];
    const auto& k = body.kernels[0];
    // Each part joins three 32-byte fields, 96 bytes in all. Inputs come first, then outputs, then
    // kernels.
    const auto in_part = cat({in.commit.bytes, in.sig.r, in.sig.s});
    const auto out_part = cat({out.commitment_bytes(), out.sender_sig.r, out.sender_sig.s});
    // A kernel enters through its message, not its separate fields, followed by its signature.
    const auto k_part = cat({k.message().bytes, k.excess_sig.r, k.excess_sig.s});
    EXPECT_EQ(in_part.size(), 96u);
    EXPECT_EQ(body.hash(), crypto::hash_multi("corvantis:txbody:v2", {in_part, out_part, k_part}));
}

// One key signature anywhere switches every input and kernel to the long
// form, with zeros for what is absent, and appends both offsets.
TEST(BlockBody, OneBindingFieldBindsTheWholeBody) {
    BlockBody body;
    body.inputs = {input(1), input(2)};
    // Only the second input gets a key signature, and its input key stays absent, so each missing
    // field must be filled with zeros on its own.
    body.inputs[1].key_sig = crypto::SchnorrSig{filled(0x71), filled(0x72)};
    body.outputs = {output(1)};
    body.kernels = {kernel(9)};
    ASSERT_TRUE(body.is_bound());

    const Bytes32 z32{};
    const std::array<std::uint8_t, 64> z64{};
    const auto& i0 = body.inputs[0];
    const auto& i1 = body.inputs[1];
    const auto& out = body.outputs[0];
    const auto& k = body.kernels[0];
    // The long form adds a 32-byte key and a 64-byte signature to the 96 bytes, giving 192.
    const auto p0 = cat({i0.commit.bytes, i0.sig.r, i0.sig.s, z32, z64});
    const auto p1 = cat({i1.commit.bytes, i1.sig.r, i1.sig.s, z32, i1.key_sig->r, i1.key_sig->s});
    // Outputs have no long form; this part is built as in the unbound layout.
    const auto po = cat({out.commitment_bytes(), out.sender_sig.r, out.sender_sig.s});
    const auto pk = cat({k.message().bytes, k.excess_sig.r, k.excess_sig.s, z32, z64});
    EXPECT_EQ(p0.size(), 192u);
    EXPECT_EQ(pk.size(), 192u);
    EXPECT_EQ(body.hash(), crypto::hash_multi("corvantis:txbody:bound:v1", {p0, p1, po, pk, z32, z32}));
}

TEST(BlockBody, EverySignatureIsCovered) {
    BlockBody body;
    body.inputs = {input(1)};
    body.outputs = {output(1)};
    body.kernels = {kernel(9)};
    const auto base = body.hash();

    // Each check starts from a fresh copy and flips one bit, so a changed hash can be put down to
    // that signature alone.
    auto changed = body;
    changed.inputs[0].sig.s[5] ^= 1;
    EXPECT_NE(changed.hash(), base);
    changed = body;
    changed.outputs[0].sender_sig.r[0] ^= 1;
    EXPECT_NE(changed.hash(), base);
    changed = body;
    changed.kernels[0].excess_sig.s[0] ^= 1;
    EXPECT_NE(changed.hash(), base);
}

TEST(BlockBody, CanonicalOrder) {
    // Equal input commitments are canonical either way round.
    BlockBody twins;
    // The order looks only at the commitment, so the different signatures do not break the tie.
    twins.inputs = {input(3, 0x11), input(3, 0x22)};
    EXPECT_TRUE(twins.is_canonical());
    std::swap(twins.inputs[0], twins.inputs[1]);
    EXPECT_TRUE(twins.is_canonical());

    BlockBody body;
    body.inputs = {input(9), input(2), input(5)};
    body.outputs = {output(8), output(1)};
    body.kernels = {kernel(1), kernel(2), kernel(3), kernel(4)};
    EXPECT_FALSE(body.is_canonical());
    body.canonicalise();
    EXPECT_TRUE(body.is_canonical());
    EXPECT_EQ(body.inputs[0].commit.bytes[0], 2);
    EXPECT_EQ(body.inputs[2].commit.bytes[0], 9);
    EXPECT_EQ(body.outputs[0].commit.bytes[0], 1);
    // Neighbours are compared by key because the sorted position of a given scalar is not known
    // beforehand.
    for (std::size_t i = 1; i < body.kernels.size(); ++i) {
        EXPECT_LE(kernel_sort_key(body.kernels[i - 1]), kernel_sort_key(body.kernels[i]));
    }
    // The kernel key is Hash(kernel tag; excess, r).
    EXPECT_EQ(kernel_sort_key(body.kernels[0]),
              crypto::hash_multi("corvantis:kernel:v2", {body.kernels[0].excess, body.kernels[0].excess_sig.r}));

    // Two kernels in descending key order are not canonical.
    BlockBody descending;
    // The body is sorted by now, so taking its first two kernels in reverse gives a descending
    // pair.
    descending.kernels = {body.kernels[1], body.kernels[0]};
    EXPECT_FALSE(descending.is_canonical());

    // Swapping two outputs breaks the order and the hash.
    const auto hash = body.hash();
    // The hash takes the parts in the order they are stored and does not sort them, so two bodies
    // with the same content agree only after canonicalising.
    std::swap(body.outputs[0], body.outputs[1]);
    EXPECT_FALSE(body.is_canonical());
    EXPECT_NE(body.hash(), hash);
}

TEST(BlockBody, CanonicaliseIsStableAndLeavesOffsets) {
    BlockBody body;
    // Three inputs share commitment 4, and their signature bytes 0x31, 0x32 and 0x33 record the
    // original order. After sorting, input 1 comes first and the three must follow in that same
    // order.
    body.inputs = {input(4, 0x31), input(1), input(4, 0x32), input(4, 0x33)};
    body.kernel_offset = filled(0x09);
    body.stealth_offset = filled(0x08);
    const BlockBody before = body;
    body.canonicalise();
    ASSERT_EQ(body.inputs.size(), 4u);
    EXPECT_EQ(body.inputs[0].commit.bytes[0], 1);
    EXPECT_EQ(body.inputs[1].sig.r[0], 0x31);
    EXPECT_EQ(body.inputs[2].sig.r[0], 0x32);
    EXPECT_EQ(body.inputs[3].sig.r[0], 0x33);
    EXPECT_EQ(body.kernel_offset, before.kernel_offset);
    EXPECT_EQ(body.stealth_offset, before.stealth_offset);
}

TEST(BlockBody, KernelExcessSum) {
    // No kernels give 32 zero bytes, not a missing value.
    EXPECT_EQ(BlockBody::kernel_excess_sum({}), Bytes32{});
    const std::vector<TxKernel> one = {kernel(5)};
    EXPECT_EQ(BlockBody::kernel_excess_sum(one), one[0].excess);
    const std::vector<TxKernel> two = {kernel(5), kernel(6)};
    // Adding the excesses adds their scalars: 5 and 6 give H times 11.
    EXPECT_EQ(BlockBody::kernel_excess_sum(two), (crypto::H() * Scalar::from_u64(11)).encode());
    std::vector<TxKernel> bad = two;
    // These bytes do not decode to a point, so the whole sum has no value, even though the first
    // kernel is good.
    bad[1].excess = filled(0xFF);
    EXPECT_FALSE(BlockBody::kernel_excess_sum(bad).has_value());
}

TEST(BlockBody, WithoutBindingDropsEveryBindingField) {
    BlockBody body;
    body.inputs = {input(1)};
    body.inputs[0].input_key = filled(1);
    // A default signature still counts as present, because the optional holds a value.
    body.inputs[0].key_sig = crypto::SchnorrSig{};
    body.kernels = {kernel(3)};
    body.kernels[0].attach_stealth(Scalar::from_u64(4));
    body.stealth_offset = filled(2);
    body.kernel_offset = filled(3);
    // Works on a copy: the original stays bound, and the commitment and excess carry over
    // unchanged.
    const BlockBody plain = without_binding(body);
    EXPECT_FALSE(plain.is_bound());
    EXPECT_TRUE(body.is_bound());
    EXPECT_EQ(plain.inputs[0].commit, body.inputs[0].commit);
    EXPECT_EQ(plain.kernels[0].excess, body.kernels[0].excess);
}

}  // namespace
}  // namespace ledger::aggregate
