/*
 * Checks how the top of a chain is exchanged for a rival branch. A trial is a copy of the chain
 * rewound to the fork block; finish_suffix consumes it and validates the branch on it, and
 * splice_suffix puts the result into the live chain, which may have moved meanwhile. The live
 * chain and the branch are mined once for the suite and the tests change only copies of them. The
 * last tests use bare headers and made-up undo records, where only the counting of depth, work and
 * window size matters.
 */
#include "consensus/reorg.h"

#include <gtest/gtest.h>

#include "consensus/devnet_fixture.h"

namespace consensus {
namespace {

using testing::DEVNET;

// The live chain: blocks 0..3 mined by one wallet. A rival branch forks
// after block 1 and is mined by another: 2', 3', 4'.
class ReorgTest : public ::testing::Test {
protected:
    // base is copied twice after block 1, which makes that block the fork. The live chain ends
    // with four blocks and the rival with five, so the full branch is heavier by one block.
    static void SetUpTestSuite() {
        const auto ours = testing::wallet(10);
        const auto theirs = testing::wallet(20);
        Chain base = testing::fresh_chain();
        testing::grow(base, 2, ours.address());
        live_ = new Chain(base);
        testing::grow(*live_, 2, ours.address());
        Chain rival = base;
        branch_ = new std::vector<Block>(testing::grow(rival, 3, theirs.address()));
    }
    static void TearDownTestSuite() {
        delete live_;
        delete branch_;
    }
    static std::uint64_t now() { return branch_->back().header.timestamp_unix; }

    static Chain* live_;
    static std::vector<Block>* branch_;
};
Chain* ReorgTest::live_ = nullptr;
std::vector<Block>* ReorgTest::branch_ = nullptr;

TEST_F(ReorgTest, HeavierBranchIsSplicedIn) {
    Chain c = *live_;
    // The argument is the height of the last block kept. With the tip at height 3, fork 1 takes
    // back blocks 2 and 3, hence a depth of 2.
    auto trial = c.prepare_suffix_trial(1);
    ASSERT_TRUE(trial) << trial.error().message();
    EXPECT_EQ(trial->depth, 2u);
    EXPECT_EQ(trial->replaced_tip, c.tip_hash());
    // Each block here adds 60 of work: 240 for the four live blocks, 120 for the two that are left
    // after the rewind.
    EXPECT_EQ(trial->replaced_work, Work{4 * 60});
    EXPECT_EQ(trial->chain.total_work, Work{2 * 60});
    EXPECT_EQ(trial->chain.headers.size(), 2u);
    // The trial carries headers and state but no bodies. After the splice all five bodies are
    // there, the first two being the live chain's own.
    EXPECT_TRUE(trial->chain.blocks.empty());
    EXPECT_EQ(trial->chain.state.height, 1u);
    EXPECT_EQ(trial->chain.state.minted, 2 * INITIAL_REWARD_DARKS);

    // The result has two layers: an error if the branch is invalid, and inside a success an empty
    // optional if it is not heavy enough. Both are tested before the double dereference. The trial
    // is moved in and must not be read afterwards.
    auto reorg = Chain::finish_suffix(std::move(*trial), *branch_, now());
    ASSERT_TRUE(reorg) << reorg.error().message();
    ASSERT_TRUE(reorg->has_value());
    ASSERT_TRUE(c.splice_suffix(std::move(**reorg)));

    EXPECT_EQ(c.tip_hash(), branch_->back().hash());
    EXPECT_EQ(c.headers.size(), 5u);
    EXPECT_EQ(c.headers[2].hash, (*branch_)[0].hash());
    EXPECT_EQ(c.blocks.size(), 5u);
    EXPECT_EQ(c.blocks[4], branch_->back());
    EXPECT_EQ(c.total_work, Work{5 * 60});
    EXPECT_EQ(c.undo.size(), 5u);
    EXPECT_EQ(c.state.minted, 5 * INITIAL_REWARD_DARKS);
    EXPECT_TRUE(c.verify_supply());

    // The spliced chain is an ordinary chain: undo entries and all.
    auto back = c.prepare_suffix_trial(1);
    ASSERT_TRUE(back);
    // Going back to block 1 on the spliced chain uses up the undo entries of the branch blocks,
    // and must reach the same coins as going back from the original blocks.
    EXPECT_EQ(back->chain.state.utxo.entries(), live_->prepare_suffix_trial(1)->chain.state.utxo.entries());
}

// A trial built in two steps, the copy and then the rewind, is the trial
// of the chain as it was copied, whatever the live chain did in between.
TEST_F(ReorgTest, ATrialBuiltFromItsCopyIsTheTrialOfTheChainAsCopied) {
    enum class Then { nothing, grows, reorganises };
    struct Case {
        types::Height fork;
        Then then;
    };
    // The reorganisation replaces heights 2 and up. Fork 1 is then still on the live chain, but
    // the block at fork 2 is gone by the time the trial is built, so the build can rely only on
    // what was copied.
    for (const Case k : {Case{1, Then::nothing}, Case{0, Then::grows}, Case{1, Then::grows}, Case{2, Then::grows},
                         Case{3, Then::grows}, Case{1, Then::reorganises}, Case{2, Then::reorganises}}) {
        SCOPED_TRACE(std::to_string(k.fork) + " " + std::to_string(static_cast<int>(k.then)));
        Chain c = *live_;
        auto copy = c.copy_suffix_trial(k.fork);
        ASSERT_TRUE(copy) << copy.error().message();
        if (k.then == Then::grows) testing::grow(c, 2, testing::wallet(40).address());
        if (k.then == Then::reorganises) {
            auto reorg = Chain::finish_suffix(*c.prepare_suffix_trial(1), *branch_, now());
            ASSERT_TRUE(reorg && reorg->has_value());
            ASSERT_TRUE(c.splice_suffix(std::move(**reorg)));
        }
        auto built = Chain::build_trial(std::move(*copy));
        ASSERT_TRUE(built) << built.error().message();
        // Taken from live_, which never changes, and not from c, which may have grown or switched
        // branch by now.
        const auto want = live_->prepare_suffix_trial(k.fork);
        ASSERT_TRUE(want);
        EXPECT_EQ(built->depth, want->depth);
        // The tip is at height 3, so fork 3 rewinds nothing and fork 0 rewinds three blocks.
        EXPECT_EQ(built->depth, 3 - k.fork);
        EXPECT_EQ(built->replaced_tip, live_->tip_hash());
        EXPECT_EQ(built->replaced_work, want->replaced_work);
        EXPECT_EQ(built->chain.total_work, want->chain.total_work);
        EXPECT_EQ(built->chain.headers, want->chain.headers);
        EXPECT_EQ(built->chain.state.height, k.fork);
        // Block 0 pays a reward too, so fork 0 leaves one reward minted and fork 3 leaves four.
        EXPECT_EQ(built->chain.state.minted, (k.fork + 1) * INITIAL_REWARD_DARKS);
        EXPECT_EQ(built->chain.state.utxo.entries(), want->chain.state.utxo.entries());
        EXPECT_EQ(built->chain.state.utxo_root(), want->chain.state.utxo_root());
    }
    // The copy refuses what the one-step trial refuses.
    EXPECT_FALSE(live_->copy_suffix_trial(4));
    EXPECT_FALSE(live_->prepare_suffix_trial(4));
}

// A rival mined from the first block on shares nothing but the genesis:
// the trial rewinds every block and the splice replaces them all.
TEST_F(ReorgTest, ABranchFromTheGenesisReplacesEveryBlock) {
    Chain c = *live_;
    Chain rival = testing::fresh_chain();
    const std::vector<Block> all_theirs = testing::grow(rival, 5, testing::wallet(30).address());
    // A fork height names a block that stays, and even height 0 keeps block 0, so taking back
    // everything needs its own call. What remains has next height 0 and the genesis hash as its
    // tip, which is where the rival's first block links.
    auto trial = c.prepare_genesis_trial();
    ASSERT_TRUE(trial) << trial.error().message();
    EXPECT_EQ(trial->depth, 4u);
    EXPECT_EQ(trial->replaced_tip, c.tip_hash());
    EXPECT_EQ(trial->chain.total_work, Work{0});
    EXPECT_TRUE(trial->chain.headers.empty());
    EXPECT_EQ(trial->chain.state.minted, 0u);
    EXPECT_EQ(trial->chain.next_height(), 0u);
    EXPECT_EQ(trial->chain.tip_hash(), c.genesis_hash);

    auto reorg = Chain::finish_suffix(std::move(*trial), all_theirs, all_theirs.back().header.timestamp_unix);
    ASSERT_TRUE(reorg) << reorg.error().message();
    ASSERT_TRUE(reorg->has_value());
    ASSERT_TRUE(c.splice_suffix(std::move(**reorg)));
    EXPECT_EQ(c.tip_hash(), rival.tip_hash());
    EXPECT_EQ(c.blocks.size(), 5u);
    EXPECT_EQ(c.headers[0].hash, all_theirs[0].hash());
    EXPECT_EQ(c.total_work, rival.total_work);
    EXPECT_EQ(c.undo.size(), 5u);
    EXPECT_EQ(c.state.minted, 5 * INITIAL_REWARD_DARKS);
    EXPECT_TRUE(c.verify_supply());
}

TEST_F(ReorgTest, EqualWorkKeepsTheCurrentChain) {
    auto trial = live_->prepare_suffix_trial(1);
    ASSERT_TRUE(trial);
    // Two branch blocks on the two shared ones weigh as much as the four live blocks. A tie is a
    // success without a reorg, so the chain seen first stays.
    std::vector<Block> two(branch_->begin(), branch_->begin() + 2);
    auto r = Chain::finish_suffix(std::move(*trial), two, now());
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
}

TEST_F(ReorgTest, LightBranchIsNotEvenValidated) {
    auto trial = live_->prepare_suffix_trial(1);
    ASSERT_TRUE(trial);
    std::vector<Block> junk(1);  // not a valid block in any way
    // The claim comes to 120 + 5 = 125 against 240. An empty result, where validating this block
    // would have given an error, shows that the claimed work is weighed first.
    junk[0].header.difficulty = 5;
    auto r = Chain::finish_suffix(std::move(*trial), junk, now());
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());

    // An empty branch leaves the trial's 120 against 240 and is treated as too light, not as an
    // error.
    auto empty_trial = live_->prepare_suffix_trial(1);
    auto empty = Chain::finish_suffix(std::move(*empty_trial), {}, now());
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->has_value());
}

TEST_F(ReorgTest, InvalidSuffixBlockIsTheError) {
    auto trial = live_->prepare_suffix_trial(1);
    ASSERT_TRUE(trial);
    // The branch still claims more work than the live chain, so validation does run. It passes the
    // first block and fails on the second, and an invalid block is an error, unlike a branch that
    // is merely too light.
    std::vector<Block> bad = *branch_;
    testing::spoil(bad[1], pow_params(DEVNET));
    bad[2].header.prev_hash = bad[1].hash();  // claims still add up
    auto r = Chain::finish_suffix(std::move(*trial), bad, now());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "insufficient proof of work");
}

// The live chain changed between the trial and the splice. A branch checked
// on the ledger of its fork block still applies while that block is ours,
// and then replaces what came on top meanwhile too.
TEST_F(ReorgTest, ASpliceAfterTheChainMovedNeedsTheForkBlockAndMoreWork) {
    // A rival one block longer than branch_, on the same two first blocks.
    Chain rival = testing::fresh_chain();
    // Applying the live chain's own blocks 0 and 1 gives this rival the same fork block as
    // branch_. It then ends at six blocks.
    for (std::size_t i = 0; i < 2; ++i) {
        ASSERT_TRUE(rival.apply_block_inner(live_->blocks[i], now(), std::nullopt));
    }
    const std::vector<Block> longer = testing::grow(rival, 4, testing::wallet(21).address());
    struct Case {
        const char* name;
        const std::vector<Block>* branch;
        std::size_t grown;   // blocks added on top of the live chain meanwhile
        bool other_chain;    // the live chain replaced by one without the fork block
        bool spliced;
    };
    // In blocks: six against five is spliced; five against five is a tie and refused; in the last
    // case five against three would win on work, but the live chain's block 1 is a different one.
    const Case cases[] = {
        {"grown on top, the branch still heavier", &longer, 1, false, true},
        {"grown on top to equal work", branch_, 1, false, false},
        {"the fork block gone", branch_, 0, true, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Chain c = *live_;
        auto trial = c.prepare_suffix_trial(1);
        ASSERT_TRUE(trial);
        auto reorg = Chain::finish_suffix(std::move(*trial), *k.branch, k.branch->back().header.timestamp_unix);
        ASSERT_TRUE(reorg && reorg->has_value());
        if (k.other_chain) {
            c = testing::fresh_chain();
            testing::grow(c, 3, testing::wallet(50).address());
        }
        if (k.grown > 0) testing::grow(c, k.grown, testing::wallet(30).address());
        // The tip recorded in the trial must be out of date here, or the case would only repeat
        // the plain splice.
        ASSERT_NE(c.tip_hash(), (*reorg)->replaced_tip);
        // A refused splice has to leave the chain exactly as it was, so the whole chain is kept
        // for comparison.
        const Chain before = c;
        ASSERT_EQ(c.splice_suffix(std::move(**reorg)), k.spliced);
        if (!k.spliced) {
            EXPECT_EQ(c.headers, before.headers);
            EXPECT_EQ(c.blocks, before.blocks);
            EXPECT_EQ(c.state, before.state);
            EXPECT_EQ(c.total_work, before.total_work);
            EXPECT_EQ(c.undo, before.undo);
            continue;
        }
        EXPECT_EQ(c.tip_hash(), k.branch->back().hash());
        // The block grown meanwhile goes as well: two shared blocks and four from the branch make
        // six.
        EXPECT_EQ(c.headers.size(), 2 + k.branch->size());
        EXPECT_EQ(c.blocks.size(), 2 + k.branch->size());
        EXPECT_EQ(c.headers[1].hash, live_->blocks[1].hash());
        EXPECT_EQ(c.total_work, rival.total_work);
        // The rival was built block by block, so equal state means the splice gives what ordinary
        // validation of the same blocks gives.
        EXPECT_EQ(c.state, rival.state);
        EXPECT_EQ(c.undo.size(), 2 + k.branch->size());
        EXPECT_TRUE(c.verify_supply());
    }
}

TEST_F(ReorgTest, DepthZeroExtendsTheTip) {
    // Fork 3 is the tip itself. Nothing is rewound, and the same steps then simply append a block,
    // which leaves five undo entries.
    auto trial = live_->prepare_suffix_trial(3);
    ASSERT_TRUE(trial);
    EXPECT_EQ(trial->depth, 0u);
    EXPECT_EQ(trial->chain.state, live_->state);
    EXPECT_EQ(trial->chain.total_work, live_->total_work);

    Chain c = *live_;
    const auto keys = testing::wallet(40);
    Block next = testing::mine_next(c, keys.address());
    auto reorg = Chain::finish_suffix(std::move(*trial), {next}, next.header.timestamp_unix);
    ASSERT_TRUE(reorg && reorg->has_value());
    ASSERT_TRUE(c.splice_suffix(std::move(**reorg)));
    EXPECT_EQ(c.tip_hash(), next.hash());
    EXPECT_EQ(c.undo.size(), 5u);
}

TEST_F(ReorgTest, ForkAboveTheTipIsBadHeight) {
    // Blocks sit at heights 0 to 3, so there is no block at 4 to fork from.
    auto r = live_->prepare_suffix_trial(4);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ConsensusError::Kind::BadHeight);
}

TEST_F(ReorgTest, ForkBelowTheUndoWindowIsTooDeep) {
    Chain c = *live_;
    // The oldest entries are at the front. Those for blocks 2 and 3 remain, but going back to
    // height 0 also means undoing block 1, so the rewind is one entry short.
    c.undo.pop_front();
    c.undo.pop_front();
    auto r = c.prepare_suffix_trial(0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "reorg exceeds the maximum permitted depth");
}

// Depth limits on a chain of bare headers with a full undo window of empty
// records: nothing but the counting is exercised.
TEST(ReorgDepthTest, FiveHundredIsTheLimit) {
    Chain c = testing::fresh_chain();
    // Heights 0 to 501 make 502 headers. Fork 1 is 500 blocks deep and just allowed, leaving 502 -
    // 500 = 2 of work; fork 0 is 501 deep and the genesis trial 502, both refused.
    for (std::uint64_t h = 0; h <= 501; ++h) c.headers.push_back(CompactHeader{h, {}, {}, h, 1});
    for (std::uint64_t i = 0; i < UNDO_WINDOW; ++i) c.remember_undo(ledger::StateUndo{}, 1);
    c.total_work = 502;

    auto deepest = c.prepare_suffix_trial(1);
    ASSERT_TRUE(deepest) << deepest.error().message();
    EXPECT_EQ(deepest->depth, 500u);
    EXPECT_EQ(deepest->chain.total_work, Work{2});

    auto too_deep = c.prepare_suffix_trial(0);
    ASSERT_FALSE(too_deep);
    EXPECT_EQ(too_deep.error().kind, ConsensusError::Kind::ReorgTooDeep);
    auto every_block = c.prepare_genesis_trial();
    ASSERT_FALSE(every_block);
    EXPECT_EQ(every_block.error().kind, ConsensusError::Kind::ReorgTooDeep);

    // More work recorded in the window than the chain claims: refused, not wrapped.
    c.total_work = 10;
    // The 500 entries to undo record 1 of work each, and 500 cannot be taken from a total of 10.
    auto inconsistent = c.prepare_suffix_trial(1);
    ASSERT_FALSE(inconsistent);
    EXPECT_EQ(inconsistent.error().kind, ConsensusError::Kind::ReorgTooDeep);
}

TEST(ReorgDepthTest, SpliceKeepsTheWindowBounded) {
    Chain c = testing::fresh_chain();
    for (std::uint64_t i = 0; i < UNDO_WINDOW; ++i) c.remember_undo(ledger::StateUndo{}, 1);
    c.blocks.resize(3);
    c.total_work = 10;
    SuffixReorg r;
    // Naming the current tip makes the splice see a chain that has not moved. The reorg is filled
    // in by hand, so no branch is validated here.
    r.replaced_tip = c.tip_hash();
    r.total_work = 20;
    r.depth = 3;
    r.blocks.resize(5);
    // A work of 7 marks the new entries. The full window loses 3 and gains 5, two over the limit,
    // so the two oldest must drop out while the newest stays at the back.
    for (int i = 0; i < 5; ++i) r.undo.push_back(TipUndo{7, {}});
    ASSERT_TRUE(c.splice_suffix(std::move(r)));
    EXPECT_EQ(c.undo.size(), UNDO_WINDOW);
    EXPECT_EQ(c.undo.back().work, Work{7});
    EXPECT_EQ(c.blocks.size(), 5u);

    SuffixReorg deeper;
    deeper.replaced_tip = c.tip_hash();
    deeper.total_work = 30;
    // Five bodies are left after the first splice. Tip and work are both in order, so the depth of
    // 6 alone must cause the refusal.
    deeper.depth = 6;  // more than the kept blocks
    EXPECT_FALSE(c.splice_suffix(std::move(deeper)));
}

}  // namespace
}  // namespace consensus
