// The wallet-sync worker on the cached 10,000-block devnet chain, beside the
// wallet library's own scan of the same blocks, and the longest holds of
// the locks a frame or the node's other threads would wait for.
//
//   BM_ScanBlocks/owned   Wallet::scan_blocks over the chain in pages of
//                         1,024 blocks, on a fresh wallet (owned: 0 owns no
//                         output, 1 owns every coinbase)
//   BM_SyncPass/owned     one worker pass over the same chain: the copy, the
//                         scan of each page outside the locks, the adoption,
//                         the release check and the relay
//   BM_Reconcile          a pass that finds the anchor moved and rebuilds the
//                         wallet's scan from its birth height
//   BM_Rescan             the Settings rescan of a wallet scanned to the tip
//   BM_FrameDuringRescan  frames of the App on the Node workspace (screen
//                         harness) while that rescan runs on its thread;
//                         longest_frame_ms is the GUI thread's longest frame
//
// Counters: blocks/s; node_hold_ms the longest hold of the node state mutex
// (PoisonMutex keeps it); session_wait_ms and scan_lock_wait_ms the longest
// time a prober thread, taking the session mutex or scan_lock every 100 µs,
// waited for it while the pass ran.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "../../tests/core/sync_fixture.h"
#include "core/app/app.h"
#include "core/app/sync_worker.h"
#include "core/pages/rescan_job.h"
#include "core/ui/harness.h"
#include "core/wallet_state/chain_scan.h"

namespace {

using namespace core;
using test::session_of;
using test::shared_of;
using Clock = std::chrono::steady_clock;

const consensus::Chain& chain() {
    static const consensus::Chain c = test::cached_chain(node_bench::kChainBlocks);
    return c;
}

wallet::Wallet fresh_wallet(bool owned) {
    wallet::Wallet w;
    std::array<std::uint8_t, 32> seed{};
    seed[0] = owned ? 11 : 12;
    w.keys = crypto::WalletKeys::from_seed(seed);
    w.network = types::NetworkId::Devnet;
    return w;
}

// Takes the session mutex and scan_lock over and over while `run` works,
// keeping the longest wait for each.
struct Prober {
    std::atomic<bool> stop{false};
    double session_ms = 0, scan_ms = 0;
    std::thread thread;

    explicit Prober(const app::SyncShared& sh) {
        thread = std::thread([this, sh] {
            while (!stop.load()) {
                auto t = Clock::now();
                { const std::lock_guard<std::mutex> g(*sh.scan_lock); }
                scan_ms = std::max(scan_ms, std::chrono::duration<double, std::milli>(Clock::now() - t).count());
                t = Clock::now();
                { const WalletSession::Guard g(*sh.wallet); }  // a blocking take, as a payment makes
                session_ms = std::max(session_ms, std::chrono::duration<double, std::milli>(Clock::now() - t).count());
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        });
    }
    void finish() {
        stop.store(true);
        thread.join();
    }
};

void report(benchmark::State& state, double node_ms, double session_ms, double scan_ms) {
    state.counters["node_hold_ms"] = node_ms;
    state.counters["session_wait_ms"] = session_ms;
    state.counters["scan_lock_wait_ms"] = scan_ms;
    state.counters["blocks/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(node_bench::kChainBlocks),
                           benchmark::Counter::kIsRate);
}

void BM_ScanBlocks(benchmark::State& state) {
    const consensus::Chain& c = chain();
    for (auto _ : state) {
        wallet::Wallet w = fresh_wallet(state.range(0) != 0);
        for (std::uint64_t from = 0;;) {
            const auto page = c.blocks_from(from, wallet_state::SCAN_PAGE);
            if (!w.scan_blocks(page)) std::abort();
            if (page.size() < wallet_state::SCAN_PAGE) break;
            from = w.db.scanned_to;
        }
        benchmark::DoNotOptimize(w.db.outputs.size());
    }
    state.counters["blocks/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(node_bench::kChainBlocks),
                           benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ScanBlocks)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_SyncPass(benchmark::State& state) {
    double node_ms = 0, session_ms = 0, scan_ms = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto node = test::node_state(chain());
        auto sh = shared_of(session_of(fresh_wallet(state.range(0) != 0)));
        state.ResumeTiming();
        Prober probe(sh);
        app::run_wallet_scan(sh, *node);
        probe.finish();
        if (sh.signal->message) std::abort();
        node_ms = std::max(node_ms, std::chrono::duration<double, std::milli>(node->mu.longest_hold()).count());
        session_ms = std::max(session_ms, probe.session_ms);
        scan_ms = std::max(scan_ms, probe.scan_ms);
    }
    report(state, node_ms, session_ms, scan_ms);
}
BENCHMARK(BM_SyncPass)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);

// A wallet of every coinbase scanned to the tip.
std::shared_ptr<WalletSession> scanned(node::NodeState& node) {
    auto sh = shared_of(session_of(fresh_wallet(true)));
    app::run_wallet_scan(sh, node);
    if (sh.signal->message) std::abort();
    return sh.wallet;
}

void BM_Reconcile(benchmark::State& state) {
    double node_ms = 0, session_ms = 0, scan_ms = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto node = test::node_state(chain());
        auto sh = shared_of(scanned(*node));
        {
            WalletSession::Guard g = sh.wallet->lock();
            (*g->wallet())->db.scanned_tip = std::string(64, 'e');  // the anchor moved
        }
        auto fresh = test::node_state(chain());
        state.ResumeTiming();
        Prober probe(sh);
        app::run_wallet_scan(sh, *fresh);
        probe.finish();
        if (sh.signal->message || sh.reconcile_count->load() != 1) std::abort();
        node_ms = std::max(node_ms, std::chrono::duration<double, std::milli>(fresh->mu.longest_hold()).count());
        session_ms = std::max(session_ms, probe.session_ms);
        scan_ms = std::max(scan_ms, probe.scan_ms);
    }
    report(state, node_ms, session_ms, scan_ms);
}
BENCHMARK(BM_Reconcile)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_Rescan(benchmark::State& state) {
    double node_ms = 0, session_ms = 0, scan_ms = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto node = test::node_state(chain());
        auto sh = shared_of(scanned(*node));
        auto fresh = test::node_state(chain());
        state.ResumeTiming();
        Prober probe(sh);
        auto r = views::rescan_wallet(sh, *fresh);
        probe.finish();
        if (!r) std::abort();
        node_ms = std::max(node_ms, std::chrono::duration<double, std::milli>(fresh->mu.longest_hold()).count());
        session_ms = std::max(session_ms, probe.session_ms);
        scan_ms = std::max(scan_ms, probe.scan_ms);
    }
    report(state, node_ms, session_ms, scan_ms);
}
BENCHMARK(BM_Rescan)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_FrameDuringRescan(benchmark::State& state) {
    auto h = ui::Harness::create(ImVec2(1280, 820));
    if (!h) std::abort();
    double longest_ms = 0;
    std::uint64_t frames = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto node = test::node_state(chain());
        App app;
        app.wallet = scanned(*node);
        app.vault.custody = Custody::Legacy;
        app.page = Page::Settings;
        (*h)->ctx().memory.put(ui::make_id("page-workspace", "settings"), std::uint32_t{3});
        auto fresh = test::node_state(chain());
        auto outcome = std::make_shared<views::RescanOutcome>();
        app.rescan_running->store(true);
        state.ResumeTiming();
        std::thread job(views::rescan_job, app.sync_shared(), fresh, outcome, app.waker);
        while (app.rescan_running->load()) {
            const auto t = Clock::now();
            (*h)->frame([&](ui::Ui&) { app.update((*h)->ctx(), FrameInput{}); });
            longest_ms = std::max(longest_ms, std::chrono::duration<double, std::milli>(Clock::now() - t).count());
            ++frames;
        }
        job.join();
    }
    state.counters["longest_frame_ms"] = longest_ms;
    state.counters["frames"] = static_cast<double>(frames);
}
BENCHMARK(BM_FrameDuringRescan)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
