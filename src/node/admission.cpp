/*
 * Decides whether a transaction may enter the mempool and hands newly accepted ones to the relay.
 * admit_tx does the signature work without the node lock and returns the one-time keys it verified
 * against. finish_admission then compares those keys with the chain as it stands under the lock
 * and repeats the rules a new block could have changed. submit_checked_tx inserts and relies on
 * its caller for the rules. submit_tx serves a caller that holds the lock throughout: the chain
 * cannot move between its checks, so it goes straight on to the insertion.
 */
#include "node/admission.h"

#include <set>
#include <utility>

#include "consensus/mempool.h"
#include "ledger/state.h"
#include "node/relay.h"
#include "node/stateless_cache.h"

namespace node::runtime {

namespace {

using ledger::LedgerError;
using Kind = LedgerError::Kind;

Admission rejected(std::string text) { return Admission{Admission::Kind::Rejected, std::move(text), {}}; }

std::string wrapped(const LedgerError& e) { return "ledger: " + e.message(); }

// The fork height itself already counts: with a fork at 500, h 499 gives false and h 500 gives
// true.
bool binding_active(const consensus::Chain& chain, std::uint64_t h) { return h >= chain.state.binding_fork_height; }

bool has_coinbase_kernel(const ledger::Transaction& tx) {
    for (const auto& k : tx.kernels) {
        if (k.feature == crypto::KernelFeature::Coinbase) return true;
    }
    return false;
}

// A block refuses a plain kernel locked above its height, so such a
// transaction would sit in every template until the lock passed.
std::optional<LedgerError> locked_kernel(const ledger::Transaction& tx, std::uint64_t h) {
    // A kernel may enter the block at its own lock height: with lock_height 120 it is refused for
    // h 119 and passes for h 120. The first locked kernel found is the one reported.
    for (const auto& k : tx.kernels) {
        if (k.feature == crypto::KernelFeature::Plain && k.lock_height > h)
            return LedgerError::kernel_locked(k.lock_height);
    }
    return std::nullopt;
}

bool immature(const ledger::UtxoEntry& entry, std::uint64_t h, std::uint64_t maturity) {
    // An entry made at height 100 with maturity 1000 is immature up to h 1099 and spendable from h
    // 1100. A sum past 64 bits is pinned to the maximum, since a wrapped, small height would make
    // the entry look mature at once.
    std::uint64_t mature_at = 0;
    if (__builtin_add_overflow(entry.height, maturity, &mature_at)) mature_at = UINT64_MAX;
    return h < mature_at;
}

}  // namespace

// Phases A and C copy what they need from the chain, and B and D work on the copies, so slow
// verification does not hold up other users of the lock. The chain may move between phases; a
// Checked result therefore counts only together with finish_admission.
Admission admit_tx(NodeState& state, const ledger::Transaction& tx) {
    // Phase A: lookups under the lock.
    std::string tag;
    bool binding = false;
    bool pooled = false;
    {
        PoisonLock lock(state.mu);
        if (lock.poisoned()) return rejected(std::string(kStatePoisoned));
        const consensus::Chain& chain = state.inner.chain;
        const std::uint64_t h = chain.next_height();
        binding = binding_active(chain, h);
        // Copied into a string because phase B uses the tag after the lock is gone.
        tag = std::string(chain.params().tag);
        pooled = state.inner.mempool.contains(consensus::pool_id(tx));
        if (auto fee = consensus::relay_fee_ok(chain, tx); !fee) return rejected(fee.error().message());
    }
    if (pooled) return Admission{Admission::Kind::AlreadyPooled, {}, {}};

    // Phase B: the context-free rules, no lock held.
    if (has_coinbase_kernel(tx)) return rejected(std::string(kCoinbaseNotRelayed));
    // The key is built from the same tag, binding flag and transaction that the rules below take,
    // so a verdict reached without binding is not looked up under the key used once binding
    // applies.
    auto key = stateless_key(tag, binding, tx);
    if (!key) return rejected(std::string(key.error()));
    StatelessCache& cache = *state.stateless_cache;
    // An empty result means no verdict is known and the rules must run; a stored false refuses at
    // once; a stored true skips straight to phase C.
    if (const auto known = cache.lookup(*key); known) {
        if (!*known) return rejected(std::string(kFailedBefore));
    } else {
        auto rules = tx.verify_stateless_rules(tag, binding);
        // Recorded before the refusal returns, so failures are remembered as well as passes.
        cache.record(*key, rules.has_value());
        if (!rules) return rejected(std::string(ledger::tx::message(rules.error())));
    }

    // Phase C: the spent outputs' keys, under the lock.
    AdmittedTx admitted;
    {
        PoisonLock lock(state.mu);
        if (lock.poisoned()) return rejected(std::string(kStatePoisoned));
        const consensus::Chain& chain = state.inner.chain;
        const std::uint64_t h = chain.next_height();
        // Read again instead of reusing `binding` from phase A, as the next height may have
        // crossed the fork since. A transaction with full binding has its key signatures checked
        // at any height.
        admitted.binding_checked = binding_active(chain, h) || tx.has_full_binding();
        auto keys = chain.state.input_keys(tx.inputs);
        if (!keys) return rejected(wrapped(keys.error()));
        admitted.spent_keys = std::move(keys).value();
    }

    // Phase D: the input signatures, no lock held.
    if (auto sigs = ledger::verify_input_signatures(tx.inputs, admitted.spent_keys, admitted.binding_checked); !sigs) {
        return rejected(sigs.error().message());
    }
    return Admission{Admission::Kind::Checked, {}, std::move(admitted)};
}

// Runs the cheap comparisons only and verifies no signature again; `admitted` must come from
// admit_tx for this same transaction.
types::Result<void, std::string> finish_admission(const NodeInner& inner, const ledger::Transaction& tx,
                                                  const AdmittedTx& admitted) {
    const consensus::Chain& chain = inner.chain;
    if (auto fee = consensus::relay_fee_ok(chain, tx); !fee) return types::fail(fee.error().message());
    const std::uint64_t h = chain.next_height();
    // The loop below reads spent_keys by input index, so the two lengths must agree first.
    if (admitted.spent_keys.size() != tx.inputs.size()) {
        return types::fail(wrapped(LedgerError::of(Kind::InvalidInputSignature)));
    }
    if (has_coinbase_kernel(tx)) return types::fail(wrapped(LedgerError::of(Kind::CoinbaseInMempool)));
    if (auto locked = locked_kernel(tx, h)) return types::fail(wrapped(*locked));
    // Catches a fork crossed between the two steps. With the fork at 500, a transaction without
    // full binding admitted at next height 499 has binding_checked false; if a block arrives
    // meanwhile, h is 500, binding is true and its inputs are refused.
    const bool binding = binding_active(chain, h) || tx.has_full_binding();
    const ledger::LedgerState& ledger = chain.state;
    std::set<crypto::Commitment, consensus::CommitmentOrder> seen;
    for (std::size_t i = 0; i < tx.inputs.size(); ++i) {
        const ledger::Input& in = tx.inputs[i];
        // An insert that finds the commitment already present means the transaction lists one
        // input twice.
        if (!seen.insert(in.commit).second) return types::fail(wrapped(LedgerError::of(Kind::DoubleSpend)));
        const ledger::UtxoEntry* entry = ledger.utxo.get(in.commit);
        if (entry == nullptr) return types::fail(wrapped(LedgerError::missing_input(in.commit)));
        if (entry->is_coinbase && immature(*entry, h, ledger.coinbase_maturity)) {
            return types::fail(wrapped(LedgerError::immature_coinbase(entry->height, h)));
        }
        // The signatures were verified against the key collected earlier. If the output under this
        // commitment now carries another key, that verification says nothing about it.
        if (entry->output_pk != admitted.spent_keys[i]) {
            return types::fail(wrapped(LedgerError::of(Kind::InvalidInputSignature)));
        }
        if (binding && !admitted.binding_checked) {
            return types::fail(wrapped(LedgerError::of(Kind::InvalidInputKeySignature)));
        }
    }
    for (const auto& o : tx.outputs) {
        if (ledger.utxo.contains(o.commit)) return types::fail(wrapped(LedgerError::duplicate_output(o.commit)));
    }
    return {};
}

types::Result<std::string, std::string> submit_checked_tx(NodeState& state, ledger::Transaction tx,
                                                          WriterStarts& sends) {
    NodeInner& n = state.inner;
    // Both the id and the relay copy are taken before the insertion, which moves `tx` away.
    std::string id = consensus::pool_id(tx);
    const std::uint64_t arrival = state.clocks.wall();
    ledger::Transaction relayed = tx;
    switch (n.mempool.insert_checked(std::move(tx), arrival)) {
        case consensus::InsertOutcome::Inserted:
            sends.append(propagate_from_inner(state, relayed, std::nullopt, true));
            return id;
        // Submitting a pooled transaction again succeeds with the same id but does not start a
        // second relay.
        case consensus::InsertOutcome::AlreadyPooled: return id;
        case consensus::InsertOutcome::Conflict: return types::fail(std::string(kInputConflict));
        case consensus::InsertOutcome::Full: return types::fail(std::string(kMempoolFull));
    }
    return types::fail(std::string(kMempoolFull));
}

types::Result<std::string, std::string> submit_tx(NodeState& state, ledger::Transaction tx, WriterStarts& sends) {
    const consensus::Chain& chain = state.inner.chain;
    if (auto fee = consensus::relay_fee_ok(chain, tx); !fee) return types::fail(fee.error().message());
    const std::uint64_t h = chain.next_height();
    if (has_coinbase_kernel(tx)) return types::fail(wrapped(LedgerError::of(Kind::CoinbaseInMempool)));
    if (auto rules = tx.verify_stateless_rules(chain.params().tag, binding_active(chain, h)); !rules) {
        return types::fail(wrapped(LedgerError::in_tx(0, rules.error())));
    }
    if (auto checked = chain.state.check_tx_state(tx, h); !checked) return types::fail(wrapped(checked.error()));
    return submit_checked_tx(state, std::move(tx), sends);
}

bool mempool_entry_still_ok(const consensus::Chain& chain, const ledger::Transaction& tx) {
    return consensus::mempool_entry_still_ok(chain, tx);
}

}  // namespace node::runtime
