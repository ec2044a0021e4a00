/*
 * Checks the proof-of-work verdicts that are worked out ahead of ingestion, and the ingestion that
 * takes them. The first tests run on made-up headers with empty bodies, so linking, thread counts,
 * priorities and a throwing worker can be tried without a chain. The later ones mine a real batch
 * once for the suite, pass it through precheck_pow and hand batch and verdicts to a fresh copy of
 * the base chain. Slot i of a verdict list speaks for block i of the batch; the list ends with the
 * linked prefix, and slots past the lowest invalid block may be empty.
 */
#include "consensus/precheck.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include "consensus/chain.h"
#include "consensus/devnet_fixture.h"
#include "types/thread_priority.h"

namespace consensus {
namespace {

using testing::DEVNET;
using testing::vouch;

const PowParams DEVNET_POW = pow_params(DEVNET);
// One thread is the serial case; 8 is more than the six blocks of the priority test, so workers
// without a block of their own are covered too.
const std::size_t THREAD_COUNTS[] = {1, 2, 3, 4, 8};

// A linked run of headers with empty bodies: the precheck reads nothing
// else. Difficulty 1 always passes; the blocks listed in `hard` carry a
// difficulty that no hash meets in practice.
std::vector<Block> linked_batch(std::size_t n, std::vector<std::size_t> hard = {}) {
    std::vector<Block> batch;
    types::Hash256 prev;
    for (std::size_t i = 0; i < n; ++i) {
        Block b;
        b.header.version = 8;
        b.header.height = 100 + i;
        b.header.prev_hash = prev;
        b.header.difficulty = std::find(hard.begin(), hard.end(), i) != hard.end() ? UINT64_MAX : 1;
        // Taken after the last field is set and before b is moved from. A header edited later no
        // longer has the hash its successor names, which the tests below use to break links.
        prev = b.hash();
        batch.push_back(std::move(b));
    }
    return batch;
}

TEST(PrecheckTest, LinkedPrefix) {
    EXPECT_EQ(linked_prefix_length({}), 0u);
    auto batch = linked_batch(6);
    EXPECT_EQ(linked_prefix_length(batch), 6u);
    // The length counts the blocks in front of the first break. With the link of block 2 damaged,
    // blocks 0 and 1 remain, so the answer is 2.
    auto broken_link = batch;
    broken_link[2].header.prev_hash.bytes[0] ^= 1;
    EXPECT_EQ(linked_prefix_length(broken_link), 2u);
    // Block 4 now claims height 105 where 104 is due. Its link to block 3 is untouched, so the
    // height alone must end the prefix at 4.
    auto broken_height = batch;
    broken_height[4].header.height += 1;
    EXPECT_EQ(linked_prefix_length(broken_height), 4u);
}

TEST(PrecheckTest, SameVerdictsAtEveryThreadCount) {
    const auto batch = linked_batch(9);
    std::optional<VerdictList> first;
    for (const std::size_t t : THREAD_COUNTS) {
        auto list = precheck_pow(batch, DEVNET_POW, t);
        // An ASSERT leaves the test on failure, so the dereferences below never touch an absent
        // list.
        ASSERT_TRUE(list);
        ASSERT_EQ(list->size(), 9u);
        for (std::size_t i = 0; i < 9; ++i) {
            ASSERT_TRUE((*list)[i].has_value()) << t << " " << i;
            EXPECT_TRUE((*list)[i]->valid);
            // A verdict names the block and the parameters it was worked out for. This shows that
            // slot i belongs to batch[i], whichever worker filled it.
            EXPECT_EQ((*list)[i]->block_id, batch[i].hash());
            EXPECT_EQ((*list)[i]->params, DEVNET_POW);
        }
        // From the second round on, `first` holds the list of the previous thread count. Equality
        // therefore carries over from 1 to 2 to 3 threads and so on up to 8.
        if (first) {
            EXPECT_EQ(*list, *first) << t;
        }
        first = *list;
    }
}

// The proof-of-work checks are background work: every worker runs below
// the priority of the thread that asked for them, which keeps its own. A
// caller that holds a lock others wait on keeps them at its own priority.
TEST(PrecheckTest, TheWorkersRunBelowTheCallersPriorityUnlessItIsUrgent) {
    const auto batch = linked_batch(6);
    // Read before any scope is opened. The test may itself be started at a raised nice value, so
    // the expectations are relative to these two readings.
    const int caller = types::thread_nice();
    const bool caller_background = types::thread_is_background();
    for (const bool urgent : {false, true}) {
        for (const std::size_t t : THREAD_COUNTS) {
            SCOPED_TRACE(::testing::Message() << "urgent " << urgent << ", threads " << t);
            std::mutex lock;
            // Equal readings collapse into one entry, so comparing with a one-element set proves
            // that no call ran at a different priority.
            std::set<std::pair<int, bool>> seen;  // nice, batch policy
            const ComputeVerdict judge = [&](crypto::pow::PowHasher& hasher, const Block& b) {
                {
                    // Workers call the judge at the same time and the set is shared. The lock ends
                    // before the hashing, which can then still run side by side.
                    const std::lock_guard<std::mutex> hold(lock);
                    seen.emplace(types::thread_nice(), types::thread_is_background());
                }
                return PowVerdict::compute_with(hasher, b);
            };
            // Held in an optional so that it opens only for the urgent rounds and can be closed by
            // hand right after the call, before the caller's own priority is read again below.
            std::optional<types::UrgentScope> scope;
            if (urgent) scope.emplace();
            auto list = verify_pow_parallel(batch, batch.size(), DEVNET_POW, t, judge);
            scope.reset();
            ASSERT_TRUE(list);
            EXPECT_EQ(list->size(), batch.size());
            // Nice values end at 19, the lowest priority, hence the cap: a caller already at 19
            // expects its workers at 19 as well.
            const std::pair<int, bool> want = urgent
                                                  ? std::pair{caller, caller_background}
                                                  : std::pair{std::min(caller + types::kBackgroundNiceSteps, 19), true};
            EXPECT_EQ(seen, (std::set<std::pair<int, bool>>{want}));
            EXPECT_EQ(types::thread_nice(), caller);
            EXPECT_EQ(types::thread_is_background(), caller_background);
        }
    }
}

TEST(PrecheckTest, EverySlotUpToTheLowestInvalidHoldsAVerdict) {
    // Blocks 5 and 9 both fail. Slots 0 to 5 must be filled even if some worker gets to block 9
    // first, so 5, the lowest failure, sets how far the guarantee reaches.
    const auto batch = linked_batch(12, {5, 9});
    for (const std::size_t t : THREAD_COUNTS) {
        auto list = precheck_pow(batch, DEVNET_POW, t);
        ASSERT_TRUE(list);
        ASSERT_EQ(list->size(), 12u);
        for (std::size_t i = 0; i <= 5; ++i) {
            ASSERT_TRUE((*list)[i].has_value()) << t << " " << i;
            EXPECT_EQ((*list)[i]->valid, i != 5) << t << " " << i;
        }
        // Later slots may be empty, but what is there is right.
        for (std::size_t i = 6; i < 12; ++i) {
            if ((*list)[i]) {
                EXPECT_EQ((*list)[i]->valid, i != 9);
            }
        }
    }
}

TEST(PrecheckTest, ShortAndEmptyBatches) {
    // No blocks is a success with an empty list, not an error.
    auto none = precheck_pow({}, DEVNET_POW, 4);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    const auto one = linked_batch(1);
    auto single = precheck_pow(one, DEVNET_POW, 8);
    ASSERT_TRUE(single);
    ASSERT_EQ(single->size(), 1u);
    EXPECT_TRUE((*single)[0].has_value());

    auto batch = linked_batch(5);
    // Block 2 no longer names block 1, so the list covers just the linked prefix: two slots for a
    // batch of five.
    batch[2].header.prev_hash = types::Hash256{};
    auto cut = precheck_pow(batch, DEVNET_POW, 4);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->size(), 2u);
}

TEST(PrecheckTest, AThrowingWorkerIsReported) {
    const auto batch = linked_batch(8);
    // Heights start at 100, so 103 is the block at index 3. An exception that leaves a std::thread
    // ends the process; here it has to come back as an error value, at one thread as at eight.
    const ComputeVerdict throws_at_3 = [](crypto::pow::PowHasher& h, const Block& b) {
        if (b.header.height == 103) throw std::runtime_error("boom");
        return PowVerdict::compute_with(h, b);
    };
    for (const std::size_t t : THREAD_COUNTS) {
        auto r = verify_pow_parallel(batch, batch.size(), DEVNET_POW, t, throws_at_3);
        ASSERT_FALSE(r) << t;
        EXPECT_EQ(r.error(), PrecheckError::WorkerPanicked);
        EXPECT_EQ(message(r.error()), "pow worker panicked");
    }
}

// Ingestion against a real devnet chain: two mined blocks, then a batch of
// four more mined on a copy.
class IngestTest : public ::testing::Test {
protected:
    // Runs once for the suite. The batch is mined on a copy, so base_ stays at two blocks and the
    // batch links to its tip. The tests share both objects and must ingest into copies of base_.
    static void SetUpTestSuite() {
        const auto keys = testing::wallet(5);
        base_ = new Chain(testing::fresh_chain());
        testing::grow(*base_, 2, keys.address());
        Chain ahead = *base_;
        batch_ = new std::vector<Block>(testing::grow(ahead, 4, keys.address()));
    }
    static void TearDownTestSuite() {
        delete base_;
        delete batch_;
    }
    // The clock handed to ingestion is the last block's own timestamp, so that block does not lie
    // in the future.
    static std::uint64_t now() { return batch_->back().header.timestamp_unix; }

    static Chain* base_;
    static std::vector<Block>* batch_;
};
Chain* IngestTest::base_ = nullptr;
std::vector<Block>* IngestTest::batch_ = nullptr;

TEST_F(IngestTest, AppliesALinkedBatchWithItsVerdicts) {
    for (const std::size_t t : {1u, 4u}) {
        Chain c = *base_;
        auto verdicts = precheck_pow(*batch_, DEVNET_POW, t);
        ASSERT_TRUE(verdicts);
        auto n = c.try_ingest_blocks_prechecked(*batch_, *verdicts, now());
        ASSERT_TRUE(n) << n.error().message();
        EXPECT_EQ(*n, 4u);
        EXPECT_EQ(c.tip_hash(), batch_->back().hash());
    }
}

TEST_F(IngestTest, VerdictsAreBelieved) {
    // A verdict that says invalid stops the batch there, though the block is
    // fine: the verdict, not a second hash, decided.
    Chain c = *base_;
    // The list covers two of the four blocks. Block 0 goes in, block 1 is refused on its verdict,
    // and the result is a success with a count of 1, since something was applied.
    VerdictList verdicts = {vouch((*batch_)[0]), vouch((*batch_)[1], false)};
    auto n = c.try_ingest_blocks_prechecked(*batch_, verdicts, now());
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 1u);
}

TEST_F(IngestTest, BlocksPastTheVerdictListAreHashedInFull) {
    Chain c = *base_;
    auto verdicts = precheck_pow(std::span(*batch_).first(2), DEVNET_POW, 2);
    ASSERT_TRUE(verdicts);
    auto n = c.try_ingest_blocks_prechecked(*batch_, *verdicts, now());
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 4u);

    // The extreme case: with no verdicts at all the whole batch still goes in.
    Chain d = *base_;
    auto none = d.try_ingest_blocks_prechecked(*batch_, {}, now());
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, 4u);
}

TEST_F(IngestTest, WhereABatchStops) {
    struct Case {
        const char* name;
        std::function<void(std::vector<Block>&)> edit;
        std::optional<std::size_t> applied;  // none: an error
        ConsensusError::Kind error = ConsensusError::Kind::BadPow;
    };
    // A first block that does not fit on the tip is a success with nothing applied, while a first
    // block with failing proof of work is an error. Once a block has gone in, the same failure
    // only ends the batch: spoiling the fourth block gives 3.
    const Case cases[] = {
        {"first block does not link", [](auto& b) { b[0].header.prev_hash.bytes[0] ^= 1; }, 0},
        {"first block at the wrong height", [](auto& b) { b[0].header.height += 1; }, 0},
        {"first block's proof of work fails", [](auto& b) { testing::spoil(b[0], DEVNET_POW); }, std::nullopt,
         ConsensusError::Kind::BadPow},
        {"fourth block's proof of work fails", [](auto& b) { testing::spoil(b[3], DEVNET_POW); }, 3},
        {"third block does not link", [](auto& b) { b[2].header.prev_hash.bytes[0] ^= 1; }, 2},
        {"second block invalid otherwise", [](auto& b) { b[1].header.version = 7; }, 1},
    };
    for (const Case& k : cases) {
        std::vector<Block> batch = *batch_;
        // Later blocks are not linked again to the edited one. That does not disturb the counts,
        // because ingestion stops at the edited block or before it.
        k.edit(batch);
        for (const std::size_t t : THREAD_COUNTS) {
            Chain c = *base_;
            auto verdicts = precheck_pow(batch, DEVNET_POW, t);
            ASSERT_TRUE(verdicts);
            auto n = c.try_ingest_blocks_prechecked(batch, *verdicts, now());
            if (k.applied) {
                ASSERT_TRUE(n) << k.name << ": " << n.error().message();
                EXPECT_EQ(*n, *k.applied) << k.name;
                EXPECT_EQ(c.block_count(), base_->block_count() + *k.applied) << k.name;
            } else {
                ASSERT_FALSE(n) << k.name;
                EXPECT_EQ(n.error().kind, k.error) << k.name;
                EXPECT_EQ(c.headers, base_->headers) << k.name;
            }
        }
    }
}

}  // namespace
}  // namespace consensus
