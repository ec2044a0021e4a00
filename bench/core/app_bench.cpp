// The desktop's wallet start and its published view, on a plaintext wallet
// of 10,000 owned outputs with one history entry each.
//
//   BM_AppConstruct     App::construct on that data directory: the wallet
//                       opened and read, every setting and the address book
//                       read, the first view published (no node)
//   BM_PublishView/0    one publication of that wallet's view after a scan
//                       page that found nothing (history shared)
//   BM_PublishView/1    the same after a page that changed the history
//   BM_FrameJobs        the GUI thread's share of one frame at 60 frames a
//                       second when nothing changed: job-result check,
//                       auto-lock, status intake, poll start (a poll thread
//                       every 0.7 s of frame time), readiness
//   BM_FrameIntakes/0   the frame loop's intakes, detection of incoming
//                       payments and rewards and the poll start, at 60
//                       frames a second, nothing changed
//   BM_FrameIntakes/1   the same with a rebuilt history published before
//                       each frame (detection walks the 10,000 entries;
//                       the publication itself is not timed)
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "bench_app.h"
#include "core/app/app.h"
#include "core/ui/harness.h"
#include "core/wallet_state/session.h"
#include "storage/dirlock.h"
#include "types/hash256.h"

namespace {

using namespace core;
namespace fs = std::filesystem;

constexpr std::size_t ENTRIES = 10'000;

void fill(wallet::Wallet& w) {
    for (std::size_t i = 0; i < ENTRIES; ++i) {
        wallet::OwnedOutput o;
        for (std::size_t b = 0; b < 8; ++b) o.commit[b] = static_cast<std::uint8_t>(i >> (8 * b));
        o.commit[31] = 0x5a;
        o.value = 1'000 + i;
        o.blind_hex = std::string(64, '1');
        o.key_offset_hex = std::string(64, '2');
        o.height = 1 + i / 4;
        o.is_coinbase = i % 3 == 0;
        o.spent = i % 5 == 0;
        wallet::HistoryEntry h;
        h.direction = o.is_coinbase ? wallet::Direction::Mined : wallet::Direction::Received;
        h.amount = o.value;
        h.height = o.height;
        h.txid = types::to_hex(o.commit.data(), o.commit.size());
        h.timestamp = 1'700'000'000 + i;
        w.db.outputs.push_back(std::move(o));
        w.db.history.push_back(std::move(h));
    }
    w.db.scanned_to = 1 + ENTRIES / 4;
    w.db.scanned_tip = std::string(64, 'c');
}

// The data directory's plaintext wallet, filled.
bool filled_wallet(const fs::path& dir) {
    auto w = wallet::Wallet::open_at(dir, types::NetworkId::Devnet, "core.seed");
    if (!w) return false;
    fill(*w);
    return static_cast<bool>(w->save());
}

void BM_AppConstruct(benchmark::State& state) {
    bench::BenchDir d("app", filled_wallet);
    auto h = ui::Harness::create(ImVec2(1280, 820));
    if (!d.lock || !h) {
        state.SkipWithError("no data directory or harness");
        return;
    }
    for (auto _ : state) {
        std::unique_ptr<App> app = App::construct((*h)->ctx(), d.lock, types::NetworkId::Devnet, bench::bench_env());
        if (app->wallet_error || app->view()->outputs.size() != ENTRIES) state.SkipWithError("wallet not opened");
        state.PauseTiming();
        app.reset();  // closing is not start-up
        state.ResumeTiming();
    }
}
BENCHMARK(BM_AppConstruct)->Unit(benchmark::kMillisecond);

void BM_PublishView(benchmark::State& state) {
    wallet::Wallet w;
    w.keys = crypto::WalletKeys::from_seed(std::array<std::uint8_t, 32>{7});
    w.network = types::NetworkId::Devnet;
    fill(w);
    WalletSession session(WalletState{"", std::move(w)});
    const bool found = state.range(0) == 1;
    std::uint64_t page = 0;
    for (auto _ : state) {
        {
            auto g = session.lock();  // publishes on release
            wallet::Wallet& held = *(*g->wallet());
            held.db.scanned_to = ++page;
            if (found) held.db.history.back().timestamp = page;
        }
        benchmark::DoNotOptimize(session.latest());
    }
    state.counters["outputs"] = static_cast<double>(session.latest()->outputs.size());
}
BENCHMARK(BM_PublishView)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_FrameJobs(benchmark::State& state) {
    bench::BenchDir d("app", filled_wallet);
    auto h = ui::Harness::create(ImVec2(1280, 820));
    if (!d.lock || !h) {
        state.SkipWithError("no data directory or harness");
        return;
    }
    std::unique_ptr<App> app = App::construct((*h)->ctx(), d.lock, types::NetworkId::Devnet, bench::bench_env());
    node::StatusSnap snap;
    snap.tip_height = 1 + ENTRIES / 4;
    snap.tip_hash = std::string(64, 'c');
    app->node_ops.status = [snap]() -> types::Result<node::StatusSnap, std::string> { return snap; };
    app->last_scan_ok_at = 1;
    auto now = std::chrono::steady_clock::now();
    for (auto _ : state) {
        now += std::chrono::microseconds(16'667);
        app->apply_job_result(now);
        app->auto_lock(true, false, false, now);
        app->take_status(now);
        app->poll_status(now);
        benchmark::DoNotOptimize(app->getting_ready(now));
    }
    state.counters["history"] = static_cast<double>(app->view()->history().size());
    // Let the last poll thread finish before the App goes.
    for (int i = 0; i < 200 && app->poll_in_flight; ++i) {
        app->take_status(now);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}
BENCHMARK(BM_FrameJobs)->Unit(benchmark::kMicrosecond);

void BM_FrameIntakes(benchmark::State& state) {
    bench::BenchDir d("app", filled_wallet);
    auto h = ui::Harness::create(ImVec2(1280, 820));
    if (!d.lock || !h) {
        state.SkipWithError("no data directory or harness");
        return;
    }
    ui::Ctx& ctx = (*h)->ctx();
    std::unique_ptr<App> app = App::construct(ctx, d.lock, types::NetworkId::Devnet, bench::bench_env());
    node::StatusSnap snap;
    snap.tip_height = 1 + ENTRIES / 4;
    snap.tip_hash = std::string(64, 'c');
    app->node_ops.status = [snap]() -> types::Result<node::StatusSnap, std::string> { return snap; };
    app->ready = true;
    app->detect(ctx);  // the first pass records the history
    const bool republish = state.range(0) == 1;
    auto now = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (republish) {
            state.PauseTiming();
            WalletView v = *app->view();
            v.history_entries = std::make_shared<const std::vector<wallet::HistoryEntry>>(*v.history_entries);
            app->wallet->show(std::move(v));
            state.ResumeTiming();
        }
        now += std::chrono::microseconds(16'667);
        app->take_node();
        app->take_status(now);
        app->poll_status(now);
        app->drain_sync_signal();
        app->released_sends_toast(ctx);
        app->detect(ctx);
    }
    if (!app->toasts.items.empty()) state.SkipWithError("something was announced");
    state.counters["history"] = static_cast<double>(app->view()->history().size());
    for (int i = 0; i < 200 && app->poll_in_flight; ++i) {
        app->take_status(now);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}
BENCHMARK(BM_FrameIntakes)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
