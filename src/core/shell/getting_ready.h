// The getting-ready screen: shown instead of the shell while the node loads
// and catches up and the wallet scans up to the node's tip. The panel reads
// the polled status and the published wallet view, never a lock the node or
// a wallet job may hold.
#pragma once

#include <cstdint>

#include "core/app/app.h"

namespace core {

// Whether the node is stuck on a branch the network left.
struct ReadyStage {
    bool dead = false;
    bool has_depth = false;  // the fork is deeper than the node may rewind
    std::uint64_t depth = 0;
};

// The wallet as the view shows it: not acquired while a job holds it.
struct WalletProbe {
    bool acquired = false;
    std::uint64_t scanned_to = 0;
};

struct ReadyInputs {
    float width = 0.0f;
    const node::StatusSnap* status = nullptr;  // none before the first poll
    ReadyStage stage;
    WalletProbe probe;
    bool job_free = false;  // no one holds `scan_lock`
};

// How long a node may report a stalled fork with no reorganisation running
// before the screen calls it a dead branch.
inline constexpr std::chrono::seconds STALL_NOTICE{180};

// The dead-branch stage of one frame, with the stall timer kept in
// `stall_since`: a fork deeper than the rewind limit at once, a stalled
// fork after STALL_NOTICE without a break. A frame that shows neither
// stall restarts the count.
ReadyStage ready_stage(std::optional<std::chrono::steady_clock::time_point>& stall_since,
                       const node::StatusSnap* status, std::chrono::steady_clock::time_point now);

}  // namespace core
