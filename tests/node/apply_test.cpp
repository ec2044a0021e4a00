// Downloaded runs applied a block at a time, the node lock released between
// blocks and the body checks worked out ahead: the chain that results is
// the one a single locked pass over the run gives, whichever block of it
// fails, and a tip that another thread moves between two blocks is
// followed or ends the run.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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

// The checks of the page after a run wait for one short hold of the node
// lock while the run is applied block after block. The mutex is not fair:
// without a way in between two blocks they would get it only once the
// whole run is in, and the next page's checks would start that much later.
TEST(SlicedApply, ChecksWaitingOnTheLockGetItBetweenTwoBlocksOfTheRun) {
    node::ManualClock clock;
    node_test::LogCapture log;
    auto st = peer_test::bare_state(clock.clocks(), log, kBase);
    const std::vector<Block> blocks = page(kBase, kBase + 128);
    const VerdictList v = vouched(blocks);
    node::PreparedRun run = node::prepare_run(*st, blocks, v, types::NetworkId::Devnet);
    const node::RunTail tail = node::tail_of(run);
    ASSERT_TRUE(tail.checks_waiting);
    ASSERT_EQ(tail.checks_waiting, run.checks_waiting);
    std::size_t applied = node::apply_prepared(*st, run, 2, kNow);
    std::atomic<std::uint64_t> seen{0};
    std::thread checks;
    {
        // The run goes on from here, and the checks start waiting, while
        // the lock is held: both queue on it.
        node::PoisonLock held(st->mu);
        checks = std::thread([&st, &tail, &seen] {
            tail.checks_waiting->store(true);
            {
                node::PoisonLock lock(st->mu);
                seen.store(node::tip_height_of(st->inner.chain));
            }
            tail.checks_waiting->store(false);
        });
        for (int i = 0; i < 10'000'000 && !tail.checks_waiting->load(); ++i) std::this_thread::yield();
    }
    applied += node::apply_prepared(*st, run, blocks.size(), kNow);
    checks.join();
    EXPECT_EQ(applied, blocks.size());
    EXPECT_LT(seen.load(), kBase + blocks.size() - 2) << "the checks had the lock only once the run was in";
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

// Two pages, the second read and checked while the first is applied.
namespace ahead {

constexpr std::size_t kOne = 10;  // page one: heights kBase..19
// Page two from height 20: its leading blocks up to the size fork get
// roots folded ahead, the rest are left to the lock.
constexpr std::size_t kTwo = 28;

std::vector<Block> joined(const std::vector<Block>& a, const std::vector<Block>& b) {
    std::vector<Block> all = a;
    all.insert(all.end(), b.begin(), b.end());
    return all;
}

// Page one prepared and `before` of its blocks applied, page two checked
// ahead, the rest of page one applied, `between` run on the chain, then
// page two prepared with its checks and applied.
struct Piped {
    Outcome outcome;
    std::size_t roots_ahead = 0;
};
template <class Between, class Spoil>
Piped piped(const std::vector<Block>& one, const std::vector<Block>& two, std::size_t before, Between between,
            Spoil spoil) {
    node::ManualClock clock;
    node_test::LogCapture log;
    auto st = peer_test::bare_state(clock.clocks(), log, kBase);
    node::PreparedRun first = node::prepare_run(*st, one, vouched(one), types::NetworkId::Devnet);
    const node::RunTail tail = node::tail_of(first);
    std::size_t applied = node::apply_prepared(*st, first, before, kNow);
    node::AheadChecks checks = node::check_ahead(*st, two, vouched(two), tail, types::NetworkId::Devnet);
    Piped out;
    out.roots_ahead = checks.roots.size();
    spoil(checks);
    applied += node::apply_prepared(*st, first, one.size(), kNow);
    applied += between(*st);
    node::PreparedRun second = node::prepare_run(*st, two, vouched(two), types::NetworkId::Devnet, &checks);
    applied += node::apply_prepared(*st, second, two.size(), kNow);
    node::PoisonLock lock(st->mu);
    out.outcome = {applied, st->inner.chain.tip_hash(), st->inner.chain.state.utxo_root()};
    return out;
}

}  // namespace ahead

// Whatever fails in either page, and however far page one was applied when
// page two was checked, the chain is the one a single locked pass gives.
TEST(PageCheckedAhead, GivesTheChainOfOnePageAtATimeWhereverAFaultLies) {
    using ahead::kOne;
    using ahead::kTwo;
    struct Case {
        const char* name;
        bool in_two;     // the fault is in page two, else in page one
        std::size_t at;  // index into that page
        void (*change)(Block&);
        std::size_t applied;
    };
    const auto range_proof = [](Block& b) {
        rebody(b, [](ledger::BlockBody& body) { body.outputs[0].range_proof[100] ^= 1; });
    };
    const auto root = [](Block& b) { b.header.utxo_root.bytes[3] ^= 1; };
    const Case cases[] = {
        {"every block sound", true, 0, [](Block&) {}, kOne + kTwo},
        {"a range proof in page two", true, 5, range_proof, kOne + 5},
        {"a kernel signature opening page two", true, 0,
         [](Block& b) { rebody(b, [](ledger::BlockBody& body) { body.kernels[0].excess_sig.s[0] ^= 1; }); }, kOne},
        {"a body of page two that is not its header's", true, 3, [](Block& b) { b.body.outputs[0].output_pk[0] ^= 1; },
         kOne + 3},
        {"a block of page two that does not link", true, 7, [](Block& b) { b.header.prev_hash.bytes[0] ^= 1; },
         kOne + 7},
        {"a wrong root folded ahead in page two", true, 2, root, kOne + 2},
        {"a wrong root past the fold in page two", true, 25, root, kOne + 25},
        {"a range proof in page one", false, 4, range_proof, 4},
        {"a wrong root at the end of page one", false, kOne - 1, root, kOne - 1},
        {"page one's last body not its header's", false, kOne - 1,
         [](Block& b) { b.body.outputs[0].output_pk[0] ^= 1; }, kOne - 1},
    };
    for (const Case& c : cases) {
        std::vector<Block> one = page(kBase, kBase + kOne);
        std::vector<Block> two = page(kBase + kOne, kBase + kOne + kTwo);
        c.change(c.in_two ? two[c.at] : one[c.at]);
        const std::vector<Block> all = ahead::joined(one, two);
        const Outcome want = one_pass(all, vouched(all));
        EXPECT_EQ(want.applied, c.applied) << c.name;
        for (const std::size_t before : {std::size_t{0}, std::size_t{5}, kOne}) {
            SCOPED_TRACE(std::string(c.name) + ", page one applied up to " + std::to_string(before));
            const ahead::Piped got = ahead::piped(
                one, two, before, [](node::NodeState&) { return std::size_t{0}; }, [](node::AheadChecks&) {});
            EXPECT_EQ(got.outcome, want);
        }
    }
    // The roots ahead are real: those of page two's blocks up to the size fork.
    const std::vector<Block> one = page(kBase, kBase + kOne);
    const std::vector<Block> two = page(kBase + kOne, kBase + kOne + kTwo);
    for (const std::size_t before : {std::size_t{0}, std::size_t{5}, kOne}) {
        const ahead::Piped got = ahead::piped(
            one, two, before, [](node::NodeState&) { return std::size_t{0}; }, [](node::AheadChecks&) {});
        EXPECT_EQ(got.roots_ahead, kFolded - kOne) << before;
    }
}

// Between page two's checks and its own preparation the chain moves. The
// checks are spoilt here (every folded root wrong), so a page that takes
// them fails at its first block: they must be taken only by the very page
// they were worked out for, on the tip it was checked as following.
TEST(PageCheckedAhead, ChecksAreDroppedWhenTheChainMovedUnderThePage) {
    using ahead::kOne;
    struct Case {
        const char* name;
        std::size_t two;   // page two's length
        std::size_t (*between)(node::NodeState&, const std::vector<Block>& two);
        bool competing;    // page two is swapped for a rival block at its height
        std::size_t applied;
    };
    const auto nothing = [](node::NodeState&, const std::vector<Block>&) { return std::size_t{0}; };
    const Case cases[] = {
        // The control: with nothing moved the spoilt checks are taken.
        {"nothing moved", 8, nothing, false, kOne},
        {"another session applied page two's first blocks", 8,
         [](node::NodeState& st, const std::vector<Block>& two) {
             node::PoisonLock lock(st.mu);
             for (std::size_t i = 0; i < 3; ++i) {
                 if (!st.inner.chain.apply_block_inner(two[i], kNow, std::nullopt)) return i;
             }
             return std::size_t{3};
         },
         false, kOne + 8},
        {"a block mined on page one's tip", 8,
         [](node::NodeState& st, const std::vector<Block>&) {
             node::PoisonLock lock(st.mu);
             consensus::Chain& chain = st.inner.chain;
             Block b = consensus::testing::mine_next(chain, consensus::testing::wallet(9).address());
             return chain.apply_block_inner(std::move(b), kNow, std::nullopt) ? std::size_t{1} : std::size_t{0};
         },
         false, kOne + 1},
        {"a rival page at the same height", 1, nothing, true, kOne + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Block> one = page(kBase, kBase + kOne);
        const std::vector<Block> two = page(kBase + kOne, kBase + kOne + c.two);
        const auto spoil = [](node::AheadChecks& checks) {
            ASSERT_FALSE(checks.roots.empty());
            for (auto& r : checks.roots) r.bytes[0] ^= 1;
        };
        const auto between = [&](node::NodeState& st) { return c.between(st, two); };
        if (!c.competing) {
            EXPECT_EQ(ahead::piped(one, two, 0, between, spoil).outcome.applied, c.applied);
            continue;
        }
        // The rival: the block a miner on page one's tip would make.
        consensus::Chain chain = node_test::devnet_chain(kBase + kOne);
        const std::vector<Block> rival{consensus::testing::mine_next(chain, consensus::testing::wallet(9).address())};
        ASSERT_NE(rival[0].hash(), two[0].hash());
        node::ManualClock clock;
        node_test::LogCapture log;
        auto st = peer_test::bare_state(clock.clocks(), log, kBase);
        node::PreparedRun first = node::prepare_run(*st, one, vouched(one), types::NetworkId::Devnet);
        node::AheadChecks checks =
            node::check_ahead(*st, two, vouched(two), node::tail_of(first), types::NetworkId::Devnet);
        spoil(checks);
        std::size_t applied = node::apply_prepared(*st, first, one.size(), kNow);
        node::PreparedRun second = node::prepare_run(*st, rival, vouched(rival), types::NetworkId::Devnet, &checks);
        applied += node::apply_prepared(*st, second, rival.size(), kNow);
        EXPECT_EQ(applied, c.applied);
        node::PoisonLock lock(st->mu);
        EXPECT_EQ(st->inner.chain.tip_hash(), rival[0].hash());
    }
}

// Page one's copy of its last block has a body that is not its header's, so
// it fails there; another session then applies the genuine block. Page two
// follows the same block id, but the roots folded along our copy's body
// would be another set's: the fold ahead goes only along bodies that are
// their headers'.
TEST(PageCheckedAhead, FoldsOnlyAlongBodiesThatAreTheirHeaders) {
    using ahead::kOne;
    const std::vector<Block> genuine = page(kBase, kBase + kOne);
    std::vector<Block> one = genuine;
    one.back().body.outputs[0].output_pk[0] ^= 1;
    const std::vector<Block> two = page(kBase + kOne, kBase + kOne + 8);
    const ahead::Piped got = ahead::piped(
        one, two, 0,
        [&](node::NodeState& st) {
            node::PoisonLock lock(st.mu);
            return st.inner.chain.apply_block_inner(genuine.back(), kNow, std::nullopt) ? std::size_t{1}
                                                                                        : std::size_t{0};
        },
        [](node::AheadChecks&) {});
    const std::vector<Block> all = ahead::joined(genuine, two);
    EXPECT_EQ(got.outcome, one_pass(all, vouched(all)));
    EXPECT_EQ(got.roots_ahead, 0u);
}

}  // namespace
