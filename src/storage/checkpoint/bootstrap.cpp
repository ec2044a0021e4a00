/*
 * Turns a parsed snapshot into a chain that holds no blocks and whose state sits at the pinned
 * height. Each check leans on those before it: the pinned id fixes the headers, the headers fix
 * the bodies, the bodies fix the outputs, and the top header fixes the UTXO root and the kernel
 * sum. Control runs straight down and the first failed check returns its error, so no partly
 * filled chain leaves the function. The entry without a pin looks one up and passes it on.
 */
#include "storage/checkpoint/bootstrap.h"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "consensus/params.h"
#include "consensus/replay.h"
#include "consensus/work.h"
#include "ledger/state.h"
#include "ledger/utxo.h"
#include "types/hash256.h"

namespace storage::checkpoint {

namespace {

using Kind = CheckpointError::Kind;

// The switch is tested first, so a testnet node with assume-valid off gets BootstrapDisabled, not
// MainnetOnly.
types::Result<void, CheckpointError> refuse_unless_available(types::NetworkId network) {
    if (consensus::assume_valid_switched_off()) return types::fail(CheckpointError::of(Kind::BootstrapDisabled));
    if (network != types::NetworkId::Mainnet) return types::fail(CheckpointError::of(Kind::MainnetOnly));
    return {};
}

}  // namespace

types::Result<consensus::Chain, CheckpointError> chain_from_checkpoint_snapshot_with_pin(
    CheckpointSnapshot snapshot, types::NetworkId network, const consensus::Checkpoint& pin) {
    CV_TRY(refuse_unless_available(network));
    if (snapshot.v != SNAPSHOT_VERSION) return types::fail(CheckpointError::of(Kind::UnsupportedVersion, snapshot.v));
    // The call above tested the node's network; this tests the one the snapshot claims for itself.
    if (snapshot.network != types::NetworkId::Mainnet) {
        return types::fail(CheckpointError::of(Kind::WrongNetwork, types::index(snapshot.network)));
    }
    const types::Height anchor = pin.height;
    if (snapshot.checkpoint_height != anchor) {
        return types::fail(CheckpointError::of(Kind::AnchorHeight, snapshot.checkpoint_height, anchor));
    }
    // Heights start at 0, so a pin at 100 needs 101 headers. The later code relies on this count
    // when it indexes headers by a height up to anchor.
    const std::uint64_t header_count = anchor + 1;
    if (snapshot.headers.size() != header_count) {
        return types::fail(CheckpointError::of(Kind::HeaderCount, snapshot.headers.size(), header_count));
    }

    auto fresh = consensus::Chain::new_fair(types::NetworkId::Mainnet);
    if (!fresh) return types::fail(CheckpointError::with_detail(Kind::Consensus, fresh.error().message()));
    consensus::Chain chain = std::move(fresh).value();

    // Headers: each at its own height and linked to the one below, from the
    // genesis hash up. Their ids become the compact headers.
    std::vector<consensus::CompactHeader> compact;
    compact.reserve(snapshot.headers.size());
    // The genesis hash stands as the parent of height 0: header 0 must name it as prev_hash.
    types::Hash256 expected_prev = chain.genesis_hash;
    consensus::Block probe;
    for (std::size_t i = 0; i < snapshot.headers.size(); ++i) {
        const consensus::BlockHeader& h = snapshot.headers[i];
        if (h.height != i) return types::fail(CheckpointError::of(Kind::HeaderHeight, i, h.height));
        if (h.prev_hash != expected_prev) return types::fail(CheckpointError::of(Kind::HeaderLink, i));
        probe.header = h;
        const types::Hash256 id = probe.hash();
        compact.push_back(consensus::CompactHeader{h.height, id, h.prev_hash, h.timestamp_unix, h.difficulty});
        expected_prev = id;
    }
    const consensus::BlockHeader& top = snapshot.headers[anchor];
    // One comparison covers the whole list: a change to a lower header changes its id, which
    // either breaks the next link or carries up to this one. The pin's id is text, so the computed
    // hash is formatted before comparing.
    const std::string got = compact.back().hash.fmt();
    if (got != pin.id) {
        CheckpointError e = CheckpointError::of(Kind::AnchorId, anchor);
        e.expected = std::string(pin.id);
        e.got = got;
        return types::fail(std::move(e));
    }

    // Retained bodies: each bound to its header by the body root.
    std::map<types::Height, const ledger::BlockBody*> bodies;
    // The map points into snapshot.recent_bodies, so that vector must stay untouched until the
    // outputs have been checked.
    for (const CheckpointBody& b : snapshot.recent_bodies) {
        // Must come before the root check, which uses the height as an index into headers.
        if (b.height > anchor) return types::fail(CheckpointError::of(Kind::BodyPast, b.height));
        if (!b.body.is_canonical()) return types::fail(CheckpointError::of(Kind::BodyNotCanonical, b.height));
        if (b.body.hash() != snapshot.headers[b.height].body_root) {
            return types::fail(CheckpointError::of(Kind::BodyRoot, b.height));
        }
        if (!bodies.emplace(b.height, &b.body).second) {
            return types::fail(CheckpointError::of(Kind::DuplicateBody, b.height));
        }
    }

    // Unspent outputs: each must stand, in full, in the body that created it.
    ledger::LedgerState state = ledger::LedgerState::for_network(types::NetworkId::Mainnet);
    // The rule for the anchor height goes both to the set, before its first insert, and to the
    // root computation, so that the two agree.
    const bool coinbase_leaves = state.coinbase_leaves_at(anchor);
    state.utxo.set_leaf_v2(coinbase_leaves);
    for (const CheckpointUtxo& u : snapshot.utxos) {
        if (u.height > anchor) return types::fail(CheckpointError::of(Kind::UtxoPast, u.height, anchor));
        auto commit = types::Hash256::from_hex(u.commit);
        if (!commit) return types::fail(CheckpointError::of(Kind::BadCommitment));
        auto output_pk = types::Hash256::from_hex(u.output_pk);
        if (!output_pk) return types::fail(CheckpointError::of(Kind::BadOutputKey));
        // A body is needed for each height that still has an unspent output; the other heights may
        // go without.
        const auto body = bodies.find(u.height);
        if (body == bodies.end()) return types::fail(CheckpointError::of(Kind::UtxoMissingBody, u.height));
        const auto& outputs = body->second->outputs;
        // Commitment and key locate the output; the full comparison after it covers the remaining
        // fields, so a missing output and an altered one give different errors.
        const auto created = std::find_if(outputs.begin(), outputs.end(), [&](const crypto::Output& o) {
            return o.commit.bytes == commit->bytes && o.output_pk == output_pk->bytes;
        });
        if (created == outputs.end()) return types::fail(CheckpointError::of(Kind::UtxoAbsent));
        if (!(*created == u.output)) return types::fail(CheckpointError::of(Kind::OutputDiffers));
        const ledger::UtxoEntry entry{output_pk->bytes, u.height, u.output.features == crypto::OutputFeature::Coinbase};
        // The set is keyed by commitment alone, so one commitment listed at two heights is refused
        // even if both bodies hold it.
        if (!state.utxo.insert(crypto::Commitment{commit->bytes}, entry)) {
            return types::fail(CheckpointError::of(Kind::DuplicateCommitment));
        }
    }
    // The loop shows only that each listed output was once created. The root shows that the list
    // is the right one: a spent output added or an unspent one left out changes it.
    if (state.utxo.root_with(coinbase_leaves) != top.utxo_root) return types::fail(CheckpointError::of(Kind::UtxoRoot));

    // The supply the schedule minted up to the pin; what the outputs hold
    // must be exactly that, less what was burned.
    std::uint64_t minted = 0;
    // Each subsidy depends on what was minted before it, so heights must run upwards, with the
    // anchor's own included.
    for (types::Height h = 0; h <= anchor; ++h) {
        minted += consensus::emission_subsidy(h, minted, chain.initial_reward_darks, chain.halving_interval,
                                              chain.max_supply_darks);
    }
    if (snapshot.burned_darks > minted) return types::fail(CheckpointError::of(Kind::BurnedExceedsMinted));
    state.minted = minted;
    state.burned = snapshot.burned_darks;
    state.height = anchor;
    // The sum comes from the pinned header, as the snapshot brings none of its own. Both counts
    // start at 0 and so leave out what lies below the pin.
    state.kernels.sum = top.kernel_sum;
    state.kernels.count = 0;
    state.tx_count = 0;
    if (auto supply = ledger::utxo::verify_supply_invariant(state.utxo, state.kernels.sum, minted, state.burned);
        !supply) {
        return types::fail(CheckpointError::with_detail(Kind::SupplyInvariant, std::string(message(supply.error()))));
    }

    consensus::Work work = 0;
    for (const consensus::CompactHeader& h : compact) {
        // Difficulty 0 counts as 1: headers with 0, 3 and 5 add 1, 3 and 5.
        work = consensus::add_work(work, std::max<std::uint64_t>(h.difficulty, 1));
    }
    chain.headers = std::move(compact);
    chain.blocks.clear();
    // With a pin at 100, headers cover 0 to 100 and the first block to store is 101. No block lies
    // above the horizon yet, so both work totals are equal.
    chain.first_height = anchor + 1;
    chain.total_work = work;
    chain.horizon_work = work;
    // The copy must be taken before the next line moves state away.
    chain.horizon = state;
    chain.state = std::move(state);
    chain.undo.clear();
    return chain;
}

types::Result<consensus::Chain, CheckpointError> chain_from_checkpoint_snapshot(CheckpointSnapshot snapshot,
                                                                                types::NetworkId network) {
    // Tested before the pin lookup so that a disabled or non-mainnet node is told so, and not that
    // the build has no pin.
    CV_TRY(refuse_unless_available(network));
    const auto pin = consensus::anchor_pin(types::NetworkId::Mainnet);
    if (!pin) return types::fail(CheckpointError::of(Kind::NoPinnedCheckpoint));
    return chain_from_checkpoint_snapshot_with_pin(std::move(snapshot), network, *pin);
}

}  // namespace storage::checkpoint
