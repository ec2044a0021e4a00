// Wall time of one Recovery workspace frame in the renderer-less harness at
// 1280 × 1400 while a reveal job proves the Vault password with Argon2id on
// its own thread; a new job starts whenever the last has answered. Wall
// time, not thread time: a frame that waited on the session or the job
// would show here. The "longest_ms" counter is the slowest frame (aim:
// under 20 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "core/app/app.h"
#include "core/ui/harness.h"
#include "storage/dirlock.h"
#include "wallet/vault_store.h"

namespace {

using namespace core;
namespace fs = std::filesystem;
constexpr std::string_view PASSWORD = "correct horse battery";

void BM_RecoveryFrameDuringReveal(benchmark::State& state) {
    std::string tmpl = (fs::temp_directory_path() / "cv-bench-recovery-XXXXXX").string();
    const fs::path dir = ::mkdtemp(tmpl.data());
    auto lock = storage::dirlock::acquire(dir);
    auto h = ui::Harness::create(ImVec2(1280, 1400));
    if (!lock || !h) {
        state.SkipWithError("no data directory or harness");
        return;
    }
    auto shared = std::make_shared<const storage::DirLock>(std::move(*lock));
    {
        auto w = wallet::Wallet::open_at(dir, types::NetworkId::Devnet, "seed-source");
        auto store = wallet::VaultStore::open(shared, "core.seed", types::NetworkId::Devnet);
        if (!w || !store || !store->initialize(*w, PASSWORD)) {
            state.SkipWithError("no vault");
            return;
        }
    }
    ui::Harness& harness = **h;
    AppEnv env;
    env.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    env.hardware_threads = 4;
    std::unique_ptr<App> app = App::construct(harness.ctx(), shared, types::NetworkId::Devnet, env);
    WalletState opened = app->wallet->take();
    auto* store = std::get_if<wallet::VaultStore>(&opened.backend);
    if (store == nullptr || !store->unlock(PASSWORD)) {
        state.SkipWithError("vault does not open");
        return;
    }
    app->wallet->put_back(std::move(opened));
    app->page = Page::Settings;
    harness.ctx().memory.put(ui::make_id("page-workspace", "settings"), std::uint32_t{1});
    harness.set_recording(false);
    const auto body = [&](ui::Ui& ui) { app->show_recovery_settings(harness.ctx(), ui); };
    harness.frames(3, body);
    double longest = 0.0;
    std::uint64_t jobs = 0;
    for (auto _ : state) {
        if (!app->recovery_reveal.job) {
            app->recovery_reveal.clear();
            app->recovery_reveal.password->assign(PASSWORD);
            app->start_reveal(RevealAsk::Words);
            ++jobs;
        }
        const auto start = std::chrono::steady_clock::now();
        harness.frame(body);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(took);
        longest = std::max(longest, took);
    }
    state.counters["longest_ms"] = longest * 1e3;
    state.counters["reveal_jobs"] = static_cast<double>(jobs);
    app.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
}
BENCHMARK(BM_RecoveryFrameDuringReveal)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(3.0);

}  // namespace
