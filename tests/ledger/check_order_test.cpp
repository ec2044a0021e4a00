// The signature and proof checks of a block run on workers and in batches;
// whatever the thread count, the error reported is the first one the rule
// order meets. Each case breaks one or more things at chosen positions of a
// block with many outputs and several inputs and kernels.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/pow.h"
#include "ledger/chain_fixture.h"
#include "ledger/state.h"
#include "ledger/workers.h"

namespace ledger {
namespace {

using testing::Chain;
using testing::Coin;
using testing::Piece;
using types::NetworkId;

constexpr std::uint64_t SUBSIDY = 1'000;
constexpr std::uint64_t H = 11;  // devnet: genesis matures at 10, binding from 20

// 1, 2, the node's default and more threads than there are tasks.
std::vector<std::size_t> thread_counts() { return {1, 2, crypto::pow::default_threads(), 64}; }

class CheckOrder : public ::testing::Test {
protected:
    void SetUp() override {
        Coin genesis;
        ASSERT_TRUE(chain.apply(chain.block(0, SUBSIDY, {}, &genesis), 0, SUBSIDY));
        // Height 10 splits the genesis coin into eight; height 11 spends
        // all eight into many outputs, so its body has several inputs and
        // enough range proofs for several batches.
        const Coin* g[] = {&genesis};
        std::vector<Piece> split;
        split.push_back(chain.spend(g, std::vector<std::uint64_t>(8, 125), {}));
        ASSERT_TRUE(chain.apply(chain.block(10, SUBSIDY, split), 10, SUBSIDY));
        for (const Coin& c : split[0].created) coins.push_back(c.clone());

        std::vector<const Coin*> in;
        for (const Coin& c : coins) in.push_back(&c);
        good = body_paying(in, std::vector<std::uint64_t>(OUTPUTS - 1, 40), 80);
        unbalanced = body_paying(in, std::vector<std::uint64_t>(OUTPUTS - 1, 41), 80);
    }

    static constexpr std::size_t OUTPUTS = 24;  // paid outputs; the block adds the coinbase's

    BlockBody body_paying(std::span<const Coin* const> in, const std::vector<std::uint64_t>& values,
                          std::uint64_t fee) {
        std::vector<Piece> pieces;
        pieces.push_back(chain.spend(in, values, {.fee = fee}));
        return chain.block(H, SUBSIDY, pieces);
    }

    std::string outcome(const BlockBody& body, std::size_t threads) const {
        LedgerState copy = chain.state();
        const auto r = copy.apply_block(body, H, SUBSIDY, chain.ctx(), threads);
        return r ? "accepted" : r.error().message();
    }

    // How the answers worked out ahead were come by.
    enum class Ahead : std::uint8_t { SpentKeys, NoKeys, WrongKeys, OtherHeight };

    // The outcome with the body's checks worked out ahead, and whether the
    // state after it is the one apply_block reaches without them.
    std::string outcome_ahead(const BlockBody& body, std::size_t threads, Ahead how, bool& same_state) const {
        std::vector<std::optional<crypto::Bytes32>> keys;
        if (how != Ahead::NoKeys) {
            for (const auto& in : body.inputs) {
                const UtxoEntry* e = chain.state().utxo.get(in.commit);
                keys.push_back(e != nullptr ? std::optional(e->output_pk) : std::nullopt);
            }
        }
        if (how == Ahead::WrongKeys) std::rotate(keys.begin(), keys.begin() + 1, keys.end());
        const types::Height at = how == Ahead::OtherHeight ? H + 1 : H;
        const BodyChecks known = precheck_body(body, at, false, chain.ctx(), keys, threads);
        LedgerState plain = chain.state();
        LedgerState ahead = chain.state();
        const auto want = plain.apply_block(body, H, SUBSIDY, chain.ctx(), threads);
        const auto r = ahead.apply_block(body, H, SUBSIDY, chain.ctx(), threads, &known);
        same_state = plain == ahead && want.has_value() == r.has_value();
        return r ? "accepted" : r.error().message();
    }

    Chain chain{NetworkId::Devnet};
    std::vector<Coin> coins;
    BlockBody good;
    BlockBody unbalanced;
};

void break_proof(BlockBody& b, std::size_t o) { b.outputs[o].range_proof[200] ^= 1; }
void break_sender(BlockBody& b, std::size_t o) { b.outputs[o].sender_sig.s[0] ^= 1; }
void break_input(BlockBody& b, std::size_t i) { b.inputs[i].sig.s[0] ^= 1; }
void break_kernel(BlockBody& b, std::size_t k) { b.kernels[k].excess_sig.s[0] ^= 1; }
// A copy of the output before it: canonical (equal keys), and a duplicate
// found at position o, after that copy's own checks.
void duplicate(BlockBody& b, std::size_t o) { b.outputs[o] = b.outputs[o - 1]; }

TEST_F(CheckOrder, FirstErrorInRuleOrderAtEveryThreadCount) {
    ASSERT_EQ(good.outputs.size(), OUTPUTS);
    ASSERT_EQ(good.inputs.size(), 8u);
    ASSERT_EQ(good.kernels.size(), 2u);

    struct Case {
        const char* name;
        bool unbalanced;
        void (*mutate)(BlockBody&);
        const char* expected;
    };
    const Case cases[] = {
        {"valid", false, [](BlockBody&) {}, "accepted"},
        {"proof first", false, [](BlockBody& b) { break_proof(b, 0); }, "invalid range proof"},
        {"proof last", false, [](BlockBody& b) { break_proof(b, OUTPUTS - 1); }, "invalid range proof"},
        {"every proof", false,
         [](BlockBody& b) {
             for (std::size_t o = 0; o < OUTPUTS; ++o) break_proof(b, o);
         },
         "invalid range proof"},
        {"sender sig", false, [](BlockBody& b) { break_sender(b, 13); }, "invalid output sender signature"},
        {"input sig last", false, [](BlockBody& b) { break_input(b, 7); }, "invalid input signature"},
        {"kernel sig", false, [](BlockBody& b) { break_kernel(b, 1); }, "invalid kernel signature"},
        {"unbalanced", true, [](BlockBody&) {}, "aggregate block does not balance"},
        // Two faults: the earlier in rule order wins wherever the workers
        // happen to find them.
        {"sender before proof", false,
         [](BlockBody& b) {
             break_sender(b, 2);
             break_proof(b, 20);
         },
         "invalid output sender signature"},
        {"proof before sender", false,
         [](BlockBody& b) {
             break_proof(b, 2);
             break_sender(b, 20);
         },
         "invalid range proof"},
        {"proof of an output before its own sender sig", false,
         [](BlockBody& b) {
             break_sender(b, 9);
             break_proof(b, 9);
         },
         "invalid range proof"},
        {"last proof before first input", false,
         [](BlockBody& b) {
             break_input(b, 0);
             break_proof(b, OUTPUTS - 1);
         },
         "invalid range proof"},
        {"kernel before every output", false,
         [](BlockBody& b) {
             break_proof(b, 0);
             break_kernel(b, 1);
         },
         "invalid kernel signature"},
        {"proof before the balance", true, [](BlockBody& b) { break_proof(b, 17); }, "invalid range proof"},
        {"input sig before the balance", true, [](BlockBody& b) { break_input(b, 3); }, "invalid input signature"},
        // A cheap rule of the walk against a check on the workers.
        {"duplicate before proof", false,
         [](BlockBody& b) {
             duplicate(b, 5);
             break_proof(b, 6);
         },
         "duplicate output commitment "},
        {"proof before duplicate", false,
         [](BlockBody& b) {
             break_proof(b, 4);
             duplicate(b, 5);
         },
         "invalid range proof"},
        {"input sig after a duplicate", false,
         [](BlockBody& b) {
             break_input(b, 0);
             duplicate(b, 12);
         },
         "duplicate output commitment "},
    };
    for (const Case& c : cases) {
        BlockBody body = c.unbalanced ? unbalanced : good;
        c.mutate(body);
        for (const std::size_t threads : thread_counts()) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(threads) + " threads");
            const std::string got = outcome(body, threads);
            // The duplicate's message ends with the commitment in hex.
            EXPECT_EQ(got.substr(0, std::string(c.expected).size()), c.expected);
            // Answers worked out ahead change nothing, whether they are
            // taken, taken in part, or not taken at all.
            for (const Ahead how : {Ahead::SpentKeys, Ahead::NoKeys, Ahead::WrongKeys, Ahead::OtherHeight}) {
                SCOPED_TRACE("ahead " + std::to_string(static_cast<int>(how)));
                bool same_state = false;
                EXPECT_EQ(outcome_ahead(body, threads, how, same_state), got);
                EXPECT_TRUE(same_state);
            }
        }
    }
}

// The answers given are taken as they are (the caller vouches for the body):
// a planted failure shows, unless the answers are for another height or
// the input's key is not the one it spends.
TEST_F(CheckOrder, AnswersWorkedOutAheadAreTakenOnlyWhereTheyFit) {
    std::vector<std::optional<crypto::Bytes32>> keys;
    for (const auto& in : good.inputs) keys.push_back(chain.state().utxo.get(in.commit)->output_pk);
    const BodyChecks known = precheck_body(good, H, false, chain.ctx(), keys, 2);
    ASSERT_TRUE(known.sums);
    struct Case {
        const char* name;
        void (*plant)(BodyChecks&);
        const char* expected;
    };
    const Case cases[] = {
        {"as worked out", [](BodyChecks&) {}, "accepted"},
        {"a proof", [](BodyChecks& k) { k.range_proof[3] = BodyChecks::Failed; }, "invalid range proof"},
        {"an input", [](BodyChecks& k) { k.input_sig[5] = BodyChecks::Failed; }, "invalid input signature"},
        {"an input checked against another key",
         [](BodyChecks& k) {
             k.input_sig[5] = BodyChecks::Failed;
             k.input_keys[5]->at(0) ^= 1;
         },
         "accepted"},
        {"another height",
         [](BodyChecks& k) {
             k.range_proof[3] = BodyChecks::Failed;
             k.height = H + 1;
         },
         "accepted"},
        {"a sum", [](BodyChecks& k) { k.expected = std::nullopt; }, "malformed output"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BodyChecks planted = known;
        c.plant(planted);
        LedgerState copy = chain.state();
        const auto r = copy.apply_block(good, H, SUBSIDY, chain.ctx(), 2, &planted);
        EXPECT_EQ(r ? "accepted" : r.error().message(), c.expected);
    }
}

TEST(RunTasks, EveryTaskRunsOnceAtAnyThreadCount) {
    for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{37}}) {
        for (const std::size_t threads : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{64}}) {
            std::vector<std::atomic<int>> runs(count);
            run_tasks(count, threads, [&](std::size_t i) { runs[i].fetch_add(1); });
            for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << i << " of " << count;
        }
    }
}

TEST(RunTasks, AWorkerPanicReachesTheCaller) {
    for (const std::size_t threads : {std::size_t{1}, std::size_t{4}}) {
        std::atomic<int> ran{0};
        EXPECT_THROW(run_tasks(100, threads,
                               [&](std::size_t i) {
                                   ran.fetch_add(1);
                                   if (i == 10) throw std::runtime_error("worker fault");
                               }),
                     std::runtime_error);
        EXPECT_GE(ran.load(), 11);
    }
}

}  // namespace
}  // namespace ledger
