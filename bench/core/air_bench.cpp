// Wall time of one Air card frame in the renderer-less harness at
// 1280 × 2000 while offline signings run on the job slot, one after
// another, over an unlocked Vault: each builds the payment's proofs and
// signatures, re-encrypts the Vault and writes it durably. A frame that
// waited on the session or the write would show here. The "longest_ms"
// counter is the slowest frame (aim: under 20 ms). Argument 0 draws the
// same card, showing a signed answer's codes, with no signing running: the
// frames' own cost under the machine's load.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "bench_app.h"
#include "core/pages/air_card.h"
#include "wallet/vault_store.h"
#include "wallet/wallet_fixture.h"

namespace {

using namespace core;
constexpr std::string_view PASSWORD = "correct horse battery";
constexpr int COINS = 400;

void BM_AirFrameDuringSigning(benchmark::State& state) {
    auto b = bench::BenchApp::make("air");
    if (!b) {
        state.SkipWithError("no data directory or harness");
        return;
    }
    App& app = *b->app;
    {
        auto w = wallet::Wallet::open_at(b->dir->data(), types::NetworkId::Devnet, "seed-source");
        auto store = wallet::VaultStore::open(app.lock, "core.seed", types::NetworkId::Devnet);
        if (!w || !store || !store->initialize(*w, PASSWORD)) {
            state.SkipWithError("no vault");
            return;
        }
    }
    auto opened = WalletState::open_vault(app.lock, types::NetworkId::Devnet);
    if (!opened || !std::get<wallet::VaultStore>(opened->backend).unlock(PASSWORD)) {
        state.SkipWithError("vault does not open");
        return;
    }
    auto funded = opened->change([](wallet::Wallet& w) -> types::Result<void, SessionError> {
        for (int i = 0; i < COINS; ++i) w.db.outputs.push_back(wallet_test::owned_output(w, 100'000'000, 1));
        return {};
    });
    if (!funded) {
        state.SkipWithError("vault not funded");
        return;
    }
    app.wallet->put_back(std::move(*opened));
    app.vault.custody = Custody::Unlocked;
    const crypto::Address to = wallet_test::memory_wallet(9).address();

    ui::Harness& harness = *b->harness;
    harness.set_screen(ImVec2(1280, 2000));
    harness.set_recording(false);
    const auto body = [&](ui::Ui& ui) {
        app.apply_job_result(std::chrono::steady_clock::now());
        app.take_air();
        views::air_card(app, harness.ctx(), ui);
    };
    const auto sign = [&] {
        app.air_incoming = wallet::Intent::make(types::NetworkId::Devnet, to, 10'000'000, 100'000, 1, app.unix_now());
        app.start_air_signing();
    };
    const bool signing = state.range(0) != 0;
    if (!signing) {
        sign();
        for (int i = 0; i < 1000 && app.air_signing; ++i) {
            harness.frame(body);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    harness.frames(3, body);
    double longest = 0.0;
    double longest_landing = 0.0;
    double longest_other = 0.0;
    std::uint64_t signings = 0;
    for (auto _ : state) {
        if (app.air_error) {
            state.SkipWithError(app.air_error->c_str());
            break;
        }
        if (signing && !app.air_signing) {
            sign();
            ++signings;
        }
        const bool was_signing = app.air_signing;
        const auto start = std::chrono::steady_clock::now();
        harness.frame(body);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(took);
        longest = std::max(longest, took);
        // The frame that takes a signed answer publishes the wallet's new
        // view and cuts the answer into codes: counted apart.
        double& kind = was_signing && !app.air_signing ? longest_landing : longest_other;
        kind = std::max(kind, took);
    }
    // The last signing finishes before the App goes.
    for (int i = 0; i < 1000 && app.air_signing; ++i) {
        harness.frame(body);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    state.counters["longest_ms"] = longest * 1e3;
    state.counters["landing_ms"] = longest_landing * 1e3;
    state.counters["other_ms"] = longest_other * 1e3;
    state.counters["signings"] = static_cast<double>(signings);
}
BENCHMARK(BM_AirFrameDuringSigning)->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(3.0);

}  // namespace
