// A node state as a start leaves it, for tests that drive the node's
// functions without its threads. Header-only, so that benchmarks built
// without the test fixtures can use it too.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "consensus/chain.h"
#include "node/services.h"
#include "node/state.h"
#include "node/workers.h"

namespace peer_test {

// A node state holding `chain`, with the shared members start would give
// it, no peers and no threads; `services` empty: an empty table.
inline std::shared_ptr<node::NodeState> bare_state(const node::Clocks& clocks, node::LogSink log,
                                                   consensus::Chain chain,
                                                   std::shared_ptr<const node::NodeServices> services = nullptr) {
    if (!services) services = std::make_shared<const node::NodeServices>();
    auto state = std::make_shared<node::NodeState>(clocks, node::Logger{log}, std::move(services));
    node::PoisonLock lock(state->mu);
    node::NodeInner& n = state->inner;
    n.chain = std::move(chain);
    n.network = types::NetworkId::Devnet;
    n.mining = std::make_shared<std::atomic<bool>>(false);
    n.tip_epoch = std::make_shared<std::atomic<std::uint64_t>>(0);
    n.hashes_total = std::make_shared<std::atomic<std::uint64_t>>(0);
    n.blocks_found = std::make_shared<std::atomic<std::uint64_t>>(0);
    n.reorg_in_flight = std::make_shared<std::atomic<bool>>(false);
    n.dial_via_proxy = std::make_shared<std::atomic<bool>>(false);
    n.mining_threads = std::make_shared<std::atomic<std::size_t>>(1);
    n.workers = std::make_shared<node::Workers>(clocks, log);
    n.tip_signal = std::make_shared<node::TipSignal>();
    return state;
}

}  // namespace peer_test
