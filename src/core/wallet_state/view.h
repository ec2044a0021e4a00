// The published wallet view: an immutable copy of what the screens show of
// the session, made whenever the session changes and read by the GUI
// thread without any lock, so that a Vault commit's flush or a job holding
// the session never stalls a frame.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/wallet_state/wallet_state.h"
#include "wallet/wallet_file.h"

namespace core {

// An owned output as the screens see it: no blinding factor, no key offset.
struct ViewOutput {
    std::array<std::uint8_t, 32> commit{};
    std::uint64_t value = 0;
    std::uint64_t height = 0;
    bool coinbase = false;
    bool spent = false;
    bool reserved = false;  // its commitment is on the wallet's reserved list
    bool pending = false;   // a pending send spends it
};

struct WalletView {
    std::uint64_t version = 0;  // grows with every publication
    Custody custody = Custody::None;
    bool reachable = false;     // the wallet itself could be read
    std::string address = std::string(NO_WALLET_TEXT);
    // Why the wallet cannot be read (the session's failure text); empty
    // while it is reachable.
    std::string unavailable;
    std::uint64_t scanned_to = 0;
    std::string scan_anchor;  // block id hex at the scan height
    std::uint64_t birth_height = 0;
    std::vector<ViewOutput> outputs;
    // Stored order. Shared with the previous view while it is unchanged: a
    // scan page that finds nothing copies no history.
    std::shared_ptr<const std::vector<wallet::HistoryEntry>> history_entries;
    std::vector<wallet::Invoice> invoices;
    std::uint64_t balance = 0;  // Wallet::balance
    std::size_t spendable_count = 0;
    bool fast_start_safe = false;

    std::span<const wallet::HistoryEntry> history() const {
        return history_entries ? std::span<const wallet::HistoryEntry>(*history_entries)
                               : std::span<const wallet::HistoryEntry>();
    }
};

// The outputs of `w` with their reserved and pending marks.
std::vector<ViewOutput> view_outputs(const wallet::Wallet& w);
// The view of a session; `version` is stamped on it. Parts equal to those
// of `previous` are shared with it.
WalletView view_of(const WalletState& state, std::uint64_t version, const WalletView* previous = nullptr);
// The session's balance rule over a view's outputs and history: spent,
// reserved and pending-spent outputs count nowhere; coinbase below
// maturity is immature; every sum saturates.
Balances balances(const WalletView& view, std::uint64_t height, std::uint64_t maturity);
Balances balances_of(const std::vector<ViewOutput>& outputs, std::span<const wallet::HistoryEntry> history,
                     std::uint64_t height, std::uint64_t maturity);

}  // namespace core
