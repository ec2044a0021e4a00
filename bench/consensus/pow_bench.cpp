// The single-block proof-of-work test per network: one hasher allocation
// (32 / 8 / 1 MiB) and one Argon2id evaluation per call.
#include <benchmark/benchmark.h>

#include "consensus/block.h"
#include "consensus/params.h"

namespace {

void BM_PowIsValid(benchmark::State& state) {
    // The benchmark argument is the numeric value of the network, so the three registered runs
    // cover values 0, 1 and 2.
    const auto network = static_cast<types::NetworkId>(state.range(0));
    const consensus::PowParams params = consensus::pow_params(network);
    consensus::Block b;
    b.header.version = 8;
    b.header.difficulty = 60;
    std::uint64_t nonce = 0;
    for (auto _ : state) {
        // A new nonce each round makes every call work on a different header.
        b.header.nonce = nonce++;
        benchmark::DoNotOptimize(b.pow_is_valid(params));
    }
    state.SetLabel(std::string(types::fmt(network)));
}
BENCHMARK(BM_PowIsValid)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// With a reused hasher, as batches do.
void BM_PowVerdictReused(benchmark::State& state) {
    const auto network = static_cast<types::NetworkId>(state.range(0));
    // Constructed ahead of the loop, so its allocation is not timed. That is the difference from
    // BM_PowIsValid; the block fields match, which lets the two results be compared network by
    // network.
    crypto::pow::PowHasher hasher(consensus::pow_params(network));
    consensus::Block b;
    b.header.version = 8;
    b.header.difficulty = 60;
    std::uint64_t nonce = 0;
    for (auto _ : state) {
        b.header.nonce = nonce++;
        benchmark::DoNotOptimize(consensus::PowVerdict::compute_with(hasher, b));
    }
    state.SetLabel(std::string(types::fmt(network)));
}
BENCHMARK(BM_PowVerdictReused)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
