// The broadcast of a transaction an offline wallet signed, on a one-shot
// thread: admission takes the node lock only for its short last part, and
// the frame never waits for any of it.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/app/waker.h"
#include "ledger/tx.h"
#include "node/node.h"
#include "types/result.h"

namespace core::app {

// Filled once by the thread; the frame only try-locks it. `nonce` and
// `accepted` (the replay list with this answer's nonce) are the frame's,
// kept here so that a success can be applied as a whole.
struct AirBroadcastSlot {
    std::mutex mu;
    std::optional<types::Result<std::string, std::string>> outcome;  // the txid hex, or the text to show
    std::string nonce;
    std::deque<std::string> accepted;
};

// Starts the thread; false when the system would not start one.
bool start_air_broadcast(const std::shared_ptr<AirBroadcastSlot>& slot, std::shared_ptr<node::NodeHandle> node,
                         ledger::Transaction tx, std::shared_ptr<Waker> wake);

}  // namespace core::app
