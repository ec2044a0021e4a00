// Reorganisation by suffix trial.
//
// Switching to a heavier branch happens in three steps so that the live chain
// is never half-switched and the expensive part needs no lock:
//   1. Chain::prepare_suffix_trial (under the lock): a trial chain rewound to
//      the fork height through the undo window; or Chain::copy_suffix_trial
//      under the lock and Chain::build_trial, the rewind, after it;
//   2. Chain::finish_suffix (no lock): the competing blocks validated on the
//      trial with the full rules; a SuffixReorg only if it is heavier;
//   3. Chain::splice_suffix (under the lock): installs it, unless the live
//      chain left the fork block in between (blocks that merely came on top
//      go with the rest) or outweighs the branch now.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "consensus/chain.h"

namespace consensus {

struct SuffixTrial {
    // Genesis, compact headers 0..fork, the rewound ledger, the base work;
    // no bodies, no undo window.
    Chain chain;
    types::Hash256 replaced_tip;
    Work replaced_work = 0;
    std::uint64_t depth = 0;  // blocks of the live chain above the fork
};

// What a trial is built from, copied out of the live chain.
struct TrialCopy {
    types::NetworkId network = types::NetworkId::Mainnet;
    ledger::LedgerState state;           // at the live tip
    std::vector<TipUndo> undo;           // the blocks above the fork, oldest first
    std::vector<CompactHeader> headers;  // 0..fork
    Work base_work = 0;                  // the work up to the fork
    types::Hash256 replaced_tip;
    Work replaced_work = 0;
};

struct SuffixReorg {
    std::deque<TipUndo> undo;  // the suffix blocks' entries, oldest first
    Work total_work = 0;
    types::Hash256 replaced_tip;
    std::vector<CompactHeader> headers;  // 0..fork, then the suffix
    std::vector<Block> blocks;           // the suffix, in height order
    ledger::LedgerState state;
    std::uint64_t depth = 0;
};

}  // namespace consensus
