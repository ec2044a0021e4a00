#include <algorithm>
#include <functional>
#include <utility>

#include "node/node.h"
#include "node/peer/peer.h"
#include "node/peer/util.h"
#include "node/proxy.h"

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
    std::function<void()> write_peers;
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
        if (state.services->persist_peers) write_peers = state.services->persist_peers(n, datadir);
    }
    if (write_peers) write_peers();

    // A panicked worker is reported once the state is safely on disk.
    if (!panics.empty()) return types::fail(NodeError::counted(NodeError::Kind::WorkerPanicked, panics.size()));
    return {};
}

namespace {

constexpr const char* kPoisoned = "node state lock poisoned";

}  // namespace

types::Result<void, std::string> NodeHandle::add_peer(std::string_view addr) {
    return add_peer_with(addr, p2p::resolve_count);
}

types::Result<void, std::string> NodeHandle::add_peer_with(std::string_view addr, const p2p::Resolver& resolve) {
    NodeState& state = *inner;
    // The lookup may take seconds; every other node thread needs the lock
    // meanwhile, so only the proxy is copied under it.
    std::optional<p2p::SocksProxy> proxy;
    {
        PoisonLock lock(state.mu);
        if (!lock.poisoned()) proxy = state.inner.proxy;
    }
    auto checked = p2p::check_new_peer(addr, proxy, resolve);
    if (!checked) return types::fail(std::move(checked).error().text);

    PoisonLock lock(state.mu);
    if (lock.poisoned()) return types::fail(std::string(kPoisoned));
    auto added = peer_detail::with_book(state.inner, [&](p2p::PeerBook& b) { return b.add_peer(*checked); });
    if (!added) return types::fail(std::move(added).error().text);
    state.log.info("peer added: " + *checked);
    return {};
}

types::Result<void, std::string> NodeHandle::set_pruning(bool on) {
    NodeState& state = *inner;
    PoisonLock lock(state.mu);
    if (lock.poisoned()) return types::fail(std::string(kPoisoned));
    NodeInner& n = state.inner;
    if (!on) {
        if (n.chain.first_height != 0) return types::fail(std::string(kAlreadyPruned));
        n.prune_keep.reset();
        return {};
    }
    n.prune_keep = kPruneKeep;
    // While loading, the chain is the genesis placeholder: saving it would
    // put it over the stored chain. The loader's save after the install
    // prunes instead.
    if (n.loading) return {};
    if (auto saved = n.persist(state.log, state.store_options()); !saved) {
        return types::fail(saved.error().message());
    }
    return {};
}

types::Result<void, std::string> NodeHandle::set_proxy(std::optional<std::string_view> setting) {
    CODEC_ASSIGN(std::optional<p2p::SocksProxy> proxy, parse_proxy_setting(setting));
    NodeState& state = *inner;
    PoisonLock lock(state.mu);
    if (lock.poisoned()) return types::fail(std::string(kPoisoned));
    state.inner.proxy = std::move(proxy);
    return {};
}

types::Result<PeerView, std::string> NodeHandle::peer_view() const {
    NodeState& state = *inner;
    PeerView view;
    {
        PoisonLock lock(state.mu);
        if (lock.poisoned()) return types::fail(std::string(kPoisoned));
        NodeInner& n = state.inner;
        const types::NetworkId network = n.network;
        const std::uint64_t tip_height = tip_height_of(n.chain);
        const std::uint64_t best = n.best_peer_height;
        view.dial_targets =
            peer_detail::with_book(n, [&](p2p::PeerBook& b) { return b.dialable_peers(network, tip_height, best); });
        view.listen_port = n.listen_port;
        view.proxy = n.proxy;
    }
    std::sort(view.dial_targets.begin(), view.dial_targets.end());
    return view;
}

}  // namespace node
