// Competing branches assembled from single blocks that did not fit our tip.
#include <algorithm>
#include <set>
#include <unordered_map>

#include "consensus/mempool.h"
#include "consensus/params.h"
#include "node/peer/peer.h"
#include "node/peer/sync.h"

namespace node {

namespace {

struct HashKey {
    std::size_t operator()(const types::Hash256& h) const noexcept {
        std::size_t v = 0;
        for (std::size_t i = 0; i < sizeof v; ++i) v = (v << 8) | h.bytes[i];
        return v;
    }
};

// The ids of the last kForkWindow in-memory blocks, each with its height.
std::unordered_map<types::Hash256, std::uint64_t, HashKey> fork_window(const consensus::Chain& c) {
    std::unordered_map<types::Hash256, std::uint64_t, HashKey> window;
    const std::size_t held = c.blocks.size();
    const std::size_t from = held > kForkWindow ? held - kForkWindow : 0;
    window.reserve(held - from);
    for (std::size_t i = from; i < held; ++i) {
        const std::uint64_t h = c.first_height + i;
        if (const auto id = c.hash_at(h)) window.emplace(*id, h);
    }
    return window;
}

bool held_as_branch_block(const NodeInner& n, const types::Hash256& id) {
    return std::any_of(n.side_blocks.begin(), n.side_blocks.end(),
                       [&](const auto& kv) { return kv.second->hash() == id; });
}

bool in_window(const consensus::Chain& c, const types::Hash256& id) {
    const std::size_t held = c.blocks.size();
    const std::size_t from = held > kForkWindow ? held - kForkWindow : 0;
    for (std::size_t i = held; i > from; --i) {
        if (c.hash_at(c.first_height + i - 1) == id) return true;
    }
    return false;
}

void remember_let_go(NodeInner& n, const types::Hash256& id) {
    n.recent_side_ids.push_back(id);
    while (n.recent_side_ids.size() > kRecentSideIdsCap) n.recent_side_ids.pop_front();
}

void clear_side_blocks(NodeInner& n) {
    for (const auto& kv : n.side_blocks) remember_let_go(n, kv.second->hash());
    n.side_blocks.clear();
    n.side_bytes = 0;
}

}  // namespace

void forget_forked_off_checks(NodeInner& n) {
    if (n.checked_pow.empty() || n.chain.hash_at(n.checked_fork_height) == n.checked_fork) return;
    n.checked_pow.clear();
}

void keep_live_branches(NodeInner& n) {
    forget_forked_off_checks(n);
    if (n.side_blocks.empty()) return;
    const auto window = fork_window(n.chain);
    // Each branch is walked up from its fork point on our chain; a block no
    // walk reaches hangs from a block we no longer hold. One that joined our
    // chain is no branch any more.
    std::set<types::Hash256> live;
    std::vector<types::Hash256> todo;
    for (const auto& kv : n.side_blocks) {
        if (window.contains(kv.first)) todo.push_back(kv.first);
    }
    while (!todo.empty()) {
        const types::Hash256 key = todo.back();
        todo.pop_back();
        const auto it = n.side_blocks.find(key);
        if (it == n.side_blocks.end()) continue;
        const types::Hash256 id = it->second->hash();
        if (window.contains(id) || !live.insert(key).second) continue;
        todo.push_back(id);
    }
    for (auto it = n.side_blocks.begin(); it != n.side_blocks.end();) {
        if (live.contains(it->first)) {
            ++it;
            continue;
        }
        n.side_bytes -= std::min(n.side_bytes, block_bytes(*it->second));
        remember_let_go(n, it->second->hash());
        it = n.side_blocks.erase(it);
    }
}

bool held_lately(const NodeInner& n, const types::Hash256& id) {
    return std::find(n.recent_side_ids.begin(), n.recent_side_ids.end(), id) != n.recent_side_ids.end();
}

BranchGate::BranchGate(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {
    bool expected = false;
    held_ = flag_ && flag_->compare_exchange_strong(expected, true);
}

BranchGate::~BranchGate() {
    if (held_) flag_->store(false);
}

bool branch_candidate(const NodeInner& n, const consensus::Block& block) {
    const consensus::Chain& c = n.chain;
    const std::uint64_t minimum = std::max<std::uint64_t>(c.params().min_difficulty, 1);
    const std::uint64_t d = block.header.difficulty;
    const std::uint64_t ours = c.next_difficulty();
    const std::uint64_t low = std::max<std::uint64_t>(ours / kSideDifficultySpread, minimum);
    const std::uint64_t high = ours > UINT64_MAX / kSideDifficultySpread ? UINT64_MAX : ours * kSideDifficultySpread;
    if (d < low || d > high) return false;
    return in_window(c, block.header.prev_hash) || held_as_branch_block(n, block.header.prev_hash);
}

Spliced splice_branch(NodeState& st, consensus::SuffixReorg reorg) {
    NodeInner& n = st.inner;
    Spliced out;
    const auto before = fork_window(n.chain);
    if (!n.chain.splice_suffix(std::move(reorg))) return out;
    out.installed = true;
    // A peer still on the branch we left may send its next block before it
    // hears of ours: its parent is one we held a moment ago.
    const auto after = fork_window(n.chain);
    for (const auto& kv : before) {
        if (!after.contains(kv.first)) remember_let_go(n, kv.first);
    }
    n.stalled_on_fork.store(false);
    n.fork_rewind.store(0);
    const consensus::Chain& chain = n.chain;
    const std::vector<std::string> ids = n.mempool.unacceptable_ids(
        [&chain](const ledger::Transaction& tx) { return consensus::mempool_entry_still_ok(chain, tx); });
    if (!ids.empty()) out.dropped = n.mempool.drop_ids(ids);
    n.checked_pow.clear();  // that branch is ours now
    keep_live_branches(n);
    n.ibd_buffer.clear();
    n.ibd_buffer_bytes = 0;
    n.ibd_cursor = n.chain.next_height();
    const std::uint64_t now = st.clocks.wall();
    n.bump_tip(now, st.log);
    out.save = begin_save(n, st.log, st.store_options());
    return out;
}

void consider_branch(NodeState& st, consensus::Block block, const std::string& peer) {
    std::optional<consensus::TrialCopy> copy;
    std::vector<std::shared_ptr<const consensus::Block>> held;
    std::uint64_t count_before = 0;
    std::shared_ptr<std::atomic<bool>> flag;
    types::NetworkId network = types::NetworkId::Devnet;
    const std::uint64_t bytes = block_bytes(block);
    const types::Hash256 parent = block.header.prev_hash;
    auto stored = std::make_shared<const consensus::Block>(std::move(block));
    {
        PoisonLock lock(st.mu);
        if (lock.poisoned()) return;
        NodeInner& n = st.inner;
        const consensus::Chain& c = n.chain;
        if (!branch_candidate(n, *stored)) return;
        const auto window = fork_window(c);

        if (n.side_blocks.size() >= kSideBlocksCap || n.side_bytes + bytes > kSideBytesCap) clear_side_blocks(n);
        // One child per parent: the heavier of two siblings stays, and of
        // two equal ones the first, so a peer cannot churn the store.
        if (auto it = n.side_blocks.find(parent); it != n.side_blocks.end()) {
            if (it->second->header.difficulty >= stored->header.difficulty) return;
            n.side_bytes -= block_bytes(*it->second);
            n.side_blocks.erase(it);
        }
        n.side_bytes += bytes;
        n.side_blocks.emplace(parent, std::move(stored));

        std::optional<std::pair<types::Hash256, std::uint64_t>> fork;
        for (const auto& [key, child] : n.side_blocks) {
            const auto w = window.find(key);
            if (w != window.end() && (!fork || w->second > fork->second)) fork = std::make_pair(key, w->second);
        }
        if (!fork) return;
        types::Hash256 at = fork->first;
        while (held.size() < kBranchMaxBlocks) {
            const auto it = n.side_blocks.find(at);
            if (it == n.side_blocks.end()) break;
            held.push_back(it->second);
            at = it->second->hash();
        }

        const std::uint64_t tip = tip_height_of(c);
        const std::uint64_t fork_height = fork->second;
        const std::uint64_t depth = tip > fork_height ? tip - fork_height : 0;
        if (depth > kMaxForkDepth) {
            n.stalled_on_fork.store(true);
            n.fork_rewind.store(depth);
            return;
        }
        if (c.undo.size() < depth) {
            st.log.debug("branch from " + peer + " rewinds further than the undo window");
            return;
        }
        consensus::Work removed = 0;
        for (std::size_t i = 0; i < depth; ++i)
            removed = consensus::add_work(removed, c.undo[c.undo.size() - 1 - i].work);
        consensus::Work candidate = c.total_work > removed ? c.total_work - removed : 0;
        for (const auto& b : held)
            candidate = consensus::add_work(candidate, std::max<std::uint64_t>(b->header.difficulty, 1));
        if (candidate <= c.total_work) return;

        // Only the copy is made here; the rewind through the undo entries,
        // a few milliseconds per full block, waits for the lock's release.
        auto copied = c.copy_suffix_trial(fork_height);
        if (!copied) {
            st.log.debug("branch from " + peer + " not prepared: " + copied.error().message());
            return;
        }
        copy = std::move(*copied);
        count_before = chain_block_count(c);
        flag = n.reorg_in_flight;
        network = n.network;
    }
    BranchGate gate(flag);
    if (!gate.held()) {
        st.log.debug("branch from " + peer + " skipped \u2014 a reorg is already being verified");
        return;
    }
    std::vector<consensus::Block> branch;
    branch.reserve(held.size());
    for (const auto& b : held) branch.push_back(*b);
    held.clear();
    auto trial = consensus::Chain::build_trial(std::move(*copy));
    if (!trial) {
        st.log.debug("branch from " + peer + " not prepared: " + trial.error().message());
        return;
    }
    // Every block here already passed its own proof-of-work check on the
    // way in; the verdicts are computed once more in parallel, bound to the
    // block ids, so the trial does not hash them one by one.
    const consensus::VerdictList verdicts = precheck_ibd_page(branch, consensus::pow_params(network));
    auto extended = consensus::Chain::extend_trial(*trial, std::move(branch), verdicts, st.clocks.wall());
    std::optional<consensus::SuffixReorg> finished;
    if (extended) finished = consensus::Chain::seal_trial(std::move(*trial));

    AnnounceOnExit announce;  // started once the save is written
    SaveOnExit save(st);      // written once the lock is released
    PoisonLock lock(st.mu);
    if (lock.poisoned()) return;
    if (!extended) {
        st.log.debug("branch from " + peer + " not adopted: " + extended.error().message());
        return;
    }
    if (!finished) return;
    Spliced s = splice_branch(st, std::move(*finished));
    save.hold(std::move(s.save));
    if (!s.installed) {
        st.log.debug("branch from " + peer + " lost the race \u2014 our chain moved on");
        return;
    }
    if (s.dropped > 0) {
        st.log.info("reorg: dropped " + std::to_string(s.dropped) + " mempool tx(s) the new branch invalidates");
    }
    const consensus::Chain& c = st.inner.chain;
    // Our peers hear of the new tip as of a block accepted on it, not only
    // at the next status tick; the sender already has it.
    if (!c.blocks.empty()) announce.hold(plan_announcement(st, c.blocks.back(), peer));
    st.log.info("reorged onto a heavier branch from " + peer + ": " + std::to_string(count_before) + " -> " +
                std::to_string(chain_block_count(c)) + " blocks, work " + consensus::work_to_decimal(c.total_work));
}

}  // namespace node
