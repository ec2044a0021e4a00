// The transaction pool, and the relay policy a transaction must meet before
// it may enter it.
//
// The pool holds transactions that passed admission (the stateless rules,
// relay_fee_ok and a ledger check) and have not yet been seen in a block. It
// only applies pool rules: caps, double spends against other pooled
// transactions, replacement of a transaction by its fully bound form, expiry.
// It does no input or output and takes no lock; the node calls every
// operation under its node lock, with the Chain in the same locked state.
// Nothing is persisted: a restarted node starts with an empty pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "consensus/chain.h"
#include "consensus/error.h"
#include "crypto/commit.h"
#include "ledger/body.h"
#include "ledger/state.h"
#include "ledger/tx.h"
#include "types/result.h"

namespace consensus {

inline constexpr std::size_t MEMPOOL_MAX_TXS = 10'000;
inline constexpr std::uint64_t MEMPOOL_MAX_BYTES = 268'435'456;  // of estimated size
inline constexpr std::uint64_t MEMPOOL_EXPIRY_SECONDS = 21'600;  // six hours
// With the coinbase, a block holds at most 512 transactions.
inline constexpr std::size_t MAX_POOL_TXS_PER_BLOCK = 511;

// Relay floor from the size fork on: per output, and never below the minimum.
inline constexpr std::uint64_t RELAY_FEE_PER_OUTPUT = 10'000;
inline constexpr std::uint64_t RELAY_FEE_MINIMUM = 100'000;
inline constexpr std::size_t RELAY_MAX_PAYLOAD = 256;

// What insert_checked did with the offered transaction. The values are the
// pool's one-byte answer codes.
enum class InsertOutcome : std::uint8_t {
    Inserted = 0,       // new, or replaced its unbound form
    AlreadyPooled = 1,  // the same id is pending already
    Conflict = 2,       // spends an input that a pending transaction spends
    Full = 3,           // no room even after an expiry pass
};

// A rough size for the byte cap, from counts alone: range proofs dominate an
// output, so outputs weigh most. The encoded size is never measured.
std::uint64_t estimated_size(const ledger::Transaction& tx) noexcept;

// Sum of the kernel fees; 0 when a kernel claims more than the supply cap or
// the sum overflows, so an absurd fee ranks as no fee at all.
std::uint64_t fee_total(const ledger::Transaction& tx) noexcept;

// The pool's key of a transaction: its txid in lower-case hex.
std::string pool_id(const ledger::Transaction& tx);

// Commitments in their byte order, compared a word at a time.
struct CommitmentOrder {
    bool operator()(const crypto::Commitment& a, const crypto::Commitment& b) const noexcept;
};

// The pending transactions by id, with two things the pool asks on every
// insert kept beside them: which pooled transactions spend each input
// commitment, and the total of the size estimates. Every change goes
// through here, so both stay right whoever edits the map; a pooled
// transaction is read-only.
class PoolTxs {
public:
    using Map = std::unordered_map<std::string, ledger::Transaction>;
    using value_type = Map::value_type;
    using const_iterator = Map::const_iterator;

    PoolTxs() = default;
    PoolTxs(const PoolTxs& other);
    PoolTxs& operator=(const PoolTxs& other);
    // Moves keep the index: it points at map nodes, which move along.
    PoolTxs(PoolTxs&& other) noexcept;
    PoolTxs& operator=(PoolTxs&& other) noexcept;
    ~PoolTxs() = default;

    const_iterator begin() const noexcept { return map_.begin(); }
    const_iterator end() const noexcept { return map_.end(); }
    std::size_t size() const noexcept { return map_.size(); }
    bool empty() const noexcept { return map_.empty(); }
    const_iterator find(const std::string& id) const { return map_.find(id); }
    std::size_t count(const std::string& id) const { return map_.count(id); }
    const ledger::Transaction& at(const std::string& id) const { return map_.at(id); }

    // Adds `tx` under `id` unless the id is taken; true when it was added.
    bool emplace(std::string id, ledger::Transaction tx);
    std::size_t erase(const std::string& id);
    const_iterator erase(const_iterator it);
    // Removes every entry for which pred(id, tx) holds; gives how many.
    template <class Pred>
    std::size_t erase_if(Pred pred) {
        std::size_t removed = 0;
        for (auto it = map_.cbegin(); it != map_.cend();) {
            if (pred(*it)) {
                it = erase(it);
                ++removed;
            } else {
                ++it;
            }
        }
        return removed;
    }

    // The pooled transactions spending any of `inputs`, each once, in no
    // particular order.
    std::vector<const value_type*> spenders(std::span<const ledger::Input> inputs) const;

    // The sum of the pooled transactions' size estimates, each counted at
    // most as MEMPOOL_MAX_BYTES + 1: exact while it is within the cap, and
    // above the cap whenever the saturating sum is.
    std::uint64_t estimated_bytes() const noexcept { return bytes_; }

private:
    void index(const value_type& entry);
    void unindex(const value_type& entry) noexcept;
    void rebuild();

    Map map_;
    // Ordered rather than hashed: the keys are commitments an attacker may
    // choose, and a tree has no bad inputs.
    std::multimap<crypto::Commitment, const value_type*, CommitmentOrder> spenders_;
    std::uint64_t bytes_ = 0;
};

struct Mempool {
    // Both maps hold the same ids. The operations still tolerate a
    // transaction without an arrival time (it never expires) and sweep
    // arrival entries whose transaction is gone.
    PoolTxs txs;
    std::unordered_map<std::string, std::uint64_t> arrival;  // Unix seconds

    // Applies the pool rules to a transaction that passed admission: a
    // duplicate and a replacement by the fully bound form are answered
    // first, since neither needs room; then, when a cap is reached, one
    // expiry pass runs before the transaction is refused.
    InsertOutcome insert_checked(ledger::Transaction tx, std::uint64_t now);

    // Drops every transaction that arrived at or before now − 6 hours.
    void expire(std::uint64_t now);

    // After a block was applied: drops every transaction that spends an
    // output the block spent or creates an output the block created.
    void remove_included(const ledger::BlockBody& body);

    // Copies of at most 511 transactions for a template, best fee total
    // first (ties by txid ascending), never two spending the same input.
    // Block limits are the template builder's business.
    std::vector<ledger::Transaction> select_for_block() const;

    // Removes the given ids; gives how many transactions left the pool.
    std::size_t drop_ids(std::span<const std::string> ids);

    // Ids of the pooled transactions that `still_ok` refuses, in map order.
    // The pool is left as it is; the caller drops them.
    template <class Predicate>
    std::vector<std::string> unacceptable_ids(Predicate&& still_ok) const {
        std::vector<std::string> out;
        for (const auto& [id, tx] : txs) {
            if (!still_ok(tx)) out.push_back(id);
        }
        return out;
    }

    std::size_t size() const noexcept { return txs.size(); }
    bool contains(const std::string& id) const { return txs.count(id) != 0; }

private:
    bool has_room_for(const ledger::Transaction& tx) const noexcept;
    void sweep_arrivals();
};

// --- the checks a transaction meets before it is pooled -----------------------

// Why relay_fee_ok refused a transaction.
struct RelayError {
    enum class Kind : std::uint8_t {
        PayloadTooLarge,  // an output carries more than 256 bytes of data
        FeeTooLow,        // fee, floor, outputs
    };

    Kind kind = Kind::FeeTooLow;
    std::uint64_t fee = 0;
    std::uint64_t floor = 0;
    std::uint64_t outputs = 0;

    // "an output carries more than 256 bytes of data" or
    // "fee too low: this transaction pays {} darks and needs at least {} ({} outputs)".
    std::string message() const;

    friend bool operator==(const RelayError&, const RelayError&) = default;
};

// The relay policy at the chain's next height. Before the size fork anything
// goes; from it, payloads are capped and the fee must reach 10,000 darks per
// output, at least 100,000.
types::Result<void, RelayError> relay_fee_ok(const Chain& chain, const ledger::Transaction& tx);

// The ledger's mempool check at the next height, as a consensus error
// ("ledger: ..."), for the node's admission answers.
types::Result<void, ConsensusError> precheck_tx_state(const Chain& chain, const ledger::Transaction& tx);

// Everything that decides whether the current chain could ever confirm the
// transaction at the next height, with the ledger's own error: no coinbase
// kernel, the stateless rules (binding demanded from the binding fork), then
// the ledger check. A stateless violation reads "transaction 0: ...".
types::Result<void, ledger::LedgerError> precheck_tx_typed(const Chain& chain, const ledger::Transaction& tx);
// The same against `state` for a block at height `next` of the network of
// `params`.
types::Result<void, ledger::LedgerError> precheck_tx_at(const ledger::LedgerState& state, types::Height next,
                                                        const NetworkParams& params, const ledger::Transaction& tx);

// What the current chain says of a send that waits to confirm: the wallet
// and the desktop give up only on Never.
enum class PendingVerdict : std::uint8_t {
    Confirmable,  // precheck_tx_typed passes at the next height
    NotYet,       // it fails only because a kernel is locked above the next height
    Never,        // it fails a rule that a later height does not cure
};

struct PendingCheck {
    PendingVerdict verdict = PendingVerdict::Confirmable;
    // NotYet: precheck_tx_typed's "kernel locked until height {}" (the height
    // in `first`); Never: the rule that fails.
    std::optional<ledger::LedgerError> error;
};

// precheck_tx_typed, and for a lock-height refusal every other rule at the
// next height, so a time-locked send that is otherwise sound reads NotYet.
PendingCheck precheck_pending(const Chain& chain, const ledger::Transaction& tx);

// Whether a pooled transaction may stay after the chain changed under it
// (a reorganisation): the relay policy and the ledger check both pass. The
// node passes it to Mempool::unacceptable_ids.
bool mempool_entry_still_ok(const Chain& chain, const ledger::Transaction& tx);

}  // namespace consensus
