// The archive road of a fast start, piece by piece:
//
//   BM_ArchiveDownload       a 32 MiB file from the loopback HTTPS fixture
//                            through download_from, in bytes per second
//                            (this mostly measures the fixture's server)
//   BM_LoadOrNew             a 1,000-block devnet block file replayed by
//                            ChainStore::load_or_new, in blocks per second
//   BM_AdoptChainArchive     the same file adopted by a running node
//                            (replay with progress, then the swap and the
//                            save), in blocks per second
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <atomic>
#include <fstream>
#include <random>

#include "devnet_chain_cache.h"
#include "node/bootstrap.h"
#include "node/https_fixture.h"
#include "node/node.h"

namespace {

namespace fs = std::filesystem;
using node_bench::TempDir;

constexpr std::size_t kDownloadBytes = 32u << 20;
constexpr std::size_t kReplayBlocks = 1'000;

void BM_ArchiveDownload(benchmark::State& state) {
    node_test::HttpsServer server;
    if (!server.running()) {
        state.SkipWithError("no HTTPS fixture");
        return;
    }
    std::string bytes(kDownloadBytes, '\0');
    // A fixed seed gives the same file, and so the same digest, on each run.
    std::mt19937_64 rng(7);
    for (auto& c : bytes) c = static_cast<char>(rng());
    server.put("archive.bin", bytes);
    node::bootstrap::Manifest request;
    // The request has to describe exactly the bytes being served, so size and digest are both
    // taken from the buffer handed to the server.
    request.archive_bytes = bytes.size();
    request.blocks_bin_sha256 = node_test::sha256_hex(bytes);
    auto http = node::bootstrap::agent();
    // The client has to accept the fixture's own certificate authority for the loopback
    // connection.
    http.ca_file = server.ca_file().string();
    const std::atomic<bool> cancel{false};
    TempDir tmp;
    for (auto _ : state) {
        const fs::path dir = tmp.path / "chain-archive";
        auto got = node::bootstrap::download_from(server.url("/archive.bin"), request, dir, cancel, {}, http);
        if (!got) {
            state.SkipWithError(got.error().c_str());
            return;
        }
        state.PauseTiming();
        // Clears the finished download, untimed, so that the next iteration fetches the whole file
        // again instead of finding the previous one.
        node::bootstrap::discard(dir);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_ArchiveDownload)->Unit(benchmark::kMillisecond)->UseRealTime();

const fs::path& replay_chain() {
    // Built at most once and then kept on disk under this name for later runs too. A change to how
    // the chain is built needs a new name, or the old saved copy is used again.
    static const fs::path dir =
        node_bench::saved_chain("cv-node-bench-devnet-1000-v1", [] { return node_bench::build_chain(kReplayBlocks); });
    return dir;
}

// A directory holding only the block file, so that everything is replayed.
void stage(const fs::path& dir) {
    // Also removes whatever the previous iteration left in the directory, which could otherwise
    // spare the next load part of its work.
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::copy_file(replay_chain() / "blocks.bin", dir / "blocks.bin");
}

// Staging is untimed; the clock covers only load_or_new, which has to rebuild its state from the
// blocks.
void BM_LoadOrNew(benchmark::State& state) {
    TempDir tmp;
    const fs::path dir = tmp.path / "chain-archive";
    for (auto _ : state) {
        state.PauseTiming();
        stage(dir);
        state.ResumeTiming();
        auto loaded = storage::ChainStore::load_or_new(dir, types::NetworkId::Devnet, node_bench::quiet_store());
        if (!loaded) {
            state.SkipWithError(loaded.error().message().c_str());
            return;
        }
        benchmark::DoNotOptimize(loaded->total_work);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kReplayBlocks));
}
BENCHMARK(BM_LoadOrNew)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each iteration starts a new node on an empty data directory, so that adoption always begins from
// the same point. Starting and stopping the node are untimed.
void BM_AdoptChainArchive(benchmark::State& state) {
    TempDir tmp;
    const fs::path dir = tmp.path / "chain-archive";
    std::uint64_t reports = 0;
    for (auto _ : state) {
        state.PauseTiming();
        stage(dir);
        node::NodeConfig config;
        config.datadir = tmp.path / "node";
        // Must come before the start, which would otherwise open the chain adopted in the previous
        // iteration.
        fs::remove_all(config.datadir);
        config.network = types::NetworkId::Devnet;
        node::StartOptions options;
        options.log = [](const node::LogEvent&) {};
        options.services = node::NodeServices{};
        auto h = node::NodeHandle::start(std::move(config), std::move(options));
        if (!h) {
            state.SkipWithError(h.error().message().c_str());
            return;
        }
        state.ResumeTiming();
        // The callback only counts its calls, which keeps its own cost in the timing negligible.
        auto adopted = h->adopt_chain_archive(dir, [&](std::uint64_t, std::uint64_t) { ++reports; });
        state.PauseTiming();
        (void)h->shutdown();
        // The result is checked only after the shutdown, so a failed adoption still stops its
        // node.
        state.ResumeTiming();
        if (!adopted) {
            state.SkipWithError(adopted.error().c_str());
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kReplayBlocks));
    // The count runs over all iterations, so dividing gives the progress reports per adoption.
    state.counters["reports"] = static_cast<double>(reports) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_AdoptChainArchive)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
