// Building a template with 511 real pool payments on a devnet ledger, next
// to a coinbase-only template and the re-check fallback that one bad
// payment among the 511 sets off. A build creates the coinbase range proof
// and applies the whole body to a copy of the ledger, verifying every range
// proof and signature in it; that verification is most of the cost.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

#include "../../tests/consensus/pool_fixture.h"
#include "consensus/template.h"

namespace {

using namespace consensus;

struct Setup {
    testing::SeededChain seeded;
    std::vector<ledger::Transaction> payments;  // 511, one per coin
};

const Setup& setup() {
    static const Setup s = [] {
        try {
            std::vector<std::uint64_t> values(MAX_POOL_TXS_PER_BLOCK, 1'000'000);
            Setup out{testing::seeded_chain(25, values, 511'000'000), {}};
            out.payments = testing::spend_each(out.seeded.coins, testing::wallet(2).address(), 10'000);
            return out;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "setup: %s\n", e.what());
            std::abort();
        }
    }();
    return s;
}

const crypto::Address& payout() {
    static const crypto::Address a = testing::wallet(1).address();
    return a;
}

void run(benchmark::State& state, std::vector<ledger::Transaction> candidates, std::size_t expected_pool_txs) {
    const Setup& s = setup();
    for (auto _ : state) {
        auto built = build_template_filtering(s.seeded.chain, payout(), candidates, testing::T0);
        if (!built) {
            state.SkipWithError(built.error().message().c_str());
            break;
        }
        if (built->block_template.candidate.body.inputs.size() != expected_pool_txs) {
            state.SkipWithError("unexpected template");
            break;
        }
    }
}

void BM_TemplateCoinbaseOnly(benchmark::State& state) { run(state, {}, 0); }
BENCHMARK(BM_TemplateCoinbaseOnly)->Unit(benchmark::kMillisecond);

void BM_Template511Payments(benchmark::State& state) { run(state, setup().payments, 511); }
BENCHMARK(BM_Template511Payments)->Unit(benchmark::kMillisecond)->Iterations(3);

// One of the 511 locked past the next height: the first build fails, each
// candidate is re-checked alone, the second build succeeds with 510.
void BM_Template511OneLocked(benchmark::State& state) {
    std::vector<ledger::Transaction> candidates = setup().payments;
    const auto& coin = setup().seeded.coins[255];
    candidates[255] = testing::spend(coin, testing::wallet(2).address(), {coin.value - 10'000}, 10'000, 1'000);
    run(state, std::move(candidates), 510);
}
BENCHMARK(BM_Template511OneLocked)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
