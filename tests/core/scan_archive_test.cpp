// A fresh wallet on a node that started from a checkpoint: seeded from the
// scan archive the node's adoption left in its directory, then scanned on
// from the first body, and every refusal of the archive leaving the wallet
// untouched.
//
// The bootstrap only builds mainnet chains against a pin, so the node here
// is a mainnet node that adopted the short template chain of the checkpoint
// tests, and the scan is checked against that chain's pin.
#include <gtest/gtest.h>

// First: its chain builder calls a function named like the wallet
// namespace the desktop's headers bring in.
#include "storage/checkpoint_fixture.h"

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "consensus/replay.h"
#include "core/wallet_state/chain_scan.h"
#include "devnet/node_fixture.h"
#include "node/clock.h"
#include "node/node.h"
#include "node/poison_mutex.h"
#include "storage/chain_store.h"
#include "storage/checkpoint/compact_wire_v3.h"
#include "sync_fixture.h"

namespace {

using namespace core;
namespace ws = core::wallet_state;
namespace fs = std::filesystem;
using checkpoint_test::TestChain;

crypto::WalletKeys keys_of(std::uint8_t tag) { return consensus::testing::wallet(tag); }

// The first n blocks of the shared template chain as a chain of their own,
// for an archive of an older checkpoint than the node's.
TestChain prefix(std::size_t n) {
    const TestChain& full = checkpoint_test::shared_chain();
    TestChain t{consensus::testing::fresh_chain(types::NetworkId::Mainnet), {}, {}};
    t.chain.state.coinbase_maturity = 1;
    for (std::size_t i = 0; i < n; ++i) checkpoint_test::append(t, full.blocks[i]);
    t.tip_id = t.blocks.back().hash().fmt();
    return t;
}

// A mainnet node that adopted the shared chain's snapshot: its chain starts
// at the first body above the checkpoint and its directory holds the scan
// archive.
struct Adopted {
    node_test::TempDir tmp;
    fs::path dir = tmp / "data";
    fs::path archive = dir / storage::kCheckpointArchiveV3;
    node::ManualClock clock;
    node_test::LogCapture log;
    std::optional<node::NodeHandle> node;

    Adopted() {
        const fs::path snapshot = tmp / "snapshot.bin";
        checkpoint_test::write_file(
            snapshot, checkpoint_test::encode_v3(checkpoint_test::snapshot_of(checkpoint_test::shared_chain())));
        auto config = node_test::mainnet_config(dir);
        auto h = node::NodeHandle::start(config, node_test::quiet_options(clock.clocks(), log));
        if (!h) throw std::runtime_error(h.error().message());
        node.emplace(std::move(*h));
        auto adopted = node->adopt_checkpoint_snapshot_with_pin(snapshot, checkpoint_test::shared_chain().pin());
        if (!adopted) throw std::runtime_error(adopted.error().message());
    }
    ~Adopted() {
        if (node) (void)node->shutdown();
    }
    node::NodeState& state() { return *node->inner; }

    // Mines one more block onto the live chain, paying `to`.
    consensus::Block extend(const crypto::WalletKeys& to) {
        node::PoisonLock g(state().mu);
        consensus::Chain& c = state().inner.chain;
        consensus::Block b = consensus::testing::build_block(c, to.address(), {}, consensus::testing::next_time(c));
        if (!consensus::apply_block_from_own_disk(c, b)) throw std::runtime_error("extension refused");
        return b;
    }
};

std::shared_ptr<WalletSession> session(std::uint8_t tag, std::uint64_t birth) {
    wallet::Wallet w;
    w.keys = keys_of(tag);
    w.network = types::NetworkId::Mainnet;
    w.db.birth_height = birth;
    w.db.scanned_to = birth;
    return test::session_of(std::move(w));
}

// The unspent outputs an archive node's wallet with the same keys and birth
// finds by scanning every body: what the seeded wallet must hold (the
// archive carries only outputs still unspent at the checkpoint).
std::set<wallet::Bytes32> reference(std::uint8_t tag, std::uint64_t birth, std::span<const consensus::Block> blocks) {
    wallet::Wallet w;
    w.keys = keys_of(tag);
    w.network = types::NetworkId::Mainnet;
    w.db.birth_height = birth;
    w.db.scanned_to = birth;
    auto r = w.scan_blocks(blocks.subspan(birth));
    if (!r) throw std::runtime_error(r.error().display());
    std::set<wallet::Bytes32> out;
    for (const auto& o : w.db.outputs) {
        if (!o.spent) out.insert(o.commit);
    }
    return out;
}

std::set<wallet::Bytes32> commits(const wallet::Wallet& w) {
    std::set<wallet::Bytes32> out;
    for (const auto& o : w.db.outputs) out.insert(o.commit);
    return out;
}

TEST(ScanArchive, AFreshWalletIsSeededFromTheArchiveAndScansOnFromTheFirstBody) {
    const TestChain& chain = checkpoint_test::shared_chain();
    struct Case {
        const char* name;
        std::uint8_t tag;
        std::uint64_t birth;
    };
    // Wallet 1 mined every block (coinbases and change survive); wallet 2
    // was paid at height 2, which a wallet born at 3 leaves out.
    const std::vector<Case> cases = {
        {"the miner, born at 0", 1, 0},
        {"the payee, born at 0", 2, 0},
        {"the payee, born after its payment", 2, 3},
    };
    for (const Case& c : cases) {
        Adopted a;
        auto s = session(c.tag, c.birth);
        WalletSession::Guard g = s->lock();
        auto r = ws::scan_without_relay_with_pin(g.state(), a.state(), 1, chain.pin());
        ASSERT_TRUE(r) << c.name << ": " << r.error().message;
        const wallet::Wallet& w = **g->wallet();
        const std::set<wallet::Bytes32> expected = reference(c.tag, c.birth, chain.blocks);
        EXPECT_EQ(r->found, expected.size()) << c.name;
        EXPECT_FALSE(r->more) << c.name;
        EXPECT_EQ(commits(w), expected) << c.name;
        EXPECT_EQ(w.db.scanned_to, 3u) << c.name;
        EXPECT_EQ(w.db.scanned_tip, chain.tip_id) << c.name;

        // A block above the checkpoint is scanned from the live chain, its
        // first block checked against the checkpoint's id.
        std::vector<consensus::Block> all = chain.blocks;
        all.push_back(a.extend(keys_of(c.tag)));
        auto next = ws::scan_without_relay_with_pin(g.state(), a.state(), 1, chain.pin());
        ASSERT_TRUE(next) << c.name << ": " << next.error().message;
        EXPECT_EQ(next->found, 1u) << c.name;
        EXPECT_EQ(w.db.scanned_to, 4u) << c.name;
        EXPECT_EQ(w.db.scanned_tip, all.back().hash().fmt()) << c.name;
        EXPECT_EQ(commits(w), reference(c.tag, c.birth, all)) << c.name;
    }
}

TEST(ScanArchive, RefusalsLeaveTheWalletFresh) {
    const TestChain& chain = checkpoint_test::shared_chain();
    const TestChain older = prefix(3);
    // The archive cut short, and what the reader says of it.
    checkpoint_test::Bytes cut = checkpoint_test::encode_v3(checkpoint_test::snapshot_of(chain));
    cut.resize(cut.size() - 9);
    ::codec::MemorySource cut_source{std::span<const std::uint8_t>(cut)};
    auto cut_read = storage::checkpoint::compact_wire_v3::read(cut_source);
    ASSERT_FALSE(cut_read);
    struct Case {
        const char* name;
        std::function<void(Adopted&)> arrange;
        std::string text;
        // The pin the archive is checked against; none: this build's own.
        std::optional<consensus::Checkpoint> pin = checkpoint_test::shared_chain().pin();
    };
    const std::vector<Case> cases = {
        {"this build carries no pin", [](Adopted&) {},
         "checkpoint state bootstrap is unavailable: this build carries no pinned checkpoint", std::nullopt},
        {"a truncated archive", [&](Adopted& a) { checkpoint_test::write_file(a.archive, cut); },
         cut_read.error().message()},
        {"an output without its creation header",
         [&](Adopted& a) {
             auto s = checkpoint_test::snapshot_of(chain);
             s.utxos.front().height = 4;
             fs::remove(a.archive);
             checkpoint_test::write_file(a.dir / "checkpoint-wallet-v2.json", checkpoint_test::json_text(s));
         },
         "checkpoint scan output has no creation header"},
        {"an archive of an older checkpoint",
         [&](Adopted& a) {
             checkpoint_test::write_file(a.archive, checkpoint_test::encode_v3(checkpoint_test::snapshot_of(older)));
         },
         "checkpoint does not cover the wallet's history", older.pin()},
        {"the live horizon lost",
         [](Adopted& a) {
             node::PoisonLock g(a.state().mu);
             a.state().inner.chain.horizon.reset();
         },
         "pruned horizon is missing"},
        {"the live horizon's work differs",
         [](Adopted& a) {
             node::PoisonLock g(a.state().mu);
             a.state().inner.chain.horizon_work += 1;
         },
         "verified checkpoint no longer agrees with the live chain"},
        {"the live horizon's outputs differ",
         [](Adopted& a) {
             node::PoisonLock g(a.state().mu);
             ledger::LedgerState& h = *a.state().inner.chain.horizon;
             const auto first = h.utxo.entries().begin()->first;
             ASSERT_TRUE(h.utxo.remove(first).has_value());
         },
         "verified checkpoint no longer agrees with the live chain"},
    };
    for (const Case& c : cases) {
        Adopted a;
        c.arrange(a);
        auto s = session(1, 0);
        WalletSession::Guard g = s->lock();
        auto r = c.pin ? ws::scan_without_relay_with_pin(g.state(), a.state(), 1, c.pin)
                       : ws::scan_without_relay(g.state(), a.state(), 1);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message, c.text) << c.name;
        EXPECT_TRUE((*g->wallet())->is_fresh()) << c.name;
        EXPECT_EQ((*g->wallet())->db.scanned_to, 0u) << c.name;
    }
}

}  // namespace
