// The status snapshot: every member against the chain it describes, and the
// derived members (mining hold, sync state, proxy flag, counts) case by case.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "devnet/node_fixture.h"
#include "node/node.h"
#include "storage/chain_store.h"

namespace {

using node::NodeHandle;
using node::StatusSnap;
using node::SyncState;
using node_test::LogCapture;
using node_test::TempDir;

// Heights start at 0, so the tip of this chain is at height 4.
constexpr std::size_t kBlocks = 5;

// Runs a node on a saved devnet chain with a clock that moves only by hand. The handle is declared
// last and so destroyed first, while the directory, the clock and the log it was started with
// still exist.
struct Fixture {
    TempDir tmp;
    node::ManualClock clock;
    LogCapture log;
    std::optional<NodeHandle> h;

    explicit Fixture(node::NodeServices services = {}, std::map<std::string, std::string> env = {}) {
        // The chain must be on disk before the start, because the node is expected to come up with
        // these blocks already loaded.
        node_test::save_chain(tmp.path(), kBlocks);
        auto o = node_test::quiet_options(clock.clocks(), log, std::move(env));
        o.services = std::move(services);
        auto started = NodeHandle::start(node_test::devnet_config(tmp.path()), std::move(o));
        // Fatal gtest assertions cannot be used in a constructor, so a failed start aborts the
        // test program.
        if (!started) std::abort();
        h = std::move(started).value();
    }
    ~Fixture() { (void)h->shutdown(); }

    template <class F>
    void change(F f) {
        // Edits the node's state under the node's own lock, released on return. An exception from
        // `f` would unwind through the lock and leave it poisoned for later holders, so `f` should
        // only assign.
        node::PoisonLock lock(h->inner->mu);
        f(h->inner->inner);
    }
    StatusSnap snap() {
        auto s = h->status_snapshot();
        if (!s) std::abort();
        return std::move(s).value();
    }
};

TEST(StatusSnapshot, ReadyNodeDescribesItsChain) {
    Fixture f({}, {{"CV_MINING_THREADS", "3"}});
    const consensus::Chain chain = node_test::devnet_chain(kBlocks);
    // The expected values come from a chain and blocks built apart from the node, so the snapshot
    // is not compared with itself.
    const auto& tip = node_test::devnet_blocks(kBlocks)[kBlocks - 1];
    const StatusSnap s = f.snap();

    EXPECT_EQ(s.tip_hash, chain.tip_hash().fmt());
    EXPECT_EQ(s.tip_height, kBlocks - 1);
    EXPECT_EQ(s.tip_timestamp, tip.header.timestamp_unix);
    EXPECT_EQ(s.blocks, kBlocks);
    EXPECT_FALSE(s.loading);
    EXPECT_EQ(s.load_total, 0u);
    EXPECT_EQ(s.first_height, 0u);
    EXPECT_FALSE(s.pruned);
    EXPECT_EQ(s.total_work, chain.total_work);
    EXPECT_GT(s.total_work, 0u);
    EXPECT_EQ(s.difficulty, chain.next_difficulty());
    EXPECT_EQ(s.minted, chain.state.minted);
    // Five blocks at the initial reward and no fees burned: the supply is exactly 5 times the
    // reward.
    EXPECT_EQ(s.minted, kBlocks * consensus::INITIAL_REWARD_DARKS);
    EXPECT_EQ(s.burned_fees, 0u);
    // Each block here adds one output and one kernel and nothing is spent, so both counts equal
    // the number of blocks.
    EXPECT_EQ(s.utxos, kBlocks);
    EXPECT_EQ(s.kernels, kBlocks);
    EXPECT_EQ(s.coinbase_maturity, 10u);
    EXPECT_TRUE(s.counts_known);
    EXPECT_EQ(s.utxo_root, chain.state.utxo_root().fmt());
    EXPECT_TRUE(s.supply_invariant_ok);
    EXPECT_EQ(s.mempool, 0u);
    EXPECT_EQ(s.known_peers, 0u);
    EXPECT_EQ(s.live_peers, 0u);
    EXPECT_EQ(s.reachable_nodes, 0u);
    EXPECT_TRUE(s.peer_versions.empty());
    EXPECT_EQ(s.blocks_behind, 0u);
    EXPECT_EQ(s.sync, (SyncState{0, false, 0}));
    EXPECT_FALSE(s.mining);
    EXPECT_EQ(s.mining_hold, "");
    EXPECT_EQ(s.mining_threads, 3u);
    EXPECT_EQ(s.hashrate, 0u);
    // The manual clock has not been advanced since the start, so its present wall time is still
    // the start time.
    EXPECT_EQ(s.started_at, f.clock.wall());
    EXPECT_FALSE(s.tor_proxy);
    EXPECT_FALSE(s.last_dial_error.has_value());
    EXPECT_FALSE(s.upnp_status.has_value());
    EXPECT_TRUE(s.running);

    // A copy stands on its own.
    StatusSnap copy = s;
    // The node changes after both snapshots were taken; they must stay equal to each other, and
    // only a new snapshot may show the error.
    f.change([](node::NodeInner& in) { in.last_dial_error = "dial 10.0.0.1:17893: timed out"; });
    EXPECT_EQ(copy, s);
    EXPECT_EQ(f.snap().last_dial_error, "dial 10.0.0.1:17893: timed out");
}

TEST(StatusSnapshot, MiningHoldAndHashRateOnlyWhileMining) {
    Fixture f;
    struct Case {
        bool mining;
        std::uint8_t hold;
        std::string_view want_hold;
        std::uint64_t want_rate;
    };
    // The first row sets hold 1 and a rate of 777 with mining off, and expects neither to show.
    // Hold 0 gives an empty text even while mining. Hold 3 is the one reason that has the last
    // save error appended.
    const Case cases[] = {
        {false, 1, "", 0},
        {false, 0, "", 0},
        {true, 0, "", 777},
        {true, 1, "waiting to catch up with the network", 777},
        {true, 2, "the chain will not give this node a block template", 777},
        {true, 3, "chain save failing: No space left on device", 777},
    };
    for (const auto& c : cases) {
        // The mining switch is stored directly through the handle, while the other inputs belong
        // to the locked state and go through change().
        f.h->mining->store(c.mining);
        f.change([&](node::NodeInner& in) {
            in.mining_hold = c.hold;
            in.last_save_error = "No space left on device";
            in.hashrate = 777;
        });
        const StatusSnap s = f.snap();
        EXPECT_EQ(s.mining, c.mining);
        // Cast to int because a std::uint8_t would be printed as a character.
        EXPECT_EQ(s.mining_hold, c.want_hold) << int(c.hold);
        EXPECT_EQ(s.hashrate, c.want_rate);
    }
}

TEST(StatusSnapshot, SyncStateFollowsForksAndTheCatchUpTest) {
    // Shared with the callback, which is moved into the node before the loop; writing through this
    // pointer is how each case changes the answer.
    auto behind = std::make_shared<std::pair<bool, std::uint64_t>>(false, 0);
    node::NodeServices svc;
    svc.catchup_behind = [behind](const node::NodeInner&) { return *behind; };
    Fixture f(std::move(svc));
    struct Case {
        const char* name;
        bool reorg;
        bool stalled;
        std::uint64_t rewind;
        std::pair<bool, std::uint64_t> catchup;
        SyncState want;
        std::uint64_t want_behind;
    };
    // The first number of the wanted state is 0 in step, 1 behind, 2 on a fork and 3 on a deep
    // fork, with the border between 500 and 501. A fork outranks being behind: "stalled at 500"
    // also has a catch-up answer of 1, yet the state carries 500 and the 1 shows only in
    // blocks_behind. "behind by 0" counts as in step although its flag is true.
    const Case cases[] = {
        {"in step", false, false, 0, {false, 0}, {0, false, 0}, 0},
        {"behind by 7", false, false, 0, {true, 7}, {1, true, 7}, 7},
        {"behind by 0", false, false, 0, {true, 0}, {0, false, 0}, 0},
        {"stalled at 500", false, true, 500, {true, 1}, {2, false, 500}, 1},
        {"stalled at 501", false, true, 501, {true, 1}, {3, true, 501}, 1},
        {"verifying a branch", true, false, 30, {true, 1}, {2, true, 30}, 1},
        {"verifying a deep branch", true, false, 900, {true, 1}, {3, true, 900}, 1},
    };
    for (const auto& c : cases) {
        *behind = c.catchup;
        // All three fork inputs are set for every case, so nothing carries over from the one
        // before.
        f.change([&](node::NodeInner& in) {
            in.reorg_in_flight->store(c.reorg);
            in.stalled_on_fork = c.stalled;
            in.fork_rewind = c.rewind;
        });
        const StatusSnap s = f.snap();
        EXPECT_EQ(s.sync, c.want) << c.name;
        EXPECT_EQ(s.blocks_behind, c.want_behind) << c.name;
        EXPECT_EQ(s.fork_rewind, c.rewind) << c.name;
    }
}

TEST(StatusSnapshot, LoadingNodeShowsTheRecordAndNoCatchUp) {
    // Counts the calls. The answer of 9 blocks behind would be visible in the snapshot if it were
    // used.
    auto asked = std::make_shared<std::atomic<int>>(0);
    node::NodeServices svc;
    svc.catchup_behind = [asked](const node::NodeInner&) {
        asked->fetch_add(1);
        return std::pair<bool, std::uint64_t>(true, 9);
    };
    Fixture f(std::move(svc));
    // The node has in fact loaded its five blocks; only the flag and the record are set by hand. A
    // snapshot that read the chain in memory would therefore report height 4 and 5 blocks, not the
    // zeros expected below.
    f.change([](node::NodeInner& in) {
        in.loading = true;
        in.loading_tip = std::string(64, 'a');
        in.loading_done = 0;
        in.loading_total = 40;
        in.fork_rewind = 4;
    });
    const StatusSnap s = f.snap();
    EXPECT_TRUE(s.loading);
    EXPECT_EQ(s.tip_hash, std::string(64, 'a'));
    EXPECT_EQ(s.tip_height, 0u) << "no block loaded yet: never below 0";
    EXPECT_EQ(s.blocks, 0u);
    EXPECT_EQ(s.load_total, 40u);
    EXPECT_EQ(s.tip_timestamp, 0u);
    EXPECT_FALSE(s.supply_invariant_ok);
    // The rewind of 4 is passed through even though the state itself is 0.
    EXPECT_EQ(s.sync, (SyncState{0, false, 4}));
    EXPECT_EQ(s.blocks_behind, 0u);
    // The catch-up test must not even be called while loading; ignoring its answer would not be
    // enough.
    EXPECT_EQ(asked->load(), 0);

    // Without a recorded tip the placeholder's own tip is shown.
    f.change([](node::NodeInner& in) { in.loading_tip.clear(); });
    EXPECT_EQ(f.snap().tip_hash, node_test::devnet_chain(kBlocks).tip_hash().fmt());
}

TEST(StatusSnapshot, TorProxyNeedsAProxyAndAConnectionThroughIt) {
    Fixture f;
    struct Case {
        std::optional<p2p::SocksProxy> proxy;
        bool via;
        bool want;
    };
    // Two rows have one condition without the other, and both must give false: a flag left on with
    // no proxy set, and a proxy set but not used for dialling.
    const Case cases[] = {
        {std::nullopt, true, false},
        {std::nullopt, false, false},
        {p2p::SocksProxy{"127.0.0.1:9050"}, false, false},
        {p2p::SocksProxy{"127.0.0.1:9050"}, true, true},
    };
    for (const auto& c : cases) {
        f.change([&](node::NodeInner& in) {
            in.proxy = c.proxy;
            in.dial_via_proxy->store(c.via);
        });
        EXPECT_EQ(f.snap().tor_proxy, c.want);
    }
}

TEST(StatusSnapshot, CheckpointStartedChainHasUnknownCounts) {
    Fixture f;
    EXPECT_TRUE(f.snap().counts_known);
    // The file is written while the node runs and the next snapshot already differs, so the answer
    // is not fixed at the start. One byte of content is enough to turn it.
    storage_test::write_text(f.tmp / "checkpoint-wallet-v3.bin", "x");
    EXPECT_FALSE(f.snap().counts_known);
}

TEST(StatusSnapshot, PeerPlaneAnswersAreTakenFromItsServices) {
    // The callbacks return fixed answers that the node could not have reached by itself, as no
    // peer is connected. The count of known peers is the exception: it comes from the node's own
    // set, filled below with two addresses.
    node::NodeServices svc;
    svc.recent_peer_versions = [](node::NodeInner&, std::uint64_t) {
        return std::map<std::string, std::string>{{"10.0.0.2:17893", "corvantis/2.0.1"}};
    };
    svc.fresh_reachable_count = [](const node::NodeInner&, std::uint64_t) { return std::size_t{3}; };
    svc.live_sessions = [](const node::NodeInner&) { return std::size_t{2}; };
    Fixture f(std::move(svc));
    f.change([](node::NodeInner& in) { in.known_peers = {"10.0.0.2:17893", "10.0.0.3:17893"}; });
    const StatusSnap s = f.snap();
    EXPECT_EQ(s.peer_versions.size(), 1u);
    EXPECT_EQ(s.reachable_nodes, 3u);
    EXPECT_EQ(s.live_peers, 2u);
    EXPECT_EQ(s.known_peers, 2u);
}

}  // namespace

namespace {

// Status keeps the supply verdict and the UTXO root between calls; every
// change of the ledger a node can go through must show on the next call.
TEST(LedgerFacts, FollowEveryChangeOfTheLedger) {
    // One cache serves every call in this test, so a value kept too long shows up as a wrong
    // answer in a later step.
    node::LedgerFactsCache cache;
    consensus::Chain chain = node_test::devnet_chain(kBlocks);
    const types::Hash256 before = chain.state.utxo_root();
    // Captures the chain by reference, so edits and whole assignments to `chain` are seen by the
    // next call.
    auto facts = [&] { return node::ledger_facts(cache, chain); };
    EXPECT_TRUE(facts().supply_ok);
    EXPECT_EQ(facts().utxo_root, before);

    // Index 5 is the sixth block, the one that follows the tip at height 4.
    const consensus::Block next = node_test::devnet_blocks(kBlocks + 1)[kBlocks];
    ASSERT_TRUE(chain.apply_block_inner(next, next.header.timestamp_unix, std::nullopt));
    // The expected root comes from a separately built chain of six blocks, not from the chain that
    // was just extended.
    const types::Hash256 after = node_test::devnet_chain(kBlocks + 1).state.utxo_root();
    // If the block left the root as it was, the next check would pass even with a stale cache.
    ASSERT_NE(after, before);
    EXPECT_EQ(facts().utxo_root, after);
    EXPECT_TRUE(facts().supply_ok);

    // Back on the shorter chain, as a reorganisation or a resync leaves it.
    chain = node_test::devnet_chain(kBlocks);
    EXPECT_EQ(facts().utxo_root, before);

    // Each input of the supply equation, broken and then restored.
    const std::vector<std::pair<std::string_view, std::function<void(ledger::LedgerState&, int)>>> inputs = {
        {"minted", [](ledger::LedgerState& s, int d) { s.minted += static_cast<std::uint64_t>(d); }},
        {"burned", [](ledger::LedgerState& s, int d) { s.burned += static_cast<std::uint64_t>(d); }},
        {"kernel sum", [](ledger::LedgerState& s, int) { s.kernels.sum[0] ^= 0x02; }},
    };
    for (const auto& [name, flip] : inputs) {
        flip(chain.state, 1);
        EXPECT_FALSE(facts().supply_ok) << name;
        flip(chain.state, -1);
        // The false verdict was asked for and may have been kept, so it too must give way once the
        // value is restored.
        EXPECT_TRUE(facts().supply_ok) << name;
    }

    // The same tip with an output gone from under it.
    const crypto::Commitment first = chain.state.utxo.entries().begin()->first;
    ASSERT_TRUE(chain.state.utxo.remove(first));
    EXPECT_NE(facts().utxo_root, before);
    EXPECT_EQ(facts().utxo_root, chain.state.utxo_root());
    // An output has gone while the minted amount is unchanged, so the supply equation no longer
    // balances.
    EXPECT_FALSE(facts().supply_ok);
}

}  // namespace
