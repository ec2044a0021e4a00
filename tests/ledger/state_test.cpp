/*
 * Drives the ledger state through blocks and transactions built by the chain fixture, checking
 * what is accepted, what is refused and with which words. The devnet tests start from an applied
 * genesis block whose coin of 1,000 can be spent from height 10. Refusals of whole blocks mostly
 * go through one helper that compares the message and then the entire state with a copy taken
 * beforehand. Further tests undo blocks newest first, replay them by the state-only path, and put
 * single transactions to the mempool check.
 */
#include "ledger/state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/generators.h"
#include "ledger/chain_fixture.h"
#include "ledger/state_fingerprint.h"
#include "types/amount.h"

namespace ledger {
namespace {

using testing::Chain;
using testing::Coin;
using testing::Piece;
using testing::SpendOptions;
using Kind = LedgerError::Kind;
using crypto::OutputFeature;
using types::NetworkId;

// The tests hand this to each block themselves, so no emission schedule is involved and expected
// totals are plain multiples of 1,000.
constexpr std::uint64_t SUBSIDY = 1'000;

// Devnet: maturity 10, binding fork 20, size fork 40.
constexpr std::uint64_t MATURE = 10;
// The first height at which the binding rules apply on devnet; 19 would still be judged by the
// older ones.
constexpr std::uint64_t BOUND = 20;

// A braced initialiser would copy its element, and pieces do not copy, so the piece is moved in.
std::vector<Piece> one(Piece p) {
    std::vector<Piece> v;
    v.push_back(std::move(p));
    return v;
}

// The transaction of a piece without its coins (pieces own secrets and
// do not copy).
Piece tx_only(const Piece& p) {
    // Lets one transaction go into several blocks, for instance a refused one and then an accepted
    // one. The list of created coins stays empty in the copy.
    Piece copy;
    copy.tx = p.tx;
    return copy;
}

// Spends a single coin into outputs of the given values. Nothing adjusts the amounts: values and
// fee have to add up to the coin, as 990 + 10 = 1,000 does for genesis, or the block will not
// balance.
Piece spend_one(const Chain& chain, const Coin& coin, std::vector<std::uint64_t> values, const SpendOptions& options) {
    const Coin* coins[] = {&coin};
    return chain.spend(coins, values, options);
}

// A refused block leaves every member as it was; only the cached leaf
// version may have followed the block's height.
void expect_refused(Chain& chain, const BlockBody& body, std::uint64_t h, std::uint64_t subsidy,
                    const std::string& message) {
    LedgerState before = chain.state();
    before.utxo.set_leaf_v2(before.coinbase_leaves_at(h));
    const auto r = chain.apply(body, h, subsidy);
    // Returns from this helper before the error of a successful result is read. The calling test
    // carries on, since a fatal assertion leaves only the function it stands in.
    ASSERT_FALSE(r) << "expected: " << message;
    EXPECT_EQ(r.error().message(), message);
    EXPECT_TRUE(chain.state() == before) << "state changed by a refused block: " << message;
}

// GoogleTest builds a new fixture object for each test, so each starts from its own chain with
// just the genesis block applied and may change the state freely.
class DevnetChain : public ::testing::Test {
protected:
    void SetUp() override {
        // The last argument receives the coin of the block's coinbase, with which the tests later
        // spend it. If the apply fails, the fatal assertion in SetUp keeps the test body from
        // running.
        genesis_body = chain.block(0, SUBSIDY, {}, &genesis);
        ASSERT_TRUE(chain.apply(genesis_body, 0, SUBSIDY));
    }

    Chain chain{NetworkId::Devnet};
    // Kept because later tests reuse its output and its kernel to build duplicates, and the replay
    // needs the whole block.
    BlockBody genesis_body;
    Coin genesis;  // 1,000 darks, spendable from height 10
};

TEST(LedgerState, ForNetwork) {
    struct Row {
        NetworkId network;
        std::uint64_t maturity;
        types::Height binding, size;
    };
    for (const Row& row : {Row{NetworkId::Mainnet, 1'440, 500'000, 720'000}, Row{NetworkId::Testnet, 60, 0, 0},
                           Row{NetworkId::Devnet, 10, 20, 40}}) {
        const LedgerState s = LedgerState::for_network(row.network);
        EXPECT_EQ(s.coinbase_maturity, row.maturity);
        EXPECT_EQ(s.binding_fork_height, row.binding);
        EXPECT_EQ(s.size_fork_height, row.size);
        EXPECT_EQ(s.height, 0u);
        EXPECT_EQ(s.minted, 0u);
        EXPECT_EQ(s.tx_count, 0u);
        EXPECT_EQ(s.kernels.sum, crypto::Bytes32{});
        EXPECT_TRUE(s.utxo.empty());
        // Holds for testnet too, although its size fork is at height 0: a new state starts with
        // version-2 leaves, and applying blocks switches them.
        EXPECT_FALSE(s.utxo.coinbase_leaves());
        EXPECT_EQ(s.utxo_root(), types::Hash256{});
    }
}

TEST_F(DevnetChain, AppliesBlocksAndKeepsTheTotals) {
    EXPECT_EQ(chain.state().minted, SUBSIDY);
    EXPECT_EQ(chain.state().tx_count, 1u);
    const auto* entry = chain.state().utxo.get(genesis.commit);
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(entry->is_coinbase);
    EXPECT_EQ(entry->height, 0u);
    EXPECT_EQ(entry->output_pk, genesis.output_pk);

    // With a subsidy the fee is burned and the coinbase claims the subsidy.
    const auto pay = one(spend_one(chain, genesis, {600, 390}, {.fee = 10}));
    // The height goes from 0 straight to 10; the state does not ask for consecutive heights, which
    // lets the tests jump to the height a rule needs.
    chain.mine(MATURE, SUBSIDY, pay);
    EXPECT_EQ(chain.state().minted, 2 * SUBSIDY);
    EXPECT_EQ(chain.state().burned, 10u);
    // One transaction from genesis, plus the coinbase and the payment of this block.
    EXPECT_EQ(chain.state().tx_count, 3u);
    EXPECT_EQ(chain.state().height, MATURE);
    // The genesis coin is gone; the outputs of 600 and 390 and the new coinbase remain.
    EXPECT_EQ(chain.state().utxo.size(), 3u);
    EXPECT_FALSE(chain.state().utxo.contains(genesis.commit));
    EXPECT_FALSE(chain.state().utxo.get(pay[0].created[0].commit)->is_coinbase);

    // Without a subsidy the coinbase collects the fees; neither total moves.
    const auto fee_only = one(spend_one(chain, pay[0].created[0], {595}, {.fee = 5}));
    // The subsidy is 0, so the coinbase claims the fee of 5. It is paid out again instead of
    // burned, and hence burned stays at 10.
    chain.mine(MATURE + 1, 0, fee_only);
    EXPECT_EQ(chain.state().minted, 2 * SUBSIDY);
    EXPECT_EQ(chain.state().burned, 10u);
    // The unspent coins are now 390, 1,000, 595 and 5, together 1,990, which equals 2,000 minted
    // less 10 burned.
    EXPECT_TRUE(utxo::verify_supply_invariant(chain.state().utxo, chain.state().kernels.sum, chain.state().minted,
                                              chain.state().burned));
}

// Pins both sides of the limit for a coin created at 0 with a maturity of 10: height 9 is refused
// and height 10 is accepted. The same payment serves twice, because a refused block spends
// nothing.
TEST_F(DevnetChain, CoinbaseMaturity) {
    const auto pay = one(spend_one(chain, genesis, {1'000}, {}));
    expect_refused(chain, chain.block(MATURE - 1, SUBSIDY, pay), MATURE - 1, SUBSIDY,
                   "immature coinbase: created at 0, spend attempted at 9");
    EXPECT_TRUE(chain.apply(chain.block(MATURE, SUBSIDY, pay), MATURE, SUBSIDY));
}

TEST_F(DevnetChain, DoubleSpendsAndUnknownInputs) {
    std::vector<Piece> twice;
    // Each spend balances by itself, 990 + 10 and 980 + 20, and the set still holds the coin. The
    // shared input is the one thing wrong.
    twice.push_back(spend_one(chain, genesis, {990}, {.fee = 10}));
    twice.push_back(spend_one(chain, genesis, {980}, {.fee = 20}));
    expect_refused(chain, chain.block(MATURE, SUBSIDY, twice), MATURE, SUBSIDY, "double spend within block");

    const auto pay = one(spend_one(chain, genesis, {1'000}, {}));
    // Applying the payment removes the genesis coin from the set, so the next attempt is reported
    // as a missing input and not as a double spend.
    chain.mine(MATURE, SUBSIDY, pay);
    // The same coin again, now against the set.
    const auto again = one(spend_one(chain, genesis, {1'000}, {}));
    expect_refused(chain, chain.block(MATURE + 1, SUBSIDY, again), MATURE + 1, SUBSIDY,
                   "input " + genesis.commit.to_hex() + " does not exist in the UTXO set");

    // A coin the chain never saw.
    Coin stranger = genesis.clone();
    // The clone keeps the secrets and value of the genesis coin and changes the commitment alone.
    // Inputs are looked up by commitment, so the set does not know this one.
    stranger.commit = crypto::Commitment::create(1'000, crypto::Scalar::from_u64(5));
    const auto unknown = one(spend_one(chain, stranger, {1'000}, {}));
    expect_refused(chain, chain.block(MATURE + 1, SUBSIDY, unknown), MATURE + 1, SUBSIDY,
                   "input " + stranger.commit.to_hex() + " does not exist in the UTXO set");
}

// The expected reward is the subsidy, or the block's fees once the subsidy is 0. With a fee of 10,
// a claim of 1,010 is refused against 1,000, and a claim of 1,000 against 10. The coinbase kernel
// must also name the exact height of its block, neither the one before nor the one after.
TEST_F(DevnetChain, CoinbaseClaimAndBinding) {
    const auto fees = one(spend_one(chain, genesis, {990}, {.fee = 10}));
    const std::uint64_t h = MATURE;
    struct Case {
        const char* name;
        std::uint64_t claim, bound_to, subsidy;
        std::string message;
    };
    const Case cases[] = {
        {"subsidy plus fees", SUBSIDY + 10, h, SUBSIDY, "block reward 1010 does not match consensus schedule 1000"},
        {"fees while minting stops", SUBSIDY, h, 0, "block reward 1000 does not match consensus schedule 10"},
        {"bound to the next height", SUBSIDY, h + 1, SUBSIDY, "coinbase kernel bound to height 11, block is at 10"},
        {"bound to an earlier height", SUBSIDY, h - 1, SUBSIDY, "coinbase kernel bound to height 9, block is at 10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Piece> pieces;
        // The coinbase is made for the height and claim of the case, while the block is applied at
        // h, so the two can disagree.
        pieces.push_back(chain.coinbase(c.bound_to, c.claim, false));
        // Built anew for each case, because the piece in fees cannot be copied into another
        // vector.
        pieces.push_back(spend_one(chain, genesis, {990}, {.fee = 10}));
        expect_refused(chain, Chain::pool(pieces), h, c.subsidy, c.message);
    }
    // The claim that matches the schedule passes.
    EXPECT_TRUE(chain.apply(chain.block(h, 0, fees), h, 0));
}

TEST_F(DevnetChain, CoinbaseCountsAndShape) {
    const std::uint64_t h = 1;
    using Out = std::pair<std::uint64_t, OutputFeature>;
    // 500 + 500 still equals the claimed 1,000, so the number of coinbase outputs is the fault and
    // not the amount.
    const Out two_coinbase[] = {{500, OutputFeature::Coinbase}, {500, OutputFeature::Coinbase}};
    expect_refused(chain, Chain::pool(one(chain.coinbase_with(h, SUBSIDY, false, two_coinbase))), h, SUBSIDY,
                   "block has 2 coinbase output(s), expected exactly 1");
    // Again the full 1,000, but in an output without the coinbase feature, so the count is 0.
    const Out no_coinbase[] = {{1'000, OutputFeature::Plain}};
    expect_refused(chain, Chain::pool(one(chain.coinbase_with(h, SUBSIDY, false, no_coinbase))), h, SUBSIDY,
                   "block has 0 coinbase output(s), expected exactly 1");

    // Two coinbase kernels, or none at all, are both a missing coinbase.
    std::vector<Piece> two_kernels;
    two_kernels.push_back(chain.coinbase(h, SUBSIDY, false));
    two_kernels.push_back(chain.coinbase(h, SUBSIDY, false));
    expect_refused(chain, Chain::pool(two_kernels), h, SUBSIDY, "first transaction must be the coinbase");
    const auto plain_only = one(spend_one(chain, genesis, {1'000}, {}));
    expect_refused(chain, Chain::pool(plain_only), h, SUBSIDY, "first transaction must be the coinbase");

    BlockBody no_kernels = chain.block(h, SUBSIDY);
    // A body with outputs but no kernels is reported as lacking its coinbase.
    no_kernels.kernels.clear();
    expect_refused(chain, no_kernels, h, SUBSIDY, "first transaction must be the coinbase");
    BlockBody no_outputs = chain.block(h, SUBSIDY);
    // With the outputs gone the body counts as empty, even though its coinbase kernel is still
    // there.
    no_outputs.outputs.clear();
    expect_refused(chain, no_outputs, h, SUBSIDY, "block contains no transactions");
}

// Checks the cap from both sides. Starting 1,000 below it, a subsidy of 1,000 lands exactly on the
// cap and passes; starting one unit higher, the same subsidy goes over by one and is refused.
TEST(LedgerState, MintingStopsAtTheCap) {
    // minted − burned stays equal to the coins held, so the totals can be
    // moved together without breaking the supply equation.
    Chain at_cap(NetworkId::Devnet);
    at_cap.state().minted = at_cap.state().burned = types::MAX_SUPPLY_DARKS - SUBSIDY;
    EXPECT_TRUE(at_cap.apply(at_cap.block(0, SUBSIDY), 0, SUBSIDY));
    EXPECT_EQ(at_cap.state().minted, types::MAX_SUPPLY_DARKS);

    Chain over(NetworkId::Devnet);
    over.state().minted = over.state().burned = types::MAX_SUPPLY_DARKS - SUBSIDY + 1;
    expect_refused(over, over.block(0, SUBSIDY), 0, SUBSIDY,
                   "minting this block would exceed the 90,000,000 CORVA hard cap");
}

TEST_F(DevnetChain, KernelsAndOutputsAreVerified) {
    const std::uint64_t h = MATURE;
    const auto pay = one(spend_one(chain, genesis, {990}, {.fee = 10}));
    const BlockBody good = chain.block(h, SUBSIDY, pay);
    // A canonical body is sorted, so the payment's kernel may come before or after that of the
    // coinbase. It is found by its feature; the block holds exactly these two.
    const std::size_t plain_kernel = good.kernels[0].feature == crypto::KernelFeature::Plain ? 0 : 1;
    const std::size_t plain_output = good.outputs[0].features == OutputFeature::Plain ? 0 : 1;

    struct Case {
        const char* name;
        // A plain function pointer suffices because the mutations capture nothing; the positions
        // found above are passed in.
        void (*mutate)(BlockBody&, std::size_t kernel, std::size_t output);
        std::string message;
    };
    const Case cases[] = {
        {"swapped outputs", [](BlockBody& b, std::size_t, std::size_t) { std::swap(b.outputs[0], b.outputs[1]); },
         "block body is not in canonical order"},
        {"reward on a plain kernel", [](BlockBody& b, std::size_t k, std::size_t) { b.kernels[k].reward_darks = 1; },
         "invalid kernel"},
        {"excess signature", [](BlockBody& b, std::size_t k, std::size_t) { b.kernels[k].excess_sig.s[3] ^= 1; },
         "invalid kernel signature"},
        {"one-time key", [](BlockBody& b, std::size_t, std::size_t o) { b.outputs[o].output_pk.fill(0xFF); },
         "malformed output"},
        {"range proof", [](BlockBody& b, std::size_t, std::size_t o) { b.outputs[o].range_proof[100] ^= 1; },
         "invalid range proof"},
        {"sender signature", [](BlockBody& b, std::size_t, std::size_t o) { b.outputs[o].sender_sig.s[0] ^= 1; },
         "invalid output sender signature"},
        {"input signature", [](BlockBody& b, std::size_t, std::size_t) { b.inputs[0].sig.s[0] ^= 1; },
         "invalid input signature"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case damages one thing in a fresh copy of a body that is valid, as the last line of
        // the test confirms by applying it. The message therefore belongs to that damage.
        BlockBody body = good;
        c.mutate(body, plain_kernel, plain_output);
        expect_refused(chain, body, h, SUBSIDY, c.message);
    }

    // Proofs are bound to the network: testnet's context refuses them.
    LedgerState copy = chain.state();
    // Calls the state directly, so that a context other than the chain's own can be passed, and
    // does so on a copy to leave the chain as it was.
    EXPECT_EQ(copy.apply_block(good, h, SUBSIDY, types::domain(NetworkId::Testnet)).error().message(),
              "invalid range proof");
    EXPECT_TRUE(chain.apply(good, h, SUBSIDY));
}

TEST_F(DevnetChain, KernelLockAndBalance) {
    const std::uint64_t h = MATURE;
    // A kernel locked until 11 is refused at 10. The end of the test shows the limit is inclusive:
    // a lock of 10 passes at 10.
    const auto locked = one(spend_one(chain, genesis, {990}, {.fee = 10, .lock_height = h + 1}));
    expect_refused(chain, chain.block(h, SUBSIDY, locked), h, SUBSIDY, "kernel locked until height 11");

    // 991 + 10 is 1,001, one more than the coin spent.
    const auto unbalanced = one(spend_one(chain, genesis, {991}, {.fee = 10}));
    expect_refused(chain, chain.block(h, SUBSIDY, unbalanced), h, SUBSIDY, "aggregate block does not balance");

    const auto at_height = one(spend_one(chain, genesis, {990}, {.fee = 10, .lock_height = h}));
    EXPECT_TRUE(chain.apply(chain.block(h, SUBSIDY, at_height), h, SUBSIDY));
}

TEST_F(DevnetChain, DuplicateOutputs) {
    const std::uint64_t h = MATURE;
    // The genesis output again while it is still unspent.
    BlockBody body = chain.block(h, SUBSIDY);
    // The genesis coin is 10 blocks old here but not spent by this body, so its commitment is
    // still in the set.
    body.outputs.push_back(genesis_body.outputs[0]);
    // An output pushed at the end may stand out of order, and that has a refusal of its own.
    // Sorting again leaves the duplicate as the fault.
    body.canonicalise();
    expect_refused(chain, body, h, SUBSIDY, "duplicate output commitment " + genesis.commit.to_hex());

    // Two identical outputs inside one block.
    const auto pay = one(spend_one(chain, genesis, {990}, {.fee = 10}));
    BlockBody twin = chain.block(h, SUBSIDY, pay);
    const crypto::Output copy = pay[0].tx.outputs[0];
    // The body already holds this output through the payment, and the set does not have it, so the
    // clash lies wholly inside the block.
    twin.outputs.push_back(copy);
    twin.canonicalise();
    expect_refused(chain, twin, h, SUBSIDY, "duplicate output commitment " + copy.commit.to_hex());
}

// Goes through the rules that start at height 20 one refusal at a time, then mines a block that
// meets them all. Since refusals leave the state alone, the genesis coin stays available for that
// last block.
TEST_F(DevnetChain, BindingRulesFromTheFork) {
    const std::uint64_t h = BOUND;
    const Piece bound = spend_one(chain, genesis, {990}, {.fee = 10, .binding = true, .kernel_offset = true});

    // The amounts are right, but the input carries no key signature, which is required from this
    // height.
    const auto unbound = one(spend_one(chain, genesis, {990}, {.fee = 10}));
    expect_refused(chain, chain.block(h, SUBSIDY, unbound), h, SUBSIDY, "invalid input key signature");

    // A coinbase without its stealth excess breaks the key balance.
    std::vector<Piece> bare_coinbase;
    bare_coinbase.push_back(chain.coinbase(h, SUBSIDY, false));
    bare_coinbase.push_back(tx_only(bound));
    expect_refused(chain, Chain::pool(bare_coinbase), h, SUBSIDY, "binding: missing or invalid stealth excess");

    // 990 plus such a fee cannot equal the 1,000 spent, so the body does not balance either. The
    // message shows that the range of the fee is judged first.
    const auto huge_fee = one(spend_one(chain, genesis, {990}, {.fee = types::MAX_SUPPLY_DARKS + 1, .binding = true}));
    expect_refused(chain, chain.block(h, SUBSIDY, huge_fee), h, SUBSIDY, "kernel fee out of range");

    // A coinbase that hides part of its reward in a plain output balances,
    // but its coinbase output does not open to the reward.
    using Out = std::pair<std::uint64_t, OutputFeature>;
    // 995 + 5 equals the reward of 1,000, so only the check on the coinbase output itself can
    // notice the split.
    const Out split[] = {{995, OutputFeature::Coinbase}, {5, OutputFeature::Plain}};
    expect_refused(chain, Chain::pool(one(chain.coinbase_with(h, SUBSIDY, true, split))), h, SUBSIDY,
                   "coinbase output does not open to the coinbase amount");
    // The same split is accepted at height 10: below the fork a balanced block with one coinbase
    // output is enough.
    EXPECT_TRUE(chain.apply(Chain::pool(one(chain.coinbase_with(MATURE, SUBSIDY, false, split))), MATURE, SUBSIDY));

    chain.mine(h, SUBSIDY, one(tx_only(bound)));
    EXPECT_FALSE(chain.state().utxo.contains(genesis.commit));
}

TEST_F(DevnetChain, BelowTheForkABoundBodyCountsAsUnbound) {
    const std::uint64_t h = MATURE;
    auto pay = one(spend_one(chain, genesis, {990}, {.fee = 10, .binding = true}));
    BlockBody body = chain.block(h, SUBSIDY, pay);
    ASSERT_TRUE(body.is_bound());
    // Neither the key signature nor the stealth offset is looked at.
    body.inputs[0].key_sig->s[0] ^= 1;
    body.stealth_offset->fill(0xFF);
    // A copy to compare with afterwards: apply disregards the binding fields at this height but
    // must not strip them from the caller's body.
    const BlockBody given = body;
    EXPECT_TRUE(chain.apply(body, h, SUBSIDY));
    EXPECT_EQ(body, given);

    // Nor is the kernel offset used: a body that needs it does not balance.
    const auto needs_offset =
        one(spend_one(chain, pay[0].created[0], {980}, {.fee = 10, .binding = true, .kernel_offset = true}));
    expect_refused(chain, chain.block(h + 1, SUBSIDY, needs_offset), h + 1, SUBSIDY,
                   "aggregate block does not balance");
}

// Corrupts the totals by hand and expects the next block to be refused with the state untouched.
// The same body is used throughout and passes at the end, once both totals are restored.
TEST_F(DevnetChain, BrokenTotalsAreCaughtBeforeAnythingChanges) {
    const std::uint64_t h = MATURE;
    const auto pay = one(spend_one(chain, genesis, {990}, {.fee = 10}));
    const BlockBody body = chain.block(h, SUBSIDY, pay);

    // Minted says 1,001 while the coins add up to 1,000, and a valid block carries that difference
    // along.
    chain.state().minted += 1;  // one dark that no coin carries
    expect_refused(chain, body, h, SUBSIDY,
                   "supply: SUPPLY INVARIANT VIOLATED \u2014 coins exist that were never minted");
    chain.state().minted -= 1;

    const std::uint64_t burned = chain.state().burned;
    // The block burns a fee of 10, and only 5 more fit into 64 bits, so the sum would wrap round.
    chain.state().burned = UINT64_MAX - 5;
    expect_refused(chain, body, h, SUBSIDY, "arithmetic overflow");
    chain.state().burned = burned;
    EXPECT_TRUE(chain.apply(body, h, SUBSIDY));
}

// Bodies whose only fault, if any, is their size: the limits are judged
// before anything is decoded, so placeholder records do.
BlockBody sized(std::size_t inputs, std::size_t outputs, std::size_t kernels, std::size_t payload) {
    BlockBody body;
    body.inputs.assign(inputs, tx::Input{});  // equal keys stand in any order
    body.kernels.assign(kernels, crypto::TxKernel{});
    body.outputs.resize(outputs);
    for (std::size_t i = 0; i < outputs; ++i) {
        auto& c = body.outputs[i].commit.bytes;
        // Writes the index with its high byte first, so commitments rise with i and the outputs
        // are distinct and sorted: 300 is 0x012C and gives bytes 1 and 44. Two bytes cover 65,536
        // outputs; the largest case here asks for 4,097.
        c[0] = static_cast<std::uint8_t>(i >> 8);
        c[1] = static_cast<std::uint8_t>(i);
        body.outputs[i].payload.assign(payload, 0);
    }
    return body;
}

// From the size fork the limits are 1,024 inputs, 600 outputs, 256 kernels and 256 payload bytes
// per output; before it 4,096, 4,096 and 1,024, with a payload of 257 let through. The rows sit
// exactly on a limit or one past it, and just before or at a fork height.
TEST(LedgerState, AggregateSizeLimitsAtTheForks) {
    struct Case {
        NetworkId network;
        types::Height h;
        std::size_t inputs, outputs, kernels, payload;
        bool refused;
    };
    const Case cases[] = {
        {NetworkId::Mainnet, 720'000, 1'024, 600, 256, 256, false},
        {NetworkId::Mainnet, 720'000, 1'025, 1, 1, 0, true},
        {NetworkId::Mainnet, 720'000, 0, 601, 1, 0, true},
        {NetworkId::Mainnet, 720'000, 0, 1, 257, 0, true},
        {NetworkId::Mainnet, 720'000, 0, 1, 1, 257, true},
        {NetworkId::Mainnet, 719'999, 4'096, 4'096, 1'024, 257, false},
        {NetworkId::Mainnet, 719'999, 4'097, 1, 1, 0, true},
        {NetworkId::Mainnet, 719'999, 0, 4'097, 1, 0, true},
        {NetworkId::Mainnet, 719'999, 0, 1, 1'025, 0, true},
        {NetworkId::Devnet, 39, 0, 601, 1, 300, false},
        {NetworkId::Devnet, 40, 0, 601, 1, 0, true},
        {NetworkId::Testnet, 0, 0, 1, 1, 257, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << types::fmt(c.network) << " at " << c.h << ": " << c.inputs << "/"
                                          << c.outputs << "/" << c.kernels << " payload " << c.payload);
        LedgerState state = LedgerState::for_network(c.network);
        const auto r =
            state.apply_block(sized(c.inputs, c.outputs, c.kernels, c.payload), c.h, SUBSIDY, types::domain(c.network));
        // Placeholder records never make a valid block, so each case fails. What differs is
        // whether the size limits are the reason, and that is what the flag states.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind == Kind::SizeLimits, c.refused) << r.error().message();
    }
}

// Records the state, root and fingerprint before each of three blocks, at heights 10, 39 and 40,
// then rewinds them and compares at each step. The run crosses the binding fork at 20 and the size
// fork at 40, so the leaf version has to come back as well.
TEST_F(DevnetChain, RewindRestoresEveryMemberAcrossTheForks) {
    struct Before {
        LedgerState state;
        types::Hash256 root, fingerprint;
        StateUndo undo;
    };
    std::vector<Before> history;
    const auto apply = [&](const BlockBody& body, std::uint64_t h, std::uint64_t subsidy) {
        // The undo is taken from the state as it stands before the block, so this call has to come
        // ahead of the apply.
        auto undo = chain.state().capture_undo(body);
        ASSERT_TRUE(undo);
        history.push_back(
            {chain.state(), chain.state().utxo_root(), state_fingerprint::state_fingerprint(chain.state()), *undo});
        const auto r = chain.apply(body, h, subsidy);
        ASSERT_TRUE(r) << r.error().message();
    };

    // Splits 1,000 into 600 and 390 with a fee of 10, giving each of the two later blocks a coin
    // of its own to spend.
    auto a = one(spend_one(chain, genesis, {600, 390}, {.fee = 10}));
    apply(chain.block(MATURE, SUBSIDY, a), MATURE, SUBSIDY);
    auto b = one(spend_one(chain, a[0].created[0], {595}, {.fee = 5, .binding = true, .kernel_offset = true}));
    apply(chain.block(39, 0, b), 39, 0);
    // Height 39 is past the binding fork but still below the size fork, so the leaves keep their
    // older version; the block at 40 switches them.
    ASSERT_FALSE(chain.state().utxo.coinbase_leaves());
    auto c = one(spend_one(chain, a[0].created[1], {380}, {.fee = 10, .binding = true, .kernel_offset = true}));
    apply(chain.block(40, SUBSIDY, c), 40, SUBSIDY);
    ASSERT_TRUE(chain.state().utxo.coinbase_leaves());

    // Newest first, each block with its own undo.
    while (!history.empty()) {
        const Before& before = history.back();
        // An undo fits only the state its own block left behind, hence newest first.
        chain.state().rewind(before.undo);
        EXPECT_TRUE(chain.state() == before.state) << "at height " << before.state.height;
        EXPECT_EQ(chain.state().utxo_root(), before.root);
        EXPECT_EQ(state_fingerprint::state_fingerprint(chain.state()), before.fingerprint);
        // Has to come last, because before refers to the element this destroys.
        history.pop_back();
    }
    // After three rewinds only the genesis block is left applied, with version-2 leaves and its
    // coin unspent again.
    EXPECT_FALSE(chain.state().utxo.coinbase_leaves());
    EXPECT_TRUE(chain.state().utxo.contains(genesis.commit));
}

// Applies four blocks in full, then feeds the same bodies to the state-only path on a new state
// and expects an equal state and fingerprint. The second half lists what that path refuses by
// itself.
TEST_F(DevnetChain, StateOnlyReplayReachesTheSameState) {
    struct Block {
        BlockBody body;
        std::uint64_t h, subsidy;
    };
    // SetUp has applied the genesis block to the chain already, but the replay starts from nothing
    // and needs it first.
    std::vector<Block> blocks = {{genesis_body, 0, SUBSIDY}};
    const auto add = [&](BlockBody body, std::uint64_t h, std::uint64_t subsidy) {
        const auto r = chain.apply(body, h, subsidy);
        ASSERT_TRUE(r) << r.error().message();
        // The body is moved away only after the apply has read it.
        blocks.push_back({std::move(body), h, subsidy});
    };
    auto a = one(spend_one(chain, genesis, {600, 390}, {.fee = 10}));
    // Below the binding fork a stray kernel offset is ignored by both ways.
    BlockBody stray_offset = chain.block(MATURE, SUBSIDY, a);
    stray_offset.kernel_offset = crypto::Scalar::from_u64(3).bytes();
    add(std::move(stray_offset), MATURE, SUBSIDY);
    auto b = one(spend_one(chain, a[0].created[0], {595}, {.fee = 5, .binding = true, .kernel_offset = true}));
    add(chain.block(BOUND, 0, b), BOUND, 0);
    auto c = one(spend_one(chain, a[0].created[1], {380}, {.fee = 10, .binding = true, .kernel_offset = true}));
    // Height 41 lies past the size fork at 40, so the replay has to switch the leaf version too.
    add(chain.block(41, SUBSIDY, c), 41, SUBSIDY);

    LedgerState replay = LedgerState::for_network(NetworkId::Devnet);
    for (const Block& block : blocks) {
        // Unlike apply_block, this call takes no network context.
        const auto r = replay.apply_block_state_only(block.body, block.h, block.subsidy);
        ASSERT_TRUE(r) << r.error().message();
    }
    EXPECT_TRUE(replay == chain.state());
    EXPECT_EQ(state_fingerprint::state_fingerprint(replay), state_fingerprint::state_fingerprint(chain.state()));

    // What the replay still refuses, leaving the state alone.
    const LedgerState before = replay;
    // Offers a body at height 42, after the last block at 41, and compares the whole state with
    // the copy. Each body below is an applied block altered to reach one refusal, or simply
    // offered again.
    const auto refused = [&](BlockBody body, const std::string& message) {
        const auto r = replay.apply_block_state_only(body, 42, SUBSIDY);
        ASSERT_FALSE(r) << message;
        EXPECT_EQ(r.error().message(), message);
        EXPECT_TRUE(replay == before);
    };
    BlockBody no_kernels = blocks[1].body;
    // The state-only path calls a body without kernels empty, where the full apply reports a
    // missing coinbase.
    no_kernels.kernels.clear();
    refused(no_kernels, "block contains no transactions");
    BlockBody two_coinbase = blocks[1].body;
    // The block has its own coinbase kernel, so the one from genesis makes two.
    two_coinbase.kernels.push_back(genesis_body.kernels[0]);
    refused(two_coinbase, "first transaction must be the coinbase");
    refused(blocks[1].body, "input " + genesis.commit.to_hex() + " does not exist in the UTXO set");
    BlockBody twice = blocks[3].body;
    tx::Input unspent;
    // The output of 380 is still unspent in the replayed state, so the lookup finds it and the
    // repetition is what gets refused.
    unspent.commit = c[0].created[0].commit;
    twice.inputs = {unspent, unspent};
    refused(twice, "double spend within block");
    // An output the set holds already, or one created twice: the set would
    // refuse the second copy, so the body is refused before anything changes.
    BlockBody recreates = blocks[3].body;
    // The block's input was spent when the block was replayed. Left in, it would be reported as
    // missing instead of the duplicate output.
    recreates.inputs.clear();
    refused(recreates, "duplicate output commitment " + recreates.outputs[0].commit.to_hex());
    BlockBody created_twice = blocks[3].body;
    created_twice.inputs.clear();
    // The set no longer holds the genesis coin, spent at height 10, so the duplicate is found
    // within the body itself.
    created_twice.outputs = {genesis_body.outputs[0], genesis_body.outputs[0]};
    refused(created_twice, "duplicate output commitment " + genesis_body.outputs[0].commit.to_hex());
}

// Puts single transactions to the mempool check, each with a height and the expected message. All
// of them run against the same state, which must be unchanged at the end, so the order of the
// cases does not matter.
TEST_F(DevnetChain, MempoolChecks) {
    // Two separate coin objects with one commitment give a transaction that names the same input
    // twice; its output of 2,000 matches their combined value, so the sums are not at fault.
    const Coin coins_twice[] = {genesis.clone(), genesis.clone()};
    const Coin* twice[] = {&coins_twice[0], &coins_twice[1]};
    const std::uint64_t values[] = {2'000};
    Coin stranger = genesis.clone();
    stranger.commit = crypto::Commitment::create(1'000, crypto::Scalar::from_u64(5));

    struct Case {
        const char* name;
        Piece piece;
        types::Height h;
        std::string message;  // empty: admitted
    };
    // Filled by push_back, because an initialiser list would copy the cases and the pieces in them
    // do not copy.
    std::vector<Case> cases;
    cases.push_back({"plain spend", spend_one(chain, genesis, {990}, {.fee = 10}), MATURE, ""});
    cases.push_back(
        {"coinbase", chain.coinbase(MATURE, SUBSIDY, false), MATURE, "coinbase transaction offered to the mempool"});
    cases.push_back({"immature", spend_one(chain, genesis, {990}, {.fee = 10}), MATURE - 1,
                     "immature coinbase: created at 0, spend attempted at 9"});
    cases.push_back({"locked", spend_one(chain, genesis, {990}, {.fee = 10, .lock_height = MATURE + 1}), MATURE,
                     "kernel locked until height 11"});
    cases.push_back({"lock reached", spend_one(chain, genesis, {990}, {.fee = 10, .lock_height = MATURE}), MATURE, ""});
    cases.push_back({"same input twice", chain.spend(twice, values, {}), MATURE, "double spend within block"});
    cases.push_back({"unknown input", spend_one(chain, stranger, {1'000}, {}), MATURE,
                     "input " + stranger.commit.to_hex() + " does not exist in the UTXO set"});
    Piece bad_sig = spend_one(chain, genesis, {990}, {.fee = 10});
    bad_sig.tx.inputs[0].sig.s[0] ^= 1;
    cases.push_back({"input signature", std::move(bad_sig), MATURE, "invalid input signature"});
    // A transaction that carries every binding field has its key checked
    // even below the fork.
    Piece bad_key = spend_one(chain, genesis, {990}, {.fee = 10, .binding = true});
    bad_key.tx.inputs[0].key_sig->s[0] ^= 1;
    cases.push_back({"key signature below the fork", std::move(bad_key), MATURE, "invalid input key signature"});
    cases.push_back({"no input key from the fork", spend_one(chain, genesis, {990}, {.fee = 10}), BOUND,
                     "invalid input key signature"});
    cases.push_back(
        {"bound spend from the fork", spend_one(chain, genesis, {990}, {.fee = 10, .binding = true}), BOUND, ""});
    Piece big_payload = spend_one(chain, genesis, {990}, {.fee = 10, .binding = true});
    // 257 bytes is one over the limit that applies from height 40. The next two cases offer the
    // same transaction at 40 and at 39, so the height alone decides.
    big_payload.tx.outputs[0].payload.resize(257);
    // Has to be copied here, before the original is moved into the case list.
    Piece big_payload_before = tx_only(big_payload);
    cases.push_back({"payload after the size fork", std::move(big_payload), 40, "block exceeds aggregate size limits"});
    cases.push_back({"payload before the size fork", std::move(big_payload_before), 39, ""});
    Piece existing = spend_one(chain, genesis, {990}, {.fee = 10});
    // The transaction spends the genesis coin and also creates it again. It is still refused,
    // since outputs are compared with the set as it stands, before the spend.
    existing.tx.outputs.push_back(genesis_body.outputs[0]);
    cases.push_back({"output already unspent", std::move(existing), MATURE,
                     "duplicate output commitment " + genesis.commit.to_hex()});

    const LedgerState before = chain.state();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = chain.state().check_tx_state(c.piece.tx, c.h);
        if (c.message.empty()) {
            EXPECT_TRUE(r) << r.error().message();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.message);
        }
    }
    EXPECT_TRUE(chain.state() == before);
}

// The mempool must refuse what no block could include, with the block's
// own words.
TEST_F(DevnetChain, LockedKernelIsRefusedByMempoolAndBlockAlike) {
    const Piece locked = spend_one(chain, genesis, {990}, {.fee = 10, .lock_height = 15});
    // A braced list needs a single element type, so the literal 14 is spelled out to match MATURE.
    // Heights 10 and 14 are both below the lock of 15, the second by one.
    for (const std::uint64_t h : {MATURE, std::uint64_t{14}}) {
        const auto mempool = chain.state().check_tx_state(locked.tx, h);
        ASSERT_FALSE(mempool);
        LedgerState copy = chain.state();
        // The transaction is copied without its coins, as it is needed again in the next pass and
        // in the check at height 15.
        const auto block = copy.apply_block(chain.block(h, SUBSIDY, one(tx_only(locked))), h, SUBSIDY, chain.ctx());
        ASSERT_FALSE(block);
        // Compares the errors themselves, not just their wording.
        EXPECT_EQ(mempool.error(), block.error());
        EXPECT_EQ(mempool.error().message(), "kernel locked until height 15");
    }
    EXPECT_TRUE(chain.state().check_tx_state(locked.tx, 15));
}

TEST_F(DevnetChain, InputKeysAndSignatureChecks) {
    // No inputs give an empty list of keys, not an error.
    EXPECT_TRUE(chain.state().input_keys({})->empty());

    const Piece pay = spend_one(chain, genesis, {990}, {.fee = 10, .binding = true});
    const auto& inputs = pay.tx.inputs;
    const auto keys = chain.state().input_keys(inputs);
    ASSERT_TRUE(keys);
    ASSERT_EQ(keys->size(), 1u);
    // The key looked up for an input is the one-time key of the coin it spends, read from the set.
    EXPECT_EQ((*keys)[0], genesis.output_pk);
    EXPECT_TRUE(verify_input_signatures(inputs, *keys, true));

    // One input with no keys is refused as a bad signature; a missing key does not let the input
    // pass unchecked.
    EXPECT_EQ(verify_input_signatures(inputs, {}, false).error().kind, Kind::InvalidInputSignature);
    // The generator is a well-formed point, so the refusal comes from the signature not matching
    // and not from decoding the key.
    const crypto::Bytes32 wrong[] = {crypto::G().encode()};
    EXPECT_EQ(verify_input_signatures(inputs, wrong, false).error().kind, Kind::InvalidInputSignature);

    std::vector<tx::Input> unkeyed = inputs;
    // The ordinary signature is untouched. The last argument decides whether the absent key
    // signature matters: false accepts the input, true refuses it.
    unkeyed[0].key_sig.reset();
    EXPECT_TRUE(verify_input_signatures(unkeyed, *keys, false));
    EXPECT_EQ(verify_input_signatures(unkeyed, *keys, true).error().kind, Kind::InvalidInputKeySignature);

    std::vector<tx::Input> unknown = inputs;
    unknown[0].commit = crypto::Commitment::create(1, crypto::Scalar::from_u64(1));
    // The error carries the commitment that was not found, so the whole value is compared and not
    // just its kind.
    EXPECT_EQ(chain.state().input_keys(unknown).error(), LedgerError::missing_input(unknown[0].commit));
}

// Both testnet forks are at height 0, so the first block must already meet the binding rules and a
// bare coinbase is refused. The leaves are the exception: they stay at version 2 after genesis and
// change with the block at height 1.
TEST(LedgerState, TestnetBindsFromGenesisButKeepsVersion2LeavesThere) {
    Chain bare(NetworkId::Testnet);
    expect_refused(bare, Chain::pool(one(bare.coinbase(0, SUBSIDY, false))), 0, SUBSIDY,
                   "binding: missing or invalid stealth excess");

    Chain chain(NetworkId::Testnet);
    chain.mine(0, SUBSIDY);
    EXPECT_FALSE(chain.state().utxo.coinbase_leaves());
    EXPECT_EQ(chain.state().utxo_root(), chain.state().utxo.root_with(false));
    chain.mine(1, SUBSIDY);
    EXPECT_TRUE(chain.state().utxo.coinbase_leaves());
    EXPECT_EQ(chain.state().utxo_root(), chain.state().utxo.root_with(true));
    // Shows that the two versions give different roots for this set; if they agreed, the
    // comparison above would not prove which one is in use.
    EXPECT_NE(chain.state().utxo_root(), chain.state().utxo.root_with(false));
}

// Pins the exact wording of the errors, on which the refusal tests above rely. Kinds without data
// come from one common factory, while those carrying numbers, a commitment or a nested error have
// factories of their own. The largest 64-bit height must print unsigned, and a commitment prints
// as 64 hex digits with its first byte first.
TEST(LedgerError, Messages) {
    const std::pair<LedgerError, const char*> cases[] = {
        {LedgerError::of(Kind::EmptyBlock), "block contains no transactions"},
        {LedgerError::of(Kind::MissingCoinbase), "first transaction must be the coinbase"},
        {LedgerError::of(Kind::CoinbaseNotFirst), "coinbase must be the first transaction"},
        {LedgerError::of(Kind::MultipleCoinbase), "more than one coinbase in block"},
        {LedgerError::of(Kind::CoinbaseInMempool), "coinbase transaction offered to the mempool"},
        {LedgerError::reward_mismatch(5, 6), "block reward 5 does not match consensus schedule 6"},
        {LedgerError::of(Kind::MintExceedsCap), "minting this block would exceed the 90,000,000 CORVA hard cap"},
        {LedgerError::missing_input(crypto::Commitment{}),
         "input 0000000000000000000000000000000000000000000000000000000000000000 does not exist in the UTXO set"},
        {LedgerError::of(Kind::DoubleSpend), "double spend within block"},
        {LedgerError::duplicate_output(crypto::Commitment{{0xAB}}),
         "duplicate output commitment ab00000000000000000000000000000000000000000000000000000000000000"},
        {LedgerError::immature_coinbase(3, 4), "immature coinbase: created at 3, spend attempted at 4"},
        {LedgerError::kernel_locked(18446744073709551615u), "kernel locked until height 18446744073709551615"},
        {LedgerError::of(Kind::MalformedKernelExcess), "malformed kernel excess"},
        {LedgerError::of(Kind::NotCanonical), "block body is not in canonical order"},
        {LedgerError::of(Kind::SizeLimits), "block exceeds aggregate size limits"},
        {LedgerError::of(Kind::MalformedOutput), "malformed output"},
        {LedgerError::of(Kind::InvalidRangeProof), "invalid range proof"},
        {LedgerError::of(Kind::InvalidKernel), "invalid kernel"},
        {LedgerError::of(Kind::InvalidKernelSignature), "invalid kernel signature"},
        {LedgerError::of(Kind::InvalidSenderSignature), "invalid output sender signature"},
        {LedgerError::of(Kind::InvalidInputSignature), "invalid input signature"},
        {LedgerError::of(Kind::Unbalanced), "aggregate block does not balance"},
        {LedgerError::coinbase_height_mismatch(7, 8), "coinbase kernel bound to height 7, block is at 8"},
        {LedgerError::coinbase_output_count(0), "block has 0 coinbase output(s), expected exactly 1"},
        {LedgerError::of(Kind::Overflow), "arithmetic overflow"},
        {LedgerError::in_tx(0, tx::TxError::NoOutputs), "transaction 0: transaction has no outputs"},
        {LedgerError::supply(SupplyError::HardCapExceeded),
         "supply: total minted exceeds the 90,000,000 CORVA hard cap"},
        {LedgerError::binding(tx::TxError::KeyImbalance), "binding: key balance does not hold"},
        {LedgerError::of(Kind::InvalidInputKeySignature), "invalid input key signature"},
        {LedgerError::of(Kind::CoinbaseNotOpening), "coinbase output does not open to the coinbase amount"},
        {LedgerError::of(Kind::FeeOutOfRange), "kernel fee out of range"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

}  // namespace
}  // namespace ledger
