/*
 * Turns a wallet into the plain copy that the screens read, and adds up balances from such copies.
 * view_of takes its outputs from view_outputs, whose marks decide in balances_of which outputs
 * count. Those sums are made on request rather than stored, since maturity depends on the height
 * asked about.
 */
#include "core/wallet_state/view.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "types/hash256.h"

namespace core {

namespace {

// Compares b with the room left under the maximum before adding, so the sum cannot wrap: at
// maximum minus 1, adding 5 gives the maximum.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) noexcept {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::vector<ViewOutput> view_outputs(const wallet::Wallet& w) {
    const wallet::CommitSet pending = w.pending_input_commits();
    const std::unordered_set<std::string> reserved(w.db.reserved.begin(), w.db.reserved.end());
    std::vector<ViewOutput> out;
    out.reserve(w.db.outputs.size());
    for (const wallet::OwnedOutput& o : w.db.outputs) {
        ViewOutput v;
        v.commit = o.commit;
        v.value = o.value;
        v.height = o.height;
        v.coinbase = o.is_coinbase;
        v.spent = o.spent;
        // The reserved list holds hex text, so the raw commitment is converted first; an empty
        // list skips that work.
        v.reserved = !reserved.empty() && reserved.contains(types::to_hex(o.commit.data(), o.commit.size()));
        v.pending = pending.contains(o.commit);
        out.push_back(v);
    }
    return out;
}

Balances balances_of(const std::vector<ViewOutput>& outputs, std::span<const wallet::HistoryEntry> history,
                     std::uint64_t height, std::uint64_t maturity) {
    Balances b;
    for (const ViewOutput& o : outputs) {
        if (o.spent || o.reserved || o.pending) continue;
        // With maturity 10, a coinbase output from height 100 is immature at 109 and spendable
        // from 110.
        if (o.coinbase && height < add_saturating(o.height, maturity)) {
            b.immature = add_saturating(b.immature, o.value);
        } else {
            b.spendable = add_saturating(b.spendable, o.value);
        }
    }
    for (const wallet::HistoryEntry& h : history) {
        if (h.is_pending_send()) b.pending = add_saturating(b.pending, add_saturating(h.amount, h.fee));
    }
    return b;
}

Balances balances(const WalletView& view, std::uint64_t height, std::uint64_t maturity) {
    return balances_of(view.outputs, view.history(), height, maturity);
}

WalletView view_of(const WalletState& state, std::uint64_t version, const WalletView* previous) {
    WalletView v;
    v.version = version;
    v.custody = state.custody();
    auto w = state.wallet();
    if (!w) {
        // Returning here keeps reachable false and the address at its placeholder text, while
        // version and custody are already set.
        v.unavailable = w.error().message;
        return v;
    }
    const wallet::Wallet& wal = **w;
    v.reachable = true;
    v.address = wal.address_string();
    v.scanned_to = wal.db.scanned_to;
    v.scan_anchor = wal.db.scanned_tip;
    v.birth_height = wal.db.birth_height;
    v.outputs = view_outputs(wal);
    // Compares contents, not pointers: any difference in the history costs a full copy.
    if (previous != nullptr && previous->history_entries && *previous->history_entries == wal.db.history) {
        v.history_entries = previous->history_entries;
    } else {
        v.history_entries = std::make_shared<const std::vector<wallet::HistoryEntry>>(wal.db.history);
    }
    v.invoices = wal.db.invoices;
    v.balance = wal.balance();
    v.spendable_count = wal.spendable_count();
    v.fast_start_safe = state.checkpoint_fast_start_safe();
    return v;
}

}  // namespace core
