// The getting-ready screen's frames on the GUI thread while a fast start
// runs behind it: the job downloads a 1,000-block devnet block file from
// the loopback HTTPS fixture and the node replays and adopts it, with two
// proof-of-work checking threads (CORVANTIS_CHECK_THREADS=2). Reported:
// the longest frame (aim: under 20 ms), the 99.9th percentile (the longest
// frame on a loaded machine is mostly the scheduler's) and the number of
// frames drawn.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/app/app.h"
#include "core/shell/getting_ready.h"
#include "core/ui/harness.h"
#include "devnet_chain_cache.h"
#include "node/https_fixture.h"
#include "storage/dirlock.h"

namespace {

using namespace core;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// With the genesis block at height 0, 1,000 blocks end at height 999, the number written into the
// archive's name and the manifest below. The saved chain's name carries the count too, so all of
// these change together.
constexpr std::size_t kBlocks = 1'000;

// Holds the job's mutex while reading, because the fast start changes its state off this thread.
// Failure counts as settled, so a failed job ends the frame loop at once instead of running to the
// deadline.
bool settled(const App& app) {
    const std::lock_guard<std::mutex> g(app.fast_start->mu);
    return std::holds_alternative<FastStartFinished>(app.fast_start->state) ||
           std::holds_alternative<FastStartFailed>(app.fast_start->state);
}

void BM_FramesDuringFastStart(benchmark::State& state) {
    ::setenv("CORVANTIS_CHECK_THREADS", "2", 1);
    const fs::path chain =
        node_bench::saved_chain("cv-node-bench-devnet-1000-v1", [] { return node_bench::build_chain(kBlocks); });
    node_test::HttpsServer server;
    node_bench::TempDir tmp;
    auto lock = storage::dirlock::acquire(tmp.path / "data");
    auto h = ui::Harness::create(ImVec2(1280, 820));
    node::NodeConfig config;
    config.datadir = tmp.path / "node";
    config.network = types::NetworkId::Devnet;
    node::StartOptions options;
    options.log = [](const node::LogEvent&) {};
    options.services = node::NodeServices{};
    auto started = node::NodeHandle::start(std::move(config), std::move(options));
    // Checked together before the first dereference of the lock, harness or node below.
    if (!server.running() || !lock || !h || !started) {
        state.SkipWithError("no HTTPS fixture, data directory, harness or node");
        return;
    }
    auto handle = std::make_shared<node::NodeHandle>(std::move(*started));
    const std::string archive = storage_test::read_text(chain / "blocks.bin");
    fs::create_directories(server.docs() / "chain");
    server.put("corvantis-chain-999.bin", archive);
    // Genesis, size and hash are taken from the running node and the very bytes served, so they
    // stay in step with a rebuilt chain; the height and archive name are fixed text.
    server.put("chain/bootstrap.json",
               R"({"network":"mainnet","height":999,"tip":"t","genesis":")" + handle->genesis_hex() +
                   R"(","archive":"corvantis-chain-999.bin","archive_bytes":)" + std::to_string(archive.size()) +
                   R"(,"blocks_bin_sha256":")" + node_test::sha256_hex(archive) + "\"}");

    ui::Harness& harness = **h;
    AppEnv env;
    env.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    env.hardware_threads = 4;
    std::unique_ptr<App> app = App::construct(harness.ctx(), std::make_shared<const storage::DirLock>(std::move(*lock)),
                                              types::NetworkId::Devnet, env);
    app->node = handle;
    app->node_ops = node_ops_of(handle);
    app->status = *handle->status_snapshot();
    app->peers = *handle->peer_view();
    app->fast_start_offered = true;
    app->fast_start_http.ca_file = server.ca_file().string();
    const std::string root = server.url("");
    // Replaces the environment that answered nothing during construction, so both addresses lead
    // to the loopback server. The root is captured by value, as the function outlives this
    // statement.
    app->env = [root](const char* key) -> std::optional<std::string> {
        const std::string_view k = key;
        if (k == "CORVANTIS_BOOTSTRAP_URL") return root;
        if (k == "CORVANTIS_RELEASES_URL") return root + "/";
        return std::nullopt;
    };
    harness.set_recording(false);
    const auto body = [&](ui::Ui&) { app->scan_wait_panel(harness.ctx(), Clock::now()); };

    std::vector<double> frame_ms;
    for (auto _ : state) {
        app->start_fast_start(harness.ctx());
        const auto deadline = Clock::now() + std::chrono::seconds(100);
        // Frames run back to back without a sleep, so their number follows the machine's speed.
        // The wait for the mutex in settled() falls before t0 and is not part of a frame's time.
        while (!settled(*app) && Clock::now() < deadline) {
            const auto t0 = Clock::now();
            harness.frame(body);
            frame_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
    }
    {
        // A run cut off by the deadline is reported here just like a failed one. The inner scope
        // releases the mutex before the App that holds the job is destroyed.
        const std::lock_guard<std::mutex> g(app->fast_start->mu);
        if (!std::holds_alternative<FastStartFinished>(app->fast_start->state))
            state.SkipWithError("the fast start did not finish");
    }
    std::sort(frame_ms.begin(), frame_ms.end());
    if (!frame_ms.empty()) {
        state.counters["longest_frame_ms"] = frame_ms.back();
        // Integer division keeps the index below the size: 2,500 frames give 2,497, the third
        // longest. Up to 1,000 frames it is the last index, so both counters show the same frame.
        state.counters["p999_frame_ms"] = frame_ms[frame_ms.size() * 999 / 1000];
    }
    state.counters["frames"] = static_cast<double>(frame_ms.size());
    app.reset();  // stops the node
}
// One iteration, since a second would begin with a node that has already adopted the chain. Real
// time is used because the download and replay run on other threads.
BENCHMARK(BM_FramesDuringFastStart)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
