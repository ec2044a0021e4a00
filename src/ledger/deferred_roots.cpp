/*
 * Checks the Merkle roots of a run of blocks after the fact, against one snapshot of the unspent
 * set taken before them. Each add() records what a block spent and created and the root it claims,
 * in block order. A root is then recomputed by folding the blocks up to that point into a net
 * change per commitment and merging those changes with the sorted snapshot. Nothing is written
 * back to the snapshot, so the roots are independent of each other and can be computed in
 * parallel.
 */
#include "ledger/deferred_roots.h"

#include <algorithm>

#include "ledger/workers.h"

namespace ledger::utxo {

DeferredRoots::DeferredRoots(const UtxoSet& set) : coinbase_leaves_(set.coinbase_leaves()) {
    // Chunks are copied in key order, which leaves base_ sorted; in_base() and the merge in
    // root_after() both depend on that.
    base_.reserve(set.leaf_cache().size());
    for (const auto& chunk : set.leaf_cache().chunks()) base_.insert(base_.end(), chunk.begin(), chunk.end());
}

void DeferredRoots::add(std::span<const Commitment> spent, std::span<const Commitment> created, const UtxoSet& after,
                        const Hash256& expected) {
    Block block;
    block.spent.assign(spent.begin(), spent.end());
    block.created.reserve(created.size());
    for (const auto& c : created) {
        // The set caches the run's version, so its cached leaf is the one
        // its own root would fold.
        if (const Hash256* leaf = after.leaf_cache().get(c)) {
            block.created.emplace_back(c, *leaf);
        } else if (const UtxoEntry* entry = after.get(c)) {
            // Falls back to hashing the entry when no leaf is cached; a commitment found in
            // neither place is not recorded.
            block.created.emplace_back(c, leaf_hash(c, *entry, coinbase_leaves_));
        }
    }
    block.expected = expected;
    blocks_.push_back(std::move(block));
}

void DeferredRoots::add(std::span<const Commitment> spent, std::vector<std::pair<Commitment, Hash256>> created,
                        const Hash256& expected) {
    Block block;
    block.spent.assign(spent.begin(), spent.end());
    block.created = std::move(created);
    block.expected = expected;
    blocks_.push_back(std::move(block));
}

bool DeferredRoots::in_base(const Commitment& c) const {
    const auto it =
        std::lower_bound(base_.begin(), base_.end(), c,
                         [](const std::pair<Commitment, Hash256>& e, const Commitment& k) { return e.first < k; });
    return it != base_.end() && it->first == c;
}

std::map<Commitment, DeferredRoots::Change> DeferredRoots::changes_through(std::size_t j) const {
    std::map<Commitment, Change> changes;
    for (std::size_t k = 0; k <= j; ++k) {
        // A block spends before it creates, as the set applies it.
        for (const auto& c : blocks_[k].spent) {
            const auto it = changes.find(c);
            // An earlier change already knows whether the key was in the base, which saves a
            // search.
            const bool base = it != changes.end() ? it->second.in_base : in_base(c);
            if (base) {
                // A spent base leaf stays in the map as a marker, because the merge must learn to
                // skip it.
                changes[c] = Change{Hash256{}, true, true};
            } else if (it != changes.end()) {
                changes.erase(it);  // created within the run and spent again
            }
        }
        for (const auto& [c, leaf] : blocks_[k].created) {
            const auto it = changes.find(c);
            const bool base = it != changes.end() ? it->second.in_base : in_base(c);
            // Keeps the base flag when a spent commitment is created again, so the new leaf
            // replaces the old one and is not counted as an addition.
            changes[c] = Change{leaf, false, base};
        }
    }
    return changes;
}

Hash256 DeferredRoots::root_after(std::size_t j) const {
    const std::map<Commitment, Change> changes = changes_through(j);
    std::size_t count = base_.size();
    // The count is needed before any leaf is produced. A base leaf that was replaced changes it
    // neither way.
    for (const auto& [c, change] : changes) {
        if (change.in_base && change.spent) --count;
        if (!change.in_base && !change.spent) ++count;
    }

    // The merged sequence streamed from a cursor: one worker takes the
    // chunks in order, so each fill starts where the last one ended; any
    // other start is reached by walking again from the front.
    std::size_t at = 0;  // leaves produced so far
    std::size_t b = 0;   // next base leaf
    auto ch = changes.begin();
    const auto next = [&]() -> Hash256 {
        for (;;) {
            // The lower key goes first, and on a tie the change wins over the base leaf. Base keys
            // 10, 20, 30 with 20 spent and 25 created yield the leaves of 10, 25, 30.
            if (ch != changes.end() && (b == base_.size() || !(base_[b].first < ch->first))) {
                if (b < base_.size() && base_[b].first == ch->first) ++b;  // spent or replaced
                const Change& change = (ch++)->second;
                if (!change.spent) return change.leaf;
                continue;
            }
            return base_[b++].second;
        }
    };
    const LeafFill fill = [&](std::size_t begin, std::size_t end, Hash256* out) {
        if (begin < at) {
            at = 0;
            b = 0;
            ch = changes.begin();
        }
        for (; at < begin; ++at) next();
        for (; at < end; ++at) *out++ = next();
    };
    // The single worker is required: fill moves a shared cursor without locking. Parallelism comes
    // from roots() instead, where each call has its own cursor.
    return merkle_root(count, fill, 1);
}

std::vector<Hash256> DeferredRoots::roots(std::size_t workers) const {
    std::vector<Hash256> out(blocks_.size());
    // Each task writes only its own slot of a vector sized beforehand, so the tasks need no lock.
    run_tasks(blocks_.size(), std::max<std::size_t>(workers, 1), [&](std::size_t j) { out[j] = root_after(j); });
    return out;
}

std::optional<std::size_t> DeferredRoots::first_mismatch(std::size_t workers) const {
    const std::vector<Hash256> roots = this->roots(workers);
    // Scanned in block order after all roots are done, so the earliest mismatch is returned
    // whichever task finished first.
    for (std::size_t j = 0; j < blocks_.size(); ++j) {
        if (roots[j] != blocks_[j].expected) return j;
    }
    return std::nullopt;
}

}  // namespace ledger::utxo
