// "Rescan from genesis": throws away what the wallet learned from the chain
// and learns it again from its birth height, on a background thread.
//
// The reset and the scan run on a copy of the wallet, with neither
// scan_lock nor the session mutex held, so that a lock asked for meanwhile
// and every payment go ahead; the copy replaces the wallet only if the
// wallet is unchanged when the rescan is done. A failure anywhere leaves
// the wallet exactly as it was.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/app/sync_worker.h"
#include "core/wallet_state/wallet_state.h"
#include "node/state.h"
#include "types/result.h"

namespace core::views {

inline constexpr std::string_view RESCAN_SECURING_TEXT = "Rescan cancelled: wallet is being secured.";
inline constexpr std::string_view RESCAN_SWAP_TEXT =
    "Rescan is blocked while swap recovery records exist. Reconcile their chain state first.";
inline constexpr std::string_view RESCAN_PENDING_TEXT =
    "Rescan is blocked while payments are pending. Resolve them and preserve an encrypted backup first.";
inline constexpr std::string_view RESCAN_RESERVED_TEXT =
    "Rescan is blocked while outputs are reserved. Resolve the reservations first.";
inline constexpr std::string_view RESCAN_PRUNED_TEXT =
    "This node is pruned. Use an archive node before rescanning; nothing was reset.";
inline constexpr std::string_view RESCAN_NO_START_TEXT =
    "The node cannot supply the rescan's starting block; nothing was reset.";
inline constexpr std::string_view RESCAN_DISCARDED_TEXT =
    "Rescan discarded: the wallet changed while it ran. Nothing was reset.";

// Why the session's wallet may not be rescanned now, or nothing: the hold
// (a lock or a Vault job under way), a session that holds no usable
// wallet (each cause its own text, the store's own for a Vault), then the
// swap records, pending entries and reservations a reset would lose.
std::optional<std::string> rescan_refusal(const WalletState& state, bool held);

// The whole rescan; the owned outputs found, or the text of the refusal or
// failure. The caller has set `rescan_running`.
types::Result<std::uint32_t, std::string> rescan_wallet(const app::SyncShared& shared, node::NodeState& node);

// The job's thread body: rescan_wallet between setting and clearing
// `busy`, then `rescan_running` cleared, the outcome in the sync signal and
// in `outcome` (for the page's toast), and the window woken.
struct RescanOutcome {
    std::mutex mu;
    std::optional<types::Result<std::uint32_t, std::string>> value;
};
void rescan_job(const app::SyncShared& shared, const std::shared_ptr<node::NodeState>& node,
                const std::shared_ptr<RescanOutcome>& outcome, const std::shared_ptr<app::Waker>& waker);

}  // namespace core::views
