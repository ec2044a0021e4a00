// A digest of everything a ledger state holds, recorded beside stored state
// so that a node can tell whether the state it reloads is the one it saved.
// The fork heights are constants of the network and stay out of it.
#pragma once

#include "ledger/state.h"
#include "types/hash256.h"

namespace ledger::state_fingerprint {

// Digest of the unspent set alone: one per-output digest per entry, in
// commitment order.
types::Hash256 utxo_set_digest(const UtxoSet& set);

types::Hash256 state_fingerprint(const LedgerState& state);

}  // namespace ledger::state_fingerprint
