/*
 * Carries out what the node's state needs at a tip change, a jump of the wall clock and a chain
 * save. A tip change and a clock jump both advance the tip epoch and restart the mining hold, but
 * only the tip change goes on to wake the tip signal's waiters. The functions working on NodeInner
 * do not take the node lock themselves, so the caller holds it throughout.
 */
#include "node/state.h"

#include <string>
#include <utility>
#include <vector>

#include "consensus/params.h"
#include "node/services.h"

namespace node {

void TipSignal::bump() {
    {
        PoisonLock lock(mu);
        // A poisoned lock leaves the generation as it was, yet the waiters are still notified,
        // once the mutex is released so that they can take it at once.
        if (!lock.poisoned()) ++generation;
    }
    changed.notify_all();
}

std::uint64_t chain_block_count(const consensus::Chain& chain) { return chain.block_count(); }

std::uint64_t next_needed_height(const consensus::Chain& chain) {
    if (!chain.headers.empty()) {
        const auto h = chain.headers.back().height;
        // Stays at the maximum instead of wrapping to 0, the answer for an empty chain; a last
        // height of 9 gives 10.
        return h == UINT64_MAX ? UINT64_MAX : h + 1;
    }
    if (!chain.blocks.empty()) {
        const auto h = chain.blocks.back().header.height;
        return h == UINT64_MAX ? UINT64_MAX : h + 1;
    }
    return 0;
}

void NodeInner::bump_tip(std::uint64_t now, const Logger& log) {
    const std::uint64_t next = chain.next_height();
    const std::uint64_t floor_height = chain.params().size_fork_height;
    const bool reached = next >= floor_height;
    if (reached && !relay_floor_active) {
        std::vector<std::string> below;
        // Ids are gathered first, since dropping entries during the walk could invalidate the
        // iterator.
        for (const auto& [id, tx] : mempool.txs) {
            if (!consensus::relay_fee_ok(chain, tx)) below.push_back(id);
        }
        if (!below.empty()) {
            const std::size_t dropped = mempool.drop_ids(below);
            log.info("relay floor active: dropped " + std::to_string(dropped) + " mempool tx(s) below it");
        }
    }
    // Falling back below the fork height clears the flag, so crossing it again sweeps again.
    relay_floor_active = reached;
    tip_epoch->fetch_add(1);
    stalled_on_fork.store(false);
    fork_rewind.store(0);
    hold_since = now;
    // Comes last, so that a woken waiter finds the new epoch and the cleared fork state.
    tip_signal->bump();
}

types::Result<void, storage::StorageError> NodeInner::persist(const Logger& log, const storage::StoreOptions& store) {
    prune_before_save(*this, log);
    return save_whole(*this, store);
}

void apply_clock_jump(NodeInner& inner, std::uint64_t now, const Logger& log) {
    if (chain_block_count(inner.chain) > 0) {
        log.info("wall clock jumped — holding mining until a peer confirms the tip");
        inner.tip_epoch->fetch_add(1);
        inner.best_peer_height = 0;
        inner.best_peer_seen_at = 0;
        inner.hold_since = now;
    }
    inner.last_clock = now;
}

// The tip epoch, tip signal and mining pointers in `inner` start out null and must be set before
// bump_tip or take_status runs.
NodeState::NodeState(Clocks c, Logger l, std::shared_ptr<const NodeServices> s)
    : clocks(std::move(c)), log(std::move(l)), services(std::move(s)) {}

storage::StoreOptions NodeState::store_options() const {
    storage::StoreOptions o;
    // The callback holds its own copy of the logger, so it does not refer back to this NodeState.
    Logger sink = log;
    o.log = [sink](storage::LogLevel level, std::string_view message, std::span<const storage::LogField> fields) {
        std::vector<std::pair<std::string, std::string>> f;
        for (const auto& x : fields) f.emplace_back(x.key, x.value);
        sink.emit(level == storage::LogLevel::Warn ? LogLevel::Warn : LogLevel::Info, std::string(message),
                  std::move(f));
    };
    return o;
}

}  // namespace node
