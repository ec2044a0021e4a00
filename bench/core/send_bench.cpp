// The Send page and the payment job.
//
//   BM_SendFrame             GUI-thread CPU time of one Send page frame in the
//                            renderer-less harness with a 10,000-output wallet
//                            and a pasted payment request (aim: under 1 ms)
//   BM_PaymentNodeLockHold   one payment from a wallet on a 40-block devnet
//                            chain; the counter is the longest node-lock hold
//                            (PoisonMutex::longest_hold, aim: under 100 ms)
//   BM_FramesDuringPayment   frames of the App while its payment job runs; the
//                            counters are the longest frame and the frame count
//                            (aim: under 20 ms)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "bench_app.h"
#include "core/app/app.h"
#include "core/app/payment_job.h"
#include "core/pages/send.h"
#include "core/wallet_state/chain_scan.h"
#include "core/wallet_state/view.h"
#include "sync_fixture.h"

namespace {

using namespace core;
namespace ws = core::wallet_state;
using Clock = std::chrono::steady_clock;

constexpr std::size_t BLOCKS = 40;

// The seed is n followed by 31 zero bytes, so the same n gives the same address on every run.
// Below, 1 is the wallet's own address and 2 the payee's.
std::string address_of(std::uint8_t n) {
    std::array<std::uint8_t, 32> seed{};
    seed[0] = n;
    return crypto::WalletKeys::from_seed(seed).address().encode();
}

void BM_SendFrame(benchmark::State& state) {
    auto fixture = bench::BenchApp::make("send", types::NetworkId::Devnet);
    if (!fixture) {
        state.SkipWithError("no data directory or harness");
        return;
    }
    ui::Harness& harness = *fixture->harness;
    std::unique_ptr<App>& app = fixture->app;
    WalletView v;
    v.custody = Custody::Legacy;
    v.reachable = true;
    v.address = address_of(1);
    for (std::uint64_t i = 0; i < 10'000; ++i) {
        ViewOutput o;
        o.value = 1'000'000 + i;
        o.height = i + 1;
        // Even i is coinbase, so the wallet holds 5,000 outputs of each kind, at heights 1 to
        // 10,000.
        o.coinbase = i % 2 == 0;
        // The low 16 bits of i make every commitment distinct, as 9,999 fits in two bytes: i = 300
        // gives bytes 44 and 1. With the low byte alone they would repeat after 256 outputs.
        o.commit[0] = static_cast<std::uint8_t>(i);
        o.commit[1] = static_cast<std::uint8_t>(i >> 8);
        v.outputs.push_back(o);
    }
    app->wallet->show(std::move(v));
    app->vault.custody = Custody::Legacy;
    app->status = bench::BenchApp::synced_status();
    app->page = Page::Send;
    app->send_recipient = "corvantis:" + address_of(2) + "?network=devnet&amount=150000000&memo=Invoice%2042&id=inv-42";
    app->send_amount = "1.5";
    harness.set_recording(false);
    const auto body = [&](ui::Ui& ui) { app->page_body(harness.ctx(), ui, 1.0f); };
    // Untimed frames first, so that one-off work on the page's first draw stays out of the
    // figures.
    harness.frames(3, body);
    for (auto _ : state) {
        const double start = bench::thread_seconds();
        harness.frame(body);
        state.SetIterationTime(bench::thread_seconds() - start);
    }
}
BENCHMARK(BM_SendFrame)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A wallet scanned to the tip of the node's chain.
struct Chain {
    std::shared_ptr<node::NodeState> node = test::node_state(test::cached_chain(BLOCKS));
    std::shared_ptr<WalletSession> scanned = test::cached_chain_session();
    Chain() {
        WalletSession::Guard g = scanned->lock();
        // Each call may leave blocks over and says so in `more`; the loop ends when none are left,
        // on an error, or after ten calls. The session guard is held throughout because the scan
        // works on the state it protects.
        for (int i = 0; i < 10; ++i) {
            auto r = ws::scan_without_relay(g.state(), *node, 4);
            if (!r || !r->more) break;
        }
    }
    // A fresh session over a copy of the scanned wallet, and an empty pool,
    // so that every payment spends the same coins anew.
    std::shared_ptr<WalletSession> fresh() {
        {
            // The inner scope drops the node lock before the session lock is taken, so the two are
            // never held together here.
            node::PoisonLock l(node->mu);
            // The copied wallet knows nothing of the previous payment, so a transaction left in
            // the pool would compete for the same coins.
            node->inner.mempool = consensus::Mempool{};
        }
        WalletSession::Guard g = scanned->lock();
        // Going through exported text gives the copy its own state: a payment changes the copy and
        // leaves `scanned` ready for the next round. The buffer must outlive the string_view that
        // the import reads.
        const crypto::SecretBuffer text = (*g->wallet())->export_state();
        auto copy =
            wallet::Wallet::import_own_state(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
        return test::session_of(std::move(*copy));
    }
    PaymentJob order() const {
        PaymentJob j;
        j.to = address_of(2);
        j.memo = "bench";
        j.node = node;
        j.amount = 1'000'000;
        j.fee = views::SEND_FEE_DARKS;
        return j;
    }
};

void BM_PaymentNodeLockHold(benchmark::State& state) {
    Chain chain;
    for (auto _ : state) {
        // Copying the wallet and clearing the pool are setup and stay out of the payment's time.
        state.PauseTiming();
        auto session = chain.fresh();
        state.ResumeTiming();
        // Runs on this thread and returns when the payment is done.
        JobResult r = run_payment_job(chain.order(), *session);
        if (!r.payment || r.payment->failure) {
            state.SkipWithError(r.message.value_or("no payment").c_str());
            return;
        }
    }
    // One node serves all the payments and its mutex is not reset between them, so this is the
    // maximum over the whole run, not an average.
    state.counters["longest_node_hold_ms"] =
        std::chrono::duration<double, std::milli>(chain.node->mu.longest_hold()).count();
}
BENCHMARK(BM_PaymentNodeLockHold)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_FramesDuringPayment(benchmark::State& state) {
    auto fixture = bench::BenchApp::make("payment-frames", types::NetworkId::Devnet);
    if (!fixture) {
        state.SkipWithError("no data directory or harness");
        return;
    }
    ui::Harness& harness = *fixture->harness;
    std::unique_ptr<App>& app = fixture->app;
    Chain chain;
    app->onboarding.reset();
    app->ready = true;
    app->page = Page::Send;
    double longest = 0.0;
    std::uint64_t frames = 0;
    harness.set_recording(false);
    const auto body = [&](ui::Ui&) { app->update(harness.ctx(), FrameInput{Clock::now(), true, false}); };
    for (auto _ : state) {
        app->wallet = chain.fresh();
        app->vault.custody = Custody::Legacy;
        // The job shares this flag, so each round starts with it cleared, whatever the last
        // payment left.
        app->sync_hold->store(false);
        harness.frames(2, body);
        app->vault.start_payment(app->wallet, app->sync_hold, chain.order(), app->waker);
        // Must be set before the loop, which would otherwise end at once. Nothing in the loop
        // clears it directly; that happens within a frame's update.
        app->payment_in_flight = true;
        // A bound against a hang: 20,000 rounds with a sleep of at least 1 ms each give the
        // payment 20 seconds or more.
        for (int i = 0; i < 20'000 && app->payment_in_flight; ++i) {
            const auto start = Clock::now();
            harness.frame(body);
            // Taken before the sleep, so the pause between frames does not count as frame time.
            longest = std::max(longest, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            ++frames;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (app->payment_in_flight) {
            state.SkipWithError("the payment did not finish");
            return;
        }
    }
    state.counters["longest_frame_ms"] = longest;
    state.counters["frames"] = static_cast<double>(frames);
}
BENCHMARK(BM_FramesDuringPayment)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
