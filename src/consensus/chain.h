// The consensus state of one network, held in memory.
//
// A Chain is a plain value: it does no input or output, reads no clock and
// takes no lock. Its owner serialises every call (the node keeps it behind
// the node lock; storage and the command-line programs own theirs outright).
//
// Blocks enter only through apply_block_inner, which validates against the
// tip and either appends the block whole or leaves the chain untouched; the
// trusted replay of this installation's own blocks lives with the chain store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "consensus/block.h"
#include "consensus/checkpoints.h"
#include "consensus/difficulty.h"
#include "consensus/error.h"
#include "consensus/genesis.h"
#include "consensus/params.h"
#include "consensus/work.h"
#include "ledger/state.h"
#include "types/hash256.h"
#include "types/height.h"
#include "types/network.h"
#include "types/result.h"

namespace consensus {

// Deeper reorganisations are refused, and the undo window never holds more.
inline constexpr std::size_t MAX_REORG_DEPTH = 500;
inline constexpr std::size_t UNDO_WINDOW = 500;
// How far ahead of the caller's clock a block may be stamped.
inline constexpr std::uint64_t MAX_FUTURE_SECONDS = 120;

// One entry of the undo window: what a recent block added.
struct TipUndo {
    Work work = 0;
    ledger::StateUndo state_undo;

    friend bool operator==(const TipUndo&, const TipUndo&) = default;
};

struct SuffixTrial;
struct TrialCopy;
struct SuffixReorg;
struct BodyVerdict;

// When apply_block_inner compares a block's UTXO root with its header.
enum class RootCheck : std::uint8_t { Now, Deferred };

struct Chain {
    GenesisConfig genesis;
    types::Hash256 genesis_hash;
    // One per block from height 0 to the tip; index i is height i.
    std::vector<CompactHeader> headers;
    // Bodies still held: index i has height first_height + i; the last is the tip.
    std::vector<Block> blocks;
    types::Height first_height = 0;
    // Every block's work, pruned ones included.
    Work total_work = 0;
    // The ledger after the tip.
    ledger::LedgerState state;
    // The ledger just below first_height, once pruning has folded bodies into it.
    std::optional<ledger::LedgerState> horizon;
    Work horizon_work = 0;
    // Oldest first, never more than UNDO_WINDOW entries.
    std::deque<TipUndo> undo;
    std::uint64_t initial_reward_darks = INITIAL_REWARD_DARKS;
    std::uint64_t halving_interval = HALVING_INTERVAL;
    std::uint64_t max_supply_darks = MAX_SUPPLY_DARKS;
    types::NetworkId network = types::NetworkId::Mainnet;

    // The genesis-only chain of a network.
    static types::Result<Chain, ConsensusError> new_fair(types::NetworkId network);

    // --- queries -----------------------------------------------------------

    // Blocks in the chain; 0 when it holds only its genesis.
    std::uint64_t block_count() const noexcept;
    // Height of the last block; none for a genesis-only chain.
    std::optional<types::Height> tip_height() const noexcept;
    // The height the next block must carry (saturating at the top).
    types::Height next_height() const noexcept;
    // Id of the last block, or the genesis hash.
    types::Hash256 tip_hash() const noexcept;
    std::optional<types::Hash256> hash_at(types::Height h) const noexcept;
    // Copies of up to `count` kept blocks from height `from` on.
    std::vector<Block> blocks_from(types::Height from, std::uint64_t count) const;
    // The emission schedule of this chain for height h after `minted` darks.
    std::uint64_t subsidy_at(types::Height h, std::uint64_t minted) const noexcept;
    const NetworkParams& params() const noexcept { return network_params(network); }
    types::Result<void, ConsensusError> verify_supply() const;

    // --- difficulty and time (difficulty.cpp) -------------------------------

    // The last min(n, blocks) pairs, oldest first.
    std::vector<HistoryPoint> recent_history(std::size_t n) const;
    std::uint64_t next_difficulty() const;
    // 0 for a genesis-only chain.
    std::uint64_t median_time_past() const;

    // --- growing the chain ---------------------------------------------------

    // Appends a block that validation accepted; state, work and undo are the caller's.
    void push_block(Block block);
    void remember_undo(ledger::StateUndo state_undo, Work work);

    // Validates `block` against the tip and appends it, or changes nothing.
    // `verdict` is a proof-of-work result computed earlier; it is used only
    // when it names this block and this network's parameters. The pins are
    // this build's own for the chain's network unless given.
    types::Result<void, ConsensusError> apply_block_inner(Block block, std::uint64_t now_unix,
                                                          const std::optional<PowVerdict>& verdict);
    types::Result<void, ConsensusError> apply_block_inner(Block block, std::uint64_t now_unix,
                                                          const std::optional<PowVerdict>& verdict, Pins pins);
    // The same with the body's checks worked out ahead; `body` is used only
    // when it names this block's body, and may be null.
    types::Result<void, ConsensusError> apply_block_inner(Block block, std::uint64_t now_unix,
                                                          const std::optional<PowVerdict>& verdict,
                                                          const BodyVerdict* body);
    types::Result<void, ConsensusError> apply_block_inner(Block block, std::uint64_t now_unix,
                                                          const std::optional<PowVerdict>& verdict,
                                                          const BodyVerdict* body, Pins pins);
    // The same with the comparison of the UTXO root left to the caller when
    // `root` is Deferred: a caller that applies known blocks in sequence
    // folds the roots of many blocks side by side and takes the chain back
    // to the first mismatch itself. Where the kernel sum fails the root is
    // still compared first, so that block's error is the one a check of
    // both gives.
    //
    // `folded`, when given, is the root of the set after this block as the
    // caller folded it ahead from the bodies, and is compared in place of
    // the set's own. The caller vouches that it was folded from the very
    // state the tip stands at and at the leaf version of this height.
    types::Result<void, ConsensusError> apply_block_inner(Block block, std::uint64_t now_unix,
                                                          const std::optional<PowVerdict>& verdict,
                                                          const BodyVerdict* body, Pins pins, RootCheck root,
                                                          const types::Hash256* folded = nullptr);

    // Applies a batch in order with the verdicts of precheck_pow. Stops
    // quietly where the batch stops linking (BadPrev, BadHeight) or at an
    // invalid block after the first; only an invalid first block is an error.
    // Gives the number of blocks applied.
    types::Result<std::size_t, ConsensusError> try_ingest_blocks_prechecked(
        std::vector<Block> batch, std::span<const std::optional<PowVerdict>> verdicts, std::uint64_t now_unix);
    types::Result<std::size_t, ConsensusError> try_ingest_blocks_prechecked(
        std::vector<Block> batch, std::span<const std::optional<PowVerdict>> verdicts, std::uint64_t now_unix,
        Pins pins);

    // --- pruning ---------------------------------------------------------------

    // Folds all but the newest max(keep, 1) bodies into the horizon state and
    // drops them; gives how many were dropped. On a ledger error nothing changes.
    types::Result<std::uint64_t, ConsensusError> prune_keep(std::uint64_t keep);

    // --- reorganisation (reorg.cpp) --------------------------------------------

    // A trial chain rewound to `fork_height` through the undo window.
    types::Result<SuffixTrial, ConsensusError> prepare_suffix_trial(types::Height fork_height) const;
    // The same in two steps: the copy of what the trial is made from, the
    // only step that reads this chain, and the rewind that builds it from
    // the copy, the costly step, which reads nothing else.
    types::Result<TrialCopy, ConsensusError> copy_suffix_trial(types::Height fork_height) const;
    static types::Result<SuffixTrial, ConsensusError> build_trial(TrialCopy copy);
    // A trial chain rewound to the genesis: every block goes, for a branch
    // that shares none of ours.
    types::Result<SuffixTrial, ConsensusError> prepare_genesis_trial() const;
    // Validates `suffix` on the trial; a SuffixReorg only when the result has
    // strictly more work than the chain it would replace.
    static types::Result<std::optional<SuffixReorg>, ConsensusError> finish_suffix(SuffixTrial trial,
                                                                                   std::vector<Block> suffix,
                                                                                   std::uint64_t now_unix);
    static types::Result<std::optional<SuffixReorg>, ConsensusError> finish_suffix(SuffixTrial trial,
                                                                                   std::vector<Block> suffix,
                                                                                   std::uint64_t now_unix, Pins pins);
    // The same validation a run of blocks at a time, for a branch that
    // arrives in pages: each run is applied on the trial with the verdicts
    // computed for it, and the caller can give up between runs.
    static types::Result<void, ConsensusError> extend_trial(SuffixTrial& trial, std::vector<Block> run,
                                                            std::span<const std::optional<PowVerdict>> verdicts,
                                                            std::uint64_t now_unix);
    // The finished reorganisation once the trial outweighs the chain it
    // would replace; none otherwise.
    static std::optional<SuffixReorg> seal_trial(SuffixTrial trial);
    // Installs a reorganisation unless the chain left the trial's fork block
    // since the trial was prepared or now holds as much work; blocks that
    // came on top meanwhile are replaced with the rest. False, and nothing
    // changed, when refused.
    bool splice_suffix(SuffixReorg reorg);
};

}  // namespace consensus
