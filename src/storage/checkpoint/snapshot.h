// The checkpoint snapshot: the authenticated state of a chain at one
// checkpoint height, from which a fresh node starts as a pruned chain
// instead of replaying the whole history.
//
// A snapshot carries every header up to the checkpoint, the unspent outputs
// at that height and the bodies of the blocks that created them (the bodies
// are what vouch for the outputs: each is bound to its header by the body
// root), and the burned supply. Its two file forms are the compact
// version-3 file (compact_wire_v3.h) and the older JSON text (json_form.h);
// both decode to these records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "consensus/block.h"
#include "crypto/stealth.h"
#include "ledger/body.h"
#include "types/height.h"
#include "types/network.h"

namespace storage::checkpoint {

// The record version of every snapshot built from a chain or rebuilt from a
// version-3 file. It is not the file's wire version.
inline constexpr std::uint32_t SNAPSHOT_VERSION = 2;

// The whole body of a block at or below the checkpoint that created at least
// one output still unspent there.
struct CheckpointBody {
    types::Height height = 0;
    ledger::BlockBody body;

    friend bool operator==(const CheckpointBody&, const CheckpointBody&) = default;
};

// One unspent output at the checkpoint. The two texts are as the file held
// them; only the bootstrap decides whether they are the output's own.
struct CheckpointUtxo {
    std::string commit;     // the commitment, 64 lower-case hex digits
    std::string output_pk;  // the one-time output key, likewise
    types::Height height = 0;  // height of the block that created it
    crypto::Output output;     // identical to the output in that block's body

    friend bool operator==(const CheckpointUtxo&, const CheckpointUtxo&) = default;
};

struct CheckpointSnapshot {
    std::uint32_t v = 0;
    types::NetworkId network = types::NetworkId::Mainnet;
    types::Height checkpoint_height = 0;
    // One per height from 0 to checkpoint_height, in height order.
    std::vector<consensus::BlockHeader> headers;
    // The retained creation bodies, in ascending height.
    std::vector<CheckpointBody> recent_bodies;
    std::uint64_t burned_darks = 0;
    std::vector<CheckpointUtxo> utxos;

    friend bool operator==(const CheckpointSnapshot&, const CheckpointSnapshot&) = default;
};

// One snapshot output as the desktop wallet's archive scan holds it.
struct CheckpointWalletOutput {
    crypto::Output output;
    types::Height height = 0;
    std::uint64_t timestamp_unix = 0;  // of the header at that height

    friend bool operator==(const CheckpointWalletOutput&, const CheckpointWalletOutput&) = default;
};

}  // namespace storage::checkpoint
