#include "consensus/mempool.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <utility>

#include "crypto/commit.h"
#include "crypto/kernel.h"
#include "types/amount.h"

namespace consensus {
namespace {

using crypto::Commitment;
using ledger::Transaction;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

std::uint64_t commitment_word(const Commitment& c, std::size_t i) noexcept {
    std::uint64_t w = 0;
    std::memcpy(&w, c.bytes.data() + 8 * i, 8);
    return __builtin_bswap64(w);  // most significant byte first, as the bytes sort
}

// What one transaction adds to the pool's byte total: its estimate, but
// never more than one byte over the cap, so ten thousand of them add up
// exactly in 64 bits and any one over the cap keeps the total over it.
std::uint64_t counted_size(const Transaction& tx) noexcept {
    return std::min(estimated_size(tx), MEMPOOL_MAX_BYTES + 1);
}

// The commitments of a list, sorted, for membership tests by binary search.
template <class List, class Get>
std::vector<Commitment> sorted_commitments(const List& list, Get get) {
    std::vector<Commitment> out;
    out.reserve(list.size());
    for (const auto& element : list) out.push_back(get(element));
    std::sort(out.begin(), out.end(), CommitmentOrder{});
    return out;
}

bool in_sorted(const std::vector<Commitment>& sorted, const Commitment& c) noexcept {
    return std::binary_search(sorted.begin(), sorted.end(), c, CommitmentOrder{});
}

bool spends_any(const Transaction& tx, const std::vector<Commitment>& sorted) noexcept {
    return std::any_of(tx.inputs.begin(), tx.inputs.end(),
                       [&](const ledger::Input& in) { return in_sorted(sorted, in.commit); });
}

const Commitment& input_commit(const ledger::Input& in) noexcept { return in.commit; }
const Commitment& output_commit(const crypto::Output& o) noexcept { return o.commit; }

}  // namespace

std::uint64_t estimated_size(const Transaction& tx) noexcept {
    std::uint64_t size = 512;
    size = saturating_add(size, saturating_mul(700, tx.inputs.size()));
    size = saturating_add(size, saturating_mul(3'400, tx.outputs.size()));
    return saturating_add(size, saturating_mul(900, tx.kernels.size()));
}

std::uint64_t fee_total(const Transaction& tx) noexcept {
    std::uint64_t total = 0;
    for (const crypto::TxKernel& k : tx.kernels) {
        if (k.fee_darks > types::MAX_SUPPLY_DARKS || __builtin_add_overflow(total, k.fee_darks, &total)) {
            return 0;
        }
    }
    return total;
}

std::string pool_id(const Transaction& tx) { return tx.txid().fmt(); }

// Commitments are compared a word at a time: the pool compares commitments
// on every call, and a library memcmp per comparison dominated that.
bool CommitmentOrder::operator()(const Commitment& a, const Commitment& b) const noexcept {
    for (std::size_t i = 0; i < 4; ++i) {
        const std::uint64_t x = commitment_word(a, i);
        const std::uint64_t y = commitment_word(b, i);
        if (x != y) return x < y;
    }
    return false;
}

// --- the indexed map ---------------------------------------------------------------

PoolTxs::PoolTxs(const PoolTxs& other) : map_(other.map_) { rebuild(); }

PoolTxs& PoolTxs::operator=(const PoolTxs& other) {
    if (this != &other) {
        // Assigning the map reuses this one's nodes, which keeps a pool that
        // is refilled from a copy as compact as the copy.
        try {
            map_ = other.map_;
        } catch (...) {
            map_.clear();
            rebuild();
            throw;
        }
        rebuild();
    }
    return *this;
}

PoolTxs::PoolTxs(PoolTxs&& other) noexcept
    : map_(std::move(other.map_)), spenders_(std::move(other.spenders_)), bytes_(std::exchange(other.bytes_, 0)) {
    other.map_.clear();
    other.spenders_.clear();
}

PoolTxs& PoolTxs::operator=(PoolTxs&& other) noexcept {
    if (this != &other) {
        map_ = std::move(other.map_);
        spenders_ = std::move(other.spenders_);
        bytes_ = std::exchange(other.bytes_, 0);
        other.map_.clear();
        other.spenders_.clear();
    }
    return *this;
}

void PoolTxs::rebuild() {
    spenders_.clear();
    bytes_ = 0;
    try {
        for (const value_type& entry : map_) index(entry);
    } catch (...) {
        // Out of memory: an empty pool is a consistent one.
        map_.clear();
        spenders_.clear();
        bytes_ = 0;
        throw;
    }
}

void PoolTxs::index(const value_type& entry) {
    bytes_ += counted_size(entry.second);
    for (const ledger::Input& in : entry.second.inputs) spenders_.emplace(in.commit, &entry);
}

void PoolTxs::unindex(const value_type& entry) noexcept {
    bytes_ -= counted_size(entry.second);
    for (const ledger::Input& in : entry.second.inputs) {
        auto [it, end] = spenders_.equal_range(in.commit);
        while (it != end && it->second != &entry) ++it;
        if (it != end) spenders_.erase(it);
    }
}

// NOLINTNEXTLINE(performance-unnecessary-value-param) `tx` is moved into the map; the check misses a move inside a structured binding.
bool PoolTxs::emplace(std::string id, Transaction tx) {
    auto [it, added] = map_.try_emplace(std::move(id), std::move(tx));
    if (!added) return false;
    try {
        index(*it);
    } catch (...) {
        // Out of memory half-way: leave the map as it was.
        unindex(*it);
        map_.erase(it);
        throw;
    }
    return true;
}

std::size_t PoolTxs::erase(const std::string& id) {
    const auto it = map_.find(id);
    if (it == map_.end()) return 0;
    erase(it);
    return 1;
}

PoolTxs::const_iterator PoolTxs::erase(const_iterator it) {
    unindex(*it);
    return map_.erase(it);
}

std::vector<const PoolTxs::value_type*> PoolTxs::spenders(std::span<const ledger::Input> inputs) const {
    std::vector<const value_type*> out;
    for (const ledger::Input& in : inputs) {
        const auto [begin, end] = spenders_.equal_range(in.commit);
        for (auto it = begin; it != end; ++it) {
            if (std::find(out.begin(), out.end(), it->second) == out.end()) out.push_back(it->second);
        }
    }
    return out;
}

// --- the pool -------------------------------------------------------------------

bool Mempool::has_room_for(const Transaction& tx) const noexcept {
    return txs.size() < MEMPOOL_MAX_TXS && txs.estimated_bytes() + counted_size(tx) <= MEMPOOL_MAX_BYTES;
}

void Mempool::sweep_arrivals() {
    std::erase_if(arrival, [&](const auto& entry) { return txs.find(entry.first) == txs.end(); });
}

InsertOutcome Mempool::insert_checked(Transaction tx, std::uint64_t now) {
    std::string id = pool_id(tx);
    if (txs.count(id) != 0) return InsertOutcome::AlreadyPooled;

    // The one double spend that is welcome: the same transaction again with
    // every binding field filled in. It takes the old one's place, and its
    // arrival time, so upgrading a transaction does not restart its clock.
    // It has the old one's inputs, outputs and kernels, so it needs no room.
    const auto replace_if_upgrade = [&](const std::vector<const PoolTxs::value_type*>& conflicts) {
        if (conflicts.size() != 1) return false;
        const Transaction& old = conflicts.front()->second;
        if (old.has_full_binding() || !tx.has_full_binding() || old.legacy_txid() != tx.legacy_txid()) {
            return false;
        }
        const std::string old_id = conflicts.front()->first;
        std::uint64_t kept = now;
        if (const auto a = arrival.find(old_id); a != arrival.end()) kept = a->second;
        arrival.erase(old_id);
        txs.erase(old_id);
        arrival.insert_or_assign(id, kept);
        txs.emplace(std::move(id), std::move(tx));
        return true;
    };

    auto conflicts = txs.spenders(tx.inputs);
    if (replace_if_upgrade(conflicts)) return InsertOutcome::Inserted;

    if (!has_room_for(tx)) {
        // Only a full pool pays for an expiry pass, which may also take
        // away what the transaction conflicted with.
        expire(now);
        if (!has_room_for(tx)) return InsertOutcome::Full;
        conflicts = txs.spenders(tx.inputs);
        if (replace_if_upgrade(conflicts)) return InsertOutcome::Inserted;
    }
    if (!conflicts.empty()) return InsertOutcome::Conflict;

    arrival.emplace(id, now);  // an older stray entry keeps its time
    txs.emplace(std::move(id), std::move(tx));
    return InsertOutcome::Inserted;
}

void Mempool::expire(std::uint64_t now) {
    const std::uint64_t cutoff = now > MEMPOOL_EXPIRY_SECONDS ? now - MEMPOOL_EXPIRY_SECONDS : 0;
    if (!arrival.empty()) {
        txs.erase_if([&](const auto& entry) {
            const auto a = arrival.find(entry.first);
            return a != arrival.end() && a->second <= cutoff;
        });
    }
    sweep_arrivals();
}

void Mempool::remove_included(const ledger::BlockBody& body) {
    const std::vector<Commitment> spent = sorted_commitments(body.inputs, input_commit);
    const std::vector<Commitment> created = sorted_commitments(body.outputs, output_commit);
    // Kernels are not compared: a transaction whose inputs or outputs the
    // block already holds can never be mined after it, whatever it pays.
    txs.erase_if([&](const auto& entry) {
        const Transaction& tx = entry.second;
        return spends_any(tx, spent) || std::any_of(tx.outputs.begin(), tx.outputs.end(), [&](const crypto::Output& o) {
                   return in_sorted(created, o.commit);
               });
    });
    sweep_arrivals();
}

std::vector<Transaction> Mempool::select_for_block() const {
    struct Ranked {
        std::uint64_t fee;
        const std::string* id;
        const Transaction* tx;
    };
    std::vector<Ranked> ranked;
    ranked.reserve(txs.size());
    for (const auto& [id, tx] : txs) ranked.push_back(Ranked{fee_total(tx), &id, &tx});
    // The key is the txid in lower-case hex, which sorts exactly as the 32
    // bytes do; keys are unique, so the order is total and every node that
    // holds the same pool offers the same list.
    std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
        if (a.fee != b.fee) return a.fee > b.fee;
        return *a.id < *b.id;
    });

    std::vector<Transaction> out;
    std::set<Commitment, CommitmentOrder> spent;
    for (const Ranked& r : ranked) {
        if (out.size() == MAX_POOL_TXS_PER_BLOCK) break;
        const auto& inputs = r.tx->inputs;
        if (std::any_of(inputs.begin(), inputs.end(),
                        [&](const ledger::Input& in) { return spent.count(in.commit) != 0; })) {
            continue;
        }
        for (const ledger::Input& in : inputs) spent.insert(in.commit);
        out.push_back(*r.tx);
    }
    return out;
}

std::size_t Mempool::drop_ids(std::span<const std::string> ids) {
    std::size_t removed = 0;
    for (const std::string& id : ids) {
        removed += txs.erase(id);
        arrival.erase(id);
    }
    return removed;
}

// --- relay policy and prechecks ------------------------------------------------------

std::string RelayError::message() const {
    std::string out;
    switch (kind) {
        case Kind::PayloadTooLarge:
            out = "an output carries more than ";
            out += std::to_string(RELAY_MAX_PAYLOAD);
            out += " bytes of data";
            return out;
        case Kind::FeeTooLow:
            out = "fee too low: this transaction pays ";
            out += std::to_string(fee);
            out += " darks and needs at least ";
            out += std::to_string(floor);
            out += " (";
            out += std::to_string(outputs);
            out += " outputs)";
            return out;
    }
    return "relay policy refused the transaction";
}

types::Result<void, RelayError> relay_fee_ok(const Chain& chain, const Transaction& tx) {
    if (chain.next_height() < chain.state.size_fork_height) return {};

    for (const crypto::Output& o : tx.outputs) {
        if (o.payload.size() > RELAY_MAX_PAYLOAD) {
            RelayError e;
            e.kind = RelayError::Kind::PayloadTooLarge;
            return types::fail(e);
        }
    }
    const std::uint64_t outputs = tx.outputs.size();
    const std::uint64_t floor = std::max(saturating_mul(RELAY_FEE_PER_OUTPUT, outputs), RELAY_FEE_MINIMUM);
    // An out-of-range fee counts as 0, which is always below the floor.
    const std::uint64_t total = fee_total(tx);
    if (total >= floor) return {};
    return types::fail(RelayError{RelayError::Kind::FeeTooLow, total, floor, outputs});
}

types::Result<void, ConsensusError> precheck_tx_state(const Chain& chain, const Transaction& tx) {
    if (auto checked = chain.state.check_tx_state(tx, chain.next_height()); !checked) {
        return types::fail(ConsensusError::ledger(checked.error().message()));
    }
    return {};
}

types::Result<void, ledger::LedgerError> precheck_tx_typed(const Chain& chain, const Transaction& tx) {
    return precheck_tx_at(chain.state, chain.next_height(), chain.params(), tx);
}

types::Result<void, ledger::LedgerError> precheck_tx_at(const ledger::LedgerState& state, types::Height next,
                                                        const NetworkParams& params, const Transaction& tx) {
    for (const crypto::TxKernel& k : tx.kernels) {
        if (k.feature == crypto::KernelFeature::Coinbase) {
            return types::fail(ledger::LedgerError::of(ledger::LedgerError::Kind::CoinbaseInMempool));
        }
    }
    if (auto rules = tx.verify_stateless_rules(params.tag, next >= state.binding_fork_height); !rules) {
        return types::fail(ledger::LedgerError::in_tx(0, rules.error()));
    }
    return state.check_tx_state(tx, next);
}

PendingCheck precheck_pending(const Chain& chain, const Transaction& tx) {
    auto typed = precheck_tx_typed(chain, tx);
    if (typed) return PendingCheck{};
    // The lock is checked before the inputs, so a locked transaction has not
    // met the rest of the ledger rules yet: a locked spend of a coin that is
    // gone is Never, not NotYet.
    if (typed.error().kind != ledger::LedgerError::Kind::KernelLocked) {
        return PendingCheck{PendingVerdict::Never, std::move(typed).error()};
    }
    if (auto rest = chain.state.check_tx_state(tx, chain.next_height(), ledger::LedgerState::Locks::Ignore); !rest) {
        return PendingCheck{PendingVerdict::Never, std::move(rest).error()};
    }
    return PendingCheck{PendingVerdict::NotYet, std::move(typed).error()};
}

bool mempool_entry_still_ok(const Chain& chain, const Transaction& tx) {
    return relay_fee_ok(chain, tx).has_value() && precheck_tx_state(chain, tx).has_value();
}

}  // namespace consensus
