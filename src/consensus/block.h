// Blocks, their headers and the proof-of-work test.
//
// Every block has two hashes, and they must not be confused:
//  - the block id (Block::hash), a cheap domain hash of the header. It is
//    what prev_hash links to, what pins name and what peers announce;
//  - the proof-of-work hash, an Argon2id evaluation over the same preimage.
//    It is only ever compared with the difficulty and never stored.
// Both start from BlockHeader::pow_preimage, which covers every header field
// but the nonce, so a miner hashes the header once per template.
#pragma once

#include <cstdint>
#include <optional>

#include "consensus/params.h"
#include "crypto/group.h"
#include "crypto/pow.h"
#include "ledger/body.h"
#include "types/hash256.h"
#include "types/height.h"

namespace consensus {

struct BlockHeader {
    std::uint32_t version = 0;
    types::Height height = 0;
    types::Hash256 prev_hash;
    types::Hash256 utxo_root;     // UTXO Merkle root after the block
    crypto::Bytes32 kernel_sum{}; // the ledger's kernel accumulator after the block
    types::Hash256 body_root;     // BlockBody::hash of the body
    std::uint64_t timestamp_unix = 0;
    std::uint64_t difficulty = 0;
    std::uint64_t nonce = 0;
    std::uint64_t reward_darks = 0;

    // hash_multi("corvantis:block:v2"; the nine fields other than the nonce).
    types::Hash256 pow_preimage() const noexcept;

    friend bool operator==(const BlockHeader&, const BlockHeader&) = default;
};

struct Block {
    BlockHeader header;
    ledger::BlockBody body;

    // hash_multi("corvantis:block:v2"; preimage, nonce): same tag as the
    // preimage but two parts instead of nine, so the two never coincide.
    types::Hash256 hash() const noexcept;
    // Builds a hasher of `params` memory for this one call; batches reuse
    // hashers through PowVerdict::compute_with instead.
    bool pow_is_valid(const PowParams& params) const;

    friend bool operator==(const Block&, const Block&) = default;
};

// The part of a header kept for every block of a chain, pruned ones included:
// all that difficulty, median time past and reorganisation need.
struct CompactHeader {
    types::Height height = 0;
    types::Hash256 hash;
    types::Hash256 prev_hash;
    std::uint64_t timestamp_unix = 0;
    std::uint64_t difficulty = 0;

    static CompactHeader of(const Block& block) noexcept;

    friend bool operator==(const CompactHeader&, const CompactHeader&) = default;
};

// A proof-of-work result computed ahead of validation, possibly on another
// thread. It names the block and the parameters it was computed for and is
// believed for nothing else.
struct PowVerdict {
    types::Hash256 block_id;
    PowParams params;
    bool valid = false;

    static PowVerdict compute_with(crypto::pow::PowHasher& hasher, const Block& block);
    // The verdict's answer when it was computed for this very block under
    // these parameters; none otherwise, and the caller hashes for itself.
    std::optional<bool> answer_for(const Block& block, const PowParams& params) const noexcept;

    friend bool operator==(const PowVerdict&, const PowVerdict&) = default;
};

}  // namespace consensus
