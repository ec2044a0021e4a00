/*
 * Checks the next-block difficulty and the median time past, first as plain functions over
 * timestamp and difficulty points, then through a chain. A helper builds a full window from two
 * functions of the block index, so a case states only how solve times and difficulties vary.
 * Expected values follow integer arithmetic that rounds down. The chain tests push headers or
 * blocks straight into the chain, with no mining or validation.
 */
#include "consensus/difficulty.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "consensus/chain.h"
#include "consensus/devnet_fixture.h"

namespace consensus {
namespace {

// 91 blocks: block i at the sum of the first i solve times, each with the
// difficulty given for it.
std::vector<HistoryPoint> window(const std::function<std::int64_t(std::size_t)>& solve,
                                 const std::function<std::uint64_t(std::size_t)>& difficulty) {
    std::vector<HistoryPoint> h;
    // The start leaves room for backward steps: 90 steps of -500 s end at 955,000, well clear of
    // wrapping below zero.
    std::uint64_t t = 1'000'000;
    for (std::size_t i = 0; i < LWMA_WINDOW; ++i) {
        // The sum is done in signed arithmetic because solve times may be negative. The first
        // point has no predecessor, so 91 points carry 90 solve times.
        if (i > 0) t = static_cast<std::uint64_t>(static_cast<std::int64_t>(t) + solve(i));
        h.push_back({t, difficulty(i)});
    }
    return h;
}

auto every(std::int64_t s) {
    return [s](std::size_t) { return s; };
}
auto constant(std::uint64_t d) {
    return [d](std::size_t) { return d; };
}

// Solve times are clamped to -75..90 s and weighted 1 to 90, oldest first; W is their weighted
// sum. On target W is 15 * 4,095 = 61,425, and the result is average * 61,425 / W, held between
// half and double the average and then raised to the minimum. Blocks of 90 s would give 8,000 / 6
// = 1,333, so the halving limit makes it 4,000. Equal or backward timestamps make W zero or
// negative, which must count as fastest and not reach the division. Doubling UINT64_MAX must stop
// at the 64-bit limit.
TEST(LwmaTest, Table) {
    struct Case {
        const char* name;
        std::vector<HistoryPoint> history;
        std::uint64_t minimum;
        std::uint64_t expected;
    };
    const Case cases[] = {
        {"on target keeps the difficulty", window(every(15), constant(5'000)), 2'000, 5'000},
        {"on target at the devnet floor", window(every(15), constant(1)), 1, 1},
        // W = 14 * 4095 = 57,330; avg is floored to 1,000 before scaling:
        // 61,425,000 / 57,330 = 1,071 (flooring only at the end would give 1,072).
        {"average floored before scaling",
         window(every(14), [](std::size_t i) -> std::uint64_t { return i == 90 ? 1'089 : 1'000; }), 1, 1'071},
        // The oldest pair's difficulty is not part of the average.
        {"oldest difficulty ignored",
         window(every(15), [](std::size_t i) -> std::uint64_t { return i == 0 ? 1'000'000 : 3'000; }), 1, 3'000},
        {"slow blocks at most halve", window(every(90), constant(8'000)), 1, 4'000},
        {"very slow blocks clamp to 90 s too", window(every(10'000), constant(8'000)), 1, 4'000},
        {"fast blocks at most double", window(every(1), constant(8'000)), 1, 16'000},
        {"equal timestamps double", window(every(0), constant(8'000)), 1, 16'000},
        {"backwards timestamps double", window(every(-500), constant(8'000)), 1, 16'000},
        {"halving never goes below the minimum", window(every(90), constant(2'500)), 2'000, 2'000},
        {"devnet floor of one", window(every(90), constant(1)), 1, 1},
        // Weights 1..90: a single late block weighs most when it is newest.
        {"one slow newest block",
         window([](std::size_t i) -> std::int64_t { return i == 90 ? 90 : 15; }, constant(6'000)), 1,
         // W = 61,425 + 90 * 75 = 68,175; 6,000 * 61,425 / 68,175 = 5,405
         5'405},
        {"one slow oldest block",
         window([](std::size_t i) -> std::int64_t { return i == 1 ? 90 : 15; }, constant(6'000)), 1,
         // W = 61,425 + 75 = 61,500; 368,550,000 / 61,500 = 5,992
         5'992},
        // A jump back of 1,000 s counts as -75 s, one ahead of 1,000 s as 90 s.
        {"clamped both ways",
         window([](std::size_t i) -> std::int64_t { return i == 45 ? -1'000 : (i == 46 ? 1'000 : 15); },
                constant(6'000)),
         1,
         // W = 61,425 + 45*(-90) + 46*75 = 60,825; 368,550,000 / 60,825 = 6,059
         6'059},
        {"huge difficulties narrow to 64 bits", window(every(0), constant(UINT64_MAX)), 1, UINT64_MAX},
    };
    for (const Case& c : cases) {
        // The 5,000 is the initial difficulty, which applies only to histories shorter than the
        // window; each case here has all 91 points.
        EXPECT_EQ(lwma_next_difficulty(c.history, 5'000, c.minimum), c.expected) << c.name;
    }
}

TEST(LwmaTest, YoungChainsGetTheInitialDifficulty) {
    std::vector<HistoryPoint> h;
    for (std::size_t n = 0; n < LWMA_WINDOW; ++n) {
        EXPECT_EQ(lwma_next_difficulty(h, 60, 1), 60u) << n;
        h.push_back({n * 1u, 9'999});
    }
    // With 91 points the average takes over: 1 s blocks at 9,999 double to 19,998.
    EXPECT_NE(lwma_next_difficulty(h, 60, 1), 60u);
    // Never below the minimum, even while young.
    EXPECT_EQ(lwma_next_difficulty({}, 10, 1'000), 1'000u);
}

TEST(LwmaTest, OnlyTheNewest91Count) {
    auto h = window(every(15), constant(7'000));
    // If these two points counted, their difficulty of 1 and the long gap after them would pull
    // the result below 7,000.
    std::vector<HistoryPoint> longer = {{5, 1}, {6, 1}};
    longer.insert(longer.end(), h.begin(), h.end());
    EXPECT_EQ(lwma_next_difficulty(longer, 5'000, 1), 7'000u);
}

TEST(ChainDifficultyTest, FirstNinetyOneBlocksUseTheInitialDifficulty) {
    struct Net {
        types::NetworkId id;
        std::uint64_t initial;
    };
    for (const Net n : {Net{types::NetworkId::Mainnet, 5'000}, Net{types::NetworkId::Testnet, 30'000},
                        Net{types::NetworkId::Devnet, 60}}) {
        Chain c = testing::fresh_chain(n.id);
        // Fast blocks, so the average (if it were used) would double.
        for (std::uint64_t h = 0; h <= 90; ++h) {
            // Heights 0 to 90 see at most 90 earlier headers. Height 91 is the first with a full
            // window, and its 1 s spacing doubles the difficulty, on devnet from 60 to 120.
            EXPECT_EQ(c.next_difficulty(), n.initial) << h;
            c.headers.push_back(CompactHeader{h, {}, {}, 1'000 + h, n.initial});
        }
        EXPECT_EQ(c.next_difficulty(), 2 * n.initial);
    }
}

// The result is the sorted entry at index n / 2, so an even count takes the upper middle: 1, 2, 3,
// 4 gives 3. With eleven entries it is the sixth. Reading all fourteen values of the long case
// would give 8 instead of 6.
TEST(MedianTimePastTest, UpperMedianOfTheLastEleven) {
    auto of = [](std::vector<std::uint64_t> ts) {
        std::vector<HistoryPoint> h;
        for (auto t : ts) h.push_back({t, 1});
        return median_timestamp(h);
    };
    EXPECT_EQ(of({}), 0u);
    EXPECT_EQ(of({42}), 42u);
    EXPECT_EQ(of({5, 1, 3}), 3u);
    EXPECT_EQ(of({4, 1, 3, 2}), 3u);
    // Only the newest eleven are read: the leading 1,000s are ignored.
    EXPECT_EQ(of({1'000, 1'000, 1'000, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}), 6u);
    EXPECT_EQ(of({UINT64_MAX, 0, 7}), 7u);
}

TEST(MedianTimePastTest, ChainReadsHeadersElseKeptBlocks) {
    Chain c = testing::fresh_chain();
    EXPECT_EQ(c.median_time_past(), 0u);
    for (std::uint64_t t : {30u, 10u, 20u}) {
        Block b;
        b.header.timestamp_unix = t;
        b.header.difficulty = 60;
        c.blocks.push_back(b);
    }
    EXPECT_EQ(c.median_time_past(), 20u);
    // One header displaces all three blocks: the two sources are not merged, and the blocks count
    // only while the header list is empty.
    c.headers.push_back(CompactHeader{0, {}, {}, 99, 60});
    EXPECT_EQ(c.median_time_past(), 99u);
}

}  // namespace
}  // namespace consensus
