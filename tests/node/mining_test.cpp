// The mining loop: hold rules, the cycle on one to several threads, the
// interrupt, the GPU switch and the checks a found block meets.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "consensus/devnet_fixture.h"
#include "consensus/template.h"
#include "devnet/node_fixture.h"
#include "devnet/peer_fixture.h"
#include "devnet/start_probe.h"
#include "node/mining.h"
#include "node/node.h"
#include "node/rpc/dispatch.h"
#include "node/rpc/records.h"
#include "p2p/wire.h"
#include "types/thread_priority.h"

namespace {

using namespace std::chrono_literals;
using node::runtime::CycleEnd;

// A node state with mining switched on, for tests that call the mining functions themselves. The
// clocks are declared before the state and the shutdown because members are initialised in that
// order and both are built from them.
struct Miner {
    node::Clocks clocks;
    node_test::LogCapture log;
    node_test::TempDir dir;
    std::shared_ptr<node::NodeState> state;
    std::shared_ptr<node::Shutdown> shutdown;
    // The peers' ends of the session sockets, closed by the destructor. The near ends are handed
    // to the sessions.
    std::vector<int> far_ends;

    explicit Miner(std::size_t blocks, node::Clocks c = node::system_clocks(),
                   std::shared_ptr<const node::NodeServices> services = nullptr)
        : clocks(std::move(c)),
          state(peer_test::bare_state(clocks, log.sink(), node_test::devnet_chain(blocks), std::move(services))),
          shutdown(std::make_shared<node::Shutdown>(clocks)) {
        node::PoisonLock lock(state->mu);
        node::NodeInner& n = state->inner;
        n.miner = consensus::testing::wallet(7).address();
        n.datadir = dir.path();
        n.mining->store(true);
        // Reading and hold both start at the current time, so a fresh Miner sees no clock jump but
        // does have a fresh hold. On devnet without sessions that hold does not stop mining.
        n.last_clock = clocks.wall();
        n.hold_since = clocks.wall();
    }
    ~Miner() {
        for (int fd : far_ends) ::close(fd);
    }
    // Runs f under the node lock and returns its result by value. Calls must not be nested, since
    // the lock may not be taken twice by one thread.
    template <class F>
    auto locked(F&& f) {
        node::PoisonLock lock(state->mu);
        return f(state->inner);
    }
    void add_session(const std::string& key) {
        int fds[2];
        // A socket pair gives the session a real connected stream without any network. A test can
        // read from the far end what the node sends.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
        far_ends.push_back(fds[1]);
        locked([&](node::NodeInner& n) { n.sessions->insert(key, p2p::TcpStream(fds[0]), true, false); });
    }
    // Cycles until a block was found (at most `limit` cycles).
    bool mine_one(std::size_t limit = 200) {
        // One MinerThread is kept for all the cycles of a call.
        node::runtime::MinerThread thread;
        const auto found = [&] { return locked([](node::NodeInner& n) { return n.blocks_found->load(); }); };
        const std::uint64_t before = found();
        // A cycle may end without a block, so success is read from the counter and not from the
        // cycle's result. The limit keeps a miner that is held back from looping forever.
        for (std::size_t i = 0; i < limit && found() == before; ++i) {
            if (node::runtime::mining_cycle(*state, shutdown, thread) == CycleEnd::stop) return false;
        }
        return found() > before;
    }
};

TEST(Mining, CatchUpRules) {
    struct Case {
        const char* name;
        types::NetworkId network;
        std::size_t blocks;
        bool session;
        std::function<void(node::NodeInner&, std::uint64_t now)> setup;
        // Whether to hold, and how many blocks behind to report. A hold without a known peer
        // height reports 1.
        std::pair<bool, std::uint64_t> expected;
    };
    using types::NetworkId;
    const auto none = [](node::NodeInner&, std::uint64_t) {};
    // One second past the 600 s hold, so the hold has just run out. The case with exactly 600 s
    // still holds.
    const auto old_hold = [](node::NodeInner& n, std::uint64_t now) { n.hold_since = now - 601; };
    const std::vector<Case> cases = {
        {"devnet without sessions mines at once", NetworkId::Devnet, 12, false, none, {false, 0}},
        {"devnet with a session and a fresh hold", NetworkId::Devnet, 12, true, none, {true, 1}},
        {"stalled on a fork",
         NetworkId::Devnet,
         12,
         false,
         [](node::NodeInner& n, std::uint64_t) { n.stalled_on_fork.store(true); },
         {true, 1}},
        {"branch being verified",
         NetworkId::Devnet,
         12,
         false,
         [](node::NodeInner& n, std::uint64_t) { n.reorg_in_flight->store(true); },
         {true, 1}},
        {"mainnet, hold 600 s ago",
         NetworkId::Mainnet,
         12,
         false,
         [](node::NodeInner& n, std::uint64_t now) { n.hold_since = now - 600; },
         {true, 1}},
        {"mainnet, hold 601 s ago", NetworkId::Mainnet, 12, false, old_hold, {false, 0}},
        {"mainnet genesis only", NetworkId::Mainnet, 0, false, none, {false, 0}},
        {"peer five blocks higher",
         NetworkId::Mainnet,
         12,
         false,
         [](node::NodeInner& n, std::uint64_t now) {
             // 12 blocks put our tip at height 11, so a peer at 16 is 5 ahead. A report 120 s old
             // is the oldest that still counts.
             n.best_peer_height = 16;
             n.best_peer_seen_at = now - 120;
         },
         {true, 5}},
        {"peer at our height",
         NetworkId::Mainnet,
         12,
         false,
         [](node::NodeInner& n, std::uint64_t now) {
             // A fresh report of our own height lifts the hold at once, even though hold_since is
             // still the current time here.
             n.best_peer_height = 11;
             n.best_peer_seen_at = now;
         },
         {false, 0}},
        {"peer report too old counts for nothing",
         NetworkId::Mainnet,
         12,
         false,
         [](node::NodeInner& n, std::uint64_t now) {
             // At 121 s the report is ignored. The hold is also aged to 601 s, or it would give
             // {true, 1} and hide what became of the report.
             n.best_peer_height = 16;
             n.best_peer_seen_at = now - 121;
             n.hold_since = now - 601;
         },
         {false, 0}},
        {"peer report in the future is fresh",
         NetworkId::Mainnet,
         12,
         false,
         [](node::NodeInner& n, std::uint64_t now) {
             // A report time ahead of our clock must not wrap round to a huge age when subtracted.
             // It counts as fresh, and 13 - 11 gives 2.
             n.best_peer_height = 13;
             n.best_peer_seen_at = now + 50;
         },
         {true, 2}},
    };
    for (const Case& c : cases) {
        Miner m(c.blocks);
        if (c.session) m.add_session("out:x");
        const std::uint64_t now = 1'800'000'000;
        m.locked([&](node::NodeInner& n) {
            // Only the network field changes. The blocks stay the devnet fixture's, which is
            // enough because the rule is asked directly and nothing is mined.
            n.network = c.network;
            // The default is a hold that has just begun. It is set before the case's own setup so
            // that the setup can replace it.
            n.hold_since = now;
            c.setup(n, now);
            EXPECT_EQ(node::runtime::catchup_behind(n, now), c.expected) << c.name;
        });
    }
}

TEST(Mining, ThreadSettingIsClamped) {
    Miner m(0);
    // A handle put together by hand around the bare state, so the setters can be tried without
    // starting a node.
    node::NodeHandle h;
    h.inner = m.state;
    for (const auto& [asked, stored] :
         std::vector<std::pair<std::size_t, std::size_t>>{{0, 1}, {3, 3}, {64, 64}, {100, 64}}) {
        // The range is 1 to 64: 0 becomes 1 and 100 becomes 64. The log must name the stored
        // number, not the one asked for.
        h.set_mining_threads(asked);
        EXPECT_EQ(m.locked([](node::NodeInner& n) { return n.mining_threads->load(); }), stored) << asked;
        EXPECT_TRUE(m.log.has(node::LogLevel::Info, "mining threads set to " + std::to_string(stored)));
    }
    h.set_gpu_mining(true);
    EXPECT_TRUE(m.state->gpu_mining->load());
    EXPECT_TRUE(m.log.has(node::LogLevel::Info, "GPU mining on"));
    h.set_gpu_mining(false);
    EXPECT_TRUE(m.log.has(node::LogLevel::Info, "GPU mining off"));
}

TEST(Mining, DevnetCyclesMineOnOneToSeveralThreads) {
    // One worker, two and four must all end in the same result: a single new block on top of the
    // fixture's twelve.
    for (const std::size_t threads : {1u, 2u, 4u}) {
        Miner m(12);
        m.locked([&](node::NodeInner& n) { n.mining_threads->store(threads); });
        ASSERT_TRUE(m.mine_one()) << threads;
        m.locked([&](node::NodeInner& n) {
            const consensus::Block& tip = n.chain.blocks.back();
            // The fixture's blocks have heights 0 to 11, so the mined one is 12. The exact hash
            // count depends on luck, hence only a lower bound.
            EXPECT_EQ(tip.header.height, 12u) << threads;
            EXPECT_GE(n.hashes_total->load(), 1u) << threads;
            EXPECT_EQ(n.mining_hold, 0u);
            EXPECT_EQ(n.tip_epoch->load(), 1u);
            EXPECT_TRUE(
                m.log.has(node::LogLevel::Info, "mined block 12 hash=" + tip.hash().fmt() +
                                                    " kernels=1 difficulty=" + std::to_string(tip.header.difficulty)))
                << threads;
        });
        // The chain was given to the state in memory, so 13 blocks on disk show that the found
        // block was saved before mine_one returned.
        EXPECT_EQ(node_test::recorded_blocks(m.dir.path()), 13u) << threads;
    }
}

TEST(Mining, PooledTransactionsAreMined) {
    Miner m(12);
    const auto& blocks = node_test::devnet_blocks(12);
    // Spends the coinbase of the first block, which belongs to wallet 3, and pays wallet 5 with a
    // fee of 1,000,000.
    const ledger::Transaction tx = consensus::testing::pay(
        consensus::testing::coinbase_coin(blocks[0], consensus::testing::wallet(3)), consensus::testing::wallet(3),
        consensus::testing::wallet(5).address(), 1'000'000, 1'000'000);
    m.locked(
        [&](node::NodeInner& n) { ASSERT_EQ(n.mempool.insert_checked(tx, 1), consensus::InsertOutcome::Inserted); });
    ASSERT_TRUE(m.mine_one());
    m.locked([&](node::NodeInner& n) {
        EXPECT_EQ(n.mempool.size(), 0u);
        // One kernel for the coinbase and one for the payment. An empty block has one, as the log
        // line in the test above shows.
        EXPECT_EQ(n.chain.blocks.back().body.kernels.size(), 2u);
    });
}

TEST(Mining, HoldsAndIdling) {
    struct Case {
        const char* name;
        std::function<void(node::NodeInner&)> setup;
        // The reason code the cycle leaves behind: 2 without a payout address, 1 while behind or
        // stalled.
        std::uint8_t hold;
        std::string line;  // debug line expected, empty: none
    };
    const std::vector<Case> cases = {
        {"no payout address", [](node::NodeInner& n) { n.miner.reset(); }, 2, ""},
        {"stalled on a fork", [](node::NodeInner& n) { n.stalled_on_fork.store(true); }, 1,
         "holding off mining \u2014 1 block(s) behind a peer"},
        // Switched off, the loop idles and keeps the last hold reason.
        {"switched off",
         [](node::NodeInner& n) {
             n.mining->store(false);
             // Set beforehand to a value the cycle would have to overwrite, which shows that a
             // switched-off loop leaves it alone.
             n.mining_hold = 1;
         },
         1, ""},
    };
    for (const Case& c : cases) {
        Miner m(12);
        m.locked(c.setup);
        node::runtime::MinerThread thread;
        // Holding is not a reason to leave the loop. The cycle returns next, with no hash tried
        // and the chain still at 12 blocks.
        EXPECT_EQ(node::runtime::mining_cycle(*m.state, m.shutdown, thread), CycleEnd::next) << c.name;
        m.locked([&](node::NodeInner& n) {
            EXPECT_EQ(n.mining_hold, c.hold) << c.name;
            EXPECT_EQ(n.hashes_total->load(), 0u) << c.name;
            EXPECT_EQ(n.chain.blocks.size(), 12u) << c.name;
        });
        if (!c.line.empty()) {
            EXPECT_TRUE(m.log.has(node::LogLevel::Debug, c.line)) << c.name;
        }
        // Being held back is a normal state, so nothing may be logged as a warning.
        for (const auto& e : m.log.events()) EXPECT_NE(e.level, node::LogLevel::Warn) << c.name << ": " << e.message;
        // A requested stop ends the thread from any wait.
        m.shutdown->request();
        // The hold from the setup is still in force, so the stop must win over it or the thread
        // would go on waiting.
        EXPECT_EQ(node::runtime::mining_cycle(*m.state, m.shutdown, thread), CycleEnd::stop) << c.name;
    }
}

// A template is built from a copy taken under the lock and checked under a
// second hold: only a build on the current tip and payout is taken, and only
// then does the pool drop what the build found unusable.
TEST(Mining, ATemplateIsTakenOnlyOnTheTipAndPayoutItWasDraftedFrom) {
    // One block more than the chain gets: blocks[12] is the valid successor that the moved-tip
    // case applies.
    const auto& blocks = node_test::devnet_blocks(13);
    const ledger::Transaction pooled = consensus::testing::pay(
        consensus::testing::coinbase_coin(blocks[0], consensus::testing::wallet(3)), consensus::testing::wallet(3),
        consensus::testing::wallet(5).address(), 1'000'000, 1'000'000);
    struct Case {
        const char* name;
        // Runs between the draft and the taking, where the node lock is free and other threads
        // could change the state.
        std::function<void(node::NodeInner&)> meanwhile;
        bool fails;  // the build itself failed
        bool stale;
    };
    const std::vector<Case> cases = {
        {"nothing moved", [](node::NodeInner&) {}, false, false},
        {"the build failed", [](node::NodeInner&) {}, true, false},
        {"the tip moved",
         [&](node::NodeInner& n) {
             ASSERT_TRUE(n.chain.apply_block_inner(blocks[12], blocks[12].header.timestamp_unix, std::nullopt));
         },
         false, true},
        {"the payout changed", [](node::NodeInner& n) { n.miner = consensus::testing::wallet(8).address(); }, false,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Miner m(12);
        m.locked([&](node::NodeInner& n) {
            ASSERT_EQ(n.mempool.insert_checked(pooled, 1), consensus::InsertOutcome::Inserted);
        });
        // The draft is taken in one hold of the lock and the build below runs with the lock free,
        // as the mining loop does it.
        auto draft = m.locked([](node::NodeInner& n) { return node::runtime::draft_template(n); });
        ASSERT_TRUE(draft);
        ASSERT_EQ(draft->candidates.size(), 1u);
        ASSERT_EQ(draft->base.parent, m.locked([](node::NodeInner& n) { return n.chain.tip_hash(); }));
        auto built = consensus::build_template_filtering(draft->base, draft->payout, {}, m.clocks.wall());
        ASSERT_TRUE(built);
        // As if the build had found the pooled payment unusable.
        built->rejected.push_back(consensus::pool_id(pooled));
        // Wrapped in a Result so that one case can swap the good template for a failure.
        types::Result<consensus::FilteredTemplate, consensus::ConsensusError> result = std::move(built).value();
        if (c.fails) result = types::fail(consensus::ConsensusError::of(consensus::ConsensusError::Kind::BadPrev));
        // Copied now, because the result is moved into take_template and cannot be read
        // afterwards.
        const consensus::BlockTemplate expected = result ? result->block_template : consensus::BlockTemplate{};
        m.locked(c.meanwhile);
        const auto taken = m.locked([&](node::NodeInner& n) {
            return node::runtime::take_template(n, *draft, std::move(result), m.state->log);
        });
        EXPECT_EQ(taken.stale, c.stale);
        // Work comes back only when the build succeeded and is not stale. A failed build is not
        // stale: it gives no work and a warning instead.
        EXPECT_EQ(taken.work.has_value(), !c.stale && !c.fails);
        if (taken.work) {
            EXPECT_EQ(*taken.work, expected);
        }
        // Rejections judged on a ledger the chain left are not acted on.
        EXPECT_EQ(m.locked([](node::NodeInner& n) { return n.mempool.size(); }), c.stale || c.fails ? 1u : 0u);
        EXPECT_EQ(
            m.log.has(node::LogLevel::Warn,
                      "template: " + consensus::ConsensusError::of(consensus::ConsensusError::Kind::BadPrev).message()),
            c.fails);
    }
}

// On mainnet's genesis chain a nonce takes thousands of 32 MiB hashes, so
// the search is always still running when the test interrupts it.
TEST(Mining, SearchStopsWithinAFewHashes) {
    struct Case {
        const char* name;
        std::function<void(Miner&, node::ManualClock&)> interrupt;
    };
    const std::vector<Case> cases = {
        {"tip change",
         [](Miner& m, node::ManualClock&) { m.locked([](node::NodeInner& n) { n.tip_epoch->fetch_add(1); }); }},
        {"switched off",
         [](Miner& m, node::ManualClock&) { m.locked([](node::NodeInner& n) { n.mining->store(false); }); }},
        {"stop", [](Miner& m, node::ManualClock&) { m.shutdown->request(); }},
        {"clock jump", [](Miner&, node::ManualClock& clock) { clock.set_wall(clock.wall() + 61); }},
    };
    for (const Case& c : cases) {
        // Declared before the Miner, which holds its clocks. The wall time stands still until the
        // test moves it, so no jump can occur by chance.
        node::ManualClock clock(1'800'000'000);
        Miner m(0, clock.clocks());
        m.locked([](node::NodeInner& n) {
            // Swaps the devnet chain for mainnet's, with its costlier proof of work. The network
            // field must change along with the chain.
            n.chain = consensus::testing::fresh_chain(types::NetworkId::Mainnet);
            n.network = types::NetworkId::Mainnet;
            n.mining_threads->store(2);
        });
        std::atomic<bool> ended{false};
        // The cycle blocks until its search ends, so it gets its own thread and the interrupt
        // comes from this one.
        std::thread cycle([&] {
            node::runtime::MinerThread thread;
            // An interrupted search gives next in every case, the stop included. The stop is then
            // met at the start of the following cycle.
            EXPECT_EQ(node::runtime::mining_cycle(*m.state, m.shutdown, thread), CycleEnd::next) << c.name;
            ended.store(true);
        });
        const auto hashes = [&] { return m.locked([](node::NodeInner& n) { return n.hashes_total->load(); }); };
        // Two hashes counted prove that the workers are really searching, so the interrupt hits a
        // running search and not its setup.
        ASSERT_TRUE(node_test::eventually([&] { return hashes() >= 2; }, 30s)) << c.name;
        EXPECT_FALSE(ended.load()) << c.name;
        c.interrupt(m, clock);
        EXPECT_TRUE(node_test::eventually([&] { return ended.load(); }, 30s)) << c.name;
        cycle.join();
        // At most 8 tries per worker after the last check, plus the ones
        // under way when it fired.
        const std::uint64_t at_stop = hashes();
        // Read twice after the cycle has ended. An unchanged count shows that no worker went on
        // hashing behind it.
        EXPECT_EQ(m.locked([](node::NodeInner& n) { return n.blocks_found->load(); }), 0u) << c.name;
        EXPECT_EQ(hashes(), at_stop) << c.name;
    }
}

// The RPC's single-block request searches outside the loop; the stop must
// end it too, or a node with a mine_one running could not shut down.
TEST(Mining, MineOneRequestEndsAtTheStop) {
    node::ManualClock clock(1'800'000'000);
    Miner m(0, clock.clocks());
    m.locked([](node::NodeInner& n) {
        n.chain = consensus::testing::fresh_chain(types::NetworkId::Mainnet);
        n.network = types::NetworkId::Mainnet;
    });
    node::rpc::MethodContext ctx;
    // The request learns of the stop through this pointer. The loop's own check does not cover it,
    // since no loop runs here.
    ctx.shutdown = m.shutdown;
    auto req = node::rpc::read_request(R"({"method":"mine_one","id":1})");
    ASSERT_TRUE(req.has_value());
    std::atomic<bool> ended{false};
    std::string answer;
    std::thread rpc([&] {
        auto res = node::rpc::dispatch(*req, *m.state, ctx);
        // A dispatch without a result is written down as a text of its own, so the final
        // comparison can tell it from an answer that carries an error.
        answer = res ? node::rpc::write_response(*res) : "<abandoned>";
        ended.store(true);
    });
    // The flag shows that the request has begun. The pause after it lets the search get under way,
    // and the request must still be running then.
    EXPECT_TRUE(node_test::eventually([&] { return ctx.mining_one->load(); }, 10s));
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(ended.load());
    m.shutdown->request();
    EXPECT_TRUE(node_test::eventually([&] { return ended.load(); }, 30s));
    rpc.join();
    // The caller gets a regular answer with its id and an error, not a dropped request, and the
    // chain stays empty.
    EXPECT_EQ(answer, R"({"result":null,"error":"node shutdown requested","id":1})");
    m.locked([](node::NodeInner& n) { EXPECT_EQ(n.chain.block_count(), 0u); });
}

TEST(Mining, GpuSwitchMinesThroughWhicheverHasherExists) {
    Miner m(12);
    // Set directly on the state, so the test does not depend on whether the machine has a GPU.
    m.state->gpu_mining->store(true);
    m.locked([](node::NodeInner& n) { n.mining_threads->store(2); });
    ASSERT_TRUE(m.mine_one());
    // The switch must stay on whichever hasher did the work, and at least one batch must have gone
    // through the GPU path.
    EXPECT_TRUE(m.state->gpu_mining->load());
    EXPECT_GE(m.state->gpu_batches->load(), 1u);
    bool announced = false;
    // Only the prefix is compared, because what follows depends on the machine.
    for (const auto& e : m.log.events()) announced = announced || e.message.starts_with("GPU mining on ");
    EXPECT_TRUE(announced);
    m.locked([](node::NodeInner& n) { EXPECT_EQ(n.chain.blocks.back().header.height, 12u); });
}

TEST(Mining, FoundBlockChecksBeforeApplying) {
    struct Case {
        const char* name;
        // Changes the node or the template after the template was built and before its solution is
        // handed in.
        std::function<void(Miner&, consensus::BlockTemplate&)> setup;
        CycleEnd end;
        bool applied;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"sound", [](Miner&, consensus::BlockTemplate&) {}, CycleEnd::next, true, "mined block 12 hash="},
        {"tip moved",
         [](Miner& m, consensus::BlockTemplate&) {
             m.locked([&](node::NodeInner& n) {
                 // Another wallet's block takes height 12 first, so the template's parent is no
                 // longer the tip.
                 auto b = consensus::testing::mine_next(n.chain, consensus::testing::wallet(9).address());
                 ASSERT_TRUE(n.chain.apply_block_inner(std::move(b), m.clocks.wall(), std::nullopt));
             });
         },
         CycleEnd::next, false, "template went stale before submission, discarding"},
        {"clock jumped",
         [](Miner& m, consensus::BlockTemplate&) {
             // Moving the last reading back by 61 s looks the same to the check as the wall clock
             // jumping forward, and needs no injected clock.
             m.locked([&](node::NodeInner& n) { n.last_clock = m.clocks.wall() - 61; });
         },
         CycleEnd::next, false, "discarding block found after a clock jump"},
        {"behind",
         [](Miner& m, consensus::BlockTemplate&) {
             // The same flag that holds the loop back must also stop a block whose search had
             // begun earlier.
             m.locked([](node::NodeInner& n) { n.stalled_on_fork.store(true); });
         },
         CycleEnd::next, false, "discarding block found while we should not have been mining"},
        {"refused by the chain",
         [](Miner&, consensus::BlockTemplate& t) { t.candidate.header.utxo_root.bytes[0] ^= 1; }, CycleEnd::next, false,
         "our own block was rejected: "},
        {"stopping", [](Miner& m, consensus::BlockTemplate&) { m.shutdown->request(); }, CycleEnd::stop, false, ""},
    };
    for (const Case& c : cases) {
        Miner m(12);
        consensus::BlockTemplate tmpl = m.locked([&](node::NodeInner& n) {
            auto built = consensus::build_template_filtering(n.chain, *n.miner, {}, m.clocks.wall());
            if (!built) std::abort();
            return built->block_template;
        });
        // The setup runs before the block is solved. The case that flips a bit of the UTXO root
        // therefore still has valid work, and the chain refuses it for the root.
        c.setup(m, tmpl);
        consensus::Block solved = tmpl.candidate;
        consensus::testing::mine(solved, consensus::pow_params(types::NetworkId::Devnet));
        const std::uint64_t epoch = m.locked([](node::NodeInner& n) { return n.tip_epoch->load(); });
        // Just the template and the nonce are handed over; the solved copy above serves to find
        // the nonce and to compare hashes later.
        EXPECT_EQ(node::runtime::submit_found(*m.state, *m.shutdown, tmpl, solved.header.nonce), c.end) << c.name;
        m.locked([&](node::NodeInner& n) {
            EXPECT_EQ(n.blocks_found->load(), c.applied ? 1u : 0u) << c.name;
            EXPECT_EQ(n.chain.blocks.back().hash() == solved.hash(), c.applied) << c.name;
            if (c.applied) {
                EXPECT_EQ(n.tip_epoch->load(), epoch + 1) << c.name;
            }
            // Compared as a string because == on two char pointers compares addresses. After the
            // discard the reading is brought up to date, so the same jump does not cost the next
            // block too.
            if (c.name == std::string("clock jumped")) {
                EXPECT_EQ(n.last_clock, m.clocks.wall()) << c.name;
            }
        });
        if (!c.line.empty()) {
            bool seen = false;
            // Compared by prefix, since a hash or an error text may follow.
            for (const auto& e : m.log.events()) seen = seen || e.message.starts_with(c.line);
            EXPECT_TRUE(seen) << c.name;
        }
    }
}

// A block mined here is announced by writers started once the node lock is
// let go, on the loop's path and on the RPC's, and still after its save.
TEST(Mining, AMinedBlockIsAnnouncedWithTheLockFree) {
    struct Case {
        const char* name;
        // Two ways to the same block: a solved template given to submit_found, and a mine_one
        // request through dispatch.
        std::function<void(Miner&)> mine;
    };
    const std::vector<Case> cases = {
        {"found by the loop",
         [](Miner& m) {
             consensus::BlockTemplate tmpl = m.locked([&](node::NodeInner& n) {
                 auto built = consensus::build_template_filtering(n.chain, *n.miner, {}, m.clocks.wall());
                 if (!built) std::abort();
                 return built->block_template;
             });
             consensus::Block solved = tmpl.candidate;
             consensus::testing::mine(solved, consensus::pow_params(types::NetworkId::Devnet));
             EXPECT_EQ(node::runtime::submit_found(*m.state, *m.shutdown, tmpl, solved.header.nonce), CycleEnd::next);
         }},
        {"mined through the RPC",
         [](Miner& m) {
             auto req = node::rpc::read_request(R"({"method":"mine_one","id":1})");
             ASSERT_TRUE(req.has_value());
             node::rpc::MethodContext ctx;
             const auto res = node::rpc::dispatch(*req, *m.state, ctx);
             ASSERT_TRUE(res.has_value());
             EXPECT_NE(node::rpc::write_response(*res).find(R"("height":12)"), std::string::npos);
         }},
    };
    auto services = std::make_shared<node::NodeServices>();
    // Fills in the services that talk to peers. Without them the bare state would have nothing to
    // announce a block with.
    node::install_peer_plane(*services);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Miner m(12, node::system_clocks(), services);
        m.add_session("out:peer");
        // The peer confirms our tip, so a found block is not held back.
        m.locked([&](node::NodeInner& n) {
            // Height 11 is the tip of 12 blocks. With a session and a fresh hold but no such
            // report, the rule gives {true, 1} and the found block would be discarded.
            n.best_peer_height = 11;
            n.best_peer_seen_at = m.clocks.wall();
        });
        // Installed before mining, so that it sees the writer start and records whether the node
        // lock was held then.
        const auto probe = node_test::StartProbe::install(m.state);
        c.mine(m);
        EXPECT_EQ(node_test::recorded_blocks(m.dir.path()), 13u) << "announced before it was saved";
        // Reads through a duplicate descriptor, so the stream has one of its own and the
        // destructor can still close the original. The timeout turns a missing announcement into a
        // failure instead of a hang.
        p2p::TcpStream far(::dup(m.far_ends.back()));
        (void)far.set_read_timeout(5s);
        p2p::StreamSource src(far);
        p2p::BufReader r(src, 1 << 16);
        const auto inv = p2p::read_msg(r);
        ASSERT_TRUE(inv && inv->is<p2p::PeerMsg::InvBlock>());
        EXPECT_EQ(inv->get<p2p::PeerMsg::InvBlock>()->height, 12u);
        // The probe must be finished before its lists are read. Exactly one writer may have
        // started, and none with the lock held.
        probe->join();
        EXPECT_EQ(probe->started(), std::vector<std::string>{"announce out:peer"});
        EXPECT_EQ(probe->held(), std::vector<std::string>{}) << "the writer started under the node lock";
        // The pointer to the workers is copied out under the lock and the join runs without it, so
        // a worker that needs the lock can still finish.
        EXPECT_TRUE(m.locked([](node::NodeInner& n) { return n.workers; })->join_all_bounded().has_value());
    }
}

// The search runs beside the loop thread, below its priority; what it
// finds, and a failure it throws, come back to the loop as before.
TEST(Mining, TheSearchRunsBelowTheLoopThreadAndHandsBackItsEnd) {
    struct Case {
        const char* what;
        crypto::pow::SearchResult result;
        bool throws;
    };
    const Case cases[] = {{"a find", crypto::pow::Found{42, {}}, false},
                          {"nothing found", std::nullopt, false},
                          {"a failure", std::nullopt, true}};
    // The loop thread's priority and id, taken before any search, are what the later checks
    // compare with.
    const int loop_nice = types::thread_nice();
    const pid_t loop_tid = gettid();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Not a possible nice value, and the id below starts as the loop's own. If the search
        // never ran, the checks would fail rather than pass on leftovers.
        int search_nice = -100;
        bool search_background = false;
        pid_t search_tid = loop_tid;
        const auto search = [&]() -> crypto::pow::SearchResult {
            search_nice = types::thread_nice();
            search_background = types::thread_is_background();
            search_tid = gettid();
            // Thrown on the search thread. It has to be carried over and thrown again in the
            // caller, because an exception that leaves a thread's function ends the process.
            if (c.throws) throw std::runtime_error("no memory for the hasher");
            return c.result;
        };
        if (c.throws) {
            EXPECT_THROW((void)node::runtime::search_below(search), std::runtime_error);
        } else {
            const crypto::pow::SearchResult found = node::runtime::search_below(search);
            ASSERT_EQ(found.has_value(), c.result.has_value());
            if (found) {
                EXPECT_EQ(found->nonce, c.result->nonce);
            }
        }
        EXPECT_NE(search_tid, loop_tid) << "the loop thread searched itself";
        // Nice values stop at 19, the lowest priority, so a loop thread already near it gets a
        // smaller step.
        EXPECT_EQ(search_nice, std::min(loop_nice + types::kBackgroundNiceSteps, 19));
        EXPECT_TRUE(search_background);
        // Lowering the loop thread itself would not do: Linux normally lets an unprivileged thread
        // lower its priority but not raise it again.
        EXPECT_EQ(types::thread_nice(), loop_nice) << "the loop thread was lowered";
        EXPECT_FALSE(types::thread_is_background()) << "the loop thread was lowered";
    }
}

TEST(Mining, LoopMinesUntilTheStop) {
    Miner m(12);
    m.locked([](node::NodeInner& n) { n.mining_threads->store(2); });
    std::thread loop([&] { node::runtime::mining_loop(m.state, m.shutdown); });
    // Three blocks show that the loop goes on after a find, building each time on the block it has
    // just added.
    EXPECT_TRUE(node_test::eventually(
        [&] { return m.locked([](node::NodeInner& n) { return n.blocks_found->load(); }) >= 3; }, 60s));
    m.shutdown->request();
    loop.join();
    // Devnet hashing takes 1 MiB per thread, so two threads make 2 MiB in total.
    EXPECT_TRUE(
        m.log.has(node::LogLevel::Info, "mining loop started \u2014 2 thread(s), 1 MiB per thread, 2 MiB total"));
    // Read after the join, when nothing mines any more. Every block counted as found must be on
    // the chain: three finds, for example, make 15 blocks.
    m.locked([](node::NodeInner& n) { EXPECT_EQ(n.chain.blocks.size(), 12u + n.blocks_found->load()); });
}

}  // namespace
