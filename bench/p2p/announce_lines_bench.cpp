// The writers' work for one block announced to N sessions: each session
// encoding the inv and block lines for itself, against one encoding per
// wire form that every session's writer shares. The block carries a full
// body (1,024 inputs, 600 outputs, 256 kernels); half the sessions use the
// compact form. The far ends are socket pairs drained by one thread each.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "full_body.h"
#include "p2p/session.h"

namespace {

const consensus::Block& full_block() {
    static const consensus::Block b = [] {
        consensus::Block block;
        block.header.version = 2;
        block.header.height = 123'456;
        block.header.timestamp_unix = 1'700'000'000;
        block.header.difficulty = 1'000'000;
        block.body = bench_body::full_body();
        return block;
    }();
    return b;
}

struct Sessions {
    std::vector<p2p::SessionHandle> handles;
    std::vector<std::thread> drains;
    std::atomic<std::uint64_t> drained{0};

    explicit Sessions(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            int fds[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
            handles.emplace_back("in:" + std::to_string(i), p2p::TcpStream(fds[0]), false, i % 2 == 1);
            drains.emplace_back([this, fd = fds[1]] {
                std::array<char, 1 << 16> buf{};
                for (;;) {
                    const ssize_t got = ::recv(fd, buf.data(), buf.size(), 0);
                    if (got <= 0) break;
                    drained.fetch_add(static_cast<std::uint64_t>(got));
                }
                ::close(fd);
            });
        }
    }
    ~Sessions() {
        for (auto& h : handles) h.disconnect();
        for (auto& t : drains) t.join();
    }
    Sessions(const Sessions&) = delete;
    Sessions& operator=(const Sessions&) = delete;
};

template <class Send>
void announce(benchmark::State& state, Send send) {
    Sessions s(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        // One writer per session, as the node starts them.
        std::vector<std::thread> writers;
        writers.reserve(s.handles.size());
        auto lines = std::make_shared<const p2p::BlockLines>(full_block());
        for (const auto& h : s.handles) writers.emplace_back([&send, &h, lines] { send(h, *lines); });
        for (auto& w : writers) w.join();
    }
    state.counters["sessions"] = static_cast<double>(s.handles.size());
}

void BM_AnnounceEachSessionEncodes(benchmark::State& state) {
    announce(state, [](const p2p::SessionHandle& h, const p2p::BlockLines& b) {
        if (!h.send_block(b.block())) std::abort();
    });
}

void BM_AnnounceLinesEncodedOnce(benchmark::State& state) {
    announce(state, [](const p2p::SessionHandle& h, const p2p::BlockLines& b) {
        if (!h.send_block(b)) std::abort();
    });
}

void session_counts(benchmark::internal::Benchmark* b) {
    b->Arg(8)->Arg(30)->Arg(60)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_AnnounceEachSessionEncodes)->Apply(session_counts);
BENCHMARK(BM_AnnounceLinesEncodedOnce)->Apply(session_counts);

}  // namespace
