// Rebuilding a chain from stored blocks.
//
// Blocks this installation validated before are applied on trust
// (apply_block_from_own_disk): the links, the pins and the ledger totals are
// checked, the proof of work and the signatures are not. Any other stored
// chain is replayed in full (replay_foreign_blocks), batch by batch with the
// batch's proofs of work and bodies checked on several threads first. A fresh replay
// whose blocks reach the highest pin with its pinned id may apply everything
// up to that block without proof-of-work, difficulty and timestamp checks
// (the assume-valid prefix), since the pin vouches for the whole history
// below it; the ledger those blocks produce is compared with the pinned
// block's header once, at the end.
//
// Replay is in-memory work on one Chain: no input or output, no lock. Its
// only threads are the scoped workers of precheck_pow and precheck_bodies,
// which work out each batch's proofs of work and then its bodies' stateless
// checks ahead of validation, and those that fold the UTXO roots of a run
// of applied blocks side by side after it (a mismatch takes the chain back
// to that block, so the verdict and the chain are those of checking each
// root in turn).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "consensus/block.h"
#include "consensus/chain.h"
#include "consensus/checkpoints.h"
#include "consensus/error.h"
#include "types/result.h"

namespace consensus {

// Called with (blocks in the chain so far, the caller's total); it returns
// nothing and cannot stop the replay.
using ReplayProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// The block a replay stopped at: its position in the input (not its height)
// and why.
struct ReplayFailure {
    std::uint64_t index = 0;
    ConsensusError error;

    friend bool operator==(const ReplayFailure&, const ReplayFailure&) = default;
};

inline constexpr std::size_t REPLAY_BATCH = 512;
// Blocks of a replay whose UTXO roots are folded side by side, at most. A
// mismatch takes the chain back through the undo window, which must still
// hold every one of them.
inline constexpr std::size_t DEFERRED_ROOT_BLOCKS = 256;
static_assert(DEFERRED_ROOT_BLOCKS <= UNDO_WINDOW);
inline constexpr std::uint64_t PREFIX_PROGRESS_INTERVAL = 4'096;

// True when CORVANTIS_NO_ASSUME_VALID is set to any UTF-8 text, the empty
// text included; a value that is not UTF-8 counts as unset.
bool assume_valid_switched_off();

// The number of leading blocks that may take the assume-valid path: the
// anchor's height plus one, or 0. Only a fresh chain qualifies, only with a
// pin to anchor on, and only when the block at the anchor's index has the
// anchor's height and id. The pins are this build's own for the chain's
// network unless given.
std::uint64_t checkpointed_prefix(const Chain& chain, std::span<const Block> blocks);
std::uint64_t checkpointed_prefix(const Chain& chain, std::span<const Block> blocks, Pins pins);

// A block this installation validated earlier: version, height, link and
// pins are checked, then the ledger is advanced without signature, range
// proof or balance checks. Work counts max(difficulty, 1).
types::Result<void, ConsensusError> apply_block_from_own_disk(Chain& chain, Block block);
types::Result<void, ConsensusError> apply_block_from_own_disk(Chain& chain, Block block, Pins pins);

// A block inside the assume-valid prefix: its body must match its body
// root, and then it is applied as one of our own.
types::Result<void, ConsensusError> apply_block_below_checkpoint(Chain& chain, Block block);
types::Result<void, ConsensusError> apply_block_below_checkpoint(Chain& chain, Block block, Pins pins);

// Asked before every batch of a replay; true ends the replay there.
using ReplayStop = std::function<bool()>;

// Replays `blocks` in order onto `chain`, which keeps every block applied
// before a failure. `total` is passed unchanged as the second value of
// every progress call. When `stop` answers true before a batch, the replay
// ends there without an error and the chain holds the blocks applied so far:
// the caller that asked to stop tells by the chain's block count.
types::Result<void, ReplayFailure> replay_foreign_blocks(Chain& chain, std::vector<Block> blocks,
                                                         std::uint64_t now_unix, std::size_t threads,
                                                         const ReplayProgress& progress, std::uint64_t total);
types::Result<void, ReplayFailure> replay_foreign_blocks(Chain& chain, std::vector<Block> blocks,
                                                         std::uint64_t now_unix, std::size_t threads,
                                                         const ReplayProgress& progress, std::uint64_t total,
                                                         Pins pins);
types::Result<void, ReplayFailure> replay_foreign_blocks(Chain& chain, std::vector<Block> blocks,
                                                         std::uint64_t now_unix, std::size_t threads,
                                                         const ReplayProgress& progress, std::uint64_t total, Pins pins,
                                                         const ReplayStop& stop);

}  // namespace consensus
