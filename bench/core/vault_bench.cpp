// The Vault jobs against the GUI thread.
//
//   BM_UnlockJob        one Unlock job body on its thread's share of the
//                       work: the disk check and the Argon2id derivation
//                       (64 MiB, 3 passes, 4 lanes) of a committed Vault;
//                       wall time
//   BM_FrameDuringJob/0 one harness frame of the Vault gate (card, refresh,
//                       job-result check) while Unlock jobs run back to back
//   BM_FrameDuringJob/1 the same while migrations of a legacy wallet run
//   BM_FrameDuringJob/2 the same while encrypted backups are saved
//                       The counter longest_ms is the longest such frame.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "bench_app.h"
#include "core/app/app.h"
#include "core/app/vault_run.h"
#include "core/ui/harness.h"
#include "storage/dirlock.h"
#include "wallet/vault_store.h"

namespace {

using namespace core;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto NET = types::NetworkId::Devnet;
constexpr std::string_view PASSWORD = "benchmark vault password";

// A committed Vault over a new wallet in the data directory, its store
// closed again.
bool vault(const bench::BenchDir& d) {
    auto w = wallet::Wallet::open_at(d.root / "seed-source", NET, "core.seed");
    if (!w) return false;
    auto store = wallet::VaultStore::open(d.lock, "core.seed", NET);
    return store && store->initialize(*w, PASSWORD);
}

void BM_UnlockJob(benchmark::State& state) {
    bench::BenchDir d("vault");
    if (!d.lock || !vault(d)) {
        state.SkipWithError("no vault");
        return;
    }
    auto opened = WalletState::open_vault(d.lock, NET);
    if (!opened) {
        state.SkipWithError("vault not opened");
        return;
    }
    WalletState session = std::move(*opened);
    VaultJobInput in;
    in.kind = VaultJob::Unlock;
    in.secret->assign(PASSWORD);
    in.network = NET;
    for (auto _ : state) {
        JobResult r = run_vault_job(in, std::move(session));
        if (r.message || !r.session) {
            state.SkipWithError("unlock failed");
            return;
        }
        session = std::move(*r.session);
        state.PauseTiming();
        std::get<wallet::VaultStore>(session.backend).lock();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_UnlockJob)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_FrameDuringJob(benchmark::State& state) {
    const auto kind = state.range(0);
    auto d = std::make_unique<bench::BenchDir>("vault");
    auto h = ui::Harness::create(ImVec2(1280, 820));
    if (!d->lock || !h || !(kind == 1 ? bench::empty_wallet(d->data()) : vault(*d))) {
        state.SkipWithError("no data directory or harness");
        return;
    }
    ui::Harness& harness = **h;
    std::unique_ptr<App> app = App::construct(harness.ctx(), d->lock, NET, bench::bench_env());
    std::uint64_t jobs = 0;
    // Starts the next job of the kind (outside the timed frame).
    auto next_job = [&] {
        VaultUi& v = app->vault;
        if (kind == 1) {
            // A fresh legacy wallet: the Vault of the last migration goes.
            app.reset();
            fs::remove_all(d->data() / "core.seed.vault");
            fs::remove(d->data() / "core.seed");
            fs::remove(d->data() / "core.seed.outputs.json");
            bench::empty_wallet(d->data());
            app = App::construct(harness.ctx(), d->lock, NET, bench::bench_env());
            app->vault.password.assign(PASSWORD);
            app->vault.confirm.assign(PASSWORD);
            app->vault.migration_acknowledged = true;
            app->request_vault(VaultJob::Migrate);
        } else if (kind == 2 && v.custody == Custody::Unlocked) {
            v.backup_path.assign((d->root / ("backup-" + std::to_string(jobs) + ".cvv")).string());
            v.backup_password.assign(PASSWORD);
            v.backup_acknowledged = true;
            app->request_vault(VaultJob::SaveBackup);
        } else {
            if (v.custody == Custody::Unlocked) app->request_vault(VaultJob::Lock);
            if (app->vault.busy) return;
            app->vault.password.assign(PASSWORD);
            app->request_vault(VaultJob::Unlock);
        }
        ++jobs;
    };
    double longest = 0.0;
    for (auto _ : state) {
        if (!app->vault.busy) {
            state.PauseTiming();
            next_job();
            state.ResumeTiming();
        }
        const auto start = Clock::now();
        app->apply_job_result(start);
        harness.frame([&](ui::Ui& ui) { app->vault_gate(harness.ctx(), ui); });
        longest = std::max(longest, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    state.counters["longest_ms"] = longest;
    state.counters["jobs"] = static_cast<double>(jobs);
    for (int i = 0; i < 6000 && app->vault.busy; ++i) {
        app->apply_job_result(Clock::now());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}
BENCHMARK(BM_FrameDuringJob)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

}  // namespace
