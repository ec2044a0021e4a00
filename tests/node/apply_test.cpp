// Downloaded runs applied a block at a time, the node lock released between
// blocks and the body checks worked out ahead: the chain that results is
// the one a single locked pass over the run gives, whichever block of it
// fails, and a tip that another thread moves between two blocks is
// followed or ends the run.
#include <gtest/gtest.h>

#include "consensus/devnet_fixture.h"
#include "devnet/peer_fixture.h"
#include "node/peer/apply.h"

namespace {

using consensus::Block;
using consensus::VerdictList;

constexpr std::uint64_t kNow = consensus::testing::T0 + 100'000'000;
constexpr std::size_t kBase = 10;  // the node's chain: heights 0..9

std::vector<Block> page(std::size_t from, std::size_t to) {
    const auto& all = node_test::devnet_blocks(to);
    return {all.begin() + static_cast<std::ptrdiff_t>(from), all.begin() + static_cast<std::ptrdiff_t>(to)};
}

// Verdicts that vouch for every block as it now is, so that a test can
// change bodies and headers without mining again.
VerdictList vouched(const std::vector<Block>& blocks) {
    VerdictList v;
    for (const Block& b : blocks) v.emplace_back(consensus::testing::vouch(b));
    return v;
}

struct Outcome {
    std::size_t applied = 0;
    types::Hash256 tip;
    types::Hash256 utxo_root;
    friend bool operator==(const Outcome&, const Outcome&) = default;
};

// The single locked pass the node made before.
Outcome one_pass(std::vector<Block> blocks, const VerdictList& v) {
    consensus::Chain c = node_test::devnet_chain(kBase);
    const auto r = c.try_ingest_blocks_prechecked(std::move(blocks), v, kNow);
    return {r ? *r : 0, c.tip_hash(), c.state.utxo_root()};
}

Outcome sliced(std::vector<Block> blocks, const VerdictList& v) {
    node::ManualClock clock;
    node_test::LogCapture log;
    auto st = peer_test::bare_state(clock.clocks(), log, kBase);
    const std::size_t applied = node::apply_run(*st, std::move(blocks), v, types::NetworkId::Devnet, kNow);
    node::PoisonLock lock(st->mu);
    return {applied, st->inner.chain.tip_hash(), st->inner.chain.state.utxo_root()};
}

// A changed body with its root made to match again: the header is sound,
// only the body's own checks can refuse it.
void rebody(Block& b, void (*spoil)(ledger::BlockBody&)) {
    spoil(b.body);
    b.header.body_root = b.body.hash();
}

TEST(SlicedApply, GivesTheChainOfOneLockedPassWhereverTheRunFails) {
    struct Case {
        const char* name;
        std::size_t at;  // index into the page of the block changed
        void (*change)(Block&);
        std::size_t applied;
    };
    const Case cases[] = {
        {"every block sound", 0, [](Block&) {}, 128},
        {"a range proof in the middle", 64,
         [](Block& b) { rebody(b, [](ledger::BlockBody& body) { body.outputs[0].range_proof[100] ^= 1; }); }, 64},
        {"a kernel signature in the middle", 64,
         [](Block& b) { rebody(b, [](ledger::BlockBody& body) { body.kernels[0].excess_sig.s[0] ^= 1; }); }, 64},
        {"a sender signature in the last block", 127,
         [](Block& b) { rebody(b, [](ledger::BlockBody& body) { body.outputs[0].sender_sig.s[0] ^= 1; }); }, 127},
        {"a body that is not the header's", 64, [](Block& b) { b.body.outputs[0].range_proof[100] ^= 1; }, 64},
        {"a block that does not link", 64, [](Block& b) { b.header.prev_hash.bytes[0] ^= 1; }, 64},
        {"the first block", 0,
         [](Block& b) { rebody(b, [](ledger::BlockBody& body) { body.outputs[0].range_proof[100] ^= 1; }); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Block> blocks = page(kBase, kBase + 128);
        c.change(blocks[c.at]);
        const VerdictList v = vouched(blocks);
        const Outcome want = one_pass(blocks, v);
        EXPECT_EQ(want.applied, c.applied);
        EXPECT_EQ(sliced(blocks, v), want);
    }
}

// Between two blocks of a run another thread applies blocks at the tip, as a
// single block from a peer or the miner would.
TEST(SlicedApply, ATipMovedBetweenBlocksIsFollowedOrEndsTheRun) {
    struct Case {
        const char* name;
        bool competing;  // a block of another branch instead of the run's own
    };
    for (const Case c : {Case{"the run's own blocks", false}, Case{"a competing block", true}}) {
        SCOPED_TRACE(c.name);
        node::ManualClock clock;
        node_test::LogCapture log;
        auto st = peer_test::bare_state(clock.clocks(), log, kBase);
        const std::vector<Block> blocks = page(kBase, kBase + 128);
        const VerdictList v = vouched(blocks);
        // Five blocks applied, then the tip moves, then the rest.
        node::PreparedRun run = node::prepare_run(*st, blocks, v, types::NetworkId::Devnet);
        std::size_t applied = node::apply_prepared(*st, run, 5, kNow);
        const std::uint64_t moved_at = kBase + 5;
        std::size_t by_us = 0;
        {
            node::PoisonLock lock(st->mu);
            consensus::Chain& chain = st->inner.chain;
            for (int i = 0; i < (c.competing ? 1 : 3); ++i) {
                Block b = c.competing ? consensus::testing::mine_next(chain, consensus::testing::wallet(9).address())
                                      : blocks[chain.next_height() - kBase];
                ASSERT_TRUE(chain.apply_block_inner(std::move(b), kNow, std::nullopt));
                ++by_us;
            }
        }
        applied += node::apply_prepared(*st, run, blocks.size(), kNow);
        EXPECT_TRUE(run.done());
        node::PoisonLock lock(st->mu);
        const consensus::Chain& chain = st->inner.chain;
        if (c.competing) {
            // The run stops where its next block no longer links.
            EXPECT_EQ(node::tip_height_of(chain), moved_at);
            EXPECT_EQ(applied, moved_at - kBase);
            EXPECT_NE(chain.tip_hash(), blocks[moved_at - kBase].hash());
        } else {
            // The blocks applied meanwhile are passed over, and the run goes on.
            const Outcome want = one_pass(blocks, v);
            EXPECT_EQ(chain.tip_hash(), want.tip);
            EXPECT_EQ(chain.state.utxo_root(), want.utxo_root);
            EXPECT_EQ(applied + by_us, 128u);
        }
    }
}

// The heights from kBase on whose roots the run folds ahead: the leaf
// version changes at the size fork, and the fold stops there.
constexpr std::size_t kFolded = ledger::SIZE_FORK_HEIGHT[types::index(types::NetworkId::Devnet)] - kBase;

TEST(SlicedApply, FoldsTheRootsOfTheLeadingBlocksAheadAsTheSetGivesThem) {
    node::ManualClock clock;
    node_test::LogCapture log;
    auto st = peer_test::bare_state(clock.clocks(), log, kBase);
    const std::vector<Block> blocks = page(kBase, kBase + 64);
    const node::PreparedRun run = node::prepare_run(*st, blocks, vouched(blocks), types::NetworkId::Devnet);
    ASSERT_EQ(run.roots.size(), kFolded);
    for (std::size_t i = 0; i < run.roots.size(); ++i) EXPECT_EQ(run.roots[i], blocks[i].header.utxo_root) << i;
}

// A header whose UTXO root is wrong, wherever it stands in the page (folded
// ahead or not), fails there as it does a block at a time.
TEST(SlicedApply, AWrongRootFailsWhereOneLockedPassFailsIt) {
    const std::vector<Block> sound = page(kBase, kBase + kFolded + 8);
    for (std::size_t at = 0; at < sound.size(); ++at) {
        SCOPED_TRACE(at);
        std::vector<Block> blocks = sound;
        blocks[at].header.utxo_root.bytes[at % 32] ^= 1;
        const VerdictList v = vouched(blocks);
        const Outcome want = one_pass(blocks, v);
        EXPECT_EQ(want.applied, at);
        EXPECT_EQ(sliced(blocks, v), want);
    }
}

// Between preparing a run and applying it another thread changes the chain.
// A folded root is the set's own only along the lineage it was folded on:
// taken anywhere else it would refuse a sound block.
TEST(SlicedApply, AFoldedRootIsTakenOnlyOnTheLineageItWasFoldedAlong) {
    struct Case {
        const char* name;
        std::size_t from;  // the run's first height; the tip is kBase - 1
        std::size_t own;   // the run's blocks the other thread applies first
        bool competing;    // the other thread applies a block of another branch instead
        bool foreign_body;  // the run's copy of the last of those has a body not its header's
        std::size_t applied;
    };
    const Case cases[] = {
        {"the missing block before the run applied first", kBase + 1, 1, false, false, kFolded - 1},
        {"the run's leading blocks applied first", kBase, 3, false, false, kFolded - 3},
        {"the run's copy of a block applied first is not its header's", kBase, 3, false, true, kFolded - 3},
        {"a competing block at the tip", kBase, 0, true, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        node::ManualClock clock;
        node_test::LogCapture log;
        auto st = peer_test::bare_state(clock.clocks(), log, kBase);
        const std::vector<Block> all = page(kBase, kBase + kFolded);
        std::vector<Block> blocks(all.begin() + static_cast<std::ptrdiff_t>(c.from - kBase), all.end());
        // A changed output key changes the leaf the run would fold for it.
        if (c.foreign_body) blocks[c.own - 1].body.outputs[0].output_pk[0] ^= 1;
        const VerdictList v = vouched(blocks);
        node::PreparedRun run = node::prepare_run(*st, blocks, v, types::NetworkId::Devnet);
        types::Hash256 competing;
        {
            node::PoisonLock lock(st->mu);
            consensus::Chain& chain = st->inner.chain;
            for (std::size_t i = 0; i < c.own; ++i) {
                ASSERT_TRUE(chain.apply_block_inner(all[i], kNow, std::nullopt));
            }
            if (c.competing) {
                Block b = consensus::testing::mine_next(chain, consensus::testing::wallet(9).address());
                competing = b.hash();
                ASSERT_TRUE(chain.apply_block_inner(std::move(b), kNow, std::nullopt));
            }
        }
        EXPECT_EQ(node::apply_prepared(*st, run, blocks.size(), kNow), c.applied);
        node::PoisonLock lock(st->mu);
        const consensus::Chain& chain = st->inner.chain;
        if (c.competing) {
            EXPECT_EQ(chain.tip_hash(), competing);
        } else {
            const Outcome want = one_pass(all, vouched(all));
            EXPECT_EQ(chain.tip_hash(), want.tip);
            EXPECT_EQ(chain.state.utxo_root(), want.utxo_root);
        }
    }
}

}  // namespace
