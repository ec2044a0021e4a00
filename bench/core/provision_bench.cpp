// Wall time of one frame of the frame loop in the renderer-less harness at
// 1280 × 820 while the first-run setup job derives the new Vault's key with
// Argon2id and writes it; whenever a setup has landed the directory is
// emptied and the App built again (untimed), and the next request handed
// over as the setup screen hands it. The "longest_ms" counter is the
// slowest frame (aim: under 20 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "bench_app.h"
#include "core/app/app.h"
#include "crypto/keys.h"

namespace {

using namespace core;
namespace fs = std::filesystem;
constexpr std::string_view PASSWORD = "correct horse battery";

// The App again over the same locked directory, emptied of the last setup.
void rebuild(bench::BenchApp& b) {
    const std::shared_ptr<const storage::DirLock> lock = b.app->lock;
    b.app.reset();
    std::error_code ec;
    for (const char* name : {"core.seed.vault", "core.seed", "backup_acked"}) fs::remove_all(b.dir->data() / name, ec);
    b.app = App::construct(b.harness->ctx(), lock, types::NetworkId::Devnet, bench::bench_env());
}

void BM_FrameDuringSetup(benchmark::State& state) {
    auto b = bench::BenchApp::make("setup");
    if (!b) {
        state.SkipWithError("no data directory or harness");
        return;
    }
    std::array<std::uint8_t, 32> seed{};
    seed.fill(7);
    const crypto::SecretBuffer words = crypto::WalletKeys::from_seed(seed).to_mnemonic();
    const std::string_view phrase(reinterpret_cast<const char*>(words.data()), words.size());

    ui::Harness& harness = *b->harness;
    harness.set_recording(false);
    const auto body = [&](ui::Ui&) { b->app->update(harness.ctx(), FrameInput{}); };
    harness.frames(3, body);
    double longest = 0.0;
    std::uint64_t setups = 0;
    for (auto _ : state) {
        App& app = *b->app;
        if (!app.vault.job && !app.vault.pending) {
            if (!app.onboarding) rebuild(*b);
            harness.frame([&](ui::Ui&) {
                b->app->submit_provision(harness.ctx(), ProvisionRequest::of_phrase(PASSWORD, phrase));
            });
            ++setups;
        }
        const auto start = std::chrono::steady_clock::now();
        harness.frame(body);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(took);
        longest = std::max(longest, took);
    }
    state.counters["longest_ms"] = longest * 1e3;
    state.counters["setups"] = static_cast<double>(setups);
    // The last job may still run; its result is taken before the App goes
    // (bounded: a minute at most).
    for (int i = 0; i < 60'000 && (b->app->vault.job || b->app->vault.pending); ++i) {
        harness.frame(body);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}
BENCHMARK(BM_FrameDuringSetup)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(3.0);

}  // namespace
