#include "ledger/utxo.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "crypto/hash.h"
#include "crypto/pow.h"
#include "crypto/tags.h"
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

// One level up: node i is inner(level[2i], level[2i+1]), an odd last node
// paired with itself, a single node hashed with itself. In place, since
// node i only reads nodes at 2i and beyond.
void fold_level(std::vector<Hash256>& level) noexcept {
    const std::size_t n = level.size();
    const std::size_t m = (n + 1) / 2;
    for (std::size_t i = 0; i < m; ++i) {
        const Hash256& left = level[2 * i];
        const Hash256& right = 2 * i + 1 < n ? level[2 * i + 1] : level[2 * i];
        level[i] = inner_node(left, right);
    }
    level.resize(m);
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
    while (leaves.size() > 1) fold_level(leaves);
    return leaves.front();
}

std::vector<std::pair<std::size_t, Hash256>> merkle_root_worker(std::size_t count, const LeafFill& fill,
                                                                std::atomic<std::size_t>& next_chunk) {
    const std::size_t chunks = (count + ROOT_CHUNK_LEAVES - 1) / ROOT_CHUNK_LEAVES;
    std::vector<std::pair<std::size_t, Hash256>> roots;
    std::vector<Hash256> level;
    level.reserve(ROOT_CHUNK_LEAVES);
    for (;;) {
        const std::size_t chunk = next_chunk.fetch_add(1, std::memory_order_relaxed);
        if (chunk >= chunks) break;
        const std::size_t begin = chunk * ROOT_CHUNK_LEAVES;
        const std::size_t end = std::min(count, begin + ROOT_CHUNK_LEAVES);
        level.resize(end - begin);
        fill(begin, end, level.data());
        // Exactly twelve levels, also for a short last chunk: its nodes then
        // sit where the sequential fold has them on level 12, because every
        // chunk before it contributes an even count to each level below.
        for (unsigned i = 0; i < ROOT_CHUNK_LEVELS; ++i) fold_level(level);
        roots.emplace_back(chunk, level.front());
    }
    return roots;
}

Hash256 merkle_root(std::size_t count, const LeafFill& fill, std::size_t workers) {
    if (workers < 2 || count < PARALLEL_ROOT_MIN_LEAVES) {
        std::vector<Hash256> leaves(count);
        if (count > 0) fill(0, count, leaves.data());
        return merkle_fold(std::move(leaves));
    }

    const std::size_t chunks = (count + ROOT_CHUNK_LEAVES - 1) / ROOT_CHUNK_LEAVES;
    const std::size_t threads = std::min(workers, chunks);
    std::atomic<std::size_t> next_chunk{0};
    std::atomic<bool> worker_failed{false};
    // One result list per worker, and one for the calling thread.
    std::vector<std::vector<std::pair<std::size_t, Hash256>>> results(threads + 1);
    std::vector<std::thread> pool;
    pool.reserve(threads);
    bool start_failed = false;
    for (std::size_t i = 0; i < threads; ++i) {
        try {
            pool.emplace_back([&, i] {
                try {
                    results[i] = merkle_root_worker(count, fill, next_chunk);
                } catch (...) {
                    worker_failed.store(true);
                }
            });
        } catch (const std::system_error&) {
            start_failed = true;
            break;
        }
    }
    // Threads are a resource the system may refuse for a while; the root
    // does not depend on who folds a chunk, so the calling thread takes
    // every chunk the started workers have not (all of them when none
    // started) and the result is the one the sequential fold gives.
    if (start_failed) {
        try {
            results[threads] = merkle_root_worker(count, fill, next_chunk);
        } catch (...) {
            worker_failed.store(true);
        }
    }
    for (auto& t : pool) t.join();
    if (worker_failed.load()) fatal("merkle worker panicked");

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
        std::vector<Hash256> cached;
        cached.reserve(leaf_cache_.size());
        for (const auto& [commitment, leaf] : leaf_cache_) cached.push_back(leaf);
        return merkle_root(
            cached.size(),
            [&cached](std::size_t begin, std::size_t end, Hash256* out) {
                std::copy(cached.begin() + static_cast<std::ptrdiff_t>(begin),
                          cached.begin() + static_cast<std::ptrdiff_t>(end), out);
            },
            workers);
    }
    std::vector<const Entries::value_type*> items;
    items.reserve(entries_.size());
    for (const auto& item : entries_) items.push_back(&item);
    return merkle_root(
        items.size(),
        [&items, coinbase_leaves](std::size_t begin, std::size_t end, Hash256* out) {
            for (std::size_t i = begin; i < end; ++i) {
                *out++ = leaf_hash(items[i]->first, items[i]->second, coinbase_leaves);
            }
        },
        workers);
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
