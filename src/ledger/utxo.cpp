#include "ledger/utxo.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "crypto/hash.h"
#include "crypto/pow.h"
#include "crypto/tags.h"
#include "ledger/workers.h"
#include "types/amount.h"
#include "types/le_bytes.h"

namespace ledger::utxo {
namespace {

using types::le64;

// A broken worker would leave a hole in the root; there is no sane value to
// return instead, so the process stops.
[[noreturn]] void fatal(const char* what) noexcept {
    // NOLINTBEGIN(cert-err33-c) the process aborts next; a failed write to stderr changes nothing.
    std::fputs(what, stderr);
    std::fputc('\n', stderr);
    // NOLINTEND(cert-err33-c)
    std::abort();
}

// One level up, in place: node i is inner(level[2i], level[2i+1]), an odd
// last node paired with itself, a single node hashed with itself. The
// pairs go through the hash's vector lanes, a whole level at a time; node i
// is written only after nodes 2i and 2i + 1 have been read. Returns the new
// node count.
std::size_t fold_level(Hash256* level, std::size_t n) noexcept {
    const std::size_t pairs = n / 2;
    crypto::hash_pairs(crypto::tags::MERKLE_NODE, level, pairs, level);
    if (n % 2 != 0) level[pairs] = inner_node(level[n - 1], level[n - 1]);
    return (n + 1) / 2;
}

// Leaves by position over the chunks of a map, without copying the map:
// `leaf` makes the leaf of one element.
template <class Map, class Leaf>
void fill_from(const Map& map, const std::vector<std::size_t>& starts, const Leaf& leaf, std::size_t begin,
               std::size_t end, Hash256* out) {
    const auto& chunks = map.chunks();
    std::size_t c =
        static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), begin) - starts.begin()) - 1;
    std::size_t pos = begin - starts[c];
    for (std::size_t i = begin; i < end; ++i) {
        *out++ = leaf(chunks[c][pos]);
        if (++pos == chunks[c].size()) {
            ++c;
            pos = 0;
        }
    }
}

// Position of the first element of each chunk of a map.
template <class Map>
std::vector<std::size_t> chunk_starts(const Map& map) {
    std::vector<std::size_t> starts;
    starts.reserve(map.chunks().size());
    std::size_t at = 0;
    for (const auto& chunk : map.chunks()) {
        starts.push_back(at);
        at += chunk.size();
    }
    return starts;
}

}  // namespace

std::string_view message(SupplyError e) noexcept {
    switch (e) {
        case SupplyError::MalformedCommitment: return "malformed commitment in UTXO set";
        case SupplyError::MalformedKernelSum: return "malformed kernel excess sum";
        case SupplyError::InvariantViolated:
            return "SUPPLY INVARIANT VIOLATED \xE2\x80\x94 coins exist that were never minted";
        case SupplyError::HardCapExceeded: return "total minted exceeds the 90,000,000 CORVA hard cap";
    }
    return "unknown supply error";
}

bool KernelAccumulator::add(const crypto::Bytes32& excess) noexcept {
    const auto current = crypto::Point::decode(sum);
    if (!current) return false;
    const auto point = crypto::Point::decode(excess);
    if (!point) return false;
    sum = (*current + *point).encode();
    ++count;
    return true;
}

bool KernelAccumulator::add_offset(const crypto::Point& point) noexcept {
    if (point.is_identity()) return true;
    const auto current = crypto::Point::decode(sum);
    if (!current) return false;
    sum = (*current + point).encode();
    return true;
}

Hash256 leaf_hash(const Commitment& commitment, const UtxoEntry& entry, bool coinbase_leaves) noexcept {
    const auto height = le64(entry.height);
    if (coinbase_leaves) {
        const std::uint8_t flag = entry.is_coinbase ? 1 : 0;
        return crypto::hash_multi(crypto::tags::MERKLE_LEAF_V3,
                                  {commitment.bytes, entry.output_pk, height, crypto::ByteView(&flag, 1)});
    }
    return crypto::hash_multi(crypto::tags::MERKLE_LEAF_V2, {commitment.bytes, entry.output_pk, height});
}

Hash256 inner_node(const Hash256& left, const Hash256& right) noexcept {
    return crypto::hash_multi(crypto::tags::MERKLE_NODE, {left.bytes, right.bytes});
}

Hash256 merkle_fold(std::vector<Hash256> leaves) {
    if (leaves.empty()) return Hash256{};
    std::size_t n = leaves.size();
    while (n > 1) n = fold_level(leaves.data(), n);
    return leaves.front();
}

std::vector<std::pair<std::size_t, Hash256>> merkle_root_worker(std::size_t count, const LeafFill& fill,
                                                                std::atomic<std::size_t>& next_chunk) {
    const std::size_t chunks = (count + ROOT_CHUNK_LEAVES - 1) / ROOT_CHUNK_LEAVES;
    std::vector<std::pair<std::size_t, Hash256>> roots;
    std::vector<Hash256> level(ROOT_CHUNK_LEAVES);
    for (;;) {
        const std::size_t chunk = next_chunk.fetch_add(1, std::memory_order_relaxed);
        if (chunk >= chunks) break;
        const std::size_t begin = chunk * ROOT_CHUNK_LEAVES;
        const std::size_t end = std::min(count, begin + ROOT_CHUNK_LEAVES);
        fill(begin, end, level.data());
        // Exactly ROOT_CHUNK_LEVELS levels, also for a short last chunk: its
        // nodes then sit where the sequential fold has them on that level,
        // because every chunk before it contributes an even count to each
        // level below.
        std::size_t n = end - begin;
        for (unsigned i = 0; i < ROOT_CHUNK_LEVELS; ++i) n = fold_level(level.data(), n);
        roots.emplace_back(chunk, level.front());
    }
    return roots;
}

Hash256 merkle_root(std::size_t count, const LeafFill& fill, std::size_t workers, WorkerPool* pool) {
    const std::size_t chunks = (count + ROOT_CHUNK_LEAVES - 1) / ROOT_CHUNK_LEAVES;
    if (chunks < 2) {
        std::vector<Hash256> leaves(count);
        if (count > 0) fill(0, count, leaves.data());
        return merkle_fold(std::move(leaves));
    }

    // Two chunks or more: their roots are the nodes of level
    // ROOT_CHUNK_LEVELS of the sequential fold, so the leaves never need to
    // be in memory all at once. Small sets take them on the calling thread
    // alone; a worker costs more to start than a chunk costs to fold.
    const std::size_t threads = workers < 2 || count < PARALLEL_ROOT_MIN_LEAVES
                                    ? 1
                                    : std::min({workers, chunks / ROOT_CHUNKS_PER_WORKER, MAX_ROOT_WORKERS});
    std::atomic<std::size_t> next_chunk{0};
    std::vector<std::vector<std::pair<std::size_t, Hash256>>> results(threads);
    try {
        const auto body = [&](std::size_t i) { results[i] = merkle_root_worker(count, fill, next_chunk); };
        if (pool != nullptr) {
            pool->run(threads, threads, body);
        } else {
            run_tasks(threads, threads, body);
        }
    } catch (...) {
        fatal("merkle worker panicked");
    }

    std::vector<Hash256> chunk_roots(chunks);
    for (const auto& list : results) {
        for (const auto& [chunk, root] : list) chunk_roots[chunk] = root;
    }
    return merkle_fold(std::move(chunk_roots));
}

bool UtxoSet::insert(const Commitment& commitment, const UtxoEntry& entry) {
    if (!entries_.try_emplace(commitment, entry)) return false;
    leaf_cache_.insert_or_assign(commitment, leaf_hash(commitment, entry, coinbase_leaves_));
    ++summed_count_;
    if (const auto point = commitment.decode()) {
        running_sum_ += *point;
    } else {
        ++malformed_count_;
    }
    return true;
}

std::optional<UtxoEntry> UtxoSet::remove(const Commitment& commitment) {
    leaf_cache_.erase(commitment);
    auto removed = entries_.take(commitment);
    if (!removed) return std::nullopt;
    if (summed_count_ > 0) --summed_count_;
    if (const auto point = commitment.decode()) {
        running_sum_ -= *point;
    } else if (malformed_count_ > 0) {
        --malformed_count_;
    }
    return removed;
}

void UtxoSet::apply_summed(std::span<const Commitment> spent, std::span<const std::pair<Commitment, UtxoEntry>> created,
                           const crypto::Point& spent_total, const crypto::Point& created_total) {
    // Decoding a key costs a field inversion; a block of a few hundred keys
    // spends milliseconds on them, and the caller holds the node's state
    // while it does. The totals were worked out beforehand, without it.
    std::vector<Commitment> gone(spent.begin(), spent.end());
    std::vector<Commitment> made;
    made.reserve(created.size());
    for (const auto& item : created) made.push_back(item.first);
    std::sort(gone.begin(), gone.end());
    std::sort(made.begin(), made.end());
    bool exact = std::adjacent_find(gone.begin(), gone.end()) == gone.end() &&
                 std::adjacent_find(made.begin(), made.end()) == made.end();
    for (const auto& c : gone) exact = exact && entries_.contains(c);
    for (const auto& c : made)
        exact = exact && (!entries_.contains(c) || std::binary_search(gone.begin(), gone.end(), c));
    if (!exact) {
        for (const auto& c : spent) remove(c);
        for (const auto& [c, entry] : created) insert(c, entry);
        return;
    }
    for (const auto& c : spent) {
        leaf_cache_.erase(c);
        (void)entries_.take(c);
        if (summed_count_ > 0) --summed_count_;
    }
    for (const auto& [c, entry] : created) {
        (void)entries_.try_emplace(c, entry);
        leaf_cache_.insert_or_assign(c, leaf_hash(c, entry, coinbase_leaves_));
        ++summed_count_;
    }
    running_sum_ += created_total;
    running_sum_ -= spent_total;
}

const UtxoEntry* UtxoSet::get(const Commitment& commitment) const noexcept { return entries_.get(commitment); }

bool UtxoSet::contains(const Commitment& commitment) const noexcept { return entries_.contains(commitment); }

std::optional<crypto::Point> UtxoSet::commitment_sum() const {
    if (summed_count_ == entries_.size()) {
        if (malformed_count_ > 0) return std::nullopt;
        return running_sum_;
    }
    crypto::Point sum;
    for (const auto& [commitment, entry] : entries_) {
        const auto point = commitment.decode();
        if (!point) return std::nullopt;
        sum += *point;
    }
    return sum;
}

std::optional<crypto::Point> UtxoSet::sum_after(std::span<const Commitment> spent,
                                                std::span<const Commitment> created) const {
    auto sum = commitment_sum();
    if (!sum) return std::nullopt;
    const auto removed = Commitment::sum(spent);
    if (!removed) return std::nullopt;
    const auto added = Commitment::sum(created);
    if (!added) return std::nullopt;
    return *sum - *removed + *added;
}

void UtxoSet::set_leaf_v2(bool coinbase_leaves) {
    if (cache_serves(coinbase_leaves)) return;
    coinbase_leaves_ = coinbase_leaves;
    LeafCache fresh;
    for (const auto& [commitment, entry] : entries_) {
        fresh.append_ascending(commitment, leaf_hash(commitment, entry, coinbase_leaves));
    }
    leaf_cache_ = std::move(fresh);
}

Hash256 UtxoSet::root_with(bool coinbase_leaves) const {
    return root_with(coinbase_leaves, crypto::pow::default_threads());
}

Hash256 UtxoSet::root_with(bool coinbase_leaves, std::size_t workers) const {
    if (cache_serves(coinbase_leaves)) {
        const auto starts = chunk_starts(leaf_cache_);
        return merkle_root(
            leaf_cache_.size(),
            [&](std::size_t begin, std::size_t end, Hash256* out) {
                fill_from(
                    leaf_cache_, starts, [](const LeafCache::value_type& item) { return item.second; }, begin, end,
                    out);
            },
            workers, workers_.pool.get());
    }
    const auto starts = chunk_starts(entries_);
    return merkle_root(
        entries_.size(),
        [&](std::size_t begin, std::size_t end, Hash256* out) {
            fill_from(
                entries_, starts,
                [coinbase_leaves](const Entries::value_type& item) {
                    return leaf_hash(item.first, item.second, coinbase_leaves);
                },
                begin, end, out);
        },
        workers, workers_.pool.get());
}

std::vector<Hash256> UtxoSet::leaf_hashes(std::span<const std::pair<Commitment, UtxoEntry>> items,
                                          bool coinbase_leaves) {
    std::vector<Hash256> out;
    out.reserve(items.size());
    for (const auto& [commitment, entry] : items) out.push_back(leaf_hash(commitment, entry, coinbase_leaves));
    return out;
}

types::Result<void, SupplyError> supply_equation_holds(const crypto::Point& utxo_sum, const crypto::Bytes32& kernel_sum,
                                                       std::uint64_t minted, std::uint64_t burned) {
    const auto kernels = crypto::Point::decode(kernel_sum);
    if (!kernels) return types::fail(SupplyError::MalformedKernelSum);
    const std::uint64_t circulating = burned > minted ? 0 : minted - burned;
    if (!(utxo_sum - *kernels == crypto::commit::commit_public_value(circulating))) {
        return types::fail(SupplyError::InvariantViolated);
    }
    if (minted > types::MAX_SUPPLY_DARKS) return types::fail(SupplyError::HardCapExceeded);
    return {};
}

types::Result<void, SupplyError> verify_supply_invariant(const UtxoSet& set, const crypto::Bytes32& kernel_sum,
                                                         std::uint64_t minted, std::uint64_t burned) {
    const auto sum = set.commitment_sum();
    if (!sum) return types::fail(SupplyError::MalformedCommitment);
    return supply_equation_holds(*sum, kernel_sum, minted, burned);
}

}  // namespace ledger::utxo
