/*
 * Checks the chain object from genesis to a pruned history, together with the emission schedule
 * and the work arithmetic behind it. The first tests use fresh chains or plain functions with
 * figures worked out by hand. The later ones share five devnet blocks that are mined once for the
 * suite. A test that alters the chain works on a copy, because the shared chain and blocks must
 * stay as mined for the others. Pruning is checked against a second chain that replays the same
 * blocks.
 */
#include "consensus/chain.h"

#include <gtest/gtest.h>

#include <set>

#include "consensus/devnet_fixture.h"
#include "consensus/genesis.h"
#include "consensus/params.h"
#include "consensus/work.h"
#include "crypto/hash.h"

namespace consensus {
namespace {

using testing::DEVNET;

// The genesis hash is taken over these exact bytes, so key order and the absence of spaces matter
// as much as the values.
TEST(GenesisTest, DocumentBytesAreFixed) {
    EXPECT_EQ(genesis_document(GenesisConfig::fair(types::NetworkId::Devnet)),
              R"({"network":"devnet","chain_name":"corvantis","coin_name":"CORVANTISCOIN","ticker":"CORVA",)"
              R"("allocations":[],"protocol_version":8,"max_supply_corva":90000000,"initial_reward_corva":6,)"
              R"("halving_interval":7500000})");
}

TEST(GenesisTest, HashesDifferPerNetworkAndAreStable) {
    std::set<types::Hash256> seen;
    for (const types::NetworkId n : types::ALL_NETWORKS) {
        // Two chains built separately must agree, which shows that nothing particular to one run,
        // such as the clock or a random value, enters the hash.
        const Chain a = testing::fresh_chain(n);
        const Chain b = testing::fresh_chain(n);
        EXPECT_EQ(a.genesis_hash, b.genesis_hash);
        const std::string doc = genesis_document(a.genesis);
        EXPECT_EQ(a.genesis_hash, crypto::hash_multi("corvantis:genesis:v2", {crypto::bytes_of(doc)}));
        EXPECT_NE(doc.find(std::string("\"network\":\"") + std::string(types::fmt(n)) + "\""), std::string::npos);
        seen.insert(a.genesis_hash);
    }
    // The set drops duplicates, so three entries mean that no two networks share a genesis hash.
    EXPECT_EQ(seen.size(), 3u);
}

// The values a node records in its data directory and peers compare on
// handshake: any drift of the document or of its hashing forks every network.
TEST(GenesisTest, KnownHashes) {
    const std::pair<types::NetworkId, const char*> cases[] = {
        {types::NetworkId::Mainnet, "309f345ef648fef17e58f3c3d3f58dee46202a06e649eb4f08558b4162ec3a9b"},
        {types::NetworkId::Testnet, "6a3573d7eba45ba64199ee5c60b762dfd226c65876915f1a2dcba04c271670d6"},
        {types::NetworkId::Devnet, "a2078a5d78fb9aad915b96b63ef4552247f78ea833d32d24dd0f432d1712ceef"},
    };
    for (const auto& [network, hash] : cases) EXPECT_EQ(testing::fresh_chain(network).genesis_hash.fmt(), hash);
}

// Genesis is not a block at height 0. An empty chain reports the genesis hash as its tip so that
// the first block has something to link to, yet hash_at(0) is empty and the first mined block
// takes height 0.
TEST(ChainTest, FreshChainHoldsOnlyItsGenesis) {
    for (const types::NetworkId n : types::ALL_NETWORKS) {
        const Chain c = testing::fresh_chain(n);
        EXPECT_EQ(c.tip_hash(), c.genesis_hash);
        EXPECT_EQ(c.hash_at(0), std::nullopt);
        EXPECT_TRUE(c.blocks_from(0, 10).empty());
        EXPECT_TRUE(c.verify_supply());
        EXPECT_EQ(c.block_count(), 0u);
        EXPECT_EQ(c.next_height(), 0u);
        EXPECT_EQ(c.tip_height(), std::nullopt);
        EXPECT_EQ(c.total_work, Work{0});
        EXPECT_FALSE(c.horizon.has_value());
        EXPECT_EQ(c.state, ledger::LedgerState::for_network(n));
        EXPECT_EQ(c.initial_reward_darks, 600'000'000u);
        EXPECT_EQ(c.halving_interval, 7'500'000u);
        // Amounts are held in units of 1/100,000,000 coin: 90,000,000 coins give
        // 9,000,000,000,000,000 and the reward of 6 gives 600,000,000.
        EXPECT_EQ(c.max_supply_darks, 9'000'000'000'000'000u);
        EXPECT_TRUE(c.genesis.allocations.empty());
    }
}

// The same facts about a network are held in several tables. This fails when one of them is edited
// without the others.
TEST(ChainTest, NetworkTableMatchesTheLedgerAndProofOfWork) {
    for (const types::NetworkId n : types::ALL_NETWORKS) {
        const NetworkParams& p = network_params(n);
        EXPECT_EQ(p.tag, types::domain(n));
        EXPECT_EQ(p.binding_fork_height, ledger::BINDING_FORK_HEIGHT[types::index(n)]);
        EXPECT_EQ(p.size_fork_height, ledger::SIZE_FORK_HEIGHT[types::index(n)]);
        EXPECT_EQ(pow_params(n), crypto::pow::params_for(n));
        EXPECT_GE(p.min_difficulty, 1);
    }
}

// The subsidy is the initial reward halved once per full interval, rounded down, then cut to what
// is left of the supply. Height 217,500,000 is 29 intervals in: 600,000,000 / 2^29 is 1.1, so 1;
// one interval later it is 0. At 64 intervals a plain 64-bit shift would be undefined in C++, so
// that row and UINT64_MAX need a guard. The rows with more minted than the cap must give 0, where
// an unchecked subtraction would wrap to a huge remainder.
TEST(EmissionTest, Schedule) {
    constexpr std::uint64_t MAX = MAX_SUPPLY_DARKS;
    struct Case {
        types::Height height;
        std::uint64_t minted;
        std::uint64_t subsidy;
    };
    const Case cases[] = {
        {0, 0, 600'000'000},
        {7'499'999, 0, 600'000'000},
        {7'500'000, 0, 300'000'000},
        {217'500'000 - 1, 0, 2},
        {217'500'000, 0, 1},
        {225'000'000, 0, 0},
        {64 * 7'500'000ull, 0, 0},
        {UINT64_MAX, 0, 0},
        {5, MAX - 100, 100},
        {5, MAX, 0},
        {5, MAX + 1, 0},
        {5, UINT64_MAX, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(emission_subsidy(c.height, c.minted), c.subsidy) << c.height << " " << c.minted;
    }
    EXPECT_EQ(emission_subsidy(3, 0, 0, HALVING_INTERVAL, MAX), 0u);
    // An interval of zero must give no subsidy instead of a division by zero.
    EXPECT_EQ(emission_subsidy(3, 0, INITIAL_REWARD_DARKS, 0, MAX), 0u);
}

TEST(EmissionTest, WholeScheduleStopsJustBelowTheCap) {
    std::uint64_t total = 0;
    // The subsidy is constant within an era, so one value times the interval covers it. Passing 0
    // as minted keeps the cap out of the sum, which shows that the halvings alone stay under it.
    for (std::uint64_t era = 0; era < 64; ++era)
        total += emission_subsidy(era * HALVING_INTERVAL, 0) * HALVING_INTERVAL;
    EXPECT_EQ(total, 8'999'999'925'000'000u);
    // Rounding down loses 10 units per block position over all eras: 10 * 7,500,000 = 75,000,000.
    EXPECT_EQ(MAX_SUPPLY_DARKS - total, 75'000'000u);
}

TEST(WorkTest, SaturatesAndPrintsInDecimal) {
    // Reaching the maximum exactly is no overflow; one more must stick there, since wrapping would
    // make the heaviest chain look the lightest.
    EXPECT_EQ(add_work(WORK_MAX - 1, 1), WORK_MAX);
    EXPECT_EQ(add_work(WORK_MAX - 1, 2), WORK_MAX);
    EXPECT_EQ(add_work(WORK_MAX, WORK_MAX), WORK_MAX);
    EXPECT_EQ(work_to_decimal(0), "0");
    EXPECT_EQ(work_to_decimal(1), "1");
    // 2^64 is the first value that does not fit 64 bits; printing through a 64-bit integer would
    // give 0.
    EXPECT_EQ(work_to_decimal(Work{1} << 64), "18446744073709551616");
    EXPECT_EQ(work_to_decimal(WORK_MAX), "340282366920938463463374607431768211455");
}

TEST(ChainTest, UndoWindowKeepsTheNewest500) {
    Chain c = testing::fresh_chain();
    for (std::uint64_t i = 0; i < 501; ++i) {
        // Work is passed as height + 1, so the front entry with height 1 must show work 2. That
        // proves each work value leaves the window together with its own undo record.
        ledger::StateUndo u;
        u.height = i;
        c.remember_undo(std::move(u), i + 1);
    }
    ASSERT_EQ(c.undo.size(), 500u);
    EXPECT_EQ(c.undo.front().state_undo.height, 1u);
    EXPECT_EQ(c.undo.front().work, Work{2});
    EXPECT_EQ(c.undo.back().state_undo.height, 500u);
}

// One small devnet chain mined for the whole suite.
class MinedChainTest : public ::testing::Test {
protected:
    // Googletest calls this once before the suite's first test, so the memory-hard mining is paid
    // for once. grow() applies each block to chain_ and returns copies in height order, so blocks_
    // at index h is the block at height h. Both objects belong to the fixture until
    // TearDownTestSuite deletes them.
    static void SetUpTestSuite() {
        chain_ = new Chain(testing::fresh_chain());
        const auto keys = testing::wallet(1);
        blocks_ = new std::vector<Block>(testing::grow(*chain_, 5, keys.address()));
    }
    static void TearDownTestSuite() {
        delete chain_;
        delete blocks_;
    }
    static Chain* chain_;
    static std::vector<Block>* blocks_;
};
Chain* MinedChainTest::chain_ = nullptr;
std::vector<Block>* MinedChainTest::blocks_ = nullptr;

TEST_F(MinedChainTest, LookupsFollowTheBlocks) {
    const Chain& c = *chain_;
    EXPECT_EQ(c.block_count(), 5u);
    EXPECT_EQ(c.tip_height(), std::optional<types::Height>(4));
    EXPECT_EQ(c.tip_hash(), blocks_->back().hash());
    for (std::size_t h = 0; h < 5; ++h) EXPECT_EQ(c.hash_at(h), std::optional((*blocks_)[h].hash())) << h;
    EXPECT_EQ(c.hash_at(5), std::nullopt);
    EXPECT_EQ((*blocks_)[0].header.prev_hash, c.genesis_hash);
    // Each block adds its difficulty to the total: 5 * 60 = 300.
    EXPECT_EQ(c.total_work, Work{5 * 60});
    EXPECT_EQ(c.undo.size(), 5u);
    EXPECT_TRUE(c.verify_supply());
    EXPECT_EQ(c.state.minted, 5 * INITIAL_REWARD_DARKS);

    // The second argument is a limit, not a demand: ten blocks from height 3 give the two that
    // exist, and a start past the tip gives an empty list.
    const auto two = c.blocks_from(3, 10);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0], (*blocks_)[3]);
    EXPECT_EQ(two[1], (*blocks_)[4]);
    EXPECT_EQ(c.blocks_from(1, 2).size(), 2u);
    EXPECT_TRUE(c.blocks_from(5, 3).empty());
    EXPECT_TRUE(c.blocks_from(1, 0).empty());
}

TEST_F(MinedChainTest, WithoutHeadersTheKeptBlocksAnswer) {
    Chain c = *chain_;
    // Nothing has been pruned here, so the bodies alone still cover all five heights.
    c.headers.clear();
    EXPECT_EQ(c.tip_hash(), blocks_->back().hash());
    EXPECT_EQ(c.hash_at(2), std::optional((*blocks_)[2].hash()));
    EXPECT_EQ(c.block_count(), 5u);
    EXPECT_EQ(c.next_height(), 5u);
    ASSERT_EQ(c.recent_history(3).size(), 3u);
    EXPECT_EQ(c.recent_history(3).back().timestamp_unix, blocks_->back().header.timestamp_unix);
}

TEST_F(MinedChainTest, PruneFoldsTheOldestBodiesIntoTheHorizon) {
    Chain c = *chain_;
    const Chain before = *chain_;

    // Keeping as many bodies as there are succeeds with a count of 0 and creates no horizon.
    auto none = c.prune_keep(5);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, 0u);
    EXPECT_FALSE(c.horizon.has_value());

    auto dropped = c.prune_keep(2);
    ASSERT_TRUE(dropped) << dropped.error().message();
    EXPECT_EQ(*dropped, 3u);
    EXPECT_EQ(c.first_height, 3u);
    ASSERT_EQ(c.blocks.size(), 2u);
    EXPECT_EQ(c.blocks[0], (*blocks_)[3]);
    EXPECT_EQ(c.horizon_work, Work{3 * 60});
    // Untouched by pruning.
    EXPECT_EQ(c.headers, before.headers);
    EXPECT_EQ(c.total_work, before.total_work);
    EXPECT_EQ(c.state, before.state);
    EXPECT_EQ(c.undo, before.undo);
    // Pruned heights still have ids but no bodies.
    EXPECT_EQ(c.hash_at(1), std::optional((*blocks_)[1].hash()));
    // A start below the first kept body gives nothing, even though heights 3 and 4 are in range,
    // so a caller never receives a run that silently begins later than asked.
    EXPECT_TRUE(c.blocks_from(1, 5).empty());
    EXPECT_EQ(c.blocks_from(3, 5).size(), 2u);
    EXPECT_EQ(c.block_count(), 5u);

    // The horizon is the ledger just below the first kept body.
    Chain three = testing::fresh_chain();
    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(three.apply_block_inner((*blocks_)[i], (*blocks_)[i].header.timestamp_unix, std::nullopt));
    }
    ASSERT_TRUE(c.horizon.has_value());
    EXPECT_EQ(c.horizon->utxo.entries(), three.state.utxo.entries());
    EXPECT_EQ(c.horizon->kernels, three.state.kernels);
    EXPECT_EQ(c.horizon->minted, three.state.minted);
    EXPECT_EQ(c.horizon->height, 2u);

    // Pruning again folds on top of the horizon; keep 0 keeps one body.
    auto more = c.prune_keep(0);
    ASSERT_TRUE(more);
    EXPECT_EQ(*more, 1u);
    // One more body folds: first_height goes from 3 to 4, the horizon height from 2 to 3 and its
    // work from 180 to 240.
    EXPECT_EQ(c.first_height, 4u);
    EXPECT_EQ(c.blocks.size(), 1u);
    EXPECT_EQ(c.horizon_work, Work{4 * 60});
    EXPECT_EQ(c.horizon->height, 3u);
    EXPECT_EQ(c.horizon->minted, 4 * INITIAL_REWARD_DARKS);
}

TEST_F(MinedChainTest, FailedPruneChangesNothing) {
    Chain c = *chain_;
    // A second body that spends nothing the horizon holds cannot fold.
    ledger::Input ghost;
    ghost.commit.bytes.fill(0x5a);
    // The body at height 0 still folds before this one fails, so a prune that wrote to the chain
    // as it went would be caught half done.
    c.blocks[1].body.inputs.push_back(ghost);
    // Taken after the ghost input is added, so the comparison shows only what the prune itself
    // changed.
    const Chain before = c;

    auto r = c.prune_keep(1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ConsensusError::Kind::Ledger);
    EXPECT_EQ(r.error().message(), "ledger: input " + ghost.commit.to_hex() + " does not exist in the UTXO set");
    EXPECT_EQ(c.blocks, before.blocks);
    EXPECT_EQ(c.first_height, 0u);
    EXPECT_FALSE(c.horizon.has_value());
    EXPECT_EQ(c.horizon_work, Work{0});
}

}  // namespace
}  // namespace consensus
