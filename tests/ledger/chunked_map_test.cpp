/*
 * Runs one seeded sequence of random inserts, removals and overwrites on the chunked map and on a
 * std::map, comparing each result as it comes and the whole contents at intervals. The map is then
 * drained from the front until it is empty. A second test builds the same pairs by two routes and
 * compares the results.
 */
#include "ledger/chunked_map.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

namespace ledger {
namespace {

// Tiny chunks, so a few hundred keys exercise every split, merge and
// first-key update.
using Small = ChunkedMap<int, int, 4>;

void expect_same(const Small& m, const std::map<int, int>& ref) {
    ASSERT_EQ(m.size(), ref.size());
    std::vector<std::pair<int, int>> got(m.begin(), m.end());
    std::vector<std::pair<int, int>> want(ref.begin(), ref.end());
    EXPECT_EQ(got, want);
}

TEST(ChunkedMap, AgreesWithAnOrderedMapUnderRandomEdits) {
    std::mt19937 rng(11);
    Small m;
    std::map<int, int> ref;
    for (int step = 0; step < 20'000; ++step) {
        // 20,000 steps over 300 keys, so each call meets keys that are present as well as keys
        // that are absent.
        const int key = static_cast<int>(rng() % 300);
        switch (rng() % 4) {
            case 0:
            case 1: {
                const bool inserted = m.try_emplace(key, step);
                EXPECT_EQ(inserted, ref.try_emplace(key, step).second);
                break;
            }
            case 2: {
                const auto taken = m.take(key);
                const auto it = ref.find(key);
                ASSERT_EQ(taken.has_value(), it != ref.end());
                if (taken) {
                    EXPECT_EQ(*taken, it->second);
                    ref.erase(it);
                }
                break;
            }
            // The negated step tells an overwrite from a value stored by try_emplace, which is
            // never negative.
            default: m.insert_or_assign(key, -step); ref.insert_or_assign(key, -step);
        }
        const auto* found = m.get(key);
        const auto it = ref.find(key);
        ASSERT_EQ(found != nullptr, it != ref.end());
        if (found) {
            EXPECT_EQ(*found, it->second);
        }
        // A full comparison walks both maps, so it runs on 21 steps only: 0, 997, up to 19,940.
        if (step % 997 == 0) expect_same(m, ref);
    }
    expect_same(m, ref);
    // Drain it completely, from the front, to walk every chunk removal.
    while (!ref.empty()) {
        EXPECT_TRUE(m.erase(ref.begin()->first));
        ref.erase(ref.begin());
    }
    EXPECT_TRUE(m.empty());
    EXPECT_EQ(m.begin(), m.end());
    EXPECT_FALSE(m.contains(5));
}

TEST(ChunkedMap, EqualityIgnoresHowTheContentIsChunked) {
    Small grown, rebuilt;
    for (int k : {9, 1, 7, 3, 5, 8, 2, 6, 4}) grown.try_emplace(k, k * 10);
    for (int k = 1; k <= 9; ++k) rebuilt.append_ascending(k, k * 10);
    EXPECT_TRUE(grown == rebuilt);
    // Key 4 held 40, so the keys still agree and one value differs.
    rebuilt.insert_or_assign(4, 0);
    EXPECT_FALSE(grown == rebuilt);
}

}  // namespace
}  // namespace ledger
