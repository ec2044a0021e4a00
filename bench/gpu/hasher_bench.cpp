/*
 * Compares proof-of-work hashing on one thread with whole batches on the CPU backend at several
 * thread counts. Both use the same preimage and the parameters of the chosen network, and both
 * report hashes per second, so the gap between them shows how well batching scales. Wall time is
 * used because a batch's work may run on threads whose CPU time the calling thread's clock does
 * not see.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "crypto/pow.h"
#include "gpu/hasher.h"

namespace {

const std::vector<std::uint8_t> PREIMAGE(112, 0x5a);

crypto::pow::PowParams params_of(std::int64_t network) {
    return crypto::pow::params_for(static_cast<types::NetworkId>(network));
}

// One thread hashing nonce after nonce: what every batch thread does.
void BM_PowHasherLoop(benchmark::State& state) {
    // Constructed outside the loop, so its set-up is not part of the rate.
    crypto::pow::PowHasher hasher(params_of(state.range(0)));
    std::uint64_t nonce = 0;
    for (auto _ : state) benchmark::DoNotOptimize(hasher.hash(PREIMAGE, nonce++));
    state.counters["hashes/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PowHasherLoop)->ArgName("net")->Arg(2)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);

// One default-sized batch (128 nonces) per iteration on the CPU backend,
// thread start and join included: the rate the mining search sees.
void BM_CpuBatch(benchmark::State& state) {
    const auto threads = static_cast<std::size_t>(state.range(1));
    auto hasher = gpu::new_cpu_hasher(params_of(state.range(0)), threads);
    if (!hasher) {
        state.SkipWithError(hasher.error().message().c_str());
        return;
    }
    std::vector<std::uint64_t> nonces(gpu::DEFAULT_BATCH);
    std::iota(nonces.begin(), nonces.end(), std::uint64_t{0});
    std::uint64_t total = 0;
    for (auto _ : state) {
        auto tags = gpu::hash_batch(*hasher, PREIMAGE, nonces);
        benchmark::DoNotOptimize(tags);
        total += nonces.size();
        // Moves every nonce on by the batch size, so 0 to 127 is followed by 128 to 255 and no
        // batch repeats earlier work.
        for (std::uint64_t& n : nonces) n += nonces.size();
    }
    state.counters["hashes/s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}

void batch_args(benchmark::internal::Benchmark* b) {
    const auto all = static_cast<std::int64_t>(crypto::pow::default_threads());
    for (std::int64_t net : {2, 0}) {
        for (std::int64_t t : {1, 2, 4}) b->Args({net, t});
        // With 8 default threads each network runs at 1, 2, 4 and 8; with 4 or fewer the fixed
        // counts suffice and 4 is not registered twice.
        if (all > 4) b->Args({net, all});
    }
}
BENCHMARK(BM_CpuBatch)->ArgNames({"net", "threads"})->Apply(batch_args)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
