/*
 * Pins the byte layout of the state fingerprint by rebuilding it from the hash primitive with
 * literal tags and comparing. One test covers a new mainnet state, another a small state with two
 * entries, whose set digest is rebuilt entry by entry. The last changes one member at a time on a
 * copy and checks whether the fingerprint moves.
 */
#include "ledger/state_fingerprint.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <vector>

#include "crypto/generators.h"
#include "crypto/hash.h"

namespace ledger::state_fingerprint {
namespace {

using crypto::Bytes32;
using crypto::Commitment;
using types::Hash256;

// Least significant byte first, whatever the host's byte order: 1,440 is 0x05A0 and becomes A0 05
// followed by six zero bytes.
std::array<std::uint8_t, 8> le64(std::uint64_t v) {
    std::array<std::uint8_t, 8> out{};
    for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
    return out;
}

// The fingerprint written out with the literal tag and part order.
Hash256 expected_fingerprint(const LedgerState& s, const Hash256& root, const Hash256& set_digest) {
    // The parts are hashed in this order, so moving one changes the result. The two fork heights
    // are not among them.
    return crypto::hash_multi("corvantis:local-chainstate-fingerprint:v1",
                              {le64(s.height), root.bytes, set_digest.bytes, s.kernels.sum, le64(s.kernels.count),
                               le64(s.minted), le64(s.burned), le64(s.tx_count), le64(s.coinbase_maturity)});
}

UtxoEntry entry(std::uint8_t key, std::uint64_t height, bool coinbase) {
    UtxoEntry e;
    e.output_pk.fill(key);
    e.height = height;
    e.is_coinbase = coinbase;
    return e;
}

// Every total gets a distinct non-zero value, so two parts swapped in the hash would show up. The
// members are set by hand and no block is applied, which is why the leaf version has to be
// switched explicitly as well.
LedgerState populated() {
    LedgerState s = LedgerState::for_network(types::NetworkId::Devnet);
    s.utxo.insert(Commitment::create(5, crypto::Scalar::from_u64(1)), entry(1, 3, true));
    s.utxo.insert(Commitment::create(6, crypto::Scalar::from_u64(2)), entry(2, 4, false));
    s.height = 50;  // past the size fork
    s.utxo.set_leaf_v2(true);
    s.minted = 11;
    s.burned = 2;
    s.tx_count = 7;
    s.kernels.add((crypto::H() * crypto::Scalar::from_u64(3)).encode());
    return s;
}

TEST(StateFingerprint, NewMainnetState) {
    const LedgerState s = LedgerState::for_network(types::NetworkId::Mainnet);
    // A set without entries is the tag hashed with no parts, not 32 zero bytes.
    const Hash256 empty_set =
        crypto::hash_multi("corvantis:local-chainstate-utxos:v1", std::span<const crypto::ByteView>{});
    EXPECT_EQ(utxo_set_digest(s.utxo), empty_set);
    const Bytes32 zero{};
    // The two zero parts of 32 bytes are the root of an empty set and the kernel sum; the last
    // number is mainnet's coinbase maturity.
    EXPECT_EQ(state_fingerprint(s), crypto::hash_multi("corvantis:local-chainstate-fingerprint:v1",
                                                       {le64(0), zero, empty_set.bytes, zero, le64(0), le64(0), le64(0),
                                                        le64(0), le64(1'440)}));
}

TEST(StateFingerprint, CoversTheSetInCommitmentOrderWithVersion2Root) {
    const LedgerState s = populated();
    std::vector<Hash256> digests;
    // The digests are collected in the set's own iteration order, and the outer hash below depends
    // on that order.
    for (const auto& [c, e] : s.utxo.entries()) {
        const std::uint8_t flag = e.is_coinbase ? 1 : 0;
        digests.push_back(crypto::hash_multi("corvantis:local-chainstate-utxo:v1",
                                             {c.bytes, e.output_pk, le64(e.height), crypto::ByteView(&flag, 1)}));
    }
    const Hash256 set_digest =
        crypto::hash_multi("corvantis:local-chainstate-utxos:v1", {digests[0].bytes, digests[1].bytes});
    EXPECT_EQ(utxo_set_digest(s.utxo), set_digest);
    // Version 3 leaves are cached at this height; the fingerprint still
    // takes the version-2 root.
    ASSERT_TRUE(s.utxo.coinbase_leaves());
    EXPECT_EQ(state_fingerprint(s), expected_fingerprint(s, s.utxo.root_with(false), set_digest));
}

TEST(StateFingerprint, ChangesWithEveryMemberButTheForkHeights) {
    const LedgerState base = populated();
    const Hash256 fingerprint = state_fingerprint(base);
    struct Case {
        const char* name;
        std::function<void(LedgerState&)> change;
        bool changes;
    };
    const Case cases[] = {
        {"height", [](LedgerState& s) { s.height += 1; }, true},
        {"minted", [](LedgerState& s) { s.minted += 1; }, true},
        {"burned", [](LedgerState& s) { s.burned += 1; }, true},
        {"tx count", [](LedgerState& s) { s.tx_count += 1; }, true},
        {"kernel count", [](LedgerState& s) { s.kernels.count += 1; }, true},
        {"kernel sum", [](LedgerState& s) { s.kernels.sum[0] ^= 1; }, true},
        {"maturity", [](LedgerState& s) { s.coinbase_maturity += 1; }, true},
        {"entry height",
         [](LedgerState& s) {
             const auto c = s.utxo.entries().begin()->first;
             // The entry is taken out, changed and put back under the same commitment, so the set
             // keeps its size and its keys and differs in one field.
             auto e = *s.utxo.remove(c);
             e.height += 1;
             s.utxo.insert(c, e);
         },
         true},
        {"coinbase flag",
         [](LedgerState& s) {
             const auto c = s.utxo.entries().begin()->first;
             auto e = *s.utxo.remove(c);
             e.is_coinbase = !e.is_coinbase;
             s.utxo.insert(c, e);
         },
         true},
        {"cached leaf version", [](LedgerState& s) { s.utxo.set_leaf_v2(false); }, false},
        {"binding fork", [](LedgerState& s) { s.binding_fork_height += 1; }, false},
        {"size fork", [](LedgerState& s) { s.size_fork_height += 1; }, false},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh copy, so changes do not pile up and a failure names one
        // member.
        LedgerState s = base;
        c.change(s);
        // Compares in both directions: a case marked false fails if the fingerprint does move.
        EXPECT_EQ(state_fingerprint(s) != fingerprint, c.changes) << c.name;
    }
}

}  // namespace
}  // namespace ledger::state_fingerprint
