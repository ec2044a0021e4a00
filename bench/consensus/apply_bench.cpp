// apply_block_inner on a devnet block with a coinbase and three payments:
// with a precomputed proof-of-work verdict (what the node does after a
// batch precheck) and with the proof of work hashed in the call.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <exception>

#include "../../tests/consensus/devnet_fixture.h"

namespace {

using namespace consensus;

struct Setup {
    Chain chain;
    Block block;
};

Setup make_setup() {
    const auto miner = testing::wallet(1);
    const auto friend_keys = testing::wallet(2);
    Chain c = testing::fresh_chain();
    // Coinbases mature after 10 blocks on devnet.
    const auto mined = testing::grow(c, 12, miner.address());
    std::vector<ledger::Transaction> txs;
    for (std::size_t i = 0; i < 3; ++i) {
        txs.push_back(
            testing::pay(testing::coinbase_coin(mined[i], miner), miner, friend_keys.address(), 100'000'000, 10'000));
    }
    Block b = testing::mine_next(c, miner.address(), std::move(txs));
    return Setup{std::move(c), std::move(b)};
}

const Setup& setup() {
    static const Setup s = [] {
        try {
            return make_setup();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "setup: %s\n", e.what());
            std::abort();
        }
    }();
    return s;
}

void run(benchmark::State& state, bool verdict) {
    const Setup& s = setup();
    const std::optional<PowVerdict> v =
        verdict ? std::optional(PowVerdict{s.block.hash(), pow_params(testing::DEVNET), true}) : std::nullopt;
    for (auto _ : state) {
        state.PauseTiming();
        Chain c = s.chain;
        Block b = s.block;
        state.ResumeTiming();
        const std::uint64_t now = b.header.timestamp_unix;
        auto r = c.apply_block_inner(std::move(b), now, v);
        if (!r) state.SkipWithError(r.error().message().c_str());
    }
    state.SetLabel("coinbase + 3 payments");
}

void BM_ApplyBlockInnerWithVerdict(benchmark::State& state) { run(state, true); }
void BM_ApplyBlockInnerFull(benchmark::State& state) { run(state, false); }
BENCHMARK(BM_ApplyBlockInnerWithVerdict)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyBlockInnerFull)->Unit(benchmark::kMillisecond);

}  // namespace
