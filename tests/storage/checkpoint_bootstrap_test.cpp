// The chain built from a snapshot against an injected pin: the round trip
// from a real chain, and every check the bootstrap makes, in its order.
#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "codec/io/memory.h"
#include "consensus/params.h"
#include "storage/checkpoint/bootstrap.h"
#include "storage/checkpoint/compact_wire_v3.h"
#include "storage/checkpoint_fixture.h"

namespace {

using namespace checkpoint_test;
using storage::checkpoint::chain_from_checkpoint_snapshot;
using storage::checkpoint::chain_from_checkpoint_snapshot_with_pin;

// The environment switch is cleared before and after each test, so neither the caller's shell nor
// an earlier test that stopped halfway can turn the bootstrap off.
class CheckpointBootstrap : public ::testing::Test {
protected:
    void SetUp() override { ::unsetenv("CORVANTIS_NO_ASSUME_VALID"); }
    void TearDown() override { ::unsetenv("CORVANTIS_NO_ASSUME_VALID"); }

    // The source chain is shared and read-only. Snapshots and pins are returned by value, so a
    // test can damage its own without affecting the others.
    static const TestChain& source() { return shared_chain(); }
    static CheckpointSnapshot snapshot() { return snapshot_of(source()); }
    static consensus::Checkpoint pin() { return source().pin(); }
};

// The source has four blocks, heights 0 to 3, and the pin is at height 3. The result must hold the
// full headers and ledger but no block bodies or undo data, and its first stored block would be
// the one at height 4.
TEST_F(CheckpointBootstrap, BuildsThePrunedChainAtThePin) {
    const TestChain& t = source();
    auto built = chain_from_checkpoint_snapshot_with_pin(snapshot(), types::NetworkId::Mainnet, pin());
    ASSERT_TRUE(built) << built.error().message();
    const consensus::Chain& c = *built;

    EXPECT_EQ(c.first_height, 4u);
    EXPECT_TRUE(c.blocks.empty());
    EXPECT_TRUE(c.undo.empty());
    ASSERT_EQ(c.headers.size(), 4u);
    EXPECT_EQ(c.headers, t.chain.headers);
    EXPECT_EQ(c.tip_hash().fmt(), t.tip_id);
    // Counts the four blocks up to the pin although no body is kept, so the count cannot come from
    // the list of blocks.
    EXPECT_EQ(c.block_count(), 4u);

    // The ledger at the pin: what the chain itself reached, rebuilt from the
    // surviving outputs alone.
    EXPECT_EQ(c.state.height, 3u);
    EXPECT_EQ(c.state.minted, 4 * consensus::INITIAL_REWARD_DARKS);
    EXPECT_EQ(c.state.burned, 1'000u);
    EXPECT_EQ(c.state.minted, t.chain.state.minted);
    EXPECT_EQ(c.state.burned, t.chain.state.burned);
    EXPECT_EQ(c.state.utxo.size(), t.chain.state.utxo.size());
    EXPECT_EQ(c.state.utxo_root(), t.blocks.back().header.utxo_root);
    EXPECT_EQ(c.state.kernels.sum, t.blocks.back().header.kernel_sum);
    // The kernel sum is restored from the pinned header, but the counts of kernels and
    // transactions start at zero.
    EXPECT_EQ(c.state.kernels.count, 0u);
    EXPECT_EQ(c.state.tx_count, 0u);
    EXPECT_EQ(c.state.coinbase_maturity, 1'440u);
    EXPECT_EQ(c.state.binding_fork_height, 500'000u);
    EXPECT_EQ(c.state.size_fork_height, 720'000u);
    // Together with the equal sizes checked above, finding each source entry unchanged proves that
    // the two sets are the same, with nothing added.
    for (const auto& [commit, entry] : t.chain.state.utxo.entries()) {
        const ledger::UtxoEntry* got = c.state.utxo.get(commit);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(*got, entry);
    }
    ASSERT_TRUE(c.horizon);
    // The horizon is the state from which later blocks are replayed. No block follows the pin yet,
    // so it equals the current state.
    EXPECT_EQ(*c.horizon, c.state);

    consensus::Work work = 0;
    // A block counts for at least 1 even if its difficulty is 0, so the expected sum uses the same
    // floor.
    for (const auto& b : t.blocks) work += std::max<std::uint64_t>(b.header.difficulty, 1);
    EXPECT_EQ(c.total_work, work);
    EXPECT_EQ(c.horizon_work, work);
    EXPECT_TRUE(c.verify_supply());
}

// The chain built directly from the snapshot is the reference. The same snapshot then goes through
// the binary and the JSON form, and one reader has to recognise both and lead to equal headers,
// state and work.
TEST_F(CheckpointBootstrap, BothFileFormsGiveTheSameChain) {
    auto direct = chain_from_checkpoint_snapshot_with_pin(snapshot(), types::NetworkId::Mainnet, pin());
    ASSERT_TRUE(direct);
    const Bytes binary = encode_v3(snapshot());
    const std::string text = json_text(snapshot());
    ::codec::MemorySource from_binary{std::span<const std::uint8_t>(binary)};
    ::codec::MemorySource from_text(text);
    for (auto* source : {&from_binary, &from_text}) {
        auto read = storage::checkpoint::compact_wire_v3::read(*source);
        ASSERT_TRUE(read) << read.error().message();
        auto built = chain_from_checkpoint_snapshot_with_pin(std::move(read).value(), types::NetworkId::Mainnet, pin());
        ASSERT_TRUE(built) << built.error().message();
        EXPECT_EQ(built->headers, direct->headers);
        EXPECT_EQ(built->state, direct->state);
        EXPECT_EQ(built->total_work, direct->total_work);
    }
}

TEST_F(CheckpointBootstrap, ABodyWithoutSurvivingOutputsIsAcceptedAndDropped) {
    // Adds a body that no surviving output refers to. The bootstrap must tolerate it and still
    // keep no bodies.
    CheckpointSnapshot s = snapshot();
    // Block 0's only output was spent at height 2.
    ASSERT_NE(s.recent_bodies.front().height, 0u);
    // The assertion above makes sure that height 0 is not already present, or this insert would be
    // refused as a duplicate.
    s.recent_bodies.insert(s.recent_bodies.begin(), CheckpointBody{0, source().blocks[0].body});
    auto built = chain_from_checkpoint_snapshot_with_pin(std::move(s), types::NetworkId::Mainnet, pin());
    ASSERT_TRUE(built) << built.error().message();
    EXPECT_TRUE(built->blocks.empty());
}

// The entry point without a pin argument depends on what is built in, so even a good mainnet
// snapshot is refused.
TEST_F(CheckpointBootstrap, ThisBuildCarriesNoPin) {
    auto built = chain_from_checkpoint_snapshot(snapshot(), types::NetworkId::Mainnet);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message(),
              "checkpoint state bootstrap is unavailable: this build carries no pinned checkpoint");
}

TEST_F(CheckpointBootstrap, SwitchAndNetworkComeFirst) {
    CheckpointSnapshot broken = snapshot();
    // The unsupported version would be reported if the snapshot were examined. Getting the switch
    // or network message instead proves that those checks come earlier.
    broken.v = 7;
    ::setenv("CORVANTIS_NO_ASSUME_VALID", "", 1);
    auto off = chain_from_checkpoint_snapshot_with_pin(broken, types::NetworkId::Mainnet, pin());
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error().message(), "checkpoint state bootstrap is disabled by CORVANTIS_NO_ASSUME_VALID");
    ::unsetenv("CORVANTIS_NO_ASSUME_VALID");
    for (const auto node : {types::NetworkId::Testnet, types::NetworkId::Devnet}) {
        auto other = chain_from_checkpoint_snapshot_with_pin(broken, node, pin());
        ASSERT_FALSE(other);
        EXPECT_EQ(other.error().message(), "checkpoint state bootstrap is mainnet-only");
        // The network is also checked before the lack of a built-in pin, so this entry point gives
        // the same message as the other.
        auto pinned = chain_from_checkpoint_snapshot(broken, node);
        ASSERT_FALSE(pinned);
        EXPECT_EQ(pinned.error().message(), "checkpoint state bootstrap is mainnet-only");
    }
}

// The change may edit the snapshot or the pin, because a mismatch between them can start on either
// side.
struct Refusal {
    const char* name;
    std::function<void(CheckpointSnapshot&, consensus::Checkpoint&)> change;
    std::string message;
};

// Index of the retained body at height h.
std::size_t body_at(const CheckpointSnapshot& s, types::Height h) {
    // Searches by height because the position in the list need not equal the height: the snapshot
    // leaves out block 0. A missing body throws, so a changed fixture cannot make a case damage
    // the wrong one.
    for (std::size_t i = 0; i < s.recent_bodies.size(); ++i) {
        if (s.recent_bodies[i].height == h) return i;
    }
    throw std::runtime_error("no body at that height");
}

// Lists one edit per case with the exact message it must cause. The source chain is needed because
// the pin mismatch message quotes its tip hash. Several edits keep the data well formed on
// purpose, so that a later check is the one to catch them.
std::vector<Refusal> refusals(const TestChain& t) {
    using S = CheckpointSnapshot;
    using P = consensus::Checkpoint;
    // Has the length of a real block hash. The case's function captures it by copy, since that
    // function runs after this one has returned.
    const std::string other_id(64, 'e');
    return {
        {"snapshot version 3", [](S& s, P&) { s.v = 3; }, "unsupported checkpoint snapshot version 3"},
        {"testnet snapshot", [](S& s, P&) { s.network = types::NetworkId::Testnet; },
         "checkpoint snapshot is Testnet, but Mainnet was requested"},
        {"anchored below the pin", [](S& s, P&) { s.checkpoint_height = 2; },
         "snapshot is anchored at height 2, build expects 3"},
        {"a header short", [](S& s, P&) { s.headers.pop_back(); }, "checkpoint snapshot has 3 headers, expected 4"},
        {"a header at the wrong height", [](S& s, P&) { s.headers[2].height = 5; },
         "checkpoint header index 2 carries height 5"},
        {"a header that does not link", [](S& s, P&) { s.headers[2].prev_hash.bytes[0] ^= 1; },
         "checkpoint header 2 does not link to its predecessor"},
        {"another chain at the pin", [other_id](S&, P& p) { p.id = other_id; },
         "checkpoint hash mismatch at height 3: expected " + other_id + ", got " + t.tip_id},
        {"a body above the pin", [](S& s, P&) { s.recent_bodies.back().height = 4; },
         "snapshot body 4 is past the checkpoint"},
        {"a body out of order",
         [](S& s, P&) {
             // Reversing changes the body only if it has at least two outputs, so the block at
             // height 2 must keep that many. The order is reported although the body hash may no
             // longer match either.
             auto& outputs = s.recent_bodies[body_at(s, 2)].body.outputs;
             std::reverse(outputs.begin(), outputs.end());
         },
         "snapshot body 2 is not canonical"},
        {"a body that is not its header's",
         [](S& s, P&) { s.recent_bodies[body_at(s, 1)].body.outputs[0].payload[0] ^= 1; },
         "snapshot body 1 does not match its header body root"},
        {"a body twice", [](S& s, P&) { s.recent_bodies.push_back(s.recent_bodies[body_at(s, 1)]); },
         "duplicate snapshot body at height 1"},
        {"a UTXO above the pin", [](S& s, P&) { s.utxos[0].height = 4; },
         "UTXO created at height 4 is past checkpoint 3"},
        {"a commitment that is not hex", [](S& s, P&) { s.utxos[0].commit = "zz"; },
         "bad commitment in checkpoint UTXO"},
        {"an output key of the wrong length", [](S& s, P&) { s.utxos[0].output_pk += "00"; },
         "bad output key in checkpoint UTXO"},
        {"a UTXO whose body is missing",
         [](S& s, P&) { s.recent_bodies.erase(s.recent_bodies.begin() + static_cast<std::ptrdiff_t>(body_at(s, 1))); },
         "surviving UTXO at height 1 is missing its authenticated body"},
        {"a UTXO with another output key",
         [](S& s, P&) {
             for (auto& u : s.utxos) {
                 // The replacement is still 32 bytes of hex and passes the format check. It is
                 // refused because the body at height 1 has no such output.
                 if (u.height == 1) u.output_pk = std::string(64, '0');
             }
         },
         "surviving UTXO absent from authenticated body"},
        {"a UTXO at a height whose body lacks it",
         [](S& s, P&) {
             for (auto& u : s.utxos) {
                 // Height 3 is within the pin and has a body, so neither the range check nor the
                 // missing-body check applies. The lookup in that body is what fails.
                 if (u.height == 1) u.height = 3;
             }
         },
         "surviving UTXO absent from authenticated body"},
        {"a full output that differs", [](S& s, P&) { s.utxos[0].output.view_tag ^= 1; },
         "full output differs from the checkpoint-authenticated body"},
        {"a UTXO twice", [](S& s, P&) { s.utxos.push_back(s.utxos[0]); },
         "duplicate commitment in checkpoint UTXO set"},
        {"a UTXO left out", [](S& s, P&) { s.utxos.pop_back(); },
         "checkpoint UTXO root does not match checkpoint header"},
        {"more burned than minted", [](S& s, P&) { s.burned_darks = 4 * consensus::INITIAL_REWARD_DARKS + 1; },
         "snapshot burned supply exceeds minted supply"},
        {"burned supply left out", [](S& s, P&) { s.burned_darks = 0; },
         "checkpoint state violates supply invariant: SUPPLY INVARIANT VIOLATED — coins exist that were never minted"},
    };
}

// Each case starts from a fresh snapshot and pin, so edits do not add up. The pin passed on is the
// edited copy, without which the case that changes its hash would have no effect.
TEST_F(CheckpointBootstrap, RefusalsInTheirOrder) {
    for (const Refusal& r : refusals(source())) {
        CheckpointSnapshot s = snapshot();
        consensus::Checkpoint p = pin();
        r.change(s, p);
        auto built = chain_from_checkpoint_snapshot_with_pin(std::move(s), types::NetworkId::Mainnet, p);
        ASSERT_FALSE(built) << r.name;
        EXPECT_EQ(built.error().message(), r.message) << r.name;
    }
}

}  // namespace
