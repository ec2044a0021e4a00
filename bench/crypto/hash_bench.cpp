#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "crypto/blake3.h"
#include "crypto/hash.h"
#include "crypto/tags.h"

namespace {

std::vector<std::uint8_t> input(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 13 + 1);
    return v;
}

// One part of the given length: 64 bytes stays on the single-chunk stack path,
// 1,024 bytes goes through the incremental hasher.
void BM_HashMulti(benchmark::State& state) {
    const auto part = input(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(crypto::hash_multi(crypto::tags::KERNEL, {part}));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_HashMulti)->Arg(64)->Arg(1024);

// The shape of a Merkle node: two 32-byte parts.
void BM_HashMultiTwoDigests(benchmark::State& state) {
    const auto left = input(32), right = input(32);
    for (auto _ : state) benchmark::DoNotOptimize(crypto::hash_multi(crypto::tags::MERKLE_NODE, {left, right}));
}
BENCHMARK(BM_HashMultiTwoDigests);

void BM_HashToScalar(benchmark::State& state) {
    const auto seed = input(32);
    for (auto _ : state) benchmark::DoNotOptimize(crypto::hash_to_scalar(crypto::tags::DERIVE_SCAN, {seed}, "0", "1"));
}
BENCHMARK(BM_HashToScalar);

void BM_Blake3(benchmark::State& state) {
    const auto data = input(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(crypto::blake3(data));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Blake3)->Arg(64)->Arg(1024)->Arg(65536);

// Per path (0 portable, 1 AVX2, 2 AVX-512) at 64 B, 1 KiB, 64 KiB and 1 MiB;
// a path the processor lacks is skipped.
void BM_Blake3Path(benchmark::State& state) {
    const auto path = static_cast<crypto::Blake3Path>(state.range(1));
    if (!crypto::supported(path)) {
        state.SkipWithError("path not supported on this processor");
        return;
    }
    const auto data = input(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(crypto::blake3(data, path));
    state.SetLabel(crypto::name_of(path));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Blake3Path)->ArgNames({"bytes", "path"})->ArgsProduct({{64, 1024, 65536, 1 << 20}, {0, 1, 2}});

}  // namespace
