/*
 * Derives a block's id and its proof-of-work answer from one shared preimage. The header fields
 * other than the nonce are hashed first; that digest and the nonce then go either to the cheap
 * domain hash, giving the id, or to a PowHasher, whose output is tested against the header's
 * difficulty. A verdict computed ahead ties the answer to the id and parameters it was made with,
 * so it can be matched again later.
 */
#include "consensus/block.h"

#include <array>

#include "crypto/hash.h"
#include "crypto/tags.h"
#include "types/le_bytes.h"

namespace consensus {
namespace {

using types::le_bytes;

types::Hash256 id_of(const types::Hash256& preimage, std::uint64_t nonce) noexcept {
    const auto n = le_bytes(nonce);
    return crypto::hash_multi(crypto::tags::BLOCK, {preimage.bytes, n});
}

}  // namespace

types::Hash256 BlockHeader::pow_preimage() const noexcept {
    const auto v = le_bytes(version);
    const auto h = le_bytes(height);
    const auto t = le_bytes(timestamp_unix);
    const auto d = le_bytes(difficulty);
    const auto r = le_bytes(reward_darks);
    // The order and width of these parts are fixed by every existing block id: reordering them or
    // widening a field changes the preimage, and with it both hashes.
    return crypto::hash_multi(crypto::tags::BLOCK,
                              {v, h, prev_hash.bytes, utxo_root.bytes, kernel_sum, body_root.bytes, t, d, r});
}

types::Hash256 Block::hash() const noexcept { return id_of(header.pow_preimage(), header.nonce); }

bool Block::pow_is_valid(const PowParams& params) const {
    crypto::pow::PowHasher hasher(params);
    const types::Hash256 preimage = header.pow_preimage();
    return crypto::pow::meets_difficulty(hasher.hash(preimage.bytes, header.nonce), header.difficulty);
}

CompactHeader CompactHeader::of(const Block& block) noexcept {
    return CompactHeader{block.header.height, block.hash(), block.header.prev_hash, block.header.timestamp_unix,
                         block.header.difficulty};
}

PowVerdict PowVerdict::compute_with(crypto::pow::PowHasher& hasher, const Block& block) {
    const types::Hash256 preimage = block.header.pow_preimage();
    const types::Hash256 pow_hash = hasher.hash(preimage.bytes, block.header.nonce);
    return PowVerdict{id_of(preimage, block.header.nonce), hasher.params(),
                      crypto::pow::meets_difficulty(pow_hash, block.header.difficulty)};
}

// An empty result means the verdict does not apply, while false means the work was tested and fell
// short. The id reaches the body only through body_root, so a match does not show that the body
// belongs to this header.
std::optional<bool> PowVerdict::answer_for(const Block& block, const PowParams& p) const noexcept {
    if (params.m_cost != p.m_cost || params.t_cost != p.t_cost || params.p_cost != p.p_cost) return std::nullopt;
    if (block.hash() != block_id) return std::nullopt;
    return valid;
}

}  // namespace consensus
