// The worker registry: threads joined as they end, panics collected, the
// bounded join, and threads that the stop has to interrupt (a nonce search).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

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
    node::ManualClock clock;
    // Every read of the monotonic clock moves it 1 s on, so the 15 s
    // deadline passes after a few polls instead of 15 real seconds.
    clock.tick_on_read(1000ms);
    node_test::LogCapture log;
    auto w = std::make_unique<Workers>(clock.clocks(), log.sink());
    auto release = std::make_shared<std::atomic<bool>>(false);
    w->spawn("stubborn", [release] { node_test::eventually([&] { return release->load(); }, 20s); });
    w->spawn("quick", [] {});
    const auto t0 = std::chrono::steady_clock::now();
    auto joined = w->join_all_bounded();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    ASSERT_FALSE(joined.has_value());
    EXPECT_EQ(joined.error(), NodeError::counted(NodeError::Kind::ShutdownTimedOut, 1));
    EXPECT_EQ(joined.error().message(), "node shutdown timed out with 1 workers running");
    bool logged = false;
    for (const auto& e : log.events()) {
        if (e.message == "node shutdown deadline exceeded") {
            logged = e.level == node::LogLevel::Error && e.fields.size() == 1 &&
                     e.fields[0] == std::make_pair(std::string("outstanding"), std::string("1"));
        }
    }
    EXPECT_TRUE(logged);
    // The registry goes away with the thread still running; it is left to
    // finish on its own.
    w.reset();
    release->store(true);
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

}  // namespace
