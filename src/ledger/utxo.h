// The unspent-output set, its Merkle root, the kernel accumulator and the
// supply invariant that ties the two together.
//
// Keys are 32-byte commitments, ordered as bytes. The set keeps a running
// sum of its keys so that a block's supply check costs only that block's own
// inputs and outputs, and a cache of leaf hashes so that the root of the
// current leaf version is a fold over cached digests. Nothing here has a lock:
// the owner (the ledger state, under the node lock) serialises every call.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/commit.h"
#include "crypto/group.h"
#include "ledger/chunked_map.h"
#include "ledger/workers.h"
#include "types/hash256.h"
#include "types/result.h"

namespace ledger::utxo {

using crypto::Commitment;
using types::Hash256;

// What consensus needs to know about one unspent output.
struct UtxoEntry {
    crypto::Bytes32 output_pk{};  // one-time key the spender signs with
    std::uint64_t height = 0;     // height of the block that created it
    bool is_coinbase = false;     // coinbase outputs mature before they can be spent

    friend bool operator==(const UtxoEntry&, const UtxoEntry&) = default;
};

enum class SupplyError : std::uint8_t {
    MalformedCommitment,
    MalformedKernelSum,
    InvariantViolated,
    HardCapExceeded,
};

std::string_view message(SupplyError e) noexcept;

// Running sum of every kernel excess and kernel-offset point of the chain.
struct KernelAccumulator {
    crypto::Bytes32 sum{};    // encoded point; the identity (all zero) at the start
    std::uint64_t count = 0;  // kernel excesses added; offsets are not counted

    // Adds one excess. False, and nothing changes, when either the running
    // sum or the excess does not decode.
    bool add(const crypto::Bytes32& excess) noexcept;
    // Adds an offset point. The identity is accepted without touching the
    // sum, so bodies without an offset never depend on the sum decoding.
    bool add_offset(const crypto::Point& point) noexcept;

    friend bool operator==(const KernelAccumulator&, const KernelAccumulator&) = default;
};

// Leaf versions: version 2 hashes (commitment, one-time key, height);
// version 3, from the size fork on, also the coinbase flag. The boolean
// `coinbase_leaves` selects version 3 throughout.
Hash256 leaf_hash(const Commitment& commitment, const UtxoEntry& entry, bool coinbase_leaves) noexcept;
Hash256 inner_node(const Hash256& left, const Hash256& right) noexcept;

// Folds a level list to its root: no leaves give 32 zero bytes, one leaf is
// its own root, and an odd last node is paired with itself on every level.
Hash256 merkle_fold(std::vector<Hash256> leaves);

// Leaves per chunk of the root: 2^10, so each chunk root is one node of
// level 10 of the fold. Sets of two chunks or more are rooted chunk by
// chunk, never holding all their leaves at once.
inline constexpr std::size_t ROOT_CHUNK_LEAVES = 1'024;
inline constexpr unsigned ROOT_CHUNK_LEVELS = 10;
// Sets at or above this many leaves have their chunks shared out among
// workers: one per ROOT_CHUNKS_PER_WORKER chunks, since starting a thread
// costs about as much as folding a few chunks, and at most MAX_ROOT_WORKERS.
inline constexpr std::size_t PARALLEL_ROOT_MIN_LEAVES = 8'192;
inline constexpr std::size_t ROOT_CHUNKS_PER_WORKER = 4;
inline constexpr std::size_t MAX_ROOT_WORKERS = 16;

// Writes the leaves of items [begin, end) to out[0 .. end - begin). Called
// once per chunk, possibly from several threads at once.
using LeafFill = std::function<void(std::size_t begin, std::size_t end, Hash256* out)>;

// The root of `count` leaves produced by `fill`: folded on the calling
// thread when workers < 2 or count < PARALLEL_ROOT_MIN_LEAVES, otherwise on
// min(workers, chunks / ROOT_CHUNKS_PER_WORKER, MAX_ROOT_WORKERS) threads
// that take chunks from one atomic counter: the kept threads of `pool`, or
// threads started for this call when there is none. Every way gives the
// root of merkle_fold over all the leaves.
Hash256 merkle_root(std::size_t count, const LeafFill& fill, std::size_t workers, WorkerPool* pool = nullptr);

// The per-thread body of the parallel root: takes chunk numbers from
// `next_chunk` until none is left and returns (chunk number, chunk root).
std::vector<std::pair<std::size_t, Hash256>> merkle_root_worker(std::size_t count, const LeafFill& fill,
                                                                std::atomic<std::size_t>& next_chunk);

class UtxoSet {
public:
    using Entries = ChunkedMap<Commitment, UtxoEntry>;
    using LeafCache = ChunkedMap<Commitment, Hash256>;

    UtxoSet() = default;

    // False, and nothing changes, when the commitment is already present.
    bool insert(const Commitment& commitment, const UtxoEntry& entry);
    // The removed entry, or none when it was absent.
    std::optional<UtxoEntry> remove(const Commitment& commitment);
    // remove() of every `spent` and insert() of every `created`, in that
    // order, with the running sum moved by `created_total - spent_total`
    // (the sums of exactly those keys) instead of decoding each key. When
    // the set lacks a spent key, holds a created one, or `created` repeats
    // one, the sum could not move by the totals: the keys are then removed
    // and inserted one by one, as those calls do.
    void apply_summed(std::span<const Commitment> spent, std::span<const std::pair<Commitment, UtxoEntry>> created,
                      const crypto::Point& spent_total, const crypto::Point& created_total);
    const UtxoEntry* get(const Commitment& commitment) const noexcept;
    bool contains(const Commitment& commitment) const noexcept;

    // Sum of every key as a point; none when any key does not decode.
    std::optional<crypto::Point> commitment_sum() const;
    // commitment_sum() as it would be after removing `spent` and adding
    // `created`, without changing the set.
    std::optional<crypto::Point> sum_after(std::span<const Commitment> spent,
                                           std::span<const Commitment> created) const;

    // Selects the cached leaf version and rebuilds the cache when it changes.
    void set_leaf_v2(bool coinbase_leaves);
    // The Merkle root with leaves of the asked version, on
    // crypto::pow::default_threads() workers. Never changes the set; a
    // version other than the cached one is hashed from the entries.
    Hash256 root_with(bool coinbase_leaves) const;
    // The same with an explicit worker count.
    Hash256 root_with(bool coinbase_leaves, std::size_t workers) const;

    // Leaf hashes of (commitment, entry) pairs, in list order.
    static std::vector<Hash256> leaf_hashes(std::span<const std::pair<Commitment, UtxoEntry>> items,
                                            bool coinbase_leaves);

    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    // In ascending key order.
    const Entries& entries() const noexcept { return entries_; }
    const LeafCache& leaf_cache() const noexcept { return leaf_cache_; }
    bool coinbase_leaves() const noexcept { return coinbase_leaves_; }
    const crypto::Point& running_sum() const noexcept { return running_sum_; }
    std::uint64_t malformed_count() const noexcept { return malformed_count_; }
    std::uint64_t summed_count() const noexcept { return summed_count_; }

    friend bool operator==(const UtxoSet&, const UtxoSet&) = default;

private:
    // The threads the root is folded on, kept between roots. Copies of a set
    // share them (the pool runs one root at a time and leaves another to
    // threads of its own), and they are no part of the set's value.
    struct RootWorkers {
        std::shared_ptr<WorkerPool> pool = std::make_shared<WorkerPool>();
        friend bool operator==(const RootWorkers&, const RootWorkers&) noexcept { return true; }
    };

    bool cache_serves(bool coinbase_leaves) const noexcept {
        return coinbase_leaves == coinbase_leaves_ && leaf_cache_.size() == entries_.size();
    }

    Entries entries_;
    crypto::Point running_sum_;
    std::uint64_t malformed_count_ = 0;
    std::uint64_t summed_count_ = 0;
    LeafCache leaf_cache_;
    bool coinbase_leaves_ = false;
    RootWorkers workers_;
};

// Checks S − K = (minted − burned)·G (the difference floored at 0) and the
// hard cap, in that order.
types::Result<void, SupplyError> supply_equation_holds(const crypto::Point& utxo_sum, const crypto::Bytes32& kernel_sum,
                                                       std::uint64_t minted, std::uint64_t burned);

// supply_equation_holds over the set's own commitment sum.
types::Result<void, SupplyError> verify_supply_invariant(const UtxoSet& set, const crypto::Bytes32& kernel_sum,
                                                         std::uint64_t minted, std::uint64_t burned);

}  // namespace ledger::utxo

namespace ledger {
using utxo::KernelAccumulator;
using utxo::SupplyError;
using utxo::UtxoEntry;
using utxo::UtxoSet;
}  // namespace ledger
