// The UTXO roots of a run of blocks, worked out after the run instead of
// after each block.
//
// At tens of thousands of unspent outputs the root of one block is a fold
// over every leaf; spread across all workers it is a short, barrier-bound
// round per block, which leaves most of them idle. A replay that applies
// known blocks one after another can instead keep what each block changed
// and fold the roots of many blocks at once, one root per worker. One
// insertion shifts every later pair of the fold, so each root is a full fold
// over its own leaf sequence: the run's starting leaves merged with the
// changes of the blocks up to it, streamed chunk by chunk, never a copy of
// the set per block.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "ledger/utxo.h"

namespace ledger::utxo {

class DeferredRoots {
public:
    // A run that starts from `set` as it stands, with the leaf version the
    // set caches. Copies the set's leaves once.
    explicit DeferredRoots(const UtxoSet& set);

    bool coinbase_leaves() const noexcept { return coinbase_leaves_; }
    // Whether a block after which the set caches `coinbase_leaves` may
    // join: only while the leaf version stays the run's own.
    bool accepts(bool coinbase_leaves) const noexcept { return coinbase_leaves == coinbase_leaves_; }

    // Records the next block of the run: the outputs it spent and created,
    // and the root its header commits to. `after` is the set just after the
    // block, which must cache the run's leaf version; the created leaves
    // are read from it.
    void add(std::span<const Commitment> spent, std::span<const Commitment> created, const UtxoSet& after,
             const Hash256& expected);

    // The same with the created leaves worked out by the caller, who has
    // only the block's body and not the set after it: each leaf is the
    // leaf_hash of the output's entry at the run's leaf version.
    void add(std::span<const Commitment> spent, std::vector<std::pair<Commitment, Hash256>> created,
             const Hash256& expected);

    std::size_t size() const noexcept { return blocks_.size(); }

    // The root of the set after block j of the run, folded on the calling
    // thread; the same as UtxoSet::root_with at that point.
    Hash256 root_after(std::size_t j) const;

    // The first block of the run whose root is not the one its header
    // commits to, or none; the roots are folded on up to `workers` threads,
    // one root per thread at a time.
    std::optional<std::size_t> first_mismatch(std::size_t workers) const;

    // The root after each block of the run, folded as first_mismatch does.
    std::vector<Hash256> roots(std::size_t workers) const;

private:
    // A key's state after some blocks, against the run's start: spent, or
    // present with `leaf`; `in_base` when the start holds it.
    struct Change {
        Hash256 leaf;
        bool spent = false;
        bool in_base = false;
    };
    struct Block {
        std::vector<Commitment> spent;
        std::vector<std::pair<Commitment, Hash256>> created;
        Hash256 expected;
    };

    bool in_base(const Commitment& c) const;
    std::map<Commitment, Change> changes_through(std::size_t j) const;

    std::vector<std::pair<Commitment, Hash256>> base_;  // ascending by key
    bool coinbase_leaves_ = false;
    std::vector<Block> blocks_;
};

}  // namespace ledger::utxo
