// Decoding a block message that carries a full body (1,024 inputs, 600
// outputs, 256 kernels), read line by line from a loopback TCP socket, set
// beside the JSON text reader on the same bytes in memory.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "codec/compact_hex.h"
#include "codec/json/read.h"
#include "codec/records/records.h"
#include "consensus/block_json.h"
#include "full_body.h"
#include "p2p/wire.h"

namespace {

const p2p::PeerMsg& block_msg() {
    static const p2p::PeerMsg m = [] {
        consensus::Block b;
        b.header.version = 2;
        b.header.height = 123'456;
        b.header.timestamp_unix = 1'700'000'000;
        b.header.difficulty = 1'000'000;
        b.body = bench_body::full_body();
        return p2p::PeerMsg{p2p::PeerMsg::Block{std::move(b)}};
    }();
    return m;
}

const std::string& line(bool compact) {
    static const std::string plain = *p2p::encode_line(block_msg(), false);
    static const std::string small = *p2p::encode_line(block_msg(), true);
    return compact ? small : plain;
}

// The block member's own text: what the record reader alone is given.
const std::string& block_text() {
    static const std::string t = codec::json::to_text(block_msg().get<p2p::PeerMsg::Block>()->block);
    return t;
}

// A loopback TCP connection whose far end sends `bytes` over and over until
// the near end is closed.
struct LoopbackFeed {
    p2p::TcpStream near;
    std::thread writer;

    explicit LoopbackFeed(const std::string& bytes) {
        const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(lfd, 1);
        socklen_t len = sizeof a;
        ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
        near = p2p::TcpStream(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ::connect(near.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a);
        p2p::TcpStream far(::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC));
        ::close(lfd);
        writer = std::thread([s = std::move(far), &bytes]() mutable {
            while (s.write_all(bytes)) {
            }
        });
    }
    ~LoopbackFeed() {
        near.shutdown_both();
        near.close();
        writer.join();
    }
};

void decode_from_socket(benchmark::State& state, bool compact) {
    const std::string& bytes = line(compact);
    LoopbackFeed feed(bytes);
    p2p::StreamSource source(feed.near);
    p2p::BufReader reader(source, 64 * 1024);
    for (auto _ : state) {
        auto msg = p2p::read_msg(reader);
        if (!msg) {
            state.SkipWithError(msg.error().text.c_str());
            break;
        }
        benchmark::DoNotOptimize(&msg);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
    state.counters["line_bytes"] = static_cast<double>(bytes.size());
}

void BM_PeerBlockFromSocketPlain(benchmark::State& state) { decode_from_socket(state, false); }
BENCHMARK(BM_PeerBlockFromSocketPlain)->Unit(benchmark::kMillisecond);

void BM_PeerBlockFromSocketCompact(benchmark::State& state) { decode_from_socket(state, true); }
BENCHMARK(BM_PeerBlockFromSocketCompact)->Unit(benchmark::kMillisecond);

// The line decoder alone, on the line in memory.
void BM_PeerBlockDecodeText(benchmark::State& state) {
    const std::string& bytes = line(false);
    const std::string_view text(bytes.data(), bytes.size() - 1);
    for (auto _ : state) {
        auto msg = p2p::decode_wire_text(text);
        if (!msg) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(&msg);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_PeerBlockDecodeText)->Unit(benchmark::kMillisecond);

// The reference: the JSON text reader on the same block text in memory.
void BM_JsonTextReaderBlock(benchmark::State& state) {
    for (auto _ : state) {
        auto b = codec::json::from_text<consensus::Block>(block_text());
        if (!b) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(&b);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(block_text().size()));
}
BENCHMARK(BM_JsonTextReaderBlock)->Unit(benchmark::kMillisecond);

// What a value tree of the same message would cost (not used by the reader).
void BM_JsonContentTreeOfMessage(benchmark::State& state) {
    const std::string& bytes = line(false);
    for (auto _ : state) {
        auto c = codec::json::parse_content(std::string_view(bytes.data(), bytes.size() - 1));
        if (!c) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(&c);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_JsonContentTreeOfMessage)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// The compact line's expansion alone, before the decoder sees it.
void BM_PeerBlockExpandCompact(benchmark::State& state) {
    const std::string& bytes = line(true);
    const std::string_view text(bytes.data(), bytes.size() - 1);
    for (auto _ : state) {
        auto out = codec::expand_compact_hex(text);
        if (!out) state.SkipWithError("expand failed");
        benchmark::DoNotOptimize(&out);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_PeerBlockExpandCompact)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// A page of 128 blocks, each with a transaction's worth of body (two
// inputs, three outputs, two kernels).
const std::vector<consensus::Block>& page() {
    static const std::vector<consensus::Block> blocks = [] {
        std::vector<consensus::Block> out;
        for (std::uint64_t h = 0; h < 128; ++h) {
            consensus::Block b;
            b.header.version = 2;
            b.header.height = 10'000 + h;
            b.header.timestamp_unix = 1'700'000'000 + h;
            b.header.difficulty = 1'000'000;
            b.body = bench_body::full_body(2, 3, 2);
            out.push_back(std::move(b));
        }
        return out;
    }();
    return blocks;
}

// The answer to a get_blocks of one page, against encoding that page once
// as a blocks message. Argument: compact (1) or plain (0).
void BM_AnswerGetBlocks(benchmark::State& state) {
    const bool compact = state.range(0) != 0;
    for (auto _ : state) {
        auto line = p2p::encode_blocks_page(page(), compact);
        if (!line || line->count != page().size()) state.SkipWithError("page cut");
        benchmark::DoNotOptimize(&line);
    }
}
BENCHMARK(BM_AnswerGetBlocks)->ArgNames({"compact"})->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_EncodePageOnce(benchmark::State& state) {
    const bool compact = state.range(0) != 0;
    const p2p::PeerMsg msg{p2p::PeerMsg::Blocks{page()}};
    for (auto _ : state) {
        auto line = p2p::encode_line(msg, compact);
        benchmark::DoNotOptimize(&line);
    }
}
BENCHMARK(BM_EncodePageOnce)->ArgNames({"compact"})->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

const std::string& plain_page_text() {
    static const std::string t = [] {
        auto line = p2p::encode_line(p2p::PeerMsg{p2p::PeerMsg::Blocks{page()}}, false);
        return line->substr(0, line->size() - 1);
    }();
    return t;
}

const std::string& compact_page_text() {
    static const std::string t = *p2p::compact_json(plain_page_text());
    return t;
}

// The kernel of argument 0: portable (0) or AVX-512 (1); false, with the
// run skipped, when the processor lacks it.
bool pick_kernel(benchmark::State& state, codec::CompactKernel& kernel) {
    kernel = state.range(0) != 0 ? codec::CompactKernel::avx512 : codec::CompactKernel::portable;
    if (codec::kernel_available(kernel)) return true;
    state.SkipWithError("this processor lacks the kernel");
    return false;
}

// The compact encoder and decoder on the page's text, in bytes of input
// per second, beside a copy of the same bytes into a fresh string.
void BM_CompactJsonPage(benchmark::State& state) {
    const std::string& text = plain_page_text();
    codec::CompactKernel kernel{};
    if (!pick_kernel(state, kernel)) return;
    for (auto _ : state) {
        auto out = p2p::compact_json(text, kernel);
        benchmark::DoNotOptimize(&out);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_CompactJsonPage)->ArgNames({"avx512"})->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ExpandCompactHexPage(benchmark::State& state) {
    const std::string& text = compact_page_text();
    codec::CompactKernel kernel{};
    if (!pick_kernel(state, kernel)) return;
    for (auto _ : state) {
        auto out = codec::expand_compact_hex(text, codec::kCompactExpansionLimit, kernel);
        benchmark::DoNotOptimize(&out);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ExpandCompactHexPage)->ArgNames({"avx512"})->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void copy_bench(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        std::string out(text.size(), '\0');
        std::memcpy(out.data(), text.data(), text.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
void BM_MemcpyPlainPage(benchmark::State& state) { copy_bench(state, plain_page_text()); }
BENCHMARK(BM_MemcpyPlainPage)->Unit(benchmark::kMillisecond);
void BM_MemcpyCompactPage(benchmark::State& state) { copy_bench(state, compact_page_text()); }
BENCHMARK(BM_MemcpyCompactPage)->Unit(benchmark::kMillisecond);

}  // namespace
