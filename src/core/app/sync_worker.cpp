/*
 * Keeps the wallet in step with the chain from a background thread. The worker loop calls
 * run_wallet_scan(), which runs pass() and stores either a count or an error text in the sync
 * signal; it then wakes the GUI and waits for a new tip, a timeout or a stop. pass() repeats copy,
 * scan and adopt until no page is left, holding the wallet's locks only for the copy and the
 * adoption. Locks are taken in one order, scan_lock before the session mutex, and the hold flag is
 * tested again whenever they have been open.
 */
#include "core/app/sync_worker.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "core/app/app.h"
#include "core/wallet_state/chain_scan.h"
#include "node/node.h"
#include "node/poison_mutex.h"

namespace core::app {

namespace {

namespace ws = core::wallet_state;

std::uint32_t add_saturating(std::uint32_t a, std::uint32_t b) {
    // Compares with the room left, so the test itself cannot overflow: with a = 4294967290 the
    // room is 5, and b = 10 gives the maximum.
    return b > std::numeric_limits<std::uint32_t>::max() - a ? std::numeric_limits<std::uint32_t>::max() : a + b;
}

// scan_lock, then the session mutex; released in the other order.
struct Held {
    // Declaration order matters: members are built top down and destroyed bottom up, which gives
    // the lock order and its reverse even on an early return.
    std::unique_lock<std::mutex> scan;
    std::unique_ptr<WalletSession::Guard> session;

    Held(std::mutex& scan_lock, WalletSession& wallet)
        : scan(scan_lock), session(std::make_unique<WalletSession::Guard>(wallet)) {}
    WalletState& state() { return session->state(); }
    // Ends the hold before the scope does. state() must not be called afterwards, as session is
    // then null; the destructor finds nothing left to unlock.
    void release() {
        session.reset();
        scan.unlock();
    }
};

using Failure = std::string;

// The cycles of one pass: the summed count of owned outputs found, or the
// text that ends it.
types::Result<std::uint32_t, Failure> pass(const SyncShared& sh, node::NodeState& node) {
    std::uint32_t total = 0;
    for (;;) {
        // Copy.
        Held held(*sh.scan_lock, *sh.wallet);
        if (sh.hold->load() || !usable_wallet(held.state())) return types::fail(Failure(WALLET_LOCKED_TEXT));
        auto candidate = ws::scan_candidate(held.state());
        if (!candidate) return types::fail(std::move(candidate).error().message);
        held.release();

        // Scan, with no lock of ours held.
        auto status = node::take_status(node);
        if (!status) return types::fail(status.error().message());
        if (status->loading) return types::fail(Failure(VERIFYING_TEXT));
        if (status->reorg_in_flight) return types::fail(Failure(CHANGING_BRANCHES_TEXT));
        // Remembers which path ran: a reconciliation is counted for the App and skips the relay at
        // the end.
        bool reconciliation = false;
        types::Result<ws::ScanOutcome, SessionError> scanned = ws::ScanOutcome{};
        if (ws::chain_moved_under_scan(candidate->session, node)) {
            // Blocks are still missing, so the history is not rebuilt against a chain that is only
            // partly here.
            if (status->blocks_behind != 0) return types::fail(Failure(DOWNLOADING_TEXT));
            scanned = ws::reconcile(candidate->session, node);
            reconciliation = true;
        } else {
            // Read afresh, as the node may have moved on since the first status. If this read
            // fails, the ordinary scan runs instead of ending the pass.
            auto again = node::take_status(node);
            const types::NetworkId network = [&] {
                node::PoisonLock g(node.mu);
                return node.inner.network;
            }();
            if (again && ws::settled(*again, network) && ws::scanned_past_tip(candidate->session, node)) {
                scanned = ws::reconcile(candidate->session, node);
                reconciliation = true;
            } else {
                scanned = ws::scan_without_relay(candidate->session, node, 1);
            }
        }
        if (!scanned) return types::fail(std::move(scanned).error().message);

        // Adopt, unless the wallet changed meanwhile.
        Held again(*sh.scan_lock, *sh.wallet);
        // Both locks were open during the scan, so the wallet may have been locked or put on hold
        // since the copy was made.
        if (sh.hold->load() || !usable_wallet(again.state())) return types::fail(Failure(WALLET_LOCKED_TEXT));
        {
            auto live = again.state().wallet();
            if (!live) return types::fail(Failure(WALLET_LOCKED_TEXT));
            // Starts over from a new copy. The discarded page's finds are not added: with 3
            // counted from earlier pages and 2 in this one, total stays 3 and the rescan counts
            // them.
            if (!ws::same_export((*live)->export_state(), candidate->baseline)) continue;
        }
        auto* copy = std::get_if<wallet::Wallet>(&candidate->session.backend);
        if (copy == nullptr) return types::fail(Failure(WALLET_LOCKED_TEXT));
        // A scan that changed nothing in the export skips the wallet change altogether.
        if (!ws::same_export(copy->export_state(), candidate->baseline)) {
            auto adopted = again.state().change([&](wallet::Wallet& w) -> types::Result<void, SessionError> {
                auto r = w.adopt_scan_state(std::move(*copy));
                if (!r) return types::fail(SessionError::of(r.error()));
                return {};
            });
            if (!adopted) return types::fail(std::move(adopted).error().message);
        }
        if (reconciliation) {
            // App::detect() compares this count with the last one it saw; a difference makes it
            // take the rebuilt history as a new baseline instead of announcing old payments.
            sh.reconcile_count->fetch_add(1);
            spdlog::info("wallet history reconciled in the background");
        }
        total = add_saturating(total, scanned->found);
        // Leaving the iteration frees both locks between pages, so others can reach the wallet
        // during a long catch-up. Releasing and relaying wait for the last page.
        if (scanned->more) continue;

        // Release and relay.
        if (auto released = ws::release_impossible_sends(again.state(), node, unix_now()); !released) {
            spdlog::warn("pending-payment check skipped: {}", released.error().message);
        } else if (*released > 0) {
            // A running total: the App shows the growth since its last look, so going from 4 to 6
            // reports two payments.
            sh.released_sends->fetch_add(*released);
        }
        // The relay works on a copy, outside both locks; a wallet with
        // nothing to resend needs none (a copy of a large wallet is the
        // longest part of the hold).
        const bool relay_due = !reconciliation && [&] {
            auto live = again.state().wallet();
            return live && !(*live)->resendable().empty();
        }();
        std::optional<ws::ScanCandidate> relay;
        if (relay_due) {
            auto made = ws::scan_candidate(again.state());
            if (!made) return types::fail(std::move(made).error().message);
            // The relay copy is never adopted, so it has no baseline to be compared with.
            made->baseline.clear();
            relay.emplace(std::move(*made));
        }
        again.release();
        if (relay && !sh.hold->load()) {
            // A failed relay becomes the outcome of the pass, although the scan adopted above
            // stays in the wallet.
            if (auto r = ws::relay_pending(relay->session, node); !r) return types::fail(std::move(r).error().message);
        }
        return total;
    }
}

}  // namespace

std::optional<std::uint64_t> unix_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return std::nullopt;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

bool usable_wallet(const WalletState& state) {
    const Custody c = state.custody();
    return c == Custody::Legacy || c == Custody::Unlocked;
}

void run_wallet_scan(const SyncShared& sh, node::NodeState& node) {
    // A skipped pass leaves the signal untouched, so the App keeps the last outcome.
    // rescan_running may be null, which counts as not running.
    if (sh.hold->load() || (sh.rescan_running && sh.rescan_running->load())) return;
    sh.busy->store(true);
    auto outcome = pass(sh, node);
    sh.busy->store(false);
    // Taken only to store the result, as the frame loop merely tries this mutex and would
    // otherwise miss it for a frame. One field is set and the other cleared, so an old error
    // cannot stand beside a new count.
    const std::lock_guard<std::mutex> g(sh.signal->mu);
    if (outcome) {
        sh.signal->saved_outputs = *outcome;
        sh.signal->message.reset();
    } else {
        sh.signal->saved_outputs.reset();
        sh.signal->message = std::move(outcome).error();
    }
}

SyncWorker::SyncWorker(SyncShared shared, std::shared_ptr<node::NodeState> node, std::shared_ptr<node::TipSignal> tip,
                       std::shared_ptr<Waker> waker)
    : shared_(std::move(shared)), node_(std::move(node)), tip_(std::move(tip)), waker_(std::move(waker)) {
    // Started in the body, once every member that run() uses has been constructed.
    thread_ = std::thread([this] { run(); });
}

SyncWorker::~SyncWorker() {
    // Set before either notification, so a woken wait finds it true. The thread can be waiting on
    // the tip signal or in pause(), hence the two wake-ups.
    stop_.store(true);
    {
        // Taken so that a worker between its stop test and its wait cannot
        // miss the wake-up.
        node::PoisonLock g(tip_->mu);
    }
    tip_->wake_all();
    { const std::lock_guard<std::mutex> g(pause_mu_); }
    pause_cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool SyncWorker::pause(std::chrono::nanoseconds d) {
    std::unique_lock<std::mutex> g(pause_mu_);
    // wait_for returns the predicate's value: true when stopped, false when the time ran out,
    // hence the negation.
    return !pause_cv_.wait_for(g, d, [this] { return stop_.load(); });
}

void SyncWorker::run() {
    // Read before the first pass, so a tip that moves during that pass is noticed after it.
    std::uint64_t seen = 0;
    {
        node::PoisonLock g(tip_->mu);
        if (!g.poisoned()) seen = tip_->generation;
    }
    while (!stop_.load()) {
        run_wallet_scan(shared_, *node_);
        // Counts skipped and failed passes too.
        passes_.fetch_add(1, std::memory_order_acq_rel);
        waker_->wake();
        // Carried out of the block so that the pause happens with the tip mutex released.
        bool poisoned = false;
        {
            node::PoisonLock g(tip_->mu);
            if (g.poisoned()) {
                poisoned = true;
            } else if (tip_->generation == seen && !stop_.load()) {
                (void)g.wait_for(tip_->changed, SYNC_INTERVAL);
                if (!g.poisoned()) seen = tip_->generation;
            } else {
                // The tip moved during the pass, so the next one starts without waiting: with seen
                // at 7 and the generation now 8, seen becomes 8 and the loop goes round.
                seen = tip_->generation;
            }
        }
        // A broken signal can no longer say when the tip moved: pass on a
        // fixed spacing instead of back to back.
        if (poisoned && !pause(SYNC_POISONED_SPACING)) return;
    }
}

}  // namespace core::app
