// GUI-thread CPU time of one Activity page frame in the renderer-less
// harness at 1280 × 820 with 10,000 history entries, timed with
// CLOCK_THREAD_CPUTIME_ID around the frame (aim: under 3 ms).
//
//   BM_ActivityFrame/0    no filter: every entry matches, the rows in sight drawn
//   BM_ActivityFrame/1    a filter typed ("coffee"): every memo lower-cased and searched
#include <benchmark/benchmark.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_app.h"
#include "core/app/app.h"

namespace {

using namespace core;

void BM_ActivityFrame(benchmark::State& state) {
    auto fixture = bench::BenchApp::make("activity", types::NetworkId::Devnet);
    if (!fixture) {
        state.SkipWithError("no data directory or harness");
        return;
    }
    ui::Harness& harness = *fixture->harness;
    std::unique_ptr<App>& app = fixture->app;
    auto history = std::make_shared<std::vector<wallet::HistoryEntry>>();
    for (std::uint64_t i = 0; i < 10'000; ++i) {
        wallet::HistoryEntry e;
        e.direction = static_cast<wallet::Direction>(i % 3);
        e.amount = 123'456'789 * (i + 1);
        e.fee = e.direction == wallet::Direction::Sent ? 100'000 : 0;
        e.height = 20'000 - i;
        e.memo = i % 7 == 0 ? "Coffee for the office #" + std::to_string(i) : "Invoice " + std::to_string(i);
        e.txid = std::string(56, 'a') + std::to_string(10'000'000 + i);
        e.timestamp = 1'700'000'000 + i;
        history->push_back(std::move(e));
    }
    WalletView v;
    v.custody = Custody::Legacy;
    v.reachable = true;
    v.history_entries = std::move(history);
    app->wallet->show(std::move(v));
    app->page = Page::Activity;
    if (state.range(0) != 0) app->activity_filter = "COFFEE";
    harness.set_recording(false);
    const auto body = [&](ui::Ui& ui) { app->page_body(harness.ctx(), ui, 1.0f); };
    harness.frames(3, body);
    for (auto _ : state) {
        const double start = bench::thread_seconds();
        harness.frame(body);
        state.SetIterationTime(bench::thread_seconds() - start);
    }
}
BENCHMARK(BM_ActivityFrame)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
