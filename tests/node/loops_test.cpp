// The persistence loop and the clock watcher on the injected clock, and
// the tip-change bookkeeping they share with the rest of the node.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "consensus/devnet_fixture.h"
#include "consensus/mempool.h"
#include "consensus/replay.h"
#include "devnet/node_fixture.h"
#include "node/node.h"

namespace {

using namespace std::chrono_literals;
using node::NodeHandle;
using node_test::LogCapture;
using node_test::TempDir;

// Blocks on disk before the node starts. One grow() makes five in memory, so a recorded count of 4
// means unsaved and 5 means saved.
constexpr std::size_t kBlocks = 4;
const std::string kJumpLine = "wall clock jumped — holding mining until a peer confirms the tip";

// A started node on a hand-moved clock, with a peer-book hook that counts its writes and checks
// the node lock during them. The handle is declared last, so it is destroyed before the clock, log
// and directory it was started with.
struct Node {
    TempDir tmp;
    node::ManualClock clock;
    LogCapture log;
    // Shared because the hook given to the node keeps its own copies: the counters live as long as
    // either side holds them.
    std::shared_ptr<std::atomic<int>> peers_saved = std::make_shared<std::atomic<int>>(0);
    // Peer-book writes that ran while the node lock was held.
    std::shared_ptr<std::atomic<int>> written_under_lock = std::make_shared<std::atomic<int>>(0);
    // The node's lock, once started, and the threads that tried it.
    struct Probes {
        // Null until start() has returned. A peer-book write before that is counted but not
        // probed.
        std::atomic<node::PoisonMutex*> mu{nullptr};
        // Guards the thread list, since writes can come from the loop's thread and from the thread
        // running the test.
        std::mutex guard;
        std::vector<std::thread> threads;
    };
    std::shared_ptr<Probes> probes = std::make_shared<Probes>();
    std::optional<NodeHandle> h;

    // Saves the chain, starts the node on it, then publishes the address of its lock to the hook.
    // The hook itself must be set before start(), which takes the options over.
    explicit Node(std::size_t saved_blocks) {
        node_test::save_chain(tmp.path(), saved_blocks);
        auto o = node_test::quiet_options(clock.clocks(), log);
        o.services.persist_peers = [saved = peers_saved, under = written_under_lock,
                                    probes = probes](node::NodeInner&, const std::filesystem::path&) {
            // The hook does no writing itself. It returns the write as a function, and the probe
            // sits in that function because that is the part that must run without the node lock.
            return std::function<void()>([saved, under, probes] {
                // Another thread can take the lock only if the write runs
                // after it; a write under it never sees the probe through.
                if (node::PoisonMutex* mu = probes->mu.load()) {
                    // Held by shared pointer because the wait below may give up while the probe
                    // thread is still blocked. The promise must then outlive this call.
                    auto taken = std::make_shared<std::promise<void>>();
                    std::future<void> done = taken->get_future();
                    {
                        const std::lock_guard g(probes->guard);
                        probes->threads.emplace_back([mu, taken] {
                            node::PoisonLock lock(*mu);
                            taken->set_value();
                        });
                    }
                    // If the writing thread holds the node lock, the probe cannot get it during
                    // the wait, so the full 5 s pass and the write is counted as under the lock.
                    // With the lock free the wait ends as soon as the probe has had it.
                    if (done.wait_for(5s) != std::future_status::ready) under->fetch_add(1);
                }
                // Counted after the probe, so a test that sees the new number here can read
                // written_under_lock as final for that write.
                saved->fetch_add(1);
            });
        };
        auto started = NodeHandle::start(node_test::devnet_config(tmp.path()), std::move(o));
        // Fatal gtest assertions cannot be used in a constructor, so a failed start ends the
        // process.
        if (!started) std::abort();
        h = std::move(started).value();
        probes->mu.store(&h->inner->mu);
    }
    // Both loops are asleep with their deadlines fixed, so that moving the
    // clock now counts against those deadlines.
    void settle() const {
        if (!node_test::eventually([&] { return h->stop->sleepers() == 2; })) std::abort();
    }
    // Shutdown goes first, because its own peer-book write can add one more probe thread. The
    // joins come while the handle still exists, since the probes lock a mutex inside it.
    ~Node() {
        if (h && !h->stop->requested()) (void)h->shutdown();
        const std::lock_guard g(probes->guard);
        for (auto& t : probes->threads) t.join();
    }
    // Adds the next fixture block to the live chain.
    void grow() {
        // Changes the chain in memory and nothing else: no save and no bump_tip. With 4 blocks it
        // asks the fixture for 5 and applies blocks[4].
        node::PoisonLock lock(h->inner->mu);
        auto& chain = h->inner->inner.chain;
        const auto& blocks = node_test::devnet_blocks(chain.block_count() + 1);
        if (!consensus::apply_block_from_own_disk(chain, blocks[chain.block_count()])) std::abort();
    }
    // Runs f on the inner state under the node lock and returns its result by value. f must not
    // take the lock again, so it cannot call grow() or with_inner().
    template <class F>
    auto with_inner(F f) {
        node::PoisonLock lock(h->inner->mu);
        return f(h->inner->inner);
    }
};

TEST(PersistenceLoop, SavesOnItsThirtySecondTimerAndAtTheStop) {
    Node n(kBlocks);
    n.grow();
    ASSERT_EQ(node_test::recorded_blocks(n.tmp.path()), kBlocks);

    // Without this the clock could move before the loop has fixed its deadline, and the 30 s would
    // be counted from a later start.
    n.settle();
    n.clock.advance(29s);
    // Real time for a wrong early save to show itself. The injected clock stays at 29 s meanwhile.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(node_test::recorded_blocks(n.tmp.path()), kBlocks) << "not before 30 s";
    EXPECT_EQ(n.peers_saved->load(), 0);

    // 29 s + 1 s reaches the deadline exactly. The chain and the peer book are waited for
    // separately because they are written one after the other.
    n.clock.advance(1s);
    ASSERT_TRUE(node_test::eventually([&] { return node_test::recorded_blocks(n.tmp.path()) == kBlocks + 1; }));
    ASSERT_TRUE(node_test::eventually([&] { return n.peers_saved->load() == 1; }));
    EXPECT_EQ(n.written_under_lock->load(), 0) << "the timer's pass wrote the peer book under the node lock";

    // The sixth block comes after the timer's pass and the clock does not move again, so the
    // shutdown must be what saves it.
    n.grow();
    ASSERT_TRUE(n.h->shutdown().has_value());
    EXPECT_EQ(node_test::recorded_blocks(n.tmp.path()), kBlocks + 2) << "the stop saves what the timer had not";
    EXPECT_EQ(n.peers_saved->load(), 2);
    EXPECT_EQ(n.written_under_lock->load(), 0) << "the stop wrote the peer book under the node lock";
}

TEST(PersistenceLoop, PassWhileLoadingSavesOnlyThePeerBookAndSkipsOnAPoisonedLock) {
    Node n(kBlocks);
    n.grow();
    n.with_inner([](node::NodeInner& in) { in.loading = true; });
    // The pass is called directly on this thread. The clock is never advanced in this test, so the
    // loop's timer adds no pass of its own.
    node::persist_pass(*n.h->inner);
    EXPECT_EQ(node_test::recorded_blocks(n.tmp.path()), kBlocks) << "a loading node never saves its chain";
    EXPECT_EQ(n.peers_saved->load(), 1);

    n.with_inner([](node::NodeInner& in) { in.loading = false; });
    // Loading is off again, so the poisoned lock is the one thing left to stop the pass. Both
    // numbers must stay where the first pass left them.
    n.h->inner->mu.poison();
    node::persist_pass(*n.h->inner);
    EXPECT_EQ(node_test::recorded_blocks(n.tmp.path()), kBlocks);
    EXPECT_EQ(n.peers_saved->load(), 1);
}

TEST(PersistenceLoop, FailedSaveIsLoggedAndThePeerBookStillSaved) {
    Node n(kBlocks);
    n.grow();
    n.with_inner([&](node::NodeInner& in) { in.datadir = n.tmp / "missing" / "deeper"; });
    // A regular file where the directory should be: every save fails.
    storage_test::write_text(n.tmp / "missing", "not a directory");
    node::persist_pass(*n.h->inner);
    bool warned = false;
    for (const auto& e : n.log.events()) {
        // The text after the prefix is not checked, as it carries the error of the failed save.
        warned |= e.level == node::LogLevel::Warn && e.message.starts_with("persist: ");
    }
    EXPECT_TRUE(warned);
    EXPECT_EQ(n.peers_saved->load(), 1);
    // Puts the real directory back before ~Node shuts the node down, which saves once more.
    n.with_inner([&](node::NodeInner& in) { in.datadir = n.tmp.path(); });
}

// A jump means more than 60 s forward between two readings: 61 counts, 60 does not, and a step
// backwards of any size tried here does not either.
TEST(ClockWatcher, ForwardJumpOfSixtyOneSecondsHoldsMining) {
    struct Case {
        const char* name;
        std::int64_t step;  // wall-clock change between two ticks
        bool jump;
    };
    const Case cases[] = {
        {"61 s forward", 61, true}, {"an hour forward", 3600, true}, {"60 s forward", 60, false},
        {"one tick", 1, false},     {"backwards", -500, false},
    };
    for (const auto& c : cases) {
        Node n(kBlocks);
        const std::uint64_t before = n.clock.wall();
        n.with_inner([&](node::NodeInner& in) {
            // Recognisable values, so the checks can tell a reset from a field left alone.
            // last_clock is set to the same reading to make the step exact.
            in.best_peer_height = 99;
            in.best_peer_seen_at = before;
            in.hold_since = 5;
            in.last_clock = before;
        });
        const std::uint64_t epoch = n.with_inner([](node::NodeInner& in) { return in.tip_epoch->load(); });
        // Added as signed numbers so that the -500 case goes backwards, then turned back to the
        // unsigned clock type.
        const std::uint64_t after = static_cast<std::uint64_t>(static_cast<std::int64_t>(before) + c.step);
        n.clock.set_wall(after);
        node::clock_tick(*n.h->inner);

        // After a jump the peer's report is forgotten, the hold restarts at the new time and the
        // epoch rises by one. Without one, 99, the old time and 5 all survive. The reading moves
        // in every case, also backwards.
        n.with_inner([&](node::NodeInner& in) {
            EXPECT_EQ(in.last_clock, after) << c.name;
            EXPECT_EQ(in.tip_epoch->load(), epoch + (c.jump ? 1 : 0)) << c.name;
            EXPECT_EQ(in.best_peer_height, c.jump ? 0u : 99u) << c.name;
            EXPECT_EQ(in.best_peer_seen_at, c.jump ? 0u : before) << c.name;
            EXPECT_EQ(in.hold_since, c.jump ? after : 5u) << c.name;
        });
        EXPECT_EQ(n.log.count(kJumpLine), c.jump ? 1u : 0u) << c.name;
    }
}

TEST(ClockWatcher, JumpOnAGenesisOnlyChainOnlyMovesTheReading) {
    TempDir tmp;
    node::ManualClock clock;
    LogCapture log;
    auto h = NodeHandle::start(node_test::devnet_config(tmp / "fresh"), node_test::quiet_options(clock.clocks(), log));
    ASSERT_TRUE(h.has_value());
    // Far past the 60 s limit, yet with no blocks after genesis there is no epoch bump and no log
    // line.
    clock.set_wall(clock.wall() + 1000);
    node::clock_tick(*h->inner);
    {
        node::PoisonLock lock(h->inner->mu);
        EXPECT_EQ(h->inner->inner.last_clock, clock.wall());
        EXPECT_EQ(h->inner->inner.tip_epoch->load(), 0u);
    }
    EXPECT_EQ(log.count(kJumpLine), 0u);
    EXPECT_TRUE(h->shutdown().has_value());
}

TEST(ClockWatcher, RunningWatcherSeesTheJumpOnceAndCountsTheHashRate) {
    Node n(kBlocks);
    // Copies the pointer to the counter out under the lock, so the hashes can be added after it is
    // released.
    auto hashes = n.with_inner([](node::NodeInner& in) { return in.hashes_total; });
    hashes->fetch_add(1234);
    n.settle();
    // The wall clock is moved while the watcher sleeps, and the advance then wakes it. One tick
    // sees both the jump and 1234 new hashes, which over one second give a rate of 1234.
    n.clock.set_wall(n.clock.wall() + 120);
    n.clock.advance(1s);
    ASSERT_TRUE(node_test::eventually([&] { return n.log.count(kJumpLine) == 1; }));
    ASSERT_TRUE(
        node_test::eventually([&] { return n.with_inner([](node::NodeInner& in) { return in.hashrate; }) == 1234; }));
    EXPECT_EQ(n.with_inner([](node::NodeInner& in) { return in.tip_epoch->load(); }), 1u);

    // A tick without new hashes: the rate falls to 0; no second jump.
    n.settle();
    // One more second is an ordinary step from the reading the last tick stored, so the jump is
    // not reported again.
    n.clock.advance(1s);
    ASSERT_TRUE(
        node_test::eventually([&] { return n.with_inner([](node::NodeInner& in) { return in.hashrate; }) == 0; }));
    EXPECT_EQ(n.log.count(kJumpLine), 1u);
}

TEST(TipChange, BumpsEpochAndGenerationAndWakesEveryWaiter) {
    Node n(kBlocks);
    auto tip = n.h->tip;
    auto wait_for_next = [tip] {
        node::PoisonLock lock(tip->mu);
        // Read under the tip's lock, so a change after this point is noticed. The end time uses
        // the real clock, because the injected one does not run by itself.
        const std::uint64_t seen = tip->generation;
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (tip->generation == seen && std::chrono::steady_clock::now() < end) lock.wait_for(tip->changed, 10ms);
        return tip->generation;
    };
    auto a = std::async(std::launch::async, wait_for_next);
    auto b = std::async(std::launch::async, wait_for_next);
    // Time for both waiters to record generation 0 before the change.
    std::this_thread::sleep_for(20ms);
    // Moves the clock off its starting value, so that hold_since must have been set by bump_tip to
    // match.
    n.clock.advance(7s);
    n.with_inner([&](node::NodeInner& in) {
        // Set to non-zero values first, so the checks below prove that bump_tip clears them.
        in.stalled_on_fork = true;
        in.fork_rewind = 12;
        in.bump_tip(n.clock.wall(), n.h->inner->log);
        EXPECT_EQ(in.tip_epoch->load(), 1u);
        EXPECT_FALSE(in.stalled_on_fork.load());
        EXPECT_EQ(in.fork_rewind.load(), 0u);
        EXPECT_EQ(in.hold_since, n.clock.wall());
    });
    EXPECT_EQ(a.get(), 1u);
    EXPECT_EQ(b.get(), 1u);
}

TEST(TipChange, RelayFloorSweepsTheMempoolOnceWhenTheChainReachesIt) {
    // On devnet the floor applies from height 40.
    constexpr std::size_t kBelow = 39;
    // 39 blocks have heights 0 to 38, so the next height is 39, one short of the floor. A single
    // grow() makes it 40.
    Node n(kBelow);
    const auto& blocks = node_test::devnet_blocks(kBelow + 1);
    const auto keys = consensus::testing::wallet(3);
    const auto to = consensus::testing::wallet(9).address();
    // Each payment spends the coinbase of a different block, so the three do not conflict and a
    // missing one was dropped for its fee.
    auto tx_paying = [&](std::size_t coin_block, std::uint64_t fee) {
        return consensus::testing::pay(consensus::testing::coinbase_coin(blocks[coin_block], keys), keys, to, 1'000'000,
                                       fee);
    };
    const auto cheap = tx_paying(0, 1'000);
    const auto paying = tx_paying(1, 200'000);
    const auto cheap_later = tx_paying(2, 1'000);
    n.with_inner([&](node::NodeInner& in) {
        EXPECT_EQ(in.mempool.insert_checked(cheap, n.clock.wall()), consensus::InsertOutcome::Inserted);
        EXPECT_EQ(in.mempool.insert_checked(paying, n.clock.wall()), consensus::InsertOutcome::Inserted);
        in.bump_tip(n.clock.wall(), n.h->inner->log);
        EXPECT_FALSE(in.relay_floor_active) << "next height 39: below the floor";
        EXPECT_EQ(in.mempool.size(), 2u);
    });
    // Adds the block without telling the pool. The sweep happens in the bump_tip that follows.
    n.grow();
    n.with_inner([&](node::NodeInner& in) {
        in.bump_tip(n.clock.wall(), n.h->inner->log);
        EXPECT_TRUE(in.relay_floor_active);
        EXPECT_FALSE(in.mempool.contains(consensus::pool_id(cheap)));
        EXPECT_TRUE(in.mempool.contains(consensus::pool_id(paying)));
        // Later tip changes do not sweep again.
        EXPECT_EQ(in.mempool.insert_checked(cheap_later, n.clock.wall()), consensus::InsertOutcome::Inserted);
        // The floor is already marked active, so this change leaves the cheap payment in place. It
        // is the switch from inactive to active that sweeps.
        in.bump_tip(n.clock.wall(), n.h->inner->log);
        EXPECT_TRUE(in.mempool.contains(consensus::pool_id(cheap_later)));
    });
    EXPECT_EQ(n.log.count("relay floor active: dropped 1 mempool tx(s) below it"), 1u);
}

}  // namespace
