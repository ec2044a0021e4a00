/*
 * Pins the block id, the proof-of-work preimage and the verdict object that remembers a
 * proof-of-work result. Most tests start from one hand-filled header, change a single thing and
 * check which of the derived hashes move. The proof-of-work tests hash the preimage and nonce
 * directly and compare the outcome with the verdict, which carries the block id and parameters it
 * was computed for. No chain or ledger is involved, so the sample header need not belong to a
 * valid block.
 */
#include "consensus/block.h"

#include <gtest/gtest.h>

#include <functional>

#include "consensus/devnet_fixture.h"
#include "consensus/params.h"
#include "crypto/pow.h"

namespace consensus {
namespace {

// Each hash-like field gets its own fill byte, so swapping two of them changes the fixed hashes
// below. Editing any value here means new hex strings in KnownPreimageAndId. The body stays at its
// default and body_root is not computed from it.
Block sample_block() {
    Block b;
    b.header.version = 8;
    b.header.height = 41;
    b.header.prev_hash.bytes.fill(0x11);
    b.header.utxo_root.bytes.fill(0x22);
    b.header.kernel_sum.fill(0x33);
    b.header.body_root.bytes.fill(0x44);
    b.header.timestamp_unix = 1'700'000'123;
    b.header.difficulty = 2;
    b.header.nonce = 9;
    b.header.reward_darks = 600'000'000;
    return b;
}

// Fixed values: the tag, the order of the nine parts and their widths are
// what every node must agree on, and a swap of two equal-width fields would
// pass every test that only compares blocks with each other.
TEST(BlockIdTest, KnownPreimageAndId) {
    const Block b = sample_block();
    EXPECT_EQ(b.header.pow_preimage().fmt(), "0c50f4bdd3c5e09b891428082bdba490ef92a56475bb4645246d5f7832d0e0b1");
    EXPECT_EQ(b.hash().fmt(), "98898153a87e0a55f49e45da9fd81b33577479c87d259160712c1b385ef48208");
    EXPECT_EQ(CompactHeader::of(b).hash, b.hash());
}

// The fixture's mine() takes the preimage once and then varies only the nonce, which works only
// while the preimage leaves the nonce out.
TEST(BlockIdTest, NonceMovesIdButNotPreimage) {
    Block a = sample_block();
    Block b = a;
    b.header.nonce += 1;
    EXPECT_EQ(a.header.pow_preimage(), b.header.pow_preimage());
    EXPECT_NE(a.hash(), b.hash());
    // Same tag, different part counts: the id is never the preimage.
    EXPECT_NE(a.hash(), a.header.pow_preimage());
}

TEST(BlockIdTest, EveryOtherFieldMovesPreimageAndId) {
    // Each edit is the smallest step away from the sample: one bit or one unit. A header field
    // added later needs its own entry, or nothing here shows that it is hashed.
    const std::vector<std::pair<const char*, std::function<void(BlockHeader&)>>> edits = {
        {"version", [](BlockHeader& h) { h.version = 7; }},
        {"height", [](BlockHeader& h) { h.height += 1; }},
        {"prev_hash", [](BlockHeader& h) { h.prev_hash.bytes[31] ^= 1; }},
        {"utxo_root", [](BlockHeader& h) { h.utxo_root.bytes[0] ^= 1; }},
        {"kernel_sum", [](BlockHeader& h) { h.kernel_sum[5] ^= 1; }},
        {"body_root", [](BlockHeader& h) { h.body_root.bytes[9] ^= 1; }},
        {"timestamp", [](BlockHeader& h) { h.timestamp_unix += 1; }},
        {"difficulty", [](BlockHeader& h) { h.difficulty += 1; }},
        {"reward", [](BlockHeader& h) { h.reward_darks -= 1; }},
    };
    const Block base = sample_block();
    for (const auto& [name, edit] : edits) {
        // A fresh copy for each edit keeps changes from piling up. Otherwise a field the hash
        // ignored would still pass because of an earlier edit.
        Block b = base;
        edit(b.header);
        EXPECT_NE(b.header.pow_preimage(), base.header.pow_preimage()) << name;
        EXPECT_NE(b.hash(), base.hash()) << name;
    }
}

TEST(BlockIdTest, BodyIsNotPartOfTheId) {
    // The body is bound only through body_root; validation checks that link.
    Block a = sample_block();
    Block b = a;
    // body_root stays at its old value; filling it in from the new body would change the header
    // and with it the id.
    b.body.stealth_offset = crypto::Bytes32{};
    EXPECT_EQ(a.hash(), b.hash());
}

TEST(PowTest, DifficultyZeroAndOnePassWhateverTheHash) {
    const PowParams devnet = pow_params(types::NetworkId::Devnet);
    for (std::uint64_t d : {0u, 1u}) {
        for (std::uint64_t nonce = 0; nonce < 4; ++nonce) {
            Block b = sample_block();
            b.header.difficulty = d;
            b.header.nonce = nonce;
            EXPECT_TRUE(b.pow_is_valid(devnet)) << "difficulty " << d << " nonce " << nonce;
        }
    }
}

TEST(PowTest, VerdictAgreesWithTheTopBitRuleAtDifficultyTwo) {
    const PowParams devnet = pow_params(types::NetworkId::Devnet);
    // One hasher serves all 24 nonces while pow_is_valid gets only the parameters, so agreement
    // also shows that no result leaks from one hash into the next.
    crypto::pow::PowHasher hasher(devnet);
    int passed = 0;
    int failed = 0;
    for (std::uint64_t nonce = 0; nonce < 24; ++nonce) {
        Block b = sample_block();
        b.header.nonce = nonce;
        const types::Hash256 pow = hasher.hash(b.header.pow_preimage().bytes, nonce);
        // At difficulty 2 the lower half of the hash range passes: a first byte of 0x7f is
        // accepted, 0x80 is not.
        const bool top_bit_clear = (pow.bytes[0] & 0x80) == 0;
        const PowVerdict v = PowVerdict::compute_with(hasher, b);
        EXPECT_EQ(v.valid, top_bit_clear) << nonce;
        EXPECT_EQ(b.pow_is_valid(devnet), top_bit_clear) << nonce;
        EXPECT_EQ(v.block_id, b.hash());
        EXPECT_EQ(v.params, devnet);
        (top_bit_clear ? passed : failed) += 1;
    }
    // Both outcomes occurred, so the comparison above tested something.
    EXPECT_GT(passed, 0);
    // With even odds, 24 hashes all falling on one side has a chance of about 1 in 8 million. The
    // inputs are fixed, so the split is the same on each run.
    EXPECT_GT(failed, 0);
}

TEST(PowTest, ProofOfWorkDependsOnTheNetworkParameters) {
    Block b = sample_block();
    crypto::pow::PowHasher devnet(pow_params(types::NetworkId::Devnet));
    crypto::pow::PowHasher testnet(pow_params(types::NetworkId::Testnet));
    const auto preimage = b.header.pow_preimage();
    EXPECT_NE(devnet.hash(preimage.bytes, b.header.nonce), testnet.hash(preimage.bytes, b.header.nonce));
}

TEST(PowVerdictTest, AnswersOnlyForItsBlockAndParameters) {
    const PowParams devnet = pow_params(types::NetworkId::Devnet);
    crypto::pow::PowHasher hasher(devnet);
    const Block b = sample_block();
    const PowVerdict v = PowVerdict::compute_with(hasher, b);

    EXPECT_EQ(v.answer_for(b, devnet), std::optional<bool>(v.valid));

    PowParams other_memory = devnet;
    other_memory.m_cost += 1;
    EXPECT_EQ(v.answer_for(b, other_memory), std::nullopt);
    PowParams other_passes = devnet;
    // This needs a devnet t_cost other than 2; with equal parameters the verdict would answer.
    other_passes.t_cost = 2;
    EXPECT_EQ(v.answer_for(b, other_passes), std::nullopt);

    Block renonced = b;
    // A new nonce keeps the preimage but moves the id, so a verdict matched by preimage would
    // answer for the wrong block. The empty result means "not computed for this", which is
    // distinct from false.
    renonced.header.nonce += 1;
    EXPECT_EQ(v.answer_for(renonced, devnet), std::nullopt);
}

TEST(CompactHeaderTest, TakesTheBlockIdAndLinkFields) {
    const Block b = sample_block();
    const CompactHeader c = CompactHeader::of(b);
    EXPECT_EQ(c.height, b.header.height);
    EXPECT_EQ(c.hash, b.hash());
    EXPECT_EQ(c.prev_hash, b.header.prev_hash);
    EXPECT_EQ(c.timestamp_unix, b.header.timestamp_unix);
    EXPECT_EQ(c.difficulty, b.header.difficulty);
}

}  // namespace
}  // namespace consensus
