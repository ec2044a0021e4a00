// One frame of the Dashboard in the renderer-less harness at 1280 × 820, on
// the GUI thread: the page column with the router, the hero sky rebuilt
// and uploaded, its glyph rain, the balance odometer in the middle of a
// tween, the status lines and the four cards (no software renderer; the
// aim is under 3 ms).
//
//   BM_DashboardFrame/0    motion on: a balance that keeps changing
//   BM_DashboardFrame/1    reduced motion: the still sky, reused
//   BM_HeroSky             the 160 × 48 sky image alone
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_app.h"
#include "core/fx/motion.h"
#include "core/pages/hero_sky.h"

namespace {

using namespace core;

WalletView sample_view(std::uint64_t extra) {
    WalletView v;
    v.reachable = true;
    v.scanned_to = 12'344;
    for (std::uint8_t i = 0; i < 40; ++i) {
        ViewOutput o;
        o.commit.fill(i);
        o.value = 123'456'789ULL * (i + 1) + extra;
        o.height = 12'000 + std::uint64_t{i} * 8;
        o.coinbase = i % 3 == 0;
        v.outputs.push_back(o);
    }
    std::vector<wallet::HistoryEntry> history(200);
    for (std::size_t i = 0; i < history.size(); ++i) {
        history[i].direction = i % 2 == 0 ? wallet::Direction::Mined : wallet::Direction::Received;
        history[i].amount = 5'000'000'000ULL + i;
        history[i].height = 12'344 - i;
        history[i].timestamp = 1'700'000'000 - i * 15;
    }
    v.history_entries = std::make_shared<const std::vector<wallet::HistoryEntry>>(std::move(history));
    return v;
}

void BM_DashboardFrame(benchmark::State& state) {
    auto fixture = bench::BenchApp::make("dashboard");
    if (!fixture) {
        state.SkipWithError("no data directory or harness");
        return;
    }
    ui::Harness& harness = *fixture->harness;
    App* app = fixture->app.get();
    node::StatusSnap s;
    s.tip_height = 12'344;
    s.blocks = 12'345;
    s.live_peers = 8;
    s.difficulty = 1'500'000;
    s.coinbase_maturity = 10;
    s.minted = 617'250'000'000'000;
    s.supply_invariant_ok = true;
    s.tip_timestamp = 1'700'000'000;
    s.mining = true;
    app->status = s;
    app->page = Page::Dashboard;
    const bool still = state.range(0) == 1;
    fx::REDUCE_MOTION.store(still);
    // Two balances a little apart: switching every second keeps the tween
    // running in most frames.
    const WalletView views[2] = {sample_view(0), sample_view(700'000'000)};
    app->wallet->show(views[0]);
    harness.set_recording(false);
    const auto body = [&](ui::Ui& ui) { app->page_body(harness.ctx(), ui, 1.0f); };
    // Settle the page (pair heights, the intro sweep) before timing.
    harness.frame(body);
    harness.frame(body, 2.0);
    std::size_t n = 0;
    for (auto _ : state) {
        if (++n % 60 == 0) app->wallet->show(views[(n / 60) % 2]);
        harness.frame(body);
    }
    fx::REDUCE_MOTION.store(false);
}
BENCHMARK(BM_DashboardFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_HeroSky(benchmark::State& state) {
    views::SkyImage image;
    views::SkyInputs in;
    in.aspect = 4.2f;
    in.pointer = ImVec2(0.6f, 0.4f);
    for (auto _ : state) {
        in.t += 1.0f / 60.0f;
        views::sky_pixels(in, image);
        benchmark::DoNotOptimize(image.data());
    }
}
BENCHMARK(BM_HeroSky)->Unit(benchmark::kMicrosecond);

}  // namespace
