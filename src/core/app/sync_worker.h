// The wallet-sync worker: one thread per running node that keeps the
// desktop wallet in step with the chain without ever blocking a frame.
//
// A pass copies the wallet under scan_lock and the session mutex, scans the
// copy with both released, and adopts the result only when nobody changed
// the wallet meanwhile (a payment made during a page wins, and the cycle
// starts over from it). It then releases the pending sends the chain can
// never confirm, hands the others to the node again, and leaves its outcome
// in the sync signal for the frame loop.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "core/app/waker.h"
#include "core/wallet_state/session.h"
#include "node/state.h"

namespace core {
struct SyncSignal;
}

namespace core::app {

inline constexpr std::string_view WALLET_LOCKED_TEXT = "Wallet is locked.";
inline constexpr std::string_view VERIFYING_TEXT = "Verifying the saved blockchain…";
inline constexpr std::string_view CHANGING_BRANCHES_TEXT = "Waiting for the node to finish changing branches…";
inline constexpr std::string_view DOWNLOADING_TEXT = "Downloading the current chain before checking wallet history…";
// The longest wait for a tip change between two passes.
inline constexpr std::chrono::seconds SYNC_INTERVAL{5};
// The least time between two passes once the tip signal's mutex is broken,
// so that a broken signal cannot keep a core busy for good.
inline constexpr std::chrono::seconds SYNC_POISONED_SPACING{1};

// What a pass shares with the App.
struct SyncShared {
    std::shared_ptr<WalletSession> wallet;
    std::shared_ptr<SyncSignal> signal;
    std::shared_ptr<std::atomic<bool>> busy;
    std::shared_ptr<std::atomic<bool>> hold;
    std::shared_ptr<std::mutex> scan_lock;
    std::shared_ptr<std::atomic<std::uint64_t>> reconcile_count;
    std::shared_ptr<std::atomic<std::uint64_t>> released_sends;
    // The settings rescan runs: a pass leaves the wallet to it.
    std::shared_ptr<std::atomic<bool>> rescan_running;
};

// Whether the session holds a wallet a pass may copy and adopt into: a
// plaintext one, or an unlocked Vault whose commits are certain.
bool usable_wallet(const WalletState& state);

// Seconds since 1970 by the wall clock; none before 1970.
std::optional<std::uint64_t> unix_now();

// One pass; the outcome goes to the signal.
void run_wallet_scan(const SyncShared& shared, node::NodeState& node);

class SyncWorker {
public:
    // Starts the worker thread; it runs a pass at once, then after every
    // tip change and at least every SYNC_INTERVAL, posting `waker` after
    // each pass.
    SyncWorker(SyncShared shared, std::shared_ptr<node::NodeState> node, std::shared_ptr<node::TipSignal> tip,
               std::shared_ptr<Waker> waker);
    SyncWorker(const SyncWorker&) = delete;
    SyncWorker& operator=(const SyncWorker&) = delete;
    // Stops the worker after the pass it is in and joins it.
    ~SyncWorker();

    // Passes run so far (tests wait on it).
    std::uint64_t passes() const { return passes_.load(std::memory_order_acquire); }

private:
    void run();
    // Sleeps for `d` unless stopped first; false once stopped.
    bool pause(std::chrono::nanoseconds d);

    SyncShared shared_;
    std::shared_ptr<node::NodeState> node_;
    std::shared_ptr<node::TipSignal> tip_;
    std::shared_ptr<Waker> waker_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> passes_{0};
    std::mutex pause_mu_;
    std::condition_variable pause_cv_;
    std::thread thread_;
};

}  // namespace core::app
