#include <utility>

#include "node/node.h"

namespace node {

std::string NodeHandle::genesis_hex() const {
    PoisonLock lock(inner->mu);
    return inner->inner.chain.genesis_hash.fmt();
}

types::Result<StatusSnap, NodeError> NodeHandle::status_snapshot() const { return take_status(*inner); }

std::optional<std::string> NodeHandle::load_failure() const {
    PoisonLock lock(inner->mu);
    if (lock.poisoned()) return std::nullopt;
    return inner->inner.load_error;
}

types::Result<void, NodeError> NodeHandle::shutdown() {
    NodeState& state = *inner;
    const Logger& log = state.log;

    // 1-3. Nothing new is mined, every sleeper and socket is cut loose, and
    // the threads waiting for a tip are woken.
    mining->store(false);
    stop->request();
    tip->wake_all();

    // 4. Peer sessions are disconnected outside the node lock.
    std::function<void()> disconnect;
    {
        PoisonLock lock(state.mu);
        if (!lock.poisoned() && state.services->take_sessions_for_disconnect) {
            disconnect = state.services->take_sessions_for_disconnect(state.inner);
        }
    }
    if (disconnect) disconnect();

    // 5. A thread that outlives the deadline may still change the state:
    // nothing is saved then.
    auto joined = workers->join_all_bounded();
    if (!joined) return types::fail(std::move(joined).error());
    // Each panic was logged where it happened; it is reported again below.
    const std::vector<std::string>& panics = joined->panics;

    // 6-8. Save, unless a panic left the node state half changed.
    {
        PoisonLock lock(state.mu);
        if (lock.poisoned()) return types::fail(NodeError::of(NodeError::Kind::StatePoisonedShutdown));
        NodeInner& n = state.inner;
        // A directory whose chain failed to load is left as it was found.
        if (n.load_error) return {};
        if (!n.loading) {
            if (auto saved = n.persist(log, state.store_options()); !saved) {
                return types::fail(NodeError::text(NodeError::Kind::Store, saved.error().message()));
            }
        }
        if (state.services->persist_peers) state.services->persist_peers(n, datadir);
    }

    // A panicked worker is reported once the state is safely on disk.
    if (!panics.empty()) return types::fail(NodeError::counted(NodeError::Kind::WorkerPanicked, panics.size()));
    return {};
}

}  // namespace node
