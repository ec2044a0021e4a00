// Seeding a fresh wallet from an authenticated checkpoint's surviving
// outputs, and scanning the pages above it that the node can still serve.
#include <algorithm>
#include <set>

#include "types/hash256.h"
#include "wallet/hex.h"
#include "wallet/wallet.h"

namespace wallet {

namespace {

using K = WalletErrorKind;

std::string hex32(const Bytes32& b) { return types::to_hex(b.data(), b.size()); }

}  // namespace

// Decodes the hex fields into the form the stealth scan takes; one undecodable field yields
// nullopt for the whole output.
std::optional<crypto::stealth::ScanCandidate> LightOutput::as_candidate() const {
    crypto::stealth::ScanCandidate c;
    if (!decode_hex_exact(commit, c.commit.bytes)) return std::nullopt;
    if (!decode_hex_exact(ephemeral_pk, c.ephemeral_pk)) return std::nullopt;
    if (!decode_hex_exact(output_pk, c.output_pk)) return std::nullopt;
    if (!decode_hex(payload, c.payload)) return std::nullopt;
    c.view_tag = view_tag;
    return c;
}

// These checks all run before the first write to db, so a checkpoint they refuse leaves the wallet
// unchanged. Returns how many outputs were found to belong to this wallet.
types::Result<std::uint32_t, WalletError> Wallet::ingest_authenticated_checkpoint_outputs(
    std::span<const LightOutput> outputs, std::uint64_t checkpoint_height, std::string_view checkpoint_hash) {
    // Fresh means nothing recorded and scanned_to still at birth_height; a second call after a
    // successful one fails here because scanned_tip is set.
    if (!db.scanned_tip.empty() || !db.outputs.empty() || !db.history.empty() || !db.reserved.empty() ||
        db.scanned_to != db.birth_height) {
        return types::fail(WalletError::of(K::CheckpointNotFresh));
    }
    if (checkpoint_height < db.birth_height) return types::fail(WalletError::of(K::CheckpointBeforeBirth));
    Bytes32 hash{};
    if (!decode_hex_exact(checkpoint_hash, hash)) return types::fail(WalletError::of(K::CheckpointBadHash));
    std::set<std::string_view> seen;
    for (const LightOutput& o : outputs) {
        // Both ends are inclusive: an output at birth_height or at the checkpoint's own height is
        // accepted.
        if (o.height < db.birth_height || o.height > checkpoint_height) {
            return types::fail(WalletError::of(K::CheckpointOutputOutside));
        }
        // Without this, a commitment listed twice could be added to db.outputs twice and inflate
        // the balance.
        if (!seen.insert(o.commit).second) return types::fail(WalletError::of(K::CheckpointDuplicate));
    }

    // Stored as hex because scan_blocks_after_checkpoint compares this text with the next block's
    // prev_hash.
    db.scanned_tip = hex32(hash);
    const crypto::ViewKey view = scan_view_key(keys);
    std::uint32_t count = 0;
    for (const LightOutput& o : outputs) {
        std::optional<crypto::stealth::ScanCandidate> candidate = o.as_candidate();
        // An undecodable output is skipped and left out of the count; it does not fail the
        // checkpoint.
        if (!candidate) continue;
        std::optional<crypto::stealth::ScannedOutput> hit = crypto::stealth::scan_candidate(view, *candidate);
        if (!hit) continue;
        db.outputs.push_back(owned_output(*hit, o.height, o.coinbase));

        HistoryEntry entry;
        entry.direction = o.coinbase ? Direction::Mined : Direction::Received;
        entry.amount = hit->value;
        entry.memo = hit->memo;
        entry.height = o.height;
        // The entry's txid holds the output's commitment.
        entry.txid = hex32(hit->commit.bytes);
        entry.timestamp = o.timestamp;
        db.history.push_back(std::move(entry));
        ++count;
    }
    sort_history(db.history);
    // Moves even when no output matched: after a checkpoint at 1000, the next page must begin at
    // 1001.
    db.scanned_to = checkpoint_height;
    CV_TRY(save());
    return count;
}

// Accepts a page only if it joins the stored tip and is linked throughout; only then are its
// blocks scanned.
types::Result<std::uint32_t, WalletError> Wallet::scan_blocks_after_checkpoint(
    std::span<const consensus::Block> blocks) {
    // An empty page extends nothing; refused like any page that does not
    // follow the anchor.
    const std::uint64_t position = std::max(db.scanned_to, db.birth_height);
    // The UINT64_MAX test keeps position + 1 from wrapping to 0 and matching a block at height 0.
    if (blocks.empty() || position == UINT64_MAX || blocks.front().header.height != position + 1) {
        return types::fail(WalletError::of(K::PostCheckpointNotExtending));
    }
    // Height alone would admit a block from another branch, so the parent hash must match as well.
    // An empty tip means there is no anchor to extend.
    if (db.scanned_tip.empty() || blocks.front().header.prev_hash.fmt() != db.scanned_tip) {
        return types::fail(WalletError::of(K::PostCheckpointNotExtending));
    }
    // Checks each neighbouring pair by height and by the hash computed from the earlier block. A
    // page of one block has no pairs and passes on the anchor check alone.
    for (std::size_t i = 1; i < blocks.size(); ++i) {
        const consensus::BlockHeader& prev = blocks[i - 1].header;
        const consensus::BlockHeader& cur = blocks[i].header;
        if (prev.height == UINT64_MAX || cur.height != prev.height + 1 || cur.prev_hash != blocks[i - 1].hash()) {
            return types::fail(WalletError::of(K::PostCheckpointNotContinuous));
        }
    }
    return scan_blocks_inner(blocks, false);
}

}  // namespace wallet
