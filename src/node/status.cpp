/*
 * Builds the status record by copying the node's fields under its lock and deriving the rest from
 * them. take_status first settles the tip, since loading changes what several later fields mean,
 * then gathers peers, chain totals, mining and sync. Values fetched once, such as the fork rewind
 * and the catch-up gap, are reused further down so that the record agrees with itself. The costly
 * ledger facts come through ledger_facts, which keeps them in the node's state between calls.
 */
#include "node/node.h"

namespace node {

// The result refers into the cache, so a later call can change it; the caller reads it before
// letting go of the lock. Both keys start empty, which makes the first call compute both facts.
const LedgerFacts& ledger_facts(LedgerFactsCache& cache, const consensus::Chain& chain) {
    const ledger::LedgerState& st = chain.state;
    LedgerFactsCache::SupplyKey supply{st.utxo.commitment_sum(), st.kernels.sum, st.minted, st.burned};
    if (cache.supply_key != supply) {
        cache.facts.supply_ok = chain.verify_supply().has_value();
        // Copied rather than moved, because the root key below takes the same values. A changed
        // supply therefore always renews the root too, while a new tip with equal sums renews the
        // root alone.
        cache.supply_key = supply;
    }
    LedgerFactsCache::RootKey root{chain.genesis_hash, chain.tip_hash(), st.height,
                                   st.utxo.size(),     st.tx_count,      std::move(supply)};
    if (cache.root_key != root) {
        cache.facts.utxo_root = st.utxo_root();
        cache.root_key = std::move(root);
    }
    return cache.facts;
}

std::map<std::string, std::uint64_t> peer_version_counts(const std::map<std::string, std::string>& agents) {
    std::map<std::string, std::uint64_t> out;
    for (const auto& [address, agent] : agents) ++out[agent];
    return out;
}

types::Result<StatusSnap, NodeError> take_status(NodeState& state) {
    const std::uint64_t now = state.clocks.wall();
    PoisonLock lock(state.mu);
    // A poisoned lock gives an error instead of a record, as the state behind it may be half
    // changed.
    if (lock.poisoned()) return types::fail(NodeError::of(NodeError::Kind::StatePoisoned));
    NodeInner& n = state.inner;
    const consensus::Chain& c = n.chain;
    const NodeServices& svc = *state.services;
    StatusSnap s;

    // 1. Tip.
    s.loading = n.loading;
    if (n.loading) {
        s.blocks = n.loading_done;
        // Five blocks loaded means height 4; the test for 0 keeps the subtraction from wrapping.
        s.tip_height = n.loading_done == 0 ? 0 : n.loading_done - 1;
        s.tip_timestamp = 0;
        s.tip_hash = !n.loading_tip.empty() ? n.loading_tip : c.tip_hash().fmt();
    } else {
        s.blocks = chain_block_count(c);
        s.tip_hash = c.tip_hash().fmt();
        if (!c.headers.empty()) {
            s.tip_height = c.headers.back().height;
            s.tip_timestamp = c.headers.back().timestamp_unix;
        } else if (!c.blocks.empty()) {
            s.tip_height = c.blocks.back().header.height;
            s.tip_timestamp = c.blocks.back().header.timestamp_unix;
        }
    }

    // 2. Peers seen recently.
    if (svc.recent_peer_versions) s.peer_versions = svc.recent_peer_versions(n, now);
    // A service left unset is skipped, and its field keeps the default.
    if (svc.fresh_reachable_count) s.reachable_nodes = svc.fresh_reachable_count(n, now);

    // 3. Copied as they stand.
    s.upnp_status = n.upnp_status;
    s.last_dial_error = n.last_dial_error;
    s.last_save_error = n.last_save_error;
    s.stalled_on_fork = n.stalled_on_fork.load();
    s.reorg_in_flight = n.reorg_in_flight->load();
    // Atomics can change even while the lock is held, so the sync step below uses these copies and
    // does not load them again.
    s.fork_rewind = n.fork_rewind.load();
    s.best_peer_height = n.best_peer_height;
    s.started_at = n.started_at;
    s.load_total = n.loading_total;
    s.mining_threads = n.mining_threads->load();
    s.hashes_total = n.hashes_total->load();
    s.blocks_found = n.blocks_found->load();
    s.first_height = c.first_height;
    s.pruned = s.first_height != 0;

    // 4. Catch-up, never while loading.
    std::pair<bool, std::uint64_t> behind{false, 0};
    // The gap can be nonzero while the first value is false: {false, 3} reports 0 blocks behind,
    // but sync becomes state 0 with the flag set and count 3.
    if (!n.loading && svc.catchup_behind) behind = svc.catchup_behind(n);
    s.blocks_behind = behind.first ? behind.second : 0;

    // 5-7. Chain and ledger.
    s.known_peers = n.known_peers.size();
    s.mempool = n.mempool.size();
    s.total_work = c.total_work;
    s.minted = c.state.minted;
    s.burned_fees = c.state.burned;
    s.utxos = c.state.utxo.size();
    s.kernels = c.state.tx_count;
    s.coinbase_maturity = c.state.coinbase_maturity;
    s.difficulty = c.next_difficulty();
    const LedgerFacts& facts = ledger_facts(n.ledger_facts, c);
    s.utxo_root = facts.utxo_root.fmt();
    // Forced to false while loading, when the chain is still the placeholder and its verdict says
    // nothing about the stored one.
    s.supply_invariant_ok = !n.loading && facts.supply_ok;

    // 8-10.
    s.counts_known = !storage::ChainStore::checkpoint_counts_unknown(n.datadir);
    if (svc.live_sessions) s.live_peers = svc.live_sessions(n);
    s.tor_proxy = n.proxy.has_value() && n.dial_via_proxy->load();

    // 11. Mining.
    s.mining = n.mining->load();
    // When mining is off, the hold text stays empty and the hash rate 0, whatever the node's
    // fields still contain.
    if (s.mining) {
        if (n.mining_hold == 1) s.mining_hold = kHoldCatchingUp;
        if (n.mining_hold == 2) s.mining_hold = kHoldNoTemplate;
        if (n.mining_hold == 3) s.mining_hold = std::string(kHoldSaveFailing) + n.last_save_error.value_or("");
        s.hashrate = n.hashrate;
    }

    // 12. Sync.
    if (n.loading) {
        s.sync = SyncState{0, false, s.fork_rewind};
    } else if (s.reorg_in_flight || s.stalled_on_fork) {
        // A rewind of exactly MAX_REORG_DEPTH is still state 2, where the flag tells a running
        // reorganisation from a mere stall. Beyond the limit the flag is set in both cases.
        if (s.fork_rewind > consensus::MAX_REORG_DEPTH) {
            s.sync = SyncState{3, true, s.fork_rewind};
        } else {
            s.sync = SyncState{2, s.reorg_in_flight, s.fork_rewind};
        }
    } else {
        const std::uint64_t gap = behind.second;
        const bool ahead_of_us = behind.first && gap > 0;
        s.sync = SyncState{static_cast<std::uint8_t>(ahead_of_us ? 1 : 0), gap > 0, gap};
    }

    s.running = true;
    return s;
}

}  // namespace node
