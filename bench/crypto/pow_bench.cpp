#include <argon2.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "crypto/argon2/argon2.h"
#include "crypto/hash.h"
#include "crypto/pow.h"
#include "crypto/tags.h"

namespace {

using crypto::pow::PowParams;

const std::vector<std::uint8_t> PREIMAGE(32, 0x5a);
// Met by about one hash in 2^64: the searches below always end by interrupt.
constexpr std::uint64_t UNREACHABLE = std::numeric_limits<std::uint64_t>::max();

PowParams params_of(std::int64_t network) { return crypto::pow::params_for(static_cast<types::NetworkId>(network)); }

// Per network (0 mainnet, 1 testnet, 2 devnet) and per block fill (0
// portable, 1 AVX2, 2 AVX-512); a fill the processor lacks is skipped.
void BM_PowHasherHash(benchmark::State& state) {
    const auto fill = static_cast<crypto::argon2::Fill>(state.range(1));
    if (!crypto::argon2::supported(fill)) {
        state.SkipWithError("fill not supported on this processor");
        return;
    }
    crypto::pow::PowHasher hasher(params_of(state.range(0)), fill);
    std::uint64_t nonce = 0;
    for (auto _ : state) benchmark::DoNotOptimize(hasher.hash(PREIMAGE, nonce++));
    state.SetLabel(crypto::argon2::name_of(fill));
    state.counters["hashes/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PowHasherHash)
    ->ArgNames({"net", "fill"})
    ->ArgsProduct({{0, 1, 2}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond);

// The same evaluation through Debian's libargon2 into one reused buffer (its
// allocation callbacks lend the buffer), the figure the fills are judged by.
thread_local std::uint8_t* lent_memory = nullptr;
int lend(std::uint8_t** memory, std::size_t) {
    *memory = lent_memory;
    return ARGON2_OK;
}
void keep(std::uint8_t*, std::size_t) {}

void BM_Libargon2ReusedBuffer(benchmark::State& state) {
    const PowParams params = params_of(state.range(0));
    std::vector<std::uint8_t> memory(std::size_t{params.m_cost} * 1024);
    lent_memory = memory.data();
    const auto salt = crypto::hash_multi(crypto::tags::CORVAHASH_SALT, {PREIMAGE});
    std::vector<std::uint8_t> pwd = PREIMAGE;
    pwd.resize(PREIMAGE.size() + 8);
    std::uint64_t nonce = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < 8; ++i) pwd[PREIMAGE.size() + i] = static_cast<std::uint8_t>(nonce >> (8 * i));
        ++nonce;
        types::Hash256 out;
        argon2_context ctx{};
        ctx.out = out.data();
        ctx.outlen = 32;
        ctx.pwd = pwd.data();
        ctx.pwdlen = static_cast<std::uint32_t>(pwd.size());
        ctx.salt = const_cast<std::uint8_t*>(salt.data());
        ctx.saltlen = 32;
        ctx.t_cost = params.t_cost;
        ctx.m_cost = params.m_cost;
        ctx.lanes = params.p_cost;
        ctx.threads = 1;
        ctx.version = ARGON2_VERSION_13;
        ctx.allocate_cbk = lend;
        ctx.free_cbk = keep;
        if (argon2_ctx(&ctx, Argon2_id) != ARGON2_OK) {
            state.SkipWithError("argon2_ctx failed");
            break;
        }
        benchmark::DoNotOptimize(out);
    }
    lent_memory = nullptr;
    state.counters["hashes/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Libargon2ReusedBuffer)->ArgName("net")->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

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
    // Each evaluation writes every block once and reads one earlier block per
    // block written (the previous block is still in the core's cache), so
    // main memory sees about twice the buffer per hash.
    const double bytes_per_hash =
        2.0 *
        static_cast<double>(crypto::argon2::memory_blocks({params.m_cost, params.t_cost, params.p_cost}) *
                            crypto::argon2::BLOCK_BYTES) *
        params.t_cost;
    state.counters["mem_bytes/s"] =
        benchmark::Counter(static_cast<double>(total) * bytes_per_hash, benchmark::Counter::kIsRate);
}

void parallel_args(benchmark::internal::Benchmark* b) {
    const auto all_but_one = static_cast<std::int64_t>(crypto::pow::default_threads());
    for (std::int64_t net : {2, 0}) {
        for (std::int64_t w : {1, 2, 4, 8}) b->Args({net, w});
        if (all_but_one != 1 && all_but_one != 2 && all_but_one != 4 && all_but_one != 8) b->Args({net, all_but_one});
    }
}
BENCHMARK(BM_MineParallel)
    ->ArgNames({"net", "workers"})
    ->Apply(parallel_args)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// What the memory system gives W threads copying 64 MiB buffers of their
// own (each byte read once and written once): the ceiling the mining rate's
// implied traffic is compared against.
void BM_MemoryCopyBandwidth(benchmark::State& state) {
    constexpr std::size_t SIZE = std::size_t{64} << 20;
    std::vector<std::uint8_t> src(SIZE, 1), dst(SIZE, 0);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), SIZE);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(2 * SIZE));
}

void thread_args(benchmark::internal::Benchmark* b) {
    const auto all_but_one = static_cast<int>(crypto::pow::default_threads());
    for (int w : {1, 2, 4, 8}) b->Threads(w);
    if (all_but_one != 1 && all_but_one != 2 && all_but_one != 4 && all_but_one != 8) b->Threads(all_but_one);
}
BENCHMARK(BM_MemoryCopyBandwidth)->Apply(thread_args)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
