// GUI-thread CPU time of one Network page frame in the renderer-less
// harness at 1280 × 820: 48 peers while the globe spins (motion on), with
// the page's three blocks. Timed with CLOCK_THREAD_CPUTIME_ID around the
// frame, so only this thread's work counts (aim: under 4 ms).
//
//   BM_NetworkFrame/48    48 live peers, 12 known dial targets
//   BM_NetworkFrame/0     no peers (the sky, disc and land only)
#include <benchmark/benchmark.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include "core/app/app.h"
#include "core/fx/motion.h"
#include "core/pages/network.h"
#include "core/ui/harness.h"
#include "storage/dirlock.h"

namespace {

using namespace core;
namespace fs = std::filesystem;

double thread_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_NetworkFrame(benchmark::State& state) {
    std::string tmpl = (fs::temp_directory_path() / "cv-bench-network-XXXXXX").string();
    const fs::path dir = ::mkdtemp(tmpl.data());
    auto lock = storage::dirlock::acquire(dir);
    auto h = ui::Harness::create(ImVec2(1280, 820));
    if (!lock || !h) {
        state.SkipWithError("no data directory or harness");
        return;
    }
    ui::Harness& harness = **h;
    AppEnv env;
    env.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    env.hardware_threads = 4;
    std::unique_ptr<App> app = App::construct(harness.ctx(), std::make_shared<const storage::DirLock>(std::move(*lock)),
                                              types::NetworkId::Devnet, env);
    const auto peers = static_cast<std::uint64_t>(state.range(0));
    node::StatusSnap s;
    s.tip_height = 12'344;
    s.blocks = 12'345;
    s.tip_hash = std::string(64, 'c');
    s.live_peers = peers;
    s.reachable_nodes = peers / 3;
    for (std::uint64_t i = 0; i < peers; ++i)
        s.peer_versions["10.0.0." + std::to_string(i) + ":17893"] = "corvantis/2.0.1";
    app->status = s;
    node::PeerView v;
    v.listen_port = 17893;
    for (int i = 0; i < 12; ++i) v.dial_targets.push_back("10.0.1." + std::to_string(i) + ":17893");
    app->peers = v;
    app->page = Page::Network;
    fx::REDUCE_MOTION.store(false);
    harness.set_recording(false);
    const auto body = [&](ui::Ui& ui) { app->page_body(harness.ctx(), ui, 1.0f); };
    harness.frames(3, body);
    std::size_t vertices = 0;
    for (auto _ : state) {
        const double start = thread_seconds();
        harness.frame(body);
        state.SetIterationTime(thread_seconds() - start);
        vertices = static_cast<std::size_t>(ImGui::GetDrawData()->TotalVtxCount);
    }
    state.counters["vertices"] = static_cast<double>(vertices);
    app.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
}
BENCHMARK(BM_NetworkFrame)->Arg(48)->Arg(0)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
