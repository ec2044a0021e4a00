/*
 * Builds block templates from a chain, a payout address and a list of candidate transactions, and
 * checks what they hold, what they refuse and what they pay. The path under test runs from the
 * candidate list through packing against the limits of the height, then through the build, where a
 * failing candidate is named in a rejected list instead of sinking the template. Many tests finish
 * by mining the candidate block and applying it to the chain it was built on, so the tip must not
 * move in between. The last test joins this to a real pool: admission, selection, mining and
 * removal of what was included.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "codec/json/writer.h"
#include "codec/records/records.h"
#include "consensus/mempool.h"
#include "consensus/pool_fixture.h"
#include "consensus/template.h"
#include "crypto/keys.h"
#include "crypto/stealth.h"
#include "types/amount.h"

namespace consensus {
namespace {

using ledger::Transaction;
using testing::T0;

// Built on first use and shared, so the address a template pays and the keys that later scan its
// coinbase belong to one wallet. The reference stays valid until the program ends.
const crypto::WalletKeys& miner() {
    static const crypto::WalletKeys keys = testing::wallet(1);
    return keys;
}

// What the coinbase of `body` pays to `keys`; none when it is not theirs.
std::optional<std::uint64_t> coinbase_value(const ledger::BlockBody& body, const crypto::WalletKeys& keys) {
    const auto view = crypto::ViewKey::from_keys(keys);
    for (const auto& o : body.outputs) {
        // Other outputs are passed over even when they belong to `keys`, so an ordinary payment to
        // the miner is never taken for the reward.
        if (o.features != crypto::OutputFeature::Coinbase) continue;
        auto found = crypto::stealth::scan_candidate(view, crypto::stealth::ScanCandidate::from_output(o));
        // The first match ends the scan; values are not summed. A coinbase worth zero gives an
        // optional holding 0, which differs from none: the case at the supply cap without fees
        // relies on that.
        if (found) return found->value;
    }
    return std::nullopt;
}

// Compares commitments one by one, which is a linear scan for each call.
bool body_spends(const ledger::BlockBody& body, const crypto::Commitment& c) {
    return std::any_of(body.inputs.begin(), body.inputs.end(), [&](const ledger::Input& in) { return in.commit == c; });
}

// Judges by inputs alone: outputs and kernels are not looked at, and a transaction without inputs
// would count as held.
bool body_holds(const ledger::BlockBody& body, const Transaction& t) {
    return std::all_of(t.inputs.begin(), t.inputs.end(),
                       [&](const ledger::Input& in) { return body_spends(body, in.commit); });
}

// Finds the nonce and hands the block to the chain: the full validation is
// the check that the template's roots, reward and timestamp are right.
void mine_and_apply(Chain& chain, const BlockTemplate& t, std::uint64_t now) {
    // The helper returns void because fatal assertions need it. A failure here leaves only the
    // helper, and the calling test carries on.
    ASSERT_EQ(t.parent, chain.tip_hash());
    // Mining changes the block, so it works on a copy and the template the caller holds keeps its
    // nonce of 0.
    Block b = t.candidate;
    testing::mine(b, pow_params(chain.network));
    const auto applied = chain.apply_block_inner(std::move(b), now, std::nullopt);
    ASSERT_TRUE(applied) << applied.error().message();
}

// --- the shape of a template ---------------------------------------------------------

TEST(Template, EmptyCandidateListGivesTheCoinbaseAlone) {
    struct Case {
        types::Height next_height;
        bool bound;  // from the binding fork (20) on
    };
    // Height 5 lies below the binding fork at 20 and height 25 above it. Everything but the two
    // stealth fields must come out the same on both sides.
    for (const Case c : {Case{5, false}, Case{25, true}}) {
        SCOPED_TRACE(c.next_height);
        auto seeded = testing::seeded_chain(c.next_height, {}, 0);
        Chain& chain = seeded.chain;
        const auto built = build_template_filtering(chain, miner().address(), {}, T0);
        ASSERT_TRUE(built) << built.error().message();
        EXPECT_TRUE(built->rejected.empty());

        const BlockTemplate& t = built->block_template;
        const BlockHeader& h = t.candidate.header;
        const ledger::BlockBody& body = t.candidate.body;
        EXPECT_EQ(h.version, 8u);
        EXPECT_EQ(h.height, c.next_height);
        EXPECT_EQ(h.prev_hash, chain.tip_hash());
        EXPECT_EQ(t.parent, chain.tip_hash());
        EXPECT_EQ(h.difficulty, chain.next_difficulty());
        EXPECT_EQ(h.nonce, 0u);
        EXPECT_EQ(h.timestamp_unix, T0);
        EXPECT_EQ(h.reward_darks, 600'000'000u);
        // The root has to cover the finished body, coinbase included; a root taken earlier would
        // fail when the block is applied.
        EXPECT_EQ(h.body_root, body.hash());

        EXPECT_TRUE(body.inputs.empty());
        ASSERT_EQ(body.outputs.size(), 1u);
        ASSERT_EQ(body.kernels.size(), 1u);
        const crypto::TxKernel& k = body.kernels[0];
        EXPECT_EQ(k.feature, crypto::KernelFeature::Coinbase);
        EXPECT_EQ(k.reward_darks, 600'000'000u);
        EXPECT_EQ(k.fee_darks, 0u);
        EXPECT_EQ(k.lock_height, c.next_height);
        // Compares an optional with a number, so a coinbase the miner cannot find fails here just
        // as a wrong amount does.
        EXPECT_EQ(coinbase_value(body, miner()), 600'000'000u);
        // The offset in the body and the excess in the kernel appear together or not at all. The
        // kernel offset below stays absent at both heights.
        EXPECT_EQ(body.stealth_offset.has_value(), c.bound);
        EXPECT_EQ(k.stealth_excess.has_value(), c.bound);
        EXPECT_FALSE(body.kernel_offset.has_value());

        mine_and_apply(chain, t, T0);
    }
}

TEST(Template, TimestampIsNowButAfterTheMedianTimePast) {
    Chain chain = testing::fresh_chain();
    testing::grow(chain, 3, miner().address());  // stamped T0, T0 + 15, T0 + 30
    // The stamps are T0, T0 + 15 and T0 + 30, so the middle one is T0 + 15 and the earliest stamp
    // allowed is T0 + 16.
    ASSERT_EQ(chain.median_time_past(), T0 + 15);
    struct Case {
        std::uint64_t now;
        std::uint64_t stamped;
    };
    // The stamp is the later of `now` and median + 1. A clock at 0 or exactly on the median is
    // lifted to T0 + 16, T0 + 16 is kept as it is, and T0 + 900 is used unchanged. No block is
    // applied between the cases, so the median stays put.
    for (const Case c : {Case{0, T0 + 16}, Case{T0 + 15, T0 + 16}, Case{T0 + 16, T0 + 16}, Case{T0 + 900, T0 + 900}}) {
        const auto t = build_template(chain, miner().address(), {}, c.now);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->candidate.header.timestamp_unix, c.stamped) << "now " << c.now;
    }
}

TEST(Template, CoinbasePaysTheSubsidyAndTheFeesOnlyWhenItIsGone) {
    constexpr std::uint64_t kCap = types::MAX_SUPPLY_DARKS;
    struct Case {
        const char* name;
        types::Height next_height;
        std::uint64_t minted;
        std::uint64_t fee;  // of one pool payment; 0 for none
        std::uint64_t paid;
    };
    // Each row fixes one branch of the reward. Height 7,500,000 halves 600,000,000 to 300,000,000.
    // A fee of 50,000 leaves the reward at 600,000,000 while a subsidy is paid, but becomes the
    // whole reward once the minted total stands at the cap. With 100 left below the cap, the
    // subsidy is cut to 100.
    const std::vector<Case> cases = {
        {"last block of the first era", 7'499'999, 0, 0, 600'000'000},
        {"first block after the halving", 7'500'000, 0, 0, 300'000'000},
        {"fees are burned while a subsidy is paid", 30, 0, 50'000, 600'000'000},
        {"only what is left below the cap", 30, kCap - 100, 0, 100},
        {"at the cap the miner gets the fees", 30, kCap, 50'000, 50'000},
        {"at the cap without fees the coinbase is empty", 30, kCap, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto seeded = testing::seeded_chain(c.next_height, {1'000'000}, c.minted);
        std::vector<Transaction> pool;
        if (c.fee != 0) {
            // Output and fee must add up to the coin: 950,000 + 50,000 = 1,000,000.
            pool.push_back(testing::spend(seeded.coins[0], testing::wallet(2).address(), {1'000'000 - c.fee}, c.fee));
        }
        const auto built = build_template_filtering(seeded.chain, miner().address(), pool, T0);
        ASSERT_TRUE(built) << built.error().message();
        ASSERT_TRUE(built->rejected.empty());
        const Block& b = built->block_template.candidate;
        // The same figure is checked in three places: the header, the value the miner can scan,
        // and the coinbase kernel below. Applying the block then shows that the chain computes it
        // too.
        EXPECT_EQ(b.header.reward_darks, c.paid);
        EXPECT_EQ(coinbase_value(b.body, miner()), c.paid);
        for (const auto& k : b.body.kernels) {
            if (k.feature == crypto::KernelFeature::Coinbase) {
                EXPECT_EQ(k.reward_darks, c.paid);
            }
        }
        mine_and_apply(seeded.chain, built->block_template, T0);
    }
}

TEST(Template, BelowTheBindingForkCandidatesEnterWithoutTheirBindingFields) {
    // Next height 10 is below the binding fork, while the spending helper still produces the bound
    // form.
    auto seeded = testing::seeded_chain(10, {1'000'000}, 1'000'000);
    const Transaction bound_payment = testing::spend(seeded.coins[0], testing::wallet(2).address(), {990'000}, 10'000);
    // Without this precondition the checks below could pass simply because there was nothing to
    // strip.
    ASSERT_TRUE(bound_payment.has_full_binding());

    const auto built = build_template_filtering(seeded.chain, miner().address(), {bound_payment}, T0);
    ASSERT_TRUE(built) << built.error().message();
    EXPECT_TRUE(built->rejected.empty());
    const ledger::BlockBody& body = built->block_template.candidate.body;
    ASSERT_EQ(body.inputs.size(), 1u);
    // Either field being present fails the check, so both must be gone; the kernel and body checks
    // below work the same way.
    EXPECT_FALSE(body.inputs[0].input_key || body.inputs[0].key_sig);
    for (const auto& k : body.kernels) EXPECT_FALSE(k.stealth_excess || k.stealth_sig);
    EXPECT_FALSE(body.stealth_offset || body.kernel_offset);
    EXPECT_FALSE(body.is_bound());
    // Shows that the payment still validates with its binding fields removed.
    mine_and_apply(seeded.chain, built->block_template, T0);
}

// --- packing candidates into the limits ------------------------------------------------------

Transaction with_counts(std::uint32_t base, std::size_t inputs, std::size_t outputs, std::size_t kernels = 1) {
    // Numbers the inputs and the outputs from `base` upward, so transactions with distant bases
    // share nothing. With base 5,000 and three inputs the spends are 5,000, 5,001 and 5,002.
    // Ranges that overlap would be treated as conflicts and blur a test about counts.
    std::vector<std::uint32_t> spends(inputs);
    std::vector<std::uint32_t> creates(outputs);
    for (std::size_t i = 0; i < inputs; ++i) spends[i] = base + static_cast<std::uint32_t>(i);
    for (std::size_t i = 0; i < outputs; ++i) creates[i] = base + static_cast<std::uint32_t>(i);
    Transaction t = testing::shell(spends, creates);
    t.kernels.resize(kernels);
    return t;
}

// One input and one output, both numbered `base`. The payload takes about two JSON characters per
// byte, so 1,600,000 bytes give some 3,200,000 characters, past the 3 MiB limit of 3,145,728.
Transaction with_payload(std::uint32_t base, std::size_t bytes) {
    Transaction t = testing::shell({base}, {base});
    t.outputs[0].payload.assign(bytes, 7);  // "7," per byte in JSON
    return t;
}

// Heights 39 and 40 sit on either side of the fork. The output figure leaves room for the
// coinbase: a block may hold 600 outputs from the fork on, so 599 remain for candidates.
TEST(TemplatePacking, LimitsFollowTheSizeFork) {
    const ledger::LedgerState devnet = ledger::LedgerState::for_network(types::NetworkId::Devnet);
    EXPECT_EQ(template_limits_at(devnet, 39), (TemplateLimits{4'096, 4'095, 1'023, false}));
    EXPECT_EQ(template_limits_at(devnet, 40), (TemplateLimits{1'024, 599, 255, true}));
}

// Separates two outcomes. A candidate too big for a block even alone is rejected by id, while one
// that merely does not fit beside those already taken appears in neither list and does not stop
// the packing.
TEST(TemplatePacking, RejectsWhatNoBlockHoldsAndSkipsWhatDoesNotFitBeside) {
    struct Case {
        const char* name;
        types::Height height;
        std::vector<Transaction> candidates;
        // An index found in neither list stands for a skipped candidate.
        std::vector<std::size_t> accepted;  // candidate indices
        std::vector<std::size_t> rejected;
    };
    // In the second row 1,000 + 25 = 1,025 inputs passes the limit of 1,024, so the second
    // candidate is skipped, yet 1,000 + 24 fits exactly and the third is taken. In the kernel row
    // 200 + 56 = 256 is one over 255. In the JSON total row two payloads of about 2,000,000
    // characters each do not fit together, but the tiny third one does. Conflicting inputs or
    // outputs also lead to a skip, not a rejection.
    const std::vector<Case> cases = {
        {"1,025 inputs from the size fork", 40, {with_counts(0, 1'025, 1), with_counts(5'000, 3, 1)}, {1}, {0}},
        {"inputs fitting alone but not beside the others are skipped",
         40,
         {with_counts(0, 1'000, 1), with_counts(2'000, 25, 1), with_counts(3'000, 24, 1)},
         {0, 2},
         {}},
        {"1,025 inputs below the size fork", 39, {with_counts(0, 1'025, 1)}, {0}, {}},
        {"600 outputs from the size fork", 40, {with_counts(0, 1, 600), with_counts(1'000, 1, 599)}, {1}, {0}},
        {"256 kernels from the size fork", 40, {with_counts(0, 1, 1, 256), with_counts(1'000, 1, 1, 255)}, {1}, {0}},
        {"kernel total past the limit", 40, {with_counts(0, 1, 1, 200), with_counts(1'000, 1, 1, 56)}, {0}, {}},
        {"257-byte payload from the size fork", 40, {with_payload(0, 257), with_payload(1, 256)}, {1}, {0}},
        {"257-byte payload below the size fork", 39, {with_payload(0, 257)}, {0}, {}},
        {"one JSON form over 3 MiB", 39, {with_payload(0, 1'600'000), with_payload(1, 10)}, {1}, {0}},
        {"JSON total over 3 MiB",
         39,
         {with_payload(0, 1'000'000), with_payload(1, 1'000'000), with_payload(2, 10)},
         {0, 2},
         {}},
        {"the same output created twice", 39, {testing::shell({1}, {9}), testing::shell({2}, {9})}, {0}, {}},
        {"the same input spent twice", 39, {testing::shell({1}, {1}), testing::shell({1}, {2})}, {0}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ledger::LedgerState devnet = ledger::LedgerState::for_network(types::NetworkId::Devnet);
        const PackedCandidates packed = pack_candidates(template_limits_at(devnet, c.height), c.candidates);
        std::vector<std::string> accepted;
        // Accepted transactions and expected indices are both turned into ids and compared as
        // lists, so the order of packing is checked as well as the choice.
        for (std::size_t i : c.accepted) accepted.push_back(pool_id(c.candidates[i]));
        std::vector<std::string> rejected;
        for (std::size_t i : c.rejected) rejected.push_back(pool_id(c.candidates[i]));
        std::vector<std::string> got;
        for (const auto& t : packed.accepted) got.push_back(pool_id(t));
        EXPECT_EQ(got, accepted);
        EXPECT_EQ(packed.rejected, rejected);
    }
}

TEST(TemplatePacking, TakesAt511AndSkipsTheRest) {
    std::vector<Transaction> candidates;
    for (std::uint32_t i = 0; i < 600; ++i) candidates.push_back(testing::shell({i}, {i}));
    const ledger::LedgerState devnet = ledger::LedgerState::for_network(types::NetworkId::Devnet);
    // At height 10 the limits are 4,096 inputs and 4,095 outputs, so 600 small candidates do not
    // reach them. What stops the packing is the cap on the number of transactions.
    const PackedCandidates packed = pack_candidates(template_limits_at(devnet, 10), candidates);
    EXPECT_EQ(packed.accepted.size(), 511u);
    EXPECT_TRUE(packed.rejected.empty());
    // Candidates are taken in list order, so the 511th, at index 510, is the last one in.
    EXPECT_EQ(packed.accepted.back(), candidates[510]);
}

TEST(TemplatePacking, JsonLengthIsTheCompactForm) {
    const Transaction t = testing::shell({1}, {1}, 5);
    // The length must equal that of the text the JSON writer produces, or the size limit would be
    // measured against something else. Past 3 MiB there is no length at all, as the next check
    // shows.
    EXPECT_EQ(tx_json_length(t), codec::json::to_text(t).size());
    EXPECT_EQ(tx_json_length(with_payload(0, 1'600'000)), std::nullopt);
}

// --- fallbacks when the pool holds a bad transaction -----------------------------------------

// A devnet chain at height 25 with four coins of 1,000,000 darks.
class TemplateFallback : public ::testing::Test {
protected:
    // Runs before each test, so a block applied in one test cannot move the tip for another. The
    // last argument is the minted total and equals the sum of the four coins.
    void SetUp() override {
        seeded_ = testing::seeded_chain(kNext, {1'000'000, 1'000'000, 1'000'000, 1'000'000}, 4'000'000);
    }

    // Spends a whole coin: 990,000 paid plus a fee of 10,000 makes 1,000,000. With the default
    // lock height of 0 the payment is open at once.
    Transaction pay(std::size_t coin, std::uint64_t lock_height = 0) const {
        return testing::spend(seeded_.coins[coin], testing::wallet(2).address(), {990'000}, 10'000, lock_height);
    }

    // Above the binding fork at 20 and below the size fork at 40, so payments keep their bound
    // form under the wider limits.
    static constexpr types::Height kNext = 25;
    testing::SeededChain seeded_;
};

TEST_F(TemplateFallback, OneBadCandidateIsRejectedAndTheOthersStay) {
    // A separate chain supplies a well-formed payment whose coin is missing from the chain under
    // test.
    auto elsewhere = testing::seeded_chain(kNext, {1'000'000}, 1'000'000);
    struct Case {
        const char* name;
        Transaction bad;
    };
    std::vector<Case> cases;
    cases.push_back({"spends a coin the chain does not hold",
                     testing::spend(elsewhere.coins[0], testing::wallet(2).address(), {990'000}, 10'000)});
    // Locked one block past the template: the ledger refuses it, so it must
    // never reach a template even when it sits in the pool.
    cases.push_back({"locked beyond the next height", pay(2, kNext + 1)});
    // Coin 2 is used by neither good payment, so the broken signature is the only reason to refuse
    // this one. A single flipped bit is enough.
    Transaction forged = pay(2);
    forged.inputs[0].sig.s[3] ^= 1;
    cases.push_back({"carries a broken input signature", forged});

    const Transaction good_a = pay(0);
    const Transaction good_b = pay(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Applying the block advances the chain, so each case starts from its own copy with the
        // coins still unspent.
        Chain chain = seeded_.chain;
        // The bad candidate stands between the good ones, which shows that those before and after
        // it both survive.
        const auto built = build_template_filtering(chain, miner().address(), {good_a, c.bad, good_b}, T0);
        ASSERT_TRUE(built) << built.error().message();
        EXPECT_EQ(built->rejected, std::vector<std::string>{pool_id(c.bad)});
        const ledger::BlockBody& body = built->block_template.candidate.body;
        EXPECT_TRUE(body_holds(body, good_a));
        EXPECT_TRUE(body_holds(body, good_b));
        EXPECT_FALSE(body_spends(body, c.bad.inputs[0].commit));
        // Two good payments and the coinbase, with one kernel each.
        EXPECT_EQ(body.kernels.size(), 3u);
        mine_and_apply(chain, built->block_template, T0);
    }
}

TEST_F(TemplateFallback, LockedCandidateIsTakenOnceItsHeightComes) {
    // A lock equal to the next height is already open; the test above shows that one block more is
    // refused. The limit is inclusive.
    const Transaction locked = pay(0, kNext);
    const auto built = build_template_filtering(seeded_.chain, miner().address(), {locked}, T0);
    ASSERT_TRUE(built);
    EXPECT_TRUE(built->rejected.empty());
    EXPECT_TRUE(body_holds(built->block_template.candidate.body, locked));
}

TEST_F(TemplateFallback, PairThatFailsOnlyTogetherIsSplitOneBuildAtATime) {
    // Two payments that each pass every check alone but cannot share a
    // block: the burned total sits just below the top of its range, so the
    // block that burns both fees overflows it. No real chain gets there; it
    // is the simplest ledger in which a pair of valid transactions clash.
    auto seeded = testing::seeded_chain(kNext, {600'001'000, 1'000'000}, 0);
    // Leaves room for exactly 600,000,000 more. The first fee fills it to UINT64_MAX, which still
    // fits, and the second fee of 1,000 would overflow it. Either fee alone stays in range.
    seeded.chain.state.burned = UINT64_MAX - 600'000'000;
    const Transaction burns_the_subsidy =
        testing::spend(seeded.coins[0], testing::wallet(2).address(), {1'000}, 600'000'000);
    const Transaction small = testing::spend(seeded.coins[1], testing::wallet(2).address(), {999'000}, 1'000);
    // Both must pass alone and fail together, otherwise the test would exercise the rejection of a
    // single bad candidate instead.
    ASSERT_TRUE(precheck_tx_typed(seeded.chain, burns_the_subsidy));
    ASSERT_TRUE(precheck_tx_typed(seeded.chain, small));
    ASSERT_FALSE(build_template(seeded.chain, miner().address(), {burns_the_subsidy, small}, T0));

    const auto built = build_template_filtering(seeded.chain, miner().address(), {burns_the_subsidy, small}, T0);
    ASSERT_TRUE(built) << built.error().message();
    // The later of the two is given up and the earlier one stays.
    EXPECT_EQ(built->rejected, std::vector<std::string>{pool_id(small)});
    EXPECT_TRUE(body_holds(built->block_template.candidate.body, burns_the_subsidy));
    EXPECT_FALSE(body_holds(built->block_template.candidate.body, small));
    mine_and_apply(seeded.chain, built->block_template, T0);
}

TEST_F(TemplateFallback, WhenNothingFromThePoolFitsTheCoinbaseStandsAlone) {
    // Locked until height 1,000, far past the template's 25. A pool with nothing usable is no
    // error: the miner still gets a valid block.
    const auto built = build_template_filtering(seeded_.chain, miner().address(), {pay(0, 1'000)}, T0);
    ASSERT_TRUE(built);
    EXPECT_EQ(built->rejected.size(), 1u);
    EXPECT_TRUE(built->block_template.candidate.body.inputs.empty());
    EXPECT_EQ(built->block_template.candidate.body.kernels.size(), 1u);
}

TEST_F(TemplateFallback, FailsOnlyWhenNotEvenTheCoinbaseCanBeMade) {
    crypto::Address nowhere;
    nowhere.scan.fill(0xff);  // not a point
    nowhere.spend.fill(0xff);
    // The fault lies in the payout address, so dropping candidates cannot help, and the error
    // reaches the caller although the pool payment is good.
    const auto built = build_template_filtering(seeded_.chain, nowhere, {pay(0)}, T0);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().kind, ConsensusError::Kind::Tx);
    EXPECT_EQ(built.error().message(), "tx: malformed commitment");
}

TEST_F(TemplateFallback, BuildRefusesADoubleSpendAgainstTheChain) {
    auto elsewhere = testing::seeded_chain(kNext, {1'000'000}, 1'000'000);
    const Transaction foreign = testing::spend(elsewhere.coins[0], testing::wallet(2).address(), {990'000}, 10'000);
    // Unlike the filtering build, this one drops nothing: a single input unknown to the chain
    // fails the whole template, good payment included.
    const auto built = build_template(seeded_.chain, miner().address(), {pay(0), foreign}, T0);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message(),
              "ledger: input " + elsewhere.coins[0].commit.to_hex() + " does not exist in the UTXO set");
}

// --- a full template ----------------------------------------------------------------------------

TEST(TemplateFull, SixHundredValidCandidatesFill511Places) {
    std::vector<std::uint64_t> values(600, 1'000'000);
    // The minted total covers the coins: 600 times 1,000,000.
    auto seeded = testing::seeded_chain(25, values, 600'000'000);
    const auto candidates = testing::spend_each(seeded.coins, testing::wallet(2).address(), 10'000);

    const auto built = build_template_filtering(seeded.chain, miner().address(), candidates, T0);
    ASSERT_TRUE(built) << built.error().message();
    // The 89 payments left over are valid and merely found no room, so they must not be reported;
    // the mining round below would drop them from the pool.
    EXPECT_TRUE(built->rejected.empty());
    const ledger::BlockBody& body = built->block_template.candidate.body;
    EXPECT_EQ(body.inputs.size(), 511u);
    // One kernel for each of the 511 payments plus that of the coinbase.
    EXPECT_EQ(body.kernels.size(), 512u);
    EXPECT_TRUE(body_holds(body, candidates[0]));
    EXPECT_TRUE(body_holds(body, candidates[510]));
    EXPECT_FALSE(body_holds(body, candidates[511]));
}

// --- end to end: pool, template, mining, the chain, and back to the pool --------------------

// The node's mining round: select, build, drop what the template refused,
// mine, apply, clean the pool.
struct Round {
    std::vector<std::string> rejected;
    Block block;
};

// Throws on failure because a function that returns a value cannot use the fatal assertions.
Round mine_round(Chain& chain, Mempool& pool, const crypto::Address& payout) {
    // One reading of the clock serves the build, the validation and the expiry, so the stamp is
    // never judged against a different time.
    const std::uint64_t now = testing::next_time(chain);
    auto built = build_template_filtering(chain, payout, pool.select_for_block(), now);
    if (!built) throw std::runtime_error(built.error().message());
    // Must come before the ids are moved into the result at the end.
    pool.drop_ids(built->rejected);
    Block b = built->block_template.candidate;
    testing::mine(b, pow_params(chain.network));
    if (chain.tip_hash() != built->block_template.parent) throw std::runtime_error("stale template");
    // Passes a copy, as the block is still needed to clean the pool and to be returned. The pool
    // is cleaned only after the chain has accepted the block, so a failed round loses no included
    // payment.
    if (auto applied = chain.apply_block_inner(b, now, std::nullopt); !applied) {
        throw std::runtime_error(applied.error().message());
    }
    pool.remove_included(b.body);
    pool.expire(now);
    return Round{std::move(built->rejected), std::move(b)};
}

// What the node does with a submitted transaction.
std::string admit(Mempool& pool, const Chain& chain, const Transaction& t, std::uint64_t now) {
    if (auto r = precheck_tx_typed(chain, t); !r) return r.error().message();
    if (auto r = relay_fee_ok(chain, t); !r) return r.error().message();
    const InsertOutcome outcome = pool.insert_checked(t, now);
    return outcome == InsertOutcome::Inserted ? "" : "code " + std::to_string(static_cast<int>(outcome));
}

TEST(TemplateEndToEnd, PaymentsTravelFromThePoolIntoMinedBlocks) {
    const crypto::WalletKeys& keys = miner();
    const crypto::WalletKeys friend_keys = testing::wallet(2);
    Chain chain = testing::fresh_chain();
    Mempool pool;

    // The loop mines heights 0 to 10, so here an index in `mined` equals the block's height. The
    // blocks mined at heights 11 and 12 are not added, which shifts later entries but leaves the
    // first ones usable.
    std::vector<Block> mined;
    while (chain.next_height() < 11) mined.push_back(mine_round(chain, pool, keys.address()).block);

    // Height 11, below the binding fork: a payment built by the wallet code
    // from the (now mature) first coinbase, and one locked until height 12.
    const Transaction payment =
        testing::pay(testing::coinbase_coin(mined[0], keys), keys, friend_keys.address(), 150'000'000, 20'000);
    const auto coin1 = testing::coinbase_coin(mined[1], keys);
    // Pays out all but the fee, so no change is left. The final 12 is the lock height, one above
    // the next block.
    const Transaction locked = testing::spend(coin1, friend_keys.address(), {coin1.value - 20'000}, 20'000, 12);
    EXPECT_EQ(admit(pool, chain, payment, T0), "");
    EXPECT_EQ(admit(pool, chain, locked, T0), "kernel locked until height 12");
    // Had it slipped into the pool anyway, the template turns it away.
    pool.txs.emplace(pool_id(locked), locked);
    ASSERT_EQ(pool.size(), 2u);

    Round r = mine_round(chain, pool, keys.address());
    EXPECT_EQ(r.rejected, std::vector<std::string>{pool_id(locked)});
    EXPECT_TRUE(body_holds(r.block.body, payment));
    EXPECT_FALSE(body_holds(r.block.body, locked));
    // The two leave by different ways: the payment because the block included it, the locked one
    // because the template rejected it.
    EXPECT_EQ(pool.size(), 0u);
    // The friend finds the payment in the chain's copy of the block.
    const auto view = crypto::ViewKey::from_keys(friend_keys);
    // Sums every output the friend can open, so change wrongly sent to the friend would show up as
    // an excess.
    std::uint64_t received = 0;
    for (const auto& o : chain.blocks.back().body.outputs) {
        if (auto found = crypto::stealth::scan_candidate(view, crypto::stealth::ScanCandidate::from_output(o))) {
            received += found->value;
        }
    }
    EXPECT_EQ(received, 150'000'000u);

    // At height 12 the lock has come: the same transaction is welcome now.
    EXPECT_EQ(admit(pool, chain, locked, T0), "");
    // This round mines height 12, the first at which the lock is open.
    r = mine_round(chain, pool, keys.address());
    EXPECT_TRUE(r.rejected.empty());
    EXPECT_TRUE(body_holds(r.block.body, locked));
    EXPECT_EQ(pool.size(), 0u);

    // From the binding fork on the bound form travels as it is.
    while (chain.next_height() < 21) mined.push_back(mine_round(chain, pool, keys.address()).block);
    const Transaction bound =
        testing::pay(testing::coinbase_coin(mined[2], keys), keys, friend_keys.address(), 70'000'000, 20'000);
    EXPECT_EQ(admit(pool, chain, bound, T0), "");
    // The pool already holds this transaction, so the chain checks pass again and the refusal
    // comes from the insertion.
    EXPECT_EQ(admit(pool, chain, bound, T0), "code 1");
    r = mine_round(chain, pool, keys.address());
    EXPECT_TRUE(body_holds(r.block.body, bound));
    EXPECT_TRUE(r.block.body.is_bound());
    EXPECT_EQ(pool.size(), 0u);
    // After payments, fees and rewards on both sides of the binding fork, the supply must still
    // balance.
    EXPECT_TRUE(chain.verify_supply());
}

}  // namespace
}  // namespace consensus
