// JSON encode and decode of a full block body, through each sink and source.
#include <benchmark/benchmark.h>

#include <string>

#include "codec/bounded_buffer.h"
#include "codec/compact_hex.h"
#include "codec/io/memory.h"
#include "codec/json/read.h"
#include "codec/json/writer.h"
#include "codec/records/records.h"
#include "full_body.h"

namespace {

const ledger::BlockBody& body() {
    static const ledger::BlockBody b = bench_body::full_body();
    return b;
}
// The text is made once from body() and serves two ends: input for the decoders, and the byte
// count that the encode and decode rates are worked out from.
const std::string& body_text() {
    static const std::string t = codec::json::to_text(body());
    return t;
}

void BM_JsonEncodeBodyText(benchmark::State& state) {
    for (auto _ : state) {
        std::string text = codec::json::to_text(body());
        benchmark::DoNotOptimize(text.data());
    }
    // Bytes per round times rounds, which the library turns into bytes per second.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body_text().size()));
}
BENCHMARK(BM_JsonEncodeBodyText)->Unit(benchmark::kMillisecond);

void BM_JsonEncodeBodyBoundedBuffer(benchmark::State& state) {
    for (auto _ : state) {
        // The buffer is constructed inside the loop, so what it costs to set one up is part of the
        // measured time. kCompactCap has to be large enough for the whole body, or write_json
        // reports failure and the run is marked as an error.
        codec::BoundedBuffer buf(codec::BoundedBuffer::kCompactCap);
        codec::json::Writer<codec::BoundedBuffer> w(buf);
        if (!codec::json::write_json(w, body())) state.SkipWithError("did not fit");
        benchmark::DoNotOptimize(buf.view().data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body_text().size()));
}
BENCHMARK(BM_JsonEncodeBodyBoundedBuffer)->Unit(benchmark::kMillisecond);

// Builds the value tree without turning it into text. There is no encoded output to count, so this
// one reports time alone and sets no byte rate.
void BM_JsonEncodeBodyValue(benchmark::State& state) {
    for (auto _ : state) {
        codec::json::Value v = codec::json::to_value(body());
        benchmark::DoNotOptimize(&v);
    }
}
BENCHMARK(BM_JsonEncodeBodyValue)->Unit(benchmark::kMillisecond);

void BM_JsonDecodeBodyText(benchmark::State& state) {
    for (auto _ : state) {
        auto b = codec::json::from_text<ledger::BlockBody>(body_text());
        if (!b) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(&b);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body_text().size()));
}
BENCHMARK(BM_JsonDecodeBodyText)->Unit(benchmark::kMillisecond);

void BM_JsonDecodeBodyStream(benchmark::State& state) {
    for (auto _ : state) {
        // Reading uses up the source, so each round wraps the same text in a new one, with a new
        // reader on top.
        codec::MemorySource source(body_text());
        codec::json::StreamReader r{codec::json::StreamInput(source)};
        auto b = codec::json::read_one<ledger::BlockBody>(r);
        if (!b) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(&b);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body_text().size()));
}
BENCHMARK(BM_JsonDecodeBodyStream)->Unit(benchmark::kMillisecond);

void BM_JsonDecodeBodyPeerContent(benchmark::State& state) {
    // What a peer message costs: parse into buffered content, then read.
    for (auto _ : state) {
        // Both steps are timed together: the first turns the text into content held in memory, the
        // second builds the body from that content without going back to the text.
        auto content = codec::json::parse_content(body_text());
        if (!content) state.SkipWithError("parse failed");
        auto b = codec::json::from_content<ledger::BlockBody>(*content);
        if (!b) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(&b);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body_text().size()));
}
BENCHMARK(BM_JsonDecodeBodyPeerContent)->Unit(benchmark::kMillisecond);

void BM_CompactHexExpand(benchmark::State& state) {
    // The body's byte arrays as "hex:" strings, expanded back.
    static const std::string wire = [] {
        // The input is derived from body_text() in a static initialiser, which runs before the
        // timed loop and only once.
        const std::string& text = body_text();
        static constexpr char kDigits[] = "0123456789abcdef";
        std::string out;
        for (std::size_t i = 0; i < text.size();) {
            // A bracket followed directly by a digit is taken as the start of a byte array. Empty
            // arrays and arrays of objects or strings fail this test and are copied through as
            // they are.
            if (text[i] == '[' && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9') {
                const std::size_t close = text.find(']', i);
                out += "\"hex:";
                std::size_t p = i + 1;
                while (p < close) {
                    // The last number has no comma of its own: find then returns npos or a comma
                    // beyond the bracket, and min cuts it back to the bracket. For "[10,255]" the
                    // bracket is at 7; the first pass reads "10" up to the comma at 3, the second
                    // reads "255" up to 7, and p becomes 8, which ends the loop. The result is
                    // "hex:0aff" in quotes.
                    const std::size_t comma = std::min(text.find(',', p), close);
                    const int v = std::stoi(text.substr(p, comma - p));
                    // High digit first, then low: 10 gives 0 and a. This relies on values of 0 to
                    // 255, since 256 >> 4 is 16, one past the last digit.
                    out += kDigits[v >> 4];
                    out += kDigits[v & 15];
                    p = comma + 1;
                }
                out += "\"";
                i = close + 1;
            } else {
                out += text[i++];
            }
        }
        return out;
    }();
    for (auto _ : state) {
        auto expanded = codec::expand_compact_hex(wire);
        if (!expanded) state.SkipWithError("expansion failed");
        benchmark::DoNotOptimize(expanded->data());
    }
    // The rate counts the compact input, not the longer text it expands to.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(wire.size()));
}
BENCHMARK(BM_CompactHexExpand)->Unit(benchmark::kMillisecond);

}  // namespace
