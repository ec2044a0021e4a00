// The worker registry: threads joined as they end, panics collected, the
// bounded join, threads that the stop has to interrupt (a nonce search), and
// threads that wait for the next job once theirs ended.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "crypto/pow.h"
#include "devnet/node_fixture.h"
#include "node/clock.h"
#include "node/shutdown.h"
#include "node/workers.h"

namespace {

using namespace std::chrono_literals;
using node::NodeError;
using node::Workers;

TEST(Workers, JobsRunAndEndedThreadsAreReaped) {
    Workers w;
    std::atomic<int> ran{0};
    for (int i = 0; i < 4; ++i) w.spawn("job", [&] { ran.fetch_add(1); });
    ASSERT_TRUE(node_test::eventually([&] { return ran.load() == 4; }));
    ASSERT_TRUE(node_test::eventually([&] {
        w.reap_finished();
        return w.outstanding() == 0;
    }));
    auto joined = w.join_all_bounded();
    ASSERT_TRUE(joined.has_value());
    EXPECT_TRUE(joined->panics.empty());
}

TEST(Workers, SpawnAfterTheStopBeganNeverRunsTheJob) {
    Workers w;
    ASSERT_TRUE(w.join_all_bounded().has_value());
    EXPECT_FALSE(w.accepting());
    std::atomic<bool> ran{false};
    w.spawn("late", [&] { ran = true; });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(ran.load());
    EXPECT_EQ(w.outstanding(), 0u);
}

TEST(Workers, PanicIsReportedWithoutStoppingTheJoinOfTheOthers) {
    node_test::LogCapture log;
    Workers w(node::system_clocks(), log.sink());
    auto release = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> slow_done{false};
    w.spawn("broken", [] { throw std::runtime_error("index out of range"); });
    // Reaped before the stop: its panic must still be reported.
    ASSERT_TRUE(node_test::eventually([&] {
        w.reap_finished();
        return w.outstanding() == 0;
    }));
    w.spawn("slow", [&, release] {
        node_test::eventually([&] { return release->load(); }, 20s);
        slow_done = true;
    });
    w.spawn("odd", [] { throw 42; });
    std::thread releaser([release] {
        std::this_thread::sleep_for(60ms);
        release->store(true);
    });
    auto joined = w.join_all_bounded();
    releaser.join();
    ASSERT_TRUE(joined.has_value());
    EXPECT_TRUE(slow_done.load()) << "the join waited for the healthy thread";
    ASSERT_EQ(joined->panics.size(), 2u);
    EXPECT_EQ(joined->panics[0], "broken: index out of range");
    EXPECT_EQ(joined->panics[1], "odd: unknown exception");
}

TEST(Workers, ThreadThatIgnoresTheStopFailsTheJoinAtTheDeadline) {
    const struct {
        const char* what;
        bool reused;  // the stubborn job runs on a thread an earlier job ended on
    } cases[] = {{"on a new thread", false}, {"on a thread that ran a job before", true}};
    for (const auto& c : cases) {
        node::ManualClock clock;
        // Every read of the monotonic clock moves it 1 s on, so the 15 s
        // deadline passes after a few polls instead of 15 real seconds.
        clock.tick_on_read(1000ms);
        node_test::LogCapture log;
        auto w = std::make_unique<Workers>(clock.clocks(), log.sink());
        auto release = std::make_shared<std::atomic<bool>>(false);
        if (c.reused) {
            w->spawn("earlier", [] {});
            ASSERT_TRUE(node_test::eventually([&] { return w->waiting() == 1; })) << c.what;
        }
        w->spawn("stubborn", [release] { node_test::eventually([&] { return release->load(); }, 20s); });
        w->spawn("quick", [] {});
        const auto t0 = std::chrono::steady_clock::now();
        auto joined = w->join_all_bounded();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << c.what;
        ASSERT_FALSE(joined.has_value()) << c.what;
        EXPECT_EQ(joined.error(), NodeError::counted(NodeError::Kind::ShutdownTimedOut, 1)) << c.what;
        EXPECT_EQ(joined.error().message(), "node shutdown timed out with 1 workers running") << c.what;
        bool logged = false;
        for (const auto& e : log.events()) {
            if (e.message == "node shutdown deadline exceeded") {
                logged = e.level == node::LogLevel::Error && e.fields.size() == 1 &&
                         e.fields[0] == std::make_pair(std::string("outstanding"), std::string("1"));
            }
        }
        EXPECT_TRUE(logged) << c.what;
        // The registry goes away with the thread still running; it is left to
        // finish on its own.
        w.reset();
        release->store(true);
    }
}

TEST(Workers, NonceSearchEndsWhenTheStopBegins) {
    auto stop = std::make_shared<node::Shutdown>();
    Workers w;
    std::atomic<std::uint64_t> hashes{0};
    std::atomic<bool> found{true};
    w.spawn("miner", [&, stop] {
        const std::array<std::uint8_t, 32> preimage{};
        // No nonce meets this difficulty in any time a test can wait.
        const auto r = crypto::pow::mine_counted(
            preimage, UINT64_MAX, 0, crypto::pow::params_for(types::NetworkId::Devnet), node::stop_test(stop), &hashes);
        found = r.has_value();
    });
    ASSERT_TRUE(node_test::eventually([&] { return hashes.load() > 8; })) << "the search is running";
    stop->request();
    const auto t0 = std::chrono::steady_clock::now();
    auto joined = w.join_all_bounded();
    ASSERT_TRUE(joined.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_FALSE(found.load());
}

// Records the thread each job ran on.
struct Seen {
    std::mutex mu;
    std::vector<std::thread::id> ids;
    void note() {
        const std::lock_guard lock(mu);
        ids.push_back(std::this_thread::get_id());
    }
    std::vector<std::thread::id> all() {
        const std::lock_guard lock(mu);
        return ids;
    }
};

TEST(Workers, AThreadWhoseJobEndedRunsTheNextAndNoJobWaitsForAnother) {
    Workers w;
    Seen seen;
    w.spawn("first", [&] { seen.note(); });
    ASSERT_TRUE(node_test::eventually([&] { return w.waiting() == 1 && w.outstanding() == 0; }));

    auto release = std::make_shared<std::atomic<bool>>(false);
    w.spawn("held", [&, release] {
        seen.note();
        node_test::eventually([&] { return release->load(); }, 20s);
    });
    ASSERT_TRUE(node_test::eventually([&] { return seen.all().size() == 2; }));
    // Started while the held job runs: it must not queue behind it.
    std::atomic<bool> ran{false};
    w.spawn("beside", [&] {
        seen.note();
        ran = true;
    });
    ASSERT_TRUE(node_test::eventually([&] { return ran.load(); })) << "the job waited for another to end";
    EXPECT_EQ(w.outstanding(), 1u);
    release->store(true);

    const auto ids = seen.all();
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(ids[1], ids[0]) << "the ended job's thread was not used again";
    EXPECT_NE(ids[2], ids[1]) << "two jobs ran on one thread at once";
    auto joined = w.join_all_bounded();
    ASSERT_TRUE(joined.has_value());
    EXPECT_EQ(w.outstanding(), 0u);
    EXPECT_EQ(w.waiting(), 0u);
}

// Jobs hold what caps the node's threads (a writer's ticket, a session):
// a thread waiting for its next job must not keep the last one's.
TEST(Workers, WhatAJobHeldIsLetGoWhenItEndsNotWithItsThread) {
    Workers w;
    auto held = std::make_shared<int>(7);
    std::weak_ptr<int> watch = held;
    w.spawn("holder", [held = std::move(held)] { (void)*held; });
    ASSERT_TRUE(node_test::eventually([&] { return w.waiting() == 1; }));
    EXPECT_TRUE(watch.expired());
    ASSERT_TRUE(w.join_all_bounded().has_value());
}

TEST(Workers, EachPanicOfAThreadUsedAgainIsReportedAndItsNextJobStillRuns) {
    node_test::LogCapture log;
    Workers w(node::system_clocks(), log.sink());
    Seen seen;
    w.spawn("first", [&] {
        seen.note();
        throw std::runtime_error("bad page");
    });
    ASSERT_TRUE(node_test::eventually([&] { return w.waiting() == 1; }));
    w.spawn("second", [&] {
        seen.note();
        throw std::logic_error("bad state");
    });
    ASSERT_TRUE(node_test::eventually([&] { return w.waiting() == 1 && seen.all().size() == 2; }));
    std::atomic<bool> ran{false};
    w.spawn("third", [&] {
        seen.note();
        ran = true;
    });
    ASSERT_TRUE(node_test::eventually([&] { return ran.load(); }));
    auto joined = w.join_all_bounded();
    ASSERT_TRUE(joined.has_value());
    EXPECT_EQ(joined->panics, (std::vector<std::string>{"first: bad page", "second: bad state"}));
    const auto ids = seen.all();
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(ids[1], ids[0]);
    EXPECT_EQ(ids[2], ids[0]);
    EXPECT_EQ(log.count("node worker panicked"), 2u);
}

TEST(Workers, AtMostTheCapOfThreadsWaitAndTheStopEndsThem) {
    Workers w;
    constexpr std::size_t kJobs = node::kIdleThreadsMax + 5;
    std::atomic<std::size_t> started{0};
    auto release = std::make_shared<std::atomic<bool>>(false);
    for (std::size_t i = 0; i < kJobs; ++i) {
        w.spawn("burst", [&, release] {
            started.fetch_add(1);
            node_test::eventually([&] { return release->load(); }, 20s);
        });
    }
    ASSERT_TRUE(node_test::eventually([&] { return started.load() == kJobs; }));
    EXPECT_EQ(w.outstanding(), kJobs);
    EXPECT_EQ(w.waiting(), 0u);
    release->store(true);
    ASSERT_TRUE(node_test::eventually([&] { return w.outstanding() == 0; }));
    EXPECT_EQ(w.waiting(), node::kIdleThreadsMax);

    // The stop tells the waiting threads to end rather than waiting out
    // their linger.
    const auto t0 = std::chrono::steady_clock::now();
    auto joined = w.join_all_bounded();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, node::kIdleLinger / 2);
    ASSERT_TRUE(joined.has_value());
    EXPECT_EQ(w.waiting(), 0u);
    w.spawn("late", [] { std::abort(); });
    EXPECT_EQ(w.outstanding(), 0u);
}

// A registry that goes away without a stop (as in many tests) must end its
// waiting threads, not wait out their linger.
TEST(Workers, TheRegistryGoingAwayEndsItsWaitingThreads) {
    auto w = std::make_unique<Workers>();
    for (int i = 0; i < 3; ++i) w->spawn("quick", [] {});
    ASSERT_TRUE(node_test::eventually([&] { return w->outstanding() == 0 && w->waiting() >= 1; }));
    const auto t0 = std::chrono::steady_clock::now();
    w.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, node::kIdleLinger / 2);
}

}  // namespace
