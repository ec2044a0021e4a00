/*
 * Rebuilds the wallet's chain state on a copy and swaps it in at the end. The wallet is checked
 * and copied under scan_lock and then the session lock, the node is asked for the starting block,
 * and the copy is reset, scanned and tidied with both locks released. The locks are then taken
 * again in the same order, and the refusal checks and a comparison with the copied baseline decide
 * whether the result is adopted. rescan_job runs this on its thread and hands the outcome to the
 * sync signal and the page.
 */
#include "core/pages/rescan_job.h"

#include <spdlog/spdlog.h>

#include <limits>
#include <utility>

#include "core/app/app.h"
#include "core/wallet_state/chain_scan.h"
#include "node/poison_mutex.h"

namespace core::views {

namespace ws = core::wallet_state;

// Run twice per rescan, before the copy and again before adoption, since a payment or a lock may
// begin in between. The first reason found is returned, so the order sets which text the user
// sees.
std::optional<std::string> rescan_refusal(const WalletState& state, bool held) {
    if (held) return std::string(RESCAN_SECURING_TEXT);
    if (std::holds_alternative<Busy>(state.backend)) return std::string(WALLET_BUSY_TEXT);
    if (const auto* failed = std::get_if<Failed>(&state.backend)) return failed->text;
    // A Vault that is not committed is caught here, before state.wallet() is asked, so that it
    // gets the store's own message.
    if (const auto* store = std::get_if<wallet::VaultStore>(&state.backend)) {
        if (!store->committed) return wallet::StoreError::of(wallet::StoreErrorKind::NotInitialized).message();
    }
    auto w = state.wallet();
    if (!w) return std::move(w).error().message;
    const wallet::WalletFile& db = (*w)->db;
    if (!db.swap_journal.records.empty()) return std::string(RESCAN_SWAP_TEXT);
    for (const wallet::HistoryEntry& h : db.history) {
        // No height and not failed means still waiting for a block; confirmed and failed entries
        // do not stop a rescan.
        if (!h.height && !h.failed) return std::string(RESCAN_PENDING_TEXT);
    }
    if (!db.reserved.empty()) return std::string(RESCAN_RESERVED_TEXT);
    return std::nullopt;
}

namespace {

// Whether the node can serve the block the rescan starts from.
std::optional<std::string> start_refusal(node::NodeState& node, std::uint64_t start) {
    node::PoisonLock g(node.mu);
    if (g.poisoned()) return std::string(ws::NODE_POISONED_TEXT);
    node::NodeInner& n = node.inner;
    if (n.loading) return std::string(ws::LOADING_TEXT);
    const consensus::Chain& c = n.chain;
    if (start < c.first_height) return std::string(RESCAN_PRUNED_TEXT);
    // Blocks are indexed from the first one kept: with first_height 100, start 130 is index 30.
    // The test above keeps the subtraction from wrapping, and the height is compared as well, so a
    // gap is refused.
    const std::uint64_t i = start - c.first_height;
    if (i >= c.blocks.size() || c.blocks[i].header.height != start) return std::string(RESCAN_NO_START_TEXT);
    return std::nullopt;
}

}  // namespace

types::Result<std::uint32_t, std::string> rescan_wallet(const app::SyncShared& sh, node::NodeState& node) {
    // The guards and the copy, under both locks.
    std::optional<ws::ScanCandidate> candidate;
    {
        const std::lock_guard<std::mutex> scan(*sh.scan_lock);
        WalletSession::Guard session = sh.wallet->lock();
        if (auto refused = rescan_refusal(session.state(), sh.hold->load())) return types::fail(std::move(*refused));
        auto made = ws::scan_candidate(session.state());
        if (!made) return types::fail(std::move(made).error().message);
        candidate.emplace(std::move(*made));
    }
    // The node is asked with the wallet free again.
    const std::uint64_t start = (*candidate->session.wallet())->db.birth_height;
    if (auto refused = start_refusal(node, start)) return types::fail(std::move(*refused));

    // Reset, scan, release and resend on the copy, with no lock of ours held.
    WalletState& copy = candidate->session;
    // Works on the copy, so each early return from here on simply drops it.
    if (auto r = (*copy.wallet())->reset_scan(); !r) return types::fail(r.error().message());
    auto scanned = ws::scan_without_relay(copy, node, std::numeric_limits<std::uint64_t>::max());
    if (!scanned) return types::fail(std::move(scanned).error().message);
    if (auto r = ws::release_impossible_sends(copy, node, app::unix_now()); !r) return types::fail(r.error().message);
    if (auto r = ws::resend_pending(**copy.wallet(), node); !r) return types::fail(r.error().message);

    // Adopt, if the wallet is as it was and may still be changed.
    const std::lock_guard<std::mutex> scan(*sh.scan_lock);
    WalletSession::Guard session = sh.wallet->lock();
    if (auto refused = rescan_refusal(session.state(), sh.hold->load())) return types::fail(std::move(*refused));
    {
        auto live = session->wallet();
        // The export is compared with the one taken at the copy; adopting after any difference
        // would overwrite what changed meanwhile.
        if (!live || !ws::same_export((*live)->export_state(), candidate->baseline)) {
            return types::fail(std::string(RESCAN_DISCARDED_TEXT));
        }
    }
    auto& rescanned = std::get<wallet::Wallet>(copy.backend);
    // The scan state is moved out of the copy, which must not be used afterwards; only `scanned`
    // is read below.
    auto adopted = session->change([&](wallet::Wallet& w) -> types::Result<void, SessionError> {
        auto r = w.adopt_scan_state(std::move(rescanned));
        if (!r) return types::fail(SessionError::of(r.error()));
        return {};
    });
    if (!adopted) return types::fail(std::move(adopted).error().message);
    return scanned->found;
}

void rescan_job(const app::SyncShared& sh, const std::shared_ptr<node::NodeState>& node,
                const std::shared_ptr<RescanOutcome>& outcome, const std::shared_ptr<app::Waker>& waker) {
    sh.busy->store(true);
    auto result = rescan_wallet(sh, *node);
    sh.busy->store(false);
    if (!result) spdlog::warn("wallet rescan: {}", result.error());
    // Cleared before the outcome is published, and on failure too, or the flag would stay set for
    // good.
    sh.rescan_running->store(false);
    {
        const std::lock_guard<std::mutex> g(sh.signal->mu);
        if (result) {
            sh.signal->saved_outputs = *result;
            sh.signal->message.reset();
        } else {
            sh.signal->saved_outputs.reset();
            sh.signal->message = result.error();
        }
    }
    {
        const std::lock_guard<std::mutex> g(outcome->mu);
        outcome->value = std::move(result);
    }
    waker->wake();
}

}  // namespace core::views
