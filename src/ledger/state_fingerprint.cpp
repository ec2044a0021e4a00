/*
 * Reduces a ledger state to one hash in two levels: utxo_set_digest folds the unspent outputs into
 * one digest, and state_fingerprint hashes that with the set's root, the kernel sum and the
 * state's counters. The field order in both hashes is part of the value, so a change to it makes
 * fingerprints recorded earlier stop matching the same state.
 */
#include "ledger/state_fingerprint.h"

#include <array>
#include <vector>

#include "crypto/hash.h"
#include "crypto/tags.h"
#include "types/le_bytes.h"

namespace ledger::state_fingerprint {
namespace {

using types::le64;

}  // namespace

types::Hash256 utxo_set_digest(const UtxoSet& set) {
    std::vector<types::Hash256> digests;
    digests.reserve(set.size());
    for (const auto& [commitment, entry] : set.entries()) {
        const auto height = le64(entry.height);
        const std::uint8_t flag = entry.is_coinbase ? 1 : 0;
        digests.push_back(crypto::hash_multi(crypto::tags::LOCAL_CHAINSTATE_UTXO,
                                             {commitment.bytes, entry.output_pk, height, crypto::ByteView(&flag, 1)}));
    }
    // The parts are views into digests, which must be complete before the first view is taken and
    // stay alive until the hash is done. An empty set passes no parts.
    std::vector<crypto::ByteView> parts;
    parts.reserve(digests.size());
    for (const auto& d : digests) parts.emplace_back(d.bytes);
    return crypto::hash_multi(crypto::tags::LOCAL_CHAINSTATE_UTXOS, std::span<const crypto::ByteView>(parts));
}

types::Hash256 state_fingerprint(const LedgerState& state) {
    // Always the version-2 root, whatever the height, so the fingerprint
    // of a stored state does not depend on where the size fork lies.
    const types::Hash256 root = state.utxo.root_with(false);
    const types::Hash256 set_digest = utxo_set_digest(state.utxo);
    const auto height = le64(state.height);
    const auto count = le64(state.kernels.count);
    const auto minted = le64(state.minted);
    const auto burned = le64(state.burned);
    const auto tx_count = le64(state.tx_count);
    const auto maturity = le64(state.coinbase_maturity);
    return crypto::hash_multi(
        crypto::tags::LOCAL_CHAINSTATE_FINGERPRINT,
        {height, root.bytes, set_digest.bytes, state.kernels.sum, count, minted, burned, tx_count, maturity});
}

}  // namespace ledger::state_fingerprint
