// Whether a transaction enters the node's mempool.
//
// Peers and the RPC admit in two steps. admit_tx runs the relay policy, the
// context-free rules (range proofs, kernel signatures) and the input
// signatures, holding the node lock only for two short lookups, and keeps
// the context-free verdict in the node's stateless cache. The caller then
// takes the node lock and calls finish_admission, which re-checks
// everything the chain may have changed in the meantime, and inserts. The
// desktop application, which already holds the node lock, calls submit_tx,
// where the same rules run uncached.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "consensus/chain.h"
#include "crypto/keys.h"
#include "ledger/tx.h"
#include "node/state.h"
#include "node/thread_annotations.h"
#include "node/writer_starts.h"
#include "types/result.h"

namespace node::runtime {

// What admit_tx learned for finish_admission: the one-time key of the
// output each input spends (input order), and whether the input key
// signatures were checked.
struct AdmittedTx {
    std::vector<crypto::Bytes32> spent_keys;
    bool binding_checked = false;
};

struct Admission {
    enum class Kind : std::uint8_t { Rejected, AlreadyPooled, Checked };
    Kind kind = Kind::Rejected;
    std::string text;  // the refusal, for Rejected
    AdmittedTx checked;
};

inline constexpr std::string_view kMempoolFull = "this node's mempool is full; try again shortly";
inline constexpr std::string_view kInputConflict = "another pending transaction already spends one of these inputs";
inline constexpr std::string_view kCoinbaseNotRelayed = "coinbase transactions are not relayed";
inline constexpr std::string_view kFailedBefore = "transaction failed verification before";
inline constexpr std::string_view kStatePoisoned = "node state lock poisoned";

// Called without the node lock; takes it twice, briefly.
Admission admit_tx(NodeState& state, const ledger::Transaction& tx) EXCLUDES(state.mu);

// The relay policy and every rule that depends on the chain, at the next
// height, with the keys admit_tx collected. Under the node lock.
types::Result<void, std::string> finish_admission(const NodeInner& inner, const ledger::Transaction& tx,
                                                  const AdmittedTx& admitted);

// Inserts a checked transaction into the pool and, when it is new, starts
// its relay as this node's own (the stem way). The txid hex, or the pool's
// refusal. Under the node lock; the relay's writers go to `sends`, which
// the caller starts once it let the lock go.
types::Result<std::string, std::string> submit_checked_tx(NodeState& state, ledger::Transaction tx, WriterStarts& sends)
    REQUIRES(state.mu);

// The desktop application's path: every rule under the node lock, nothing
// cached, then submit_checked_tx.
types::Result<std::string, std::string> submit_tx(NodeState& state, ledger::Transaction tx, WriterStarts& sends)
    REQUIRES(state.mu);

// Whether a pooled transaction may stay after the chain changed under it.
bool mempool_entry_still_ok(const consensus::Chain& chain, const ledger::Transaction& tx);

}  // namespace node::runtime
