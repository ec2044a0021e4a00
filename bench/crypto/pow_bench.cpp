#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <vector>

#include "crypto/pow.h"

namespace {

using crypto::pow::PowParams;

const std::vector<std::uint8_t> PREIMAGE(32, 0x5a);
// Met by about one hash in 2^64: the searches below always end by interrupt.
constexpr std::uint64_t UNREACHABLE = std::numeric_limits<std::uint64_t>::max();

PowParams params_of(std::int64_t network) {
    return crypto::pow::params_for(static_cast<types::NetworkId>(network));
}

void BM_PowHasherHash(benchmark::State& state) {
    crypto::pow::PowHasher hasher(params_of(state.range(0)));
    std::uint64_t nonce = 0;
    for (auto _ : state) benchmark::DoNotOptimize(hasher.hash(PREIMAGE, nonce++));
    state.counters["hashes/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PowHasherHash)->ArgName("net")->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// A fixed amount of work per worker, stopped by the interrupt: hashes per
// second of the whole search, hasher set-up and thread start included.
void BM_MineParallel(benchmark::State& state) {
    const PowParams params = params_of(state.range(0));
    const auto workers = static_cast<std::size_t>(state.range(1));
    const std::uint64_t per_worker = state.range(0) == 0 ? 16 : 64;
    const std::uint64_t target = per_worker * workers;
    std::uint64_t total = 0;
    for (auto _ : state) {
        crypto::pow::HashCounter counter{0};
        const crypto::pow::Interrupt stop = [&counter, target] { return counter.load() >= target; };
        benchmark::DoNotOptimize(crypto::pow::mine_parallel(PREIMAGE, UNREACHABLE, 0, params, workers, stop, &counter));
        total += counter.load();
    }
    state.counters["hashes/s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}

void parallel_args(benchmark::internal::Benchmark* b) {
    const auto all_but_one = static_cast<std::int64_t>(crypto::pow::default_threads());
    for (std::int64_t net : {2, 0}) {
        for (std::int64_t w : {1, 2, 4, 8}) b->Args({net, w});
        if (all_but_one != 1 && all_but_one != 2 && all_but_one != 4 && all_but_one != 8) b->Args({net, all_but_one});
    }
}
BENCHMARK(BM_MineParallel)->ArgNames({"net", "workers"})->Apply(parallel_args)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
