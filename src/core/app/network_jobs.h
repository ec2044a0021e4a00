// The Network page's node calls. Adding a peer may wait for the system
// resolver and changing the proxy takes the node lock, so each runs on a
// one-shot thread and leaves its outcome in a cell the frame try-locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "types/result.h"

namespace core::app {

// How long the page waits for a peer's name lookup before giving up on it.
inline constexpr double PEER_LOOKUP_LIMIT_S = 5.0;

// Where an add-peer call stands. The lookup claims Resolved when it
// answers and the frame claims TimedOut when the limit passes, each with a
// compare-and-swap, so exactly one of them wins: a lookup that answers too
// late adds nothing.
enum class PeerAddPhase : std::uint8_t { Started, Looking, Resolved, TimedOut };

struct PeerAddSlot {
    std::string addr;  // trimmed, for the toasts
    double started_at = 0.0;  // GUI input time
    std::atomic<PeerAddPhase> phase{PeerAddPhase::Started};
    std::mutex mu;
    std::optional<types::Result<void, std::string>> result;
};

struct ProxyApplySlot {
    std::string text;  // trimmed, as it is saved
    std::mutex mu;
    std::optional<types::Result<void, std::string>> result;
};

// The toast after a proxy text was applied; an empty text is the default.
std::string proxy_applied_toast(std::string_view trimmed);

}  // namespace core::app
