#include "ledger/deferred_roots.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <utility>
#include <vector>

namespace ledger::utxo {
namespace {

using Item = std::pair<Commitment, UtxoEntry>;

struct Step {
    std::vector<Commitment> spent;
    std::vector<Item> created;
};

// A set of `base` entries and a run of blocks on it. Each block spends up
// to three live keys (ones the run started with and ones it created in
// earlier blocks) and creates one to three; one block in the middle also
// creates again, with a new entry, a key spent early in the run. Keys need
// not decode: the root hashes their bytes only.
struct BlockRun {
    std::vector<Item> base;
    std::vector<Step> steps;
};

BlockRun make_run(std::size_t base, std::size_t blocks, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    const auto item = [&](std::uint64_t height) {
        Item it;
        for (auto& b : it.first.bytes) b = static_cast<std::uint8_t>(rng());
        for (auto& b : it.second.output_pk) b = static_cast<std::uint8_t>(rng());
        it.second.height = height;
        it.second.is_coinbase = (rng() & 1) != 0;
        return it;
    };
    BlockRun run;
    std::vector<Commitment> live;
    for (std::size_t i = 0; i < base; ++i) {
        run.base.push_back(item(i));
        live.push_back(run.base.back().first);
    }
    std::optional<Commitment> respent;
    for (std::size_t b = 0; b < blocks; ++b) {
        Step step;
        const std::size_t spends = live.empty() ? 0 : rng() % std::min<std::size_t>(live.size() + 1, 4);
        for (std::size_t s = 0; s < spends; ++s) {
            const std::size_t at = rng() % live.size();
            step.spent.push_back(live[at]);
            live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
        }
        if (!respent && !step.spent.empty()) respent = step.spent.front();
        if (b == blocks / 2 && respent) {
            Item back = item(base + b);
            back.first = *respent;
            step.created.push_back(back);
        }
        const std::size_t creates = 1 + rng() % 3;
        for (std::size_t k = 0; k < creates; ++k) step.created.push_back(item(base + b));
        for (const auto& [c, e] : step.created) live.push_back(c);
        run.steps.push_back(std::move(step));
    }
    return run;
}

// Applies the run to a fresh set, recording each block with the root the
// set itself gives after it, except where `wrong` names the block: there
// the recorded root is off by one bit. Fills `roots` with the set's roots.
DeferredRoots record(const BlockRun& run, bool version, const std::vector<std::size_t>& wrong,
                     std::vector<Hash256>* roots = nullptr) {
    UtxoSet set;
    set.set_leaf_v2(version);
    for (const auto& [c, e] : run.base) EXPECT_TRUE(set.insert(c, e));
    DeferredRoots deferred(set);
    for (std::size_t b = 0; b < run.steps.size(); ++b) {
        const Step& step = run.steps[b];
        std::vector<Commitment> created;
        for (const auto& c : step.spent) EXPECT_TRUE(set.remove(c));
        for (const auto& [c, e] : step.created) {
            EXPECT_TRUE(set.insert(c, e));
            created.push_back(c);
        }
        Hash256 root = set.root_with(version, 1);
        if (roots != nullptr) roots->push_back(root);
        if (std::find(wrong.begin(), wrong.end(), b) != wrong.end()) root.bytes[31] ^= 1;
        deferred.add(step.spent, created, set, root);
    }
    return deferred;
}

// Each deferred root is the root the set itself gives after that block, for
// sets below one chunk, at the chunk edges and over several chunks (where
// one spend or insertion shifts every later pair), in both leaf versions;
// and the first block whose header root differs is found wherever it sits,
// on one worker or several.
TEST(DeferredRoots, EveryRootIsTheSetsOwnAndTheFirstMismatchIsFound) {
    struct Case {
        std::size_t base, blocks;
        bool version;
    };
    const Case cases[] = {
        {0, 6, true},
        {1, 5, false},
        {7, 12, true},
        {ROOT_CHUNK_LEAVES - 2, 8, true},
        {ROOT_CHUNK_LEAVES, 8, false},
        {ROOT_CHUNK_LEAVES + 1, 8, true},
        {PARALLEL_ROOT_MIN_LEAVES + 300, 10, true},
    };
    std::uint64_t seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.base << " leaves, " << c.blocks << " blocks");
        const BlockRun run = make_run(c.base, c.blocks, seed++);
        std::vector<Hash256> roots;
        const DeferredRoots sound = record(run, c.version, {}, &roots);
        ASSERT_EQ(sound.size(), c.blocks);
        EXPECT_EQ(sound.coinbase_leaves(), c.version);
        EXPECT_TRUE(sound.accepts(c.version));
        EXPECT_FALSE(sound.accepts(!c.version));
        for (std::size_t b = 0; b < c.blocks; ++b) EXPECT_EQ(sound.root_after(b), roots[b]) << "block " << b;
        for (const std::size_t workers : {std::size_t{1}, std::size_t{4}}) {
            EXPECT_EQ(sound.first_mismatch(workers), std::nullopt);
        }
        for (std::size_t p = 0; p < c.blocks; ++p) {
            // Alone, and with a later block wrong too.
            const DeferredRoots one = record(run, c.version, {p});
            const DeferredRoots two = record(run, c.version, {c.blocks - 1, p});
            for (const std::size_t workers : {std::size_t{1}, std::size_t{4}}) {
                EXPECT_EQ(one.first_mismatch(workers), p) << workers << " workers";
                EXPECT_EQ(two.first_mismatch(workers), p) << workers << " workers";
            }
        }
    }
}

// A run with no blocks has nothing to compare, and a set spent down to
// nothing roots to 32 zero bytes, as the set's own root does.
TEST(DeferredRoots, AnEmptyRunAndAnEmptiedSet) {
    UtxoSet set;
    set.set_leaf_v2(true);
    DeferredRoots run(set);
    EXPECT_EQ(run.size(), 0u);
    EXPECT_EQ(run.first_mismatch(4), std::nullopt);

    Item a;
    a.first.bytes.fill(1);
    ASSERT_TRUE(set.insert(a.first, a.second));
    const Commitment created[] = {a.first};
    run.add({}, created, set, set.root_with(true, 1));
    ASSERT_TRUE(set.remove(a.first));
    const Commitment spent[] = {a.first};
    run.add(spent, {}, set, set.root_with(true, 1));
    EXPECT_EQ(run.root_after(1), Hash256{});
    EXPECT_EQ(run.first_mismatch(2), std::nullopt);
}

}  // namespace
}  // namespace ledger::utxo
