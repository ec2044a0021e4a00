// The chain loader, the persistence loop and the clock watcher.
#include <functional>
#include <utility>

#include "node/node.h"

namespace node {

// Saves in two steps so that file writing does not hold up threads waiting for the node lock:
// under the lock it prepares the chain save and the peer writer, and after releasing it runs both.
// While the chain is loading no chain save is prepared, but the peers are still written.
void persist_pass(NodeState& state) {
    PendingSave save;
    std::function<void()> write_peers;
    {
        PoisonLock lock(state.mu);
        if (lock.poisoned()) return;
        NodeInner& n = state.inner;
        // After a failed load neither chain nor peers are written here, so the stored files stay
        // as they were found.
        if (n.load_error) return;
        if (!n.loading) save = begin_save(n, state.log, state.store_options());
        if (state.services->persist_peers) write_peers = state.services->persist_peers(n, n.datadir);
    }
    if (write_peers) write_peers();
    if (auto saved = finish_save(state, std::move(save)); !saved) state.log.warn("persist: " + saved.error().message());
}

// NOLINTNEXTLINE(performance-unnecessary-value-param) a thread entry holds its own shares of what it uses.
void persist_loop(std::shared_ptr<NodeState> state, std::shared_ptr<Shutdown> shutdown) {
    while (!shutdown->wait_timeout(kPersistInterval)) persist_pass(*state);
}

void clock_tick(NodeState& state) {
    const std::uint64_t reading = state.clocks.wall();
    PoisonLock lock(state.mu);
    if (lock.poisoned()) return;
    NodeInner& n = state.inner;
    // A clock that went back gives a step of 0 and so takes the branch below that adopts the lower
    // reading.
    const std::uint64_t step = reading > n.last_clock ? reading - n.last_clock : 0;
    if (step >= kClockJumpSeconds) {
        apply_clock_jump(n, state.clocks.wall(), state.log);
    } else {
        n.last_clock = reading;
    }
    const std::uint64_t total = n.hashes_total->load();
    const std::uint64_t sampled = n.hashes_sampled.load();
    // The rate is the number of hashes since the previous tick: 5000 in total with 4200 sampled
    // gives 800. A total below the sample gives 0 instead of wrapping.
    n.hashrate = total > sampled ? total - sampled : 0;
    n.hashes_sampled.store(total);
}

// NOLINTNEXTLINE(performance-unnecessary-value-param) a thread entry holds its own shares of what it uses.
void clock_watch(std::shared_ptr<NodeState> state, std::shared_ptr<Shutdown> shutdown) {
    while (!shutdown->wait_timeout(kClockTick)) clock_tick(*state);
}

void record_load_progress(NodeState& state, const Shutdown& shutdown, std::uint64_t done, std::uint64_t total) {
    if (shutdown.requested()) return;
    PoisonLock lock(state.mu);
    if (lock.poisoned()) return;
    NodeInner& n = state.inner;
    // The stop and the loading flag are tested under the lock too, because either may change
    // during the wait for it; a late report must not overwrite the figures of an installed chain.
    if (!n.loading || shutdown.requested()) return;
    n.loading_done = done == 0 ? 1 : done;
    n.loading_total = total;
}

// NOLINTNEXTLINE(performance-unnecessary-value-param) the loader owns its start and lets go of the shares it holds when it ends.
void chain_loader(LoaderStart start) {
    NodeState& state = *start.state;
    const Shutdown& shutdown = *start.shutdown;
    state.log.info("loading chain from disk — RPC and the light API are already up");

    // The replay of a foreign chain can take hours; the stop must not wait
    // for it.
    storage::StoreOptions store = state.store_options();
    store.stop = [&shutdown] { return shutdown.requested(); };
    auto loaded = storage::ChainStore::load_or_new_with_progress(
        start.datadir, start.network,
        [&](std::uint64_t done, std::uint64_t total) { record_load_progress(state, shutdown, done, total); }, store);
    if (!loaded) {
        // A stop can itself make the replay fail by way of store.stop, so a failure seen during
        // shutdown is not recorded as a load error.
        if (shutdown.requested()) {
            state.log.debug("shutdown requested while chain replay was failing");
            return;
        }
        const std::string text = loaded.error().message();
        state.log.error("chain load failed: " + text);
        PoisonLock lock(state.mu);
        if (!lock.poisoned() && !shutdown.requested()) {
            state.inner.last_dial_error = "chain load: " + text;
            state.inner.load_error = text;
        }
        return;
    }
    if (shutdown.requested()) {
        state.log.debug("shutdown requested during chain replay");
        return;
    }

    consensus::Chain chain = std::move(loaded).value();
    const std::uint64_t count = chain_block_count(chain);
    const std::string tip = chain.tip_hash().fmt();
    {
        PoisonLock lock(state.mu);
        if (lock.poisoned()) {
            // Nothing half changed may be built upon: the node stays loading
            // and the stop reports the poisoned lock.
            state.log.error("node state lock poisoned; the loaded chain was not installed");
            return;
        }
        NodeInner& n = state.inner;
        // Worked out while `chain` still holds its blocks; the next line moves it away.
        const std::uint64_t next = next_needed_height(chain);
        n.chain = std::move(chain);
        // Cleared in the same locked section that installs the chain, so no saver can see loading
        // switched off while the genesis placeholder is still in place.
        n.loading = false;
        n.loading_done = count;
        n.loading_tip = tip;
        n.ibd_cursor = next;
        n.bump_tip(state.clocks.wall(), state.log);
        [[maybe_unused]] auto saved = n.persist(state.log, state.store_options());
    }
    if (shutdown.requested()) {
        state.log.debug("shutdown requested before opening P2P");
        return;
    }
    state.log.info("chain ready (" + std::to_string(count) + " blocks, tip " + tip + ") — opening P2P");
    if (state.services->open_peer_plane) {
        state.services->open_peer_plane(
            PeerPlaneStart{start.state, start.listen, start.has_miner, start.shutdown, start.workers});
    }
}

}  // namespace node
