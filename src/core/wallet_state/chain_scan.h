// The wallet session against the embedded node's chain: the paged scan, the
// tests that tell whether the chain moved under the wallet, the rebuild of
// a scan after such a move, the payment guard, and the release and resend
// of pending sends.
//
// The wallet finds its blocks in the node of the same process, never over
// RPC. Every operation takes the node lock itself, and only for copies:
// blocks are scanned with it released, so the node keeps working while a
// wallet catches up. Callers may hold scan_lock and the session mutex
// before it, never after.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "consensus/checkpoints.h"
#include "core/wallet_state/wallet_state.h"
#include "crypto/secret.h"
#include "node/state.h"
#include "node/status.h"
#include "types/network.h"
#include "types/result.h"

namespace core::wallet_state {

inline constexpr std::uint64_t SCAN_PAGE = 1024;
// A pending send younger than this (in seconds) is never released.
inline constexpr std::uint64_t RELEASE_MIN_AGE = 600;
// Sends of an atomic swap: never resent nor released here.
inline constexpr std::string_view SWAP_LOCK_MEMO = "swap-lock";
inline constexpr std::string_view LOADING_TEXT =
    "The node is still verifying its saved chain. Wait for loading to finish before scanning or sending.";
inline constexpr std::string_view NODE_POISONED_TEXT = "node state lock poisoned";
inline constexpr std::string_view NOTHING_TO_RECONCILE_TEXT =
    "This wallet's scan still matches the chain. There is nothing to reconcile.";
inline constexpr std::string_view NO_ANCHOR_TEXT =
    "The node cannot supply the wallet's scan anchor. No payment was created. Use an archive node and finish "
    "scanning.";
inline constexpr std::string_view ARCHIVE_NAME = "checkpoint-wallet-v3.bin";
inline constexpr std::string_view LEGACY_ARCHIVE_NAME = "checkpoint-wallet-v2.json";
inline constexpr std::uint64_t ARCHIVE_MAX_BYTES = 536'870'912;
inline constexpr std::size_t ARCHIVE_BUFFER_BYTES = 8192;

struct ScanOutcome {
    std::uint32_t found = 0;  // owned outputs found, summed with saturation
    bool more = false;        // the page limit was reached while full pages kept coming

    friend bool operator==(const ScanOutcome&, const ScanOutcome&) = default;
};

// A wallet copy to scan outside the session mutex: the export it was made
// from (the baseline that adoption compares with; wiped when dropped) and
// a plaintext session holding an independent copy.
struct ScanCandidate {
    crypto::SecretBuffer baseline;
    WalletState session;
};

types::Result<ScanCandidate, SessionError> scan_candidate(const WalletState& state);

// Whether two exports hold the same bytes.
bool same_export(const crypto::SecretBuffer& a, const crypto::SecretBuffer& b) noexcept;

// Scans pages of at most SCAN_PAGE blocks from the wallet's start until a
// page comes back short or `page_limit` full pages were scanned (0 counts
// as 1). A legacy wallet is scanned in place, a Vault one through the
// session's commit.
//
// Below the node's first body a fresh wallet is seeded from the node's
// checkpoint scan archive, checked against this build's pin and against
// the live chain's horizon, and then scanned from the first body.
types::Result<ScanOutcome, SessionError> scan_without_relay(WalletState& state, node::NodeState& node,
                                                            std::uint64_t page_limit);
// The same with the archive checked against `pin` (none: this build's).
types::Result<ScanOutcome, SessionError> scan_without_relay_with_pin(WalletState& state, node::NodeState& node,
                                                                     std::uint64_t page_limit,
                                                                     const std::optional<consensus::Checkpoint>& pin);

// The block at the wallet's scan height no longer carries its anchor.
bool chain_moved_under_scan(const WalletState& state, node::NodeState& node);
// The node's tip is below the wallet's scan height.
bool scanned_past_tip(const WalletState& state, node::NodeState& node);

// Nothing moving and in step with the best peer, or alone on a devnet.
bool settled(const node::StatusSnap& s, types::NetworkId network) noexcept;

// Rebuilds a scan the chain moved under: a rebase on a shorter chain, or a
// rescan from the birth height. Blocks are read a page at a time under the
// node lock and fed to one BlockScan, so no hold is long and no list of the
// whole history is ever kept.
types::Result<ScanOutcome, SessionError> reconcile(WalletState& state, node::NodeState& node);

// The payment guard: the wallet's scan ends at the node's tip, on its
// chain. The node lock is held by the caller.
types::Result<void, SessionError> require_canonical_scan(const wallet::Wallet& w, const node::NodeInner& n);

// Marks as failed the pending sends older than RELEASE_MIN_AGE that the
// chain can never confirm and frees their inputs; the node lock is held
// for the whole run, the Vault commit included. `now` is Unix seconds
// (none when the clock is unknown).
types::Result<std::uint64_t, SessionError> release_impossible_sends(WalletState& state, node::NodeState& node,
                                                                    std::optional<std::uint64_t> now);

// Hands every resendable pending send but the swap's to the node again.
types::Result<void, SessionError> resend_pending(const wallet::Wallet& w, node::NodeState& node);
types::Result<void, SessionError> relay_pending(const WalletState& state, node::NodeState& node);

}  // namespace core::wallet_state
