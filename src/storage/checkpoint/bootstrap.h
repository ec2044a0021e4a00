// A pruned chain built from a checkpoint snapshot, checked against a pin.
//
// The pin (a height and the block id this build expects there) is what makes
// a downloaded snapshot trustworthy: the headers must link from the genesis
// hash up to exactly that id, each retained body must hash to its header's
// body root, every unspent output must stand in full in the body that
// created it, the outputs together must give the pinned header's UTXO root,
// and the supply equation must hold for the emission up to the pin. No proof
// of work is evaluated: the pinned id vouches for the headers below it.
//
// The chain holds the compact headers up to the pin and the ledger state at
// the pin as its horizon; the bodies are dropped once they have vouched for
// the outputs.
#pragma once

#include "consensus/chain.h"
#include "consensus/checkpoints.h"
#include "storage/checkpoint/error.h"
#include "storage/checkpoint/snapshot.h"
#include "types/network.h"
#include "types/result.h"

namespace storage::checkpoint {

// Checks `snapshot` against `pin` and builds the chain; `network` is the
// node's. Mainnet only, and off while CORVANTIS_NO_ASSUME_VALID is set.
types::Result<consensus::Chain, CheckpointError> chain_from_checkpoint_snapshot_with_pin(
    CheckpointSnapshot snapshot, types::NetworkId network, const consensus::Checkpoint& pin);

// The same against this build's highest mainnet pin. A build without pins
// refuses every snapshot (NoPinnedCheckpoint).
types::Result<consensus::Chain, CheckpointError> chain_from_checkpoint_snapshot(CheckpointSnapshot snapshot,
                                                                                types::NetworkId network);

}  // namespace storage::checkpoint
