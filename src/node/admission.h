// Admission of a transaction offered by a client, in three steps that the
// RPC's submit_tx calls in order: the lock-free shape test with the
// already-pooled short cut, the full checks against the current chain, and
// the mempool insert with its relay. The last two run under one hold of the
// node lock, so nothing changes the chain or the pool between them.
#pragma once

#include <cstdint>
#include <string>

#include "ledger/tx.h"
#include "node/state.h"
#include "types/result.h"

namespace node::runtime {

struct AdmitVerdict {
    std::string txid;  // hex
};

struct Admission {
    enum class Kind : std::uint8_t { Rejected, AlreadyKnown, Admitted };
    Kind kind = Kind::Rejected;
    std::string text;  // the refusal, for Rejected
    AdmitVerdict verdict;
};

inline constexpr std::string_view kMempoolFull = "this node's mempool is full; try again shortly";
inline constexpr std::string_view kInputConflict = "another pending transaction already spends one of these inputs";

// Takes the node lock only for the already-pooled test.
Admission admit_tx(NodeState& state, const ledger::Transaction& tx) EXCLUDES(state.mu);

// The relay policy and every rule of the next height (stateless rules with
// the binding fork's demands, then the ledger's state check).
types::Result<void, std::string> finish_admission(const NodeInner& inner, const ledger::Transaction& tx,
                                                  const AdmitVerdict& verdict);

// Inserts into the pool and hands the transaction to the relay hook; the
// txid hex on success.
types::Result<std::string, std::string> submit_checked_tx(NodeInner& inner, const NodeServices& services,
                                                          ledger::Transaction tx, std::uint64_t now);

}  // namespace node::runtime
