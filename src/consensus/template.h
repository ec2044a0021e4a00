// Block templates: the next block of the local chain, complete but for its
// proof-of-work nonce.
//
// A template carries the coinbase paying the miner and the chosen pool
// transactions in canonical order, and has already been applied to a copy of
// the ledger, so a miner that finds a nonce holds a block the chain accepts
// (as long as the tip has not moved: `parent` says which tip it extends).
// Nothing here changes the Chain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "consensus/block.h"
#include "consensus/chain.h"
#include "consensus/error.h"
#include "consensus/mempool.h"
#include "crypto/keys.h"
#include "ledger/state.h"
#include "ledger/tx.h"
#include "types/hash256.h"
#include "types/height.h"
#include "types/network.h"
#include "types/result.h"

namespace consensus {

inline constexpr std::uint32_t COINBASE_TX_VERSION = 2;
// Bound on one transaction's compact JSON form, and on their sum in a template.
inline constexpr std::uint64_t TEMPLATE_MAX_JSON_BYTES = 3'145'728;

struct BlockTemplate {
    Block candidate;        // nonce 0
    types::Hash256 parent;  // the tip it extends; equals candidate.header.prev_hash

    friend bool operator==(const BlockTemplate&, const BlockTemplate&) = default;
};

// What pool transactions may take up in a template, per transaction and in
// total. Outputs and kernels stop one short of the block limits, leaving
// room for the coinbase's one output and one kernel.
struct TemplateLimits {
    std::size_t inputs = 0;
    std::size_t outputs = 0;
    std::size_t kernels = 0;
    bool payload_limited = false;  // every payload at most 256 bytes

    friend bool operator==(const TemplateLimits&, const TemplateLimits&) = default;
};

TemplateLimits template_limits_at(const ledger::LedgerState& state, types::Height h) noexcept;

// Length in bytes of the transaction's compact JSON form; none when it
// passes TEMPLATE_MAX_JSON_BYTES (measuring stops there).
std::optional<std::uint64_t> tx_json_length(const ledger::Transaction& tx);

// Everything a template reads from the chain, taken in one go: the ledger
// after the tip and the figures of the next block. A build from it looks at
// the chain no more, so the node copies it under its lock and builds with
// the lock free; `parent` then says whether the chain is still where the
// copy was taken.
struct TemplateBase {
    types::NetworkId network = types::NetworkId::Mainnet;
    types::Hash256 parent;  // the tip
    types::Height height = 0;
    std::uint64_t difficulty = 0;
    std::uint64_t subsidy = 0;
    std::uint64_t median_time_past = 0;
    ledger::LedgerState state;

    friend bool operator==(const TemplateBase&, const TemplateBase&) = default;
};

TemplateBase template_base(const Chain& chain);

// The next block paying the coinbase to `payout`, with the first 511 of
// `txs` in their order (below the binding fork without their binding
// fields). Stamped max(now, median time past + 1). Fails when the body does
// not apply to the ledger: one bad transaction spoils the whole build.
types::Result<BlockTemplate, ConsensusError> build_template(const Chain& chain, const crypto::Address& payout,
                                                            std::vector<ledger::Transaction> txs, std::uint64_t now);
types::Result<BlockTemplate, ConsensusError> build_template(const TemplateBase& base, const crypto::Address& payout,
                                                            std::vector<ledger::Transaction> txs, std::uint64_t now);

// The first step of build_template_filtering: candidates in their order,
// each rejected (over a per-transaction limit: no block could hold it),
// skipped (does not fit beside those already taken, or spends or creates a
// commitment one of them does; dropped without a word) or accepted.
struct PackedCandidates {
    std::vector<ledger::Transaction> accepted;
    std::vector<std::string> rejected;  // txid hex, in candidate order
};

PackedCandidates pack_candidates(const TemplateLimits& limits, std::vector<ledger::Transaction> candidates);

struct FilteredTemplate {
    BlockTemplate block_template;
    // Ids (txid hex) of candidates that this chain cannot mine: over a limit,
    // or found to spoil the build. The caller drops them from its pool.
    std::vector<std::string> rejected;
};

// Packs `candidates` (best first, as Mempool::select_for_block gives them)
// into the template limits and builds. Candidates that merely do not fit
// beside the ones taken are skipped silently and stay pooled. When the
// build fails, the culprits are found (each one rechecked alone, then, if
// that is not enough, one build per transaction) and reported; only when
// even a template without pool transactions cannot be built is there an
// error.
types::Result<FilteredTemplate, ConsensusError> build_template_filtering(const Chain& chain,
                                                                         const crypto::Address& payout,
                                                                         std::vector<ledger::Transaction> candidates,
                                                                         std::uint64_t now);
types::Result<FilteredTemplate, ConsensusError> build_template_filtering(const TemplateBase& base,
                                                                         const crypto::Address& payout,
                                                                         std::vector<ledger::Transaction> candidates,
                                                                         std::uint64_t now);

}  // namespace consensus
