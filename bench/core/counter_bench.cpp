// GUI-thread CPU time of one Counter frame in the renderer-less harness at
// 1280 × 820: 2,000 invoices (the most a wallet holds) against a 10,000-
// entry history, timed with CLOCK_THREAD_CPUTIME_ID around the frame (aim:
// under 3 ms). The frame takes the whole till from the published view and
// lays out only the rows in sight.
//
//   BM_CounterFrame/0    the view unchanged since the last frame
//   BM_CounterFrame/1    a new view published before every frame (a scan
//                        saved, an invoice changed): the whole till again
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_app.h"
#include "core/app/app.h"

namespace {

using namespace core;

constexpr std::uint64_t NOW = 1'800'000'000;

void BM_CounterFrame(benchmark::State& state) {
    auto fixture = bench::BenchApp::make("counter", types::NetworkId::Devnet);
    if (!fixture) {
        state.SkipWithError("no data directory or harness");
        return;
    }
    ui::Harness& harness = *fixture->harness;
    std::unique_ptr<App>& app = fixture->app;
    // Every third received entry quotes an invoice; the others are change
    // of memos a till would see: empty, sentences, other references.
    auto history = std::make_shared<std::vector<wallet::HistoryEntry>>();
    for (std::uint64_t i = 0; i < 10'000; ++i) {
        wallet::HistoryEntry e;
        e.direction = i % 5 == 4 ? wallet::Direction::Sent : wallet::Direction::Received;
        e.amount = 100'000'000 + (i % 50) * 1'000'000;
        e.height = i % 4 == 0 ? std::nullopt : std::optional<std::uint64_t>(19'000 + i / 10);
        switch (i % 3) {
            case 0: e.memo = "INV-" + std::to_string(i % 2'000); break;
            case 1: e.memo = i % 2 == 0 ? "" : "thanks for the coffee"; break;
            default: e.memo = "other-" + std::to_string(i); break;
        }
        e.txid = std::string(56, 'a') + std::to_string(10'000'000 + i);
        e.timestamp = NOW - 100'000 + i;
        history->push_back(std::move(e));
    }
    WalletView v;
    v.custody = Custody::Legacy;
    v.reachable = true;
    v.history_entries = std::move(history);
    for (std::uint64_t i = 0; i < 2'000; ++i) {
        wallet::Invoice inv;
        inv.reference = "INV-" + std::to_string(i);
        if (i % 4 != 0) inv.amount_darks = 100'000'000 + (i % 50) * 1'000'000;
        inv.description = i % 2 == 0 ? "Two coffees" : "";
        inv.created_unix = NOW - 200'000;
        if (i % 3 == 0) inv.expires_unix = NOW + i * 60;
        if (i % 17 == 0) inv.closed_note = "closed at the counter";
        v.invoices.push_back(std::move(inv));
    }
    const WalletView published = v;
    app->wallet->show(std::move(v));
    node::StatusSnap s;
    s.tip_height = 20'100;
    app->status = s;
    app->counter.clock = [] { return NOW; };
    app->page = Page::Receive;
    harness.ctx().memory.put(ui::make_id("page-workspace", "receive"), std::uint32_t{1});
    harness.set_recording(false);
    const auto body = [&](ui::Ui& ui) { app->page_body(harness.ctx(), ui, 1.0f); };
    harness.frames(3, body);
    for (auto _ : state) {
        if (state.range(0) != 0) app->wallet->show(published);
        const double start = bench::thread_seconds();
        harness.frame(body);
        state.SetIterationTime(bench::thread_seconds() - start);
    }
}
BENCHMARK(BM_CounterFrame)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
