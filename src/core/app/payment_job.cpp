/*
 * Turns a payment order into a transaction handed to the node, and the outcome into a JobResult.
 * run_payment_job takes the session, then either send_payment builds and records a new transaction
 * or retry_withheld reloads a saved one; both compare the wallet's scan with the node's chain
 * before they go on, and both end in submit. A new payment is recorded in the wallet before the
 * node sees it, so a refusal there does not lose it. Errors travel up as SessionError values, and
 * run_payment_job puts their text in the result.
 */
#include "core/app/payment_job.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

#include "codec/json/read.h"
#include "codec/records/records.h"
#include "core/app/sync_worker.h"
#include "core/wallet_state/chain_scan.h"
#include "crypto/keys.h"
#include "ledger/state.h"
#include "node/admission.h"
#include "node/poison_mutex.h"

namespace core {

namespace {

namespace ws = core::wallet_state;

SessionError text(std::string message) { return SessionError::text(std::move(message)); }

void wipe_text(std::string& s) noexcept {
    std::fill(s.begin(), s.end(), '\0');
    s.clear();
}

// What the build needs from the node, read in one short hold.
struct ChainPoint {
    std::uint64_t tip = 0;
    std::uint64_t maturity = 0;
};

// The scan check, tip and maturity come from one hold, so they describe the same chain. The result
// is a copy that stays usable after the lock is released, though the tip may have moved by then.
types::Result<ChainPoint, SessionError> canonical_point(const wallet::Wallet& w, node::NodeState& node) {
    node::PoisonLock g(node.mu);
    if (g.poisoned()) return types::fail(text(std::string(node::runtime::kStatePoisoned)));
    CV_TRY(ws::require_canonical_scan(w, node.inner));
    const consensus::Chain& chain = node.inner.chain;
    ChainPoint p;
    // A chain with no tip yet counts as height 0.
    p.tip = chain.tip_height().value_or(0);
    p.maturity = chain.state.coinbase_maturity;
    // A ledger state that carries no maturity of its own follows its network.
    if (p.maturity == 0) p.maturity = ledger::COINBASE_MATURITY.at(static_cast<std::size_t>(node.inner.network));
    return p;
}

// The context-free checks without the node lock, then the chain's rules
// and the insertion under it. The node's refusal text on failure.
types::Result<void, std::string> submit(node::NodeState& node, ledger::Transaction tx) {
    node::runtime::Admission admitted = node::runtime::admit_tx(node, tx);
    if (admitted.kind == node::runtime::Admission::Kind::Rejected) return types::fail(std::move(admitted.text));
    // A transaction that is already in the pool is a success, so submitting the same one twice
    // reports no error.
    if (admitted.kind == node::runtime::Admission::Kind::AlreadyPooled) return {};
    // Declared outside the block because it is filled under the lock but started after the
    // release, so the node is not held up while the writers start.
    node::WriterStarts sends;
    {
        node::PoisonLock g(node.mu);
        if (g.poisoned()) return types::fail(std::string(node::runtime::kStatePoisoned));
        CV_TRY(node::runtime::finish_admission(node.inner, tx, admitted.checked));
        CV_TRY(node::runtime::submit_checked_tx(node, std::move(tx), sends));
    }
    node::start_writers(sends);
    return {};
}

}  // namespace

void PaymentJob::wipe() noexcept {
    wipe_text(to);
    wipe_text(memo);
}

types::Result<std::string, SessionError> send_payment(WalletState& state, node::NodeState& node,
                                                      const PaymentJob& job) {
    auto recipient = crypto::Address::decode(job.to);
    if (!recipient)
        return types::fail(text(fmt::format("recipient address rejected: {}", crypto::message(recipient.error()))));
    ChainPoint point;
    {
        auto w = state.wallet();
        if (!w) return types::fail(std::move(w).error());
        const crypto::Address own = (*w)->address();
        // Both keys must match for the address to count as the wallet's own; sharing just one of
        // them passes.
        if (recipient->scan == own.scan && recipient->spend == own.spend)
            return types::fail(text(std::string(OWN_ADDRESS_TEXT)));
        auto p = canonical_point(**w, node);
        if (!p) return types::fail(std::move(p).error());
        point = *p;
    }

    // Coin selection, proofs and signatures, the pending entry and for a
    // Vault the sealed, flushed write: all without the node lock. A tip
    // that moves meanwhile is the admission's to judge.
    const std::uint64_t now = job.now ? *job.now : app::unix_now().value_or(0);
    std::optional<ledger::Transaction> built;
    // `built` is set last, once creating and recording have both succeeded. If the change fails,
    // the function returns here and nothing reaches the node.
    CV_TRY(state.change([&](wallet::Wallet& w) -> types::Result<void, SessionError> {
        auto tx = w.create_payment_at(*recipient, job.amount, job.fee, job.memo, point.tip, point.maturity);
        if (!tx) return types::fail(SessionError::of(tx.error()));
        if (auto r = w.record_send_at(*tx, job.amount, job.memo, now); !r)
            return types::fail(SessionError::of(r.error()));
        built = std::move(*tx);
        return {};
    }));
    if (!built) return types::fail(text(std::string(JOB_STOPPED)));  // a change that succeeded without running
    // The id is taken now because submit below receives the transaction by move.
    std::string id = built->txid().fmt();

    // The payment is saved as pending: a refusal here leaves it to the
    // sync worker's resend.
    if (auto r = submit(node, std::move(*built)); !r) {
        return types::fail(text(fmt::format(
            "Payment saved as pending, but node submission failed: {}. Check Activity before creating another "
            "payment.",
            r.error())));
    }
    return id;
}

types::Result<std::string, SessionError> retry_withheld(const WalletState& state, node::NodeState& node,
                                                        std::string_view txid) {
    auto w = state.wallet();
    if (!w) return types::fail(std::move(w).error());
    // Only the check matters here; the point is dropped, as the saved transaction is already
    // built.
    CV_TRY(canonical_point(**w, node));
    const auto& history = (*w)->db.history;
    // A payment that has since gained a height, failed or left quarantine no longer matches and is
    // reported as gone.
    const auto entry = std::find_if(history.begin(), history.end(), [&](const wallet::HistoryEntry& h) {
        return h.txid == txid && h.direction == wallet::Direction::Sent && h.quarantined && !h.height && !h.failed;
    });
    if (entry == history.end()) return types::fail(text(std::string(RETRY_GONE_TEXT)));
    if (entry->memo == ws::SWAP_LOCK_MEMO) return types::fail(text(std::string(RETRY_SWAP_TEXT)));
    if (!entry->raw) return types::fail(text(std::string(RETRY_NO_TX_TEXT)));
    auto tx = codec::json::from_text<ledger::Transaction>(*entry->raw);
    if (!tx) return types::fail(text(tx.error().message()));
    // Overflow is tested before each addition: with the sum at 5 below the maximum, a fee of 10
    // sets the flag and the sum wraps to 4. The flag then stays set, since a wrapped sum could
    // equal the recorded fee by chance.
    std::uint64_t fees = 0;
    bool overflow = false;
    for (const crypto::TxKernel& k : tx->kernels) {
        overflow = overflow || fees > std::numeric_limits<std::uint64_t>::max() - k.fee_darks;
        fees += k.fee_darks;
    }
    // The id is recomputed from the decoded transaction, so a saved text that belongs to another
    // payment is refused before submission.
    if (tx->txid().fmt() != txid || overflow || fees != entry->fee)
        return types::fail(text(std::string(RETRY_MISMATCH_TEXT)));
    if (auto r = submit(node, std::move(*tx)); !r)
        return types::fail(text(fmt::format("The node refused this saved payment: {}", r.error())));
    return std::string(txid);
}

JobResult run_payment_job(PaymentJob job, WalletSession& session) noexcept {
    JobResult result;
    try {
        WalletState state;
        try {
            state = session.take();
        } catch (const std::system_error& e) {
            spdlog::warn("payment: the wallet session lock failed: {}", e.what());
            // This early return carries a message but neither a session nor a payment outcome; the
            // order's texts are wiped by its destructor.
            result.message = std::string(SESSION_POISONED_TEXT);
            return result;
        }
        // The node is tested first because both other branches dereference it. A set `retry` wins
        // over the recipient and amount, which are then not read.
        types::Result<std::string, SessionError> done =
            !job.node   ? types::Result<std::string, SessionError>(types::fail(text("Node is not running")))
            : job.retry ? retry_withheld(state, *job.node, *job.retry)
                        : send_payment(state, *job.node, job);
        // The session goes back before the outcome is looked at, so a refused payment returns it
        // just as a successful one does.
        result.session = std::move(state);
        if (done) {
            PaymentOutcome out;
            // An id that does not parse leaves `txid` empty; the outcome is still reported without
            // an error.
            if (auto id = types::Hash256::from_hex(*done); id) out.txid.assign(id->bytes.begin(), id->bytes.end());
            result.payment = std::move(out);
        } else {
            // The detail goes to the log alone; the result carries just the message.
            if (!done.error().detail.empty()) spdlog::warn("payment failed: {}", done.error().detail);
            result.message = done.error().message;
            result.payment = PaymentOutcome{done.error().message, {}};
        }
    } catch (...) {
        // Whatever the job held is gone with it; the session stays busy.
        result = JobResult{};
        result.message = std::string(JOB_STOPPED);
        result.payment = PaymentOutcome{std::string(JOB_STOPPED), {}};
    }
    job.wipe();
    return result;
}

}  // namespace core
