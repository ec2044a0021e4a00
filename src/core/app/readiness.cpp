#include "core/app/app.h"

namespace core {

namespace {
constexpr std::chrono::seconds READY_HOLD{2};
}

bool App::caught_up() const {
    if (sync_error || !last_scan_ok_at || !status) return false;
    const node::StatusSnap& s = *status;
    if (s.loading || s.stalled_on_fork || s.reorg_in_flight || s.blocks_behind != 0) return false;
    // A peerless mainnet or testnet node knows no tip to catch up with; only
    // a devnet may be ready alone.
    const bool devnet = network == types::NetworkId::Devnet;
    if (!devnet && s.live_peers == 0) return false;
    const std::shared_ptr<const WalletView> v = view();
    if (v->scanned_to != s.tip_height) return false;
    return v->scan_anchor == s.tip_hash || (devnet && s.blocks == 0 && v->scan_anchor.empty());
}

bool App::getting_ready(std::chrono::steady_clock::time_point now) {
    if (ready || onboarding || !node_ops.status) return false;
    if (!caught_up()) {
        ready_since.reset();
        return !ready_dismissed;
    }
    if (!ready_since || now < *ready_since) ready_since = now;
    if (now - *ready_since < READY_HOLD) return !ready_dismissed;
    ready = true;
    ready_dismissed = false;
    return false;
}

}  // namespace core
