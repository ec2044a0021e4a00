// Binary encode and decode of a full block body, in memory and over a
// bounded stream.
#include <benchmark/benchmark.h>

#include <vector>

#include "codec/binary/codec.h"
#include "codec/io/memory.h"
#include "codec/records/records.h"
#include "full_body.h"

namespace {

// Built on the first call and kept for the life of the process, so the benchmarks here all work on
// one and the same body and the reference stays valid.
const ledger::BlockBody& body() {
    static const ledger::BlockBody b = bench_body::full_body();
    return b;
}
// Encoded from body() once, so the decode benchmarks read just what the encoder writes. The size
// of this vector is also the byte count behind each reported rate.
const std::vector<std::uint8_t>& body_bytes() {
    static const std::vector<std::uint8_t> bytes = codec::binary::encode(body());
    return bytes;
}

void BM_BinaryEncodeBody(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<std::uint8_t> bytes = codec::binary::encode(body());
        // Marks the result as used, so the optimiser can't drop an encode whose output nobody
        // reads.
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body_bytes().size()));
}
BENCHMARK(BM_BinaryEncodeBody)->Unit(benchmark::kMicrosecond);

void BM_BinaryDecodeBody(benchmark::State& state) {
    for (auto _ : state) {
        auto b = codec::binary::decode<ledger::BlockBody>(body_bytes());
        if (!b) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(&b);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body_bytes().size()));
}
BENCHMARK(BM_BinaryDecodeBody)->Unit(benchmark::kMicrosecond);

void BM_BinaryDecodeBodyBoundedStream(benchmark::State& state) {
    for (auto _ : state) {
        codec::MemorySource source(body_bytes());
        // Source, budget and reader are made anew each round, so a decode starts at the first byte
        // with the whole budget.
        codec::binary::Budget budget{536'870'904};
        codec::binary::StreamReader r(source, budget);
        auto b = codec::binary::decode<ledger::BlockBody>(r);
        if (!b) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(&b);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body_bytes().size()));
}
BENCHMARK(BM_BinaryDecodeBodyBoundedStream)->Unit(benchmark::kMicrosecond);

void BM_BinaryEncodeBodyBoundedStream(benchmark::State& state) {
    std::string out;
    // Sizing the string to the known encoding up front keeps regrowth out of the timed loop;
    // clear() then empties it each round while the storage is reused.
    out.reserve(body_bytes().size());
    for (auto _ : state) {
        out.clear();
        codec::StringSink sink(out);
        codec::binary::Budget budget{536'870'904};
        if (!codec::binary::encode_bounded(body(), sink, budget)) state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body_bytes().size()));
}
BENCHMARK(BM_BinaryEncodeBodyBoundedStream)->Unit(benchmark::kMicrosecond);

}  // namespace
