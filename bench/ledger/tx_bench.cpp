/*
 * Times the life of one small payment: building it, checking its shape, verifying its stateless
 * rules and computing its id. The checking and id benchmarks build their transaction once before
 * the loop, so construction stays out of their figures. Building and verifying share one context
 * string, which has to match for the payment to be accepted.
 */
#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <vector>

#include "crypto/commit.h"
#include "crypto/keys.h"
#include "ledger/builder.h"
#include "ledger/tx.h"

namespace {

using namespace ledger;

constexpr std::string_view CTX = "corvantis:devnet:v8";

// The tag fills the whole seed, so equal tags give the same wallet; the payment uses 2 for the
// recipient and 1 for the change.
crypto::Address address(std::uint8_t tag) {
    std::array<std::uint8_t, 32> seed;
    seed.fill(tag);
    return crypto::WalletKeys::from_seed(seed).address();
}

// A fully bound payment spending two coins into a recipient and a change output.
tx::Transaction two_in_two_out() {
    std::vector<builder::Spendable> coins;
    // Neither coin covers 1,001,000 alone, so both are spent: 1,100,000 less the amount and the
    // fee leaves 99,000 of change.
    for (std::uint64_t v : {700'000u, 400'000u}) {
        builder::Spendable c;
        c.value = v;
        c.blind = crypto::Secret<crypto::Scalar>(crypto::Scalar::random());
        c.key = crypto::Secret<crypto::Scalar>(crypto::Scalar::random());
        c.commit = crypto::Commitment::create(v, c.blind.get());
        coins.push_back(std::move(c));
    }
    builder::PaymentParams p;
    p.recipient = address(2);
    p.change = address(1);
    p.amount = 1'000'000;
    p.fee = 1'000;
    p.ctx = CTX;
    p.use_kernel_offset = true;
    auto built = builder::build_payment(coins, p);
    if (!built) std::abort();
    return std::move(*built);
}

void BM_VerifyStatelessRules2In2Out(benchmark::State& state) {
    const tx::Transaction t = two_in_two_out();
    for (auto _ : state) {
        auto r = t.verify_stateless_rules(CTX, true);
        if (!r) state.SkipWithError("valid transaction refused");
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_VerifyStatelessRules2In2Out)->Unit(benchmark::kMicrosecond);

void BM_CheckShape2In2Out(benchmark::State& state) {
    const tx::Transaction t = two_in_two_out();
    for (auto _ : state) {
        auto r = t.check_shape();
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_CheckShape2In2Out)->Unit(benchmark::kMicrosecond);

void BM_Txid2In2Out(benchmark::State& state) {
    const tx::Transaction t = two_in_two_out();
    for (auto _ : state) benchmark::DoNotOptimize(t.txid());
}
BENCHMARK(BM_Txid2In2Out)->Unit(benchmark::kMicrosecond);

// Each iteration also derives both addresses and creates the two coins with their commitments.
void BM_BuildPayment2In2Out(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(two_in_two_out());
}
BENCHMARK(BM_BuildPayment2In2Out)->Unit(benchmark::kMicrosecond);

}  // namespace
