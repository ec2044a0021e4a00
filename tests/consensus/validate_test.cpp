/*
 * Checks which blocks `apply_block_inner` accepts, which it refuses, in what order its checks run
 * and with what exact text. The main fixture mines one short chain and one valid next block; tests
 * copy both, edit the copy and apply it, so the originals must stay untouched. An edited header no
 * longer matches its mined nonce, so many cases pass in a verdict that vouches for the proof of
 * work and lets the later checks be reached. Further tests cover pinned checkpoints, the first
 * block, the size fork, rewards without a subsidy and the wording of errors.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "consensus/chain.h"
#include "consensus/checkpoints.h"
#include "consensus/devnet_fixture.h"
#include "ledger/state.h"

namespace consensus {
namespace {

using testing::DEVNET;
using testing::vouch;

// A devnet chain of three mined blocks and a mined, valid fourth.
class ValidateTest : public ::testing::Test {
protected:
    // Runs once for the whole suite, so the blocks are mined a single time and every test starts
    // from the same ones.
    static void SetUpTestSuite() {
        const auto keys = testing::wallet(3);
        chain_ = new Chain(testing::fresh_chain());
        testing::grow(*chain_, 3, keys.address());
        candidate_ = new Block(testing::mine_next(*chain_, keys.address()));
    }
    // The fixture owns both objects through raw pointers, and they are released only after the
    // last test of the suite.
    static void TearDownTestSuite() {
        delete chain_;
        delete candidate_;
    }

    // A refused block must leave no trace. Comparing each part with the shared chain catches a
    // check that fails after something was already written.
    static void expect_unchanged(const Chain& c) {
        EXPECT_EQ(c.headers, chain_->headers);
        EXPECT_EQ(c.blocks, chain_->blocks);
        EXPECT_EQ(c.total_work, chain_->total_work);
        EXPECT_EQ(c.state, chain_->state);
        EXPECT_EQ(c.undo, chain_->undo);
    }

    static Chain* chain_;
    static Block* candidate_;
};
Chain* ValidateTest::chain_ = nullptr;
Block* ValidateTest::candidate_ = nullptr;

// What a refusal case may change before the call.
struct Attempt {
    // Starts as a copy of the valid block, so the edit is the only thing wrong with it.
    Block block;
    std::uint64_t now = 0;
    // Left empty, the chain has to check the proof of work by itself.
    std::optional<PowVerdict> verdict;
    std::vector<Checkpoint> pins;
    std::string pinned_id;  // storage for a pin's text
};

using Edit = std::function<void(Attempt&)>;

// One row of the refusal table: an edit, whether to vouch for the result, and the error it must
// cause.
struct Refusal {
    const char* name;
    Edit edit;
    // Vouch for the edited block's proof of work, to reach later checks.
    bool vouched;
    // A function and not a plain string, because some texts quote the hash or an amount of the
    // block after the edit.
    std::function<std::string(const Attempt&)> message;
};

// Wraps a fixed text for rows that do not depend on the block. The capture is by value, so the
// returned function keeps its own string.
std::function<std::string(const Attempt&)> text(std::string s) {
    return [s](const Attempt&) { return s; };
}

const Edit bad_version = [](Attempt& a) { a.block.header.version = 7; };
const Edit bad_height = [](Attempt& a) { a.block.header.height += 1; };
const Edit bad_prev = [](Attempt& a) { a.block.header.prev_hash.bytes[0] ^= 1; };
// Puts the clock 121 seconds behind the block, one more than the 120 that are allowed.
const Edit too_late = [](Attempt& a) { a.now = a.block.header.timestamp_unix - 121; };
const Edit bad_difficulty = [](Attempt& a) { a.block.header.difficulty = 59; };
const Edit bad_reward = [](Attempt& a) { a.block.header.reward_darks += 1; };
// Changes the body but not the root in the header, so the two no longer agree while the block hash
// stays the same.
const Edit bad_body = [](Attempt& a) { a.block.body.outputs[0].view_tag ^= 1; };

TEST_F(ValidateTest, AcceptsTheMinedBlock) {
    Chain c = *chain_;
    const Block b = *candidate_;
    ASSERT_TRUE(c.apply_block_inner(b, b.header.timestamp_unix, std::nullopt));
    EXPECT_EQ(c.tip_hash(), b.hash());
    EXPECT_EQ(c.blocks.back(), b);
    // Heights start at 0, so four blocks end at height 3, which is also the ledger height below.
    EXPECT_EQ(c.headers.size(), 4u);
    // A block adds its difficulty of 60 to the total work, and the undo record keeps the same
    // amount for taking it back.
    EXPECT_EQ(c.total_work, chain_->total_work + 60);
    EXPECT_EQ(c.undo.size(), 4u);
    EXPECT_EQ(c.undo.back().work, Work{60});
    EXPECT_EQ(c.state.height, 3u);
    EXPECT_TRUE(c.verify_supply());
}

TEST_F(ValidateTest, RefusesInTheFixedOrder) {
    // The rows follow the order of the checks. Those up to the proof of work need no vouching
    // because they fail before or at it; those after it do.
    const std::vector<Refusal> refusals = {
        {"version", bad_version, false, text("protocol version 7, expected 8")},
        {"no kernel", [](Attempt& a) { a.block.body.kernels.clear(); }, false, text("invalid transaction count")},
        {"no output", [](Attempt& a) { a.block.body.outputs.clear(); }, false, text("invalid transaction count")},
        {"4,097 outputs below the size fork",
         [](Attempt& a) { a.block.body.outputs.resize(4'097, a.block.body.outputs[0]); }, false,
         text("ledger: block exceeds aggregate size limits")},
        {"4,097 inputs", [](Attempt& a) { a.block.body.inputs.resize(4'097); }, false,
         text("ledger: block exceeds aggregate size limits")},
        {"1,025 kernels", [](Attempt& a) { a.block.body.kernels.resize(1'025, a.block.body.kernels[0]); }, false,
         text("ledger: block exceeds aggregate size limits")},
        {"height", bad_height, false, text("unexpected height")},
        {"prev", bad_prev, false, text("previous hash does not link to our tip")},
        {"pin",
         [](Attempt& a) {
             // The text is stored in the attempt first because the pin refers to it, and it has to
             // last until the block is applied.
             a.pinned_id = std::string(64, 'e');
             a.pins = {Checkpoint{a.block.header.height, a.pinned_id}};
         },
         false,
         [](const Attempt& a) {
             // The three escaped bytes are an em dash in UTF-8, and 3 is the height of the
             // candidate.
             return "block 3 is " + a.block.hash().fmt() + " but this build is pinned to " + std::string(64, 'e') +
                    " \xE2\x80\x94 that is a different chain, not a longer one";
         }},
        {"future", too_late, false, text("timestamp too far in the future")},
        {"median", [](Attempt& a) { a.block.header.timestamp_unix = chain_->median_time_past(); }, false,
         text("timestamp not after median time past")},
        {"difficulty", bad_difficulty, false, text("difficulty 59, expected 60")},
        {"proof of work", [](Attempt& a) { testing::spoil(a.block, pow_params(DEVNET)); }, false,
         text("insufficient proof of work")},
        {"verdict says invalid", [](Attempt& a) { a.verdict = vouch(a.block, false); }, false,
         text("insufficient proof of work")},
        {"reward", bad_reward, true, text("block reward does not match the emission schedule")},
        {"fees on top of the subsidy",
         [](Attempt& a) {
             // Fee and reward rise by the same 5, yet the block is refused: while a subsidy is
             // paid, fees do not add to the reward.
             a.block.body.kernels[0].fee_darks = 5;
             a.block.header.reward_darks += 5;
         },
         true, text("block reward does not match the emission schedule")},
        {"body root", bad_body, true, text("transaction root mismatch")},
        {"undo record",
         [](Attempt& a) {
             // An input that exists nowhere. The body root is recomputed afterwards, or the block
             // would already stop at the root check.
             ledger::Input ghost;
             ghost.commit.bytes.fill(0x5a);
             a.block.body.inputs.push_back(ghost);
             a.block.header.body_root = a.block.body.hash();
         },
         true,
         [](const Attempt& a) {
             return "ledger: input " + a.block.body.inputs[0].commit.to_hex() + " does not exist in the UTXO set";
         }},
        {"ledger",
         [](Attempt& a) {
             // The header keeps its correct reward and so passes the reward check. Only the kernel
             // claims one more, which is left for the ledger to notice.
             a.block.body.kernels[0].reward_darks += 1;
             a.block.header.body_root = a.block.body.hash();
         },
         true,
         [](const Attempt& a) {
             return "ledger: " +
                    ledger::LedgerError::reward_mismatch(a.block.header.reward_darks + 1, a.block.header.reward_darks)
                        .message();
         }},
        {"UTXO root", [](Attempt& a) { a.block.header.utxo_root.bytes[7] ^= 1; }, true, text("UTXO root mismatch")},
        {"kernel sum", [](Attempt& a) { a.block.header.kernel_sum[3] ^= 1; }, true, text("kernel sum mismatch")},
    };
    for (const Refusal& r : refusals) {
        Chain c = *chain_;
        Attempt a{*candidate_, candidate_->header.timestamp_unix, std::nullopt, {}, {}};
        r.edit(a);
        // Done after the edit, since a verdict counts only for the very block it was made for.
        if (r.vouched) a.verdict = vouch(a.block);
        const std::string expected = r.message(a);
        auto result = c.apply_block_inner(a.block, a.now, a.verdict, a.pins);
        ASSERT_FALSE(result) << r.name;
        EXPECT_EQ(result.error().message(), expected) << r.name;
        expect_unchanged(c);
    }
}

// Each pair holds two faults at once, or one fault that a later check would not see, and the error
// must name the check that runs first. Moving a check in the validation would show up here.
TEST_F(ValidateTest, EarlierChecksWin) {
    struct Pair {
        const char* name;
        std::vector<Edit> edits;
        bool vouched;
        const char* message;
    };
    const std::vector<Pair> pairs = {
        {"version before counts",
         {bad_version, [](Attempt& a) { a.block.body.kernels.clear(); }},
         false,
         "protocol version 7, expected 8"},
        {"height before link, even with the right prev", {bad_height}, false, "unexpected height"},
        {"height before link", {bad_height, bad_prev}, false, "unexpected height"},
        {"link before time", {bad_prev, too_late}, false, "previous hash does not link to our tip"},
        {"time before difficulty", {too_late, bad_difficulty}, false, "timestamp too far in the future"},
        {"difficulty before proof of work",
         {bad_difficulty, [](Attempt& a) { a.verdict = vouch(a.block, false); }},
         false,
         "difficulty 59, expected 60"},
        {"proof of work before reward",
         {bad_reward, [](Attempt& a) { testing::spoil(a.block, pow_params(DEVNET)); }},
         false,
         "insufficient proof of work"},
        {"reward before body root", {bad_reward, bad_body}, true, "block reward does not match the emission schedule"},
    };
    for (const Pair& p : pairs) {
        Chain c = *chain_;
        Attempt a{*candidate_, candidate_->header.timestamp_unix, std::nullopt, {}, {}};
        // Edits run in list order. One that makes a verdict has to come after those that change
        // the header, or the verdict would belong to a different block.
        for (const Edit& e : p.edits) e(a);
        if (p.vouched) a.verdict = vouch(a.block);
        auto result = c.apply_block_inner(a.block, a.now, a.verdict, a.pins);
        ASSERT_FALSE(result) << p.name;
        EXPECT_EQ(result.error().message(), p.message) << p.name;
    }
}

TEST_F(ValidateTest, TimeLimitsAreInclusiveWhereTheyShouldBe) {
    Chain c = *chain_;
    const Block b = *candidate_;
    // Exactly 120 seconds ahead of the clock is still accepted; the refusal table shows that 121
    // is not.
    ASSERT_TRUE(c.apply_block_inner(b, b.header.timestamp_unix - 120, std::nullopt));

    // One second after the median passes.
    Chain d = *chain_;
    Attempt a{*candidate_, 0, std::nullopt, {}, {}};
    // The median itself is refused, the next second passes. The new stamp changes the hash, so the
    // block is vouched for again.
    a.block.header.timestamp_unix = chain_->median_time_past() + 1;
    a.now = a.block.header.timestamp_unix;
    auto r = d.apply_block_inner(a.block, a.now, vouch(a.block));
    ASSERT_TRUE(r) << r.error().message();
}

// Both verdicts say the proof is invalid. If either were believed the block would be refused, so
// acceptance shows that they were set aside and the real proof was checked.
TEST_F(ValidateTest, VerdictsForAnotherBlockOrNetworkAreIgnored) {
    Block other = *candidate_;
    // Another nonce gives another hash, so this verdict speaks of a different block.
    other.header.nonce += 1;
    PowVerdict foreign_network = vouch(*candidate_, false);
    // Same block, but judged under a memory cost that is not this network's.
    foreign_network.params.m_cost = 8'192;
    for (const PowVerdict& v : {vouch(other, false), foreign_network}) {
        Chain c = *chain_;
        auto r = c.apply_block_inner(*candidate_, candidate_->header.timestamp_unix, v);
        EXPECT_TRUE(r) << r.error().message();
    }
}

TEST_F(ValidateTest, BindingFieldsBelowTheForkAreDropped) {
    Chain c = *chain_;
    Block b = *candidate_;
    // Sets all four binding fields on a block below the fork, where they have no place.
    b.body.stealth_offset = crypto::Scalar::from_u64(5).bytes();
    b.body.kernel_offset = crypto::Scalar::from_u64(6).bytes();
    b.body.kernels[0].stealth_excess = crypto::Point::mul_base(crypto::Scalar::from_u64(7)).encode();
    b.body.kernels[0].stealth_sig = crypto::SchnorrSig{};
    // The header is untouched, so the id and its proof of work are too.
    ASSERT_EQ(b.hash(), candidate_->hash());
    auto r = c.apply_block_inner(b, b.header.timestamp_unix, std::nullopt);
    ASSERT_TRUE(r) << r.error().message();
    // The stored block equals the original, so the extra fields were removed before the body was
    // compared with its root and before it was saved.
    EXPECT_EQ(c.blocks.back(), *candidate_);
}

TEST_F(ValidateTest, InjectedPinThatMatchesPasses) {
    Chain c = *chain_;
    const std::string below = chain_->headers[2].hash.fmt();
    const std::string id = candidate_->hash().fmt();
    // One pin lies on a block already in the chain, the other on the block being applied. Neither
    // may get in the way when the ids agree.
    const Checkpoint pins[] = {{2, below}, {3, id}};
    auto r = c.apply_block_inner(*candidate_, candidate_->header.timestamp_unix, std::nullopt, pins);
    EXPECT_TRUE(r);
}

TEST(PinsTest, BuildShipsNoneAndPinsStayOnTheirNetwork) {
    EXPECT_TRUE(PINNED_CHECKPOINTS.empty());
    EXPECT_EQ(anchor_pin(types::NetworkId::Mainnet), std::nullopt);
    // Mainnet gets a view of the build's own list, while the other networks get an empty one.
    EXPECT_EQ(pins_for(types::NetworkId::Mainnet).data(), PINNED_CHECKPOINTS.data());
    EXPECT_TRUE(pins_for(types::NetworkId::Testnet).empty());
    EXPECT_TRUE(pins_for(types::NetworkId::Devnet).empty());

    const Checkpoint pins[] = {{25'000, "aa"}, {540'000, "bb"}};
    // With pins at 25,000 and 540,000 the anchor is the higher one, which is also the last in the
    // list.
    EXPECT_EQ(anchor_pin(pins)->height, 540'000u);
}

TEST(FirstBlockTest, FreshChainRules) {
    const Chain mainnet = testing::fresh_chain(types::NetworkId::Mainnet);
    EXPECT_EQ(mainnet.next_height(), 0u);
    EXPECT_EQ(mainnet.next_difficulty(), 5'000u);
    EXPECT_EQ(mainnet.subsidy_at(0, 0), 600'000'000u);

    Chain m = mainnet;
    Block b;
    b.header.version = 8;
    b.header.prev_hash = mainnet.genesis_hash;
    // One below the minimum. The block needs no mining, because the difficulty is checked before
    // the proof of work; the single output and kernel only get it past the count check.
    b.header.difficulty = 4'999;
    b.body.outputs.resize(1);
    b.body.kernels.resize(1);
    auto r = m.apply_block_inner(b, 0, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "difficulty 4999, expected 5000");
    EXPECT_EQ(r.error().debug(), "BadDifficulty { got: 4999, expected: 5000 }");

    // No median-time test for the first block: timestamp 0 is fine.
    Chain d = testing::fresh_chain();
    const auto keys = testing::wallet(9);
    Block first = testing::build_block(d, keys.address(), {}, testing::T0);
    // The stamp is changed before vouching, as the verdict must match the final header.
    first.header.timestamp_unix = 0;
    auto accepted = d.apply_block_inner(first, 0, vouch(first));
    ASSERT_TRUE(accepted) << accepted.error().message();
    EXPECT_EQ(d.blocks.back().header.prev_hash, d.genesis_hash);
}

// Each block is made to fail in any case, and the error tells how far it got: with 600 outputs on
// testnet it reaches the height check, with 601 it stops at the size limits.
TEST(SizeForkTest, TighterLimitsFromTheFork) {
    struct Case {
        const char* name;
        types::NetworkId network;  // testnet: from the fork at 0; devnet: below it
        std::size_t outputs;
        std::size_t payload;
        bool within;
    };
    const Case cases[] = {
        {"600 outputs", types::NetworkId::Testnet, 600, 0, true},
        {"601 outputs", types::NetworkId::Testnet, 601, 0, false},
        {"256-byte payload", types::NetworkId::Testnet, 1, 256, true},
        {"257-byte payload", types::NetworkId::Testnet, 1, 257, false},
        {"4,096 outputs below the fork", types::NetworkId::Devnet, 4'096, 0, true},
        {"long payload below the fork", types::NetworkId::Devnet, 1, 5'000, true},
    };
    for (const Case& c : cases) {
        Chain chain = testing::fresh_chain(c.network);
        Block b;
        b.header.version = 8;
        b.header.height = 1;  // wrong: a block within the limits stops at the height check
        // Default outputs are enough, since the block never gets as far as a check of their
        // contents.
        b.body.outputs.resize(c.outputs);
        b.body.outputs[0].payload.resize(c.payload);
        b.body.kernels.resize(1);
        auto r = chain.apply_block_inner(b, 0, std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.within ? "unexpected height" : "ledger: block exceeds aggregate size limits")
            << c.name;
    }
}

TEST(RewardTest, AfterTheSubsidyTheRewardIsTheFees) {
    Chain c = testing::fresh_chain();
    // A starting reward of zero makes the subsidy zero, so the chain need not be grown through all
    // the eras.
    c.initial_reward_darks = 0;  // schedule exhausted from the start
    const auto keys = testing::wallet(4);
    Block b = testing::build_block(c, keys.address(), {}, testing::T0);
    EXPECT_EQ(b.header.reward_darks, 0u);

    // With a fee of 7 in a kernel, a reward of 7 passes the reward check
    // (and stops at the body root, which the edit broke).
    Block fees = b;
    // Raises the fee without recomputing the body root. A root error therefore proves that the
    // reward check before it was satisfied.
    fees.body.kernels[0].fee_darks = 7;
    fees.header.reward_darks = 7;
    Chain c1 = c;
    auto r1 = c1.apply_block_inner(fees, testing::T0, vouch(fees));
    ASSERT_FALSE(r1);
    EXPECT_EQ(r1.error().kind, ConsensusError::Kind::BadTxRoot);

    Block short_reward = fees;
    // A reward below the fees is refused too: the sum has to match exactly, and the miner may not
    // claim less.
    short_reward.header.reward_darks = 0;
    Chain c2 = c;
    auto r2 = c2.apply_block_inner(short_reward, testing::T0, vouch(short_reward));
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().kind, ConsensusError::Kind::BadReward);

    Chain c3 = c;
    // No subsidy and no fees make a reward of zero, and such a block is valid.
    auto r3 = c3.apply_block_inner(b, testing::T0, vouch(b));
    EXPECT_TRUE(r3) << r3.error().message();
}

// An error has two forms: the message puts a prefix for its kind before the text, while the debug
// form shows the kind's name with its values.
TEST(ConsensusErrorTest, TextsAndDebugForms) {
    using K = ConsensusError::Kind;
    EXPECT_EQ(ConsensusError::with_text(K::UnfairGenesis, "coin identity mismatch").message(),
              "unfair genesis: coin identity mismatch");
    EXPECT_EQ(ConsensusError::with_text(K::Codec, "x").message(), "codec: x");
    EXPECT_EQ(ConsensusError::with_text(K::Tx, "fee out of range").message(), "tx: fee out of range");
    EXPECT_EQ(ConsensusError::bad_version(7, 8).debug(), "BadVersion { got: 7, expected: 8 }");
    // Quotes inside the text are escaped in the debug form, so `a "b"` comes out with a backslash
    // before each inner quote.
    EXPECT_EQ(ConsensusError::ledger("a \"b\"").debug(), "Ledger(\"a \\\"b\\\"\")");
    EXPECT_EQ(ConsensusError::of(K::ReorgTooDeep).message(), "reorg exceeds the maximum permitted depth");
    EXPECT_EQ(ConsensusError::of(K::MiningAborted).message(), "mining aborted");
    EXPECT_EQ(ConsensusError::of(K::BadPrev).debug(), "BadPrev");
    // Numbers appear bare and without separators, while the two ids are put in quotes.
    EXPECT_EQ(ConsensusError::checkpoint_mismatch(25'000, "ab", "cd").debug(),
              "CheckpointMismatch { height: 25000, got: \"ab\", expected: \"cd\" }");
}

}  // namespace
}  // namespace consensus
