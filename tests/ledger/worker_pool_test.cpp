// The kept worker threads: every round runs each task once, as run_tasks
// would, on threads started once; a fault reaches the caller and leaves the
// pool usable; a second caller and a forked child are served without them.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "ledger/workers.h"
#include "types/thread_priority.h"

namespace ledger {
namespace {

TEST(WorkerPool, EveryTaskRunsOnceInEveryRound) {
    struct Case {
        std::size_t count, threads, kept;  // threads kept after the round
    };
    const Case cases[] = {
        {0, 4, 0}, {1, 4, 0}, {5, 1, 0}, {5, 0, 0}, {37, 2, 1}, {37, 6, 5}, {3, 64, 2}, {37, 6, 5},
    };
    WorkerPool pool;
    std::size_t most = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.count << " tasks on " << c.threads << " threads");
        std::vector<std::atomic<int>> runs(c.count);
        pool.run(c.count, c.threads, [&](std::size_t i) { runs[i].fetch_add(1); });
        for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(runs[i].load(), 1) << "task " << i;
        // Threads are only ever added, up to the most any round wanted.
        most = std::max(most, c.kept);
        EXPECT_EQ(pool.kept(), most);
    }
}

TEST(WorkerPool, TasksRunOnTheKeptThreads) {
    WorkerPool pool;
    std::set<std::thread::id> first, second;
    std::mutex lock;
    const auto record = [&](std::set<std::thread::id>& ids) {
        return [&](std::size_t) {
            // Long enough that every helper takes a task of the round.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            const std::lock_guard<std::mutex> hold(lock);
            ids.insert(std::this_thread::get_id());
        };
    };
    pool.run(40, 4, record(first));
    pool.run(40, 4, record(second));
    first.erase(std::this_thread::get_id());
    second.erase(std::this_thread::get_id());
    ASSERT_FALSE(second.empty());
    for (const auto& id : second) EXPECT_TRUE(first.contains(id)) << "a round ran on a thread started for it";
}

TEST(WorkerPool, AFaultReachesTheCallerAndThePoolGoesOn) {
    WorkerPool pool;
    std::atomic<int> ran{0};
    EXPECT_THROW(pool.run(100, 4,
                          [&](std::size_t i) {
                              ran.fetch_add(1);
                              if (i == 10) throw std::runtime_error("worker fault");
                          }),
                 std::runtime_error);
    EXPECT_GE(ran.load(), 11);
    std::vector<std::atomic<int>> runs(50);
    pool.run(runs.size(), 4, [&](std::size_t i) { runs[i].fetch_add(1); });
    for (std::size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].load(), 1) << "task " << i;
}

// Two callers at once: one has the kept threads, the other threads of its
// own, and neither waits for the other's round.
TEST(WorkerPool, CallersAtOnceEachGetTheirWholeRound) {
    WorkerPool pool;
    constexpr std::size_t kTasks = 200;
    std::vector<std::atomic<int>> a(kTasks), b(kTasks);
    const auto round = [&pool](std::vector<std::atomic<int>>& runs) {
        for (int r = 0; r < 20; ++r) pool.run(runs.size(), 3, [&](std::size_t i) { runs[i].fetch_add(1); });
    };
    std::thread other(round, std::ref(b));
    round(a);
    other.join();
    for (std::size_t i = 0; i < kTasks; ++i) {
        EXPECT_EQ(a[i].load(), 20) << "task " << i;
        EXPECT_EQ(b[i].load(), 20) << "task " << i;
    }
}

// A child forked after the threads started holds none of them: its rounds
// still run all their tasks instead of waiting for threads that are not
// there.
// run_tasks serves the checks, which run beside the node's session and
// RPC threads: its helpers run below the caller's priority, while the caller
// keeps its own, unless the caller holds a lock others wait on (it waits for
// its helpers). The kept pool serves the UTXO root, which is worked out
// under the node lock with every waiter blocked on it: its threads keep the
// priority of the thread that started them.
TEST(WorkerPool, OnlyTheScopedHelpersOfAnUnhurriedCallerRunBelowItsPriority) {
    struct Case {
        const char* what;
        bool kept_pool;
        bool urgent;       // the caller is inside an urgent scope
        int helper_steps;  // how far below the caller the helpers run
    };
    WorkerPool pool;
    for (const Case c : {Case{"run_tasks", false, false, types::kBackgroundNiceSteps},
                         Case{"run_tasks under a held lock", false, true, 0}, Case{"the kept pool", true, false, 0}}) {
        SCOPED_TRACE(c.what);
        const int caller = types::thread_nice();
        const bool caller_background = types::thread_is_background();
        const std::thread::id caller_id = std::this_thread::get_id();
        std::mutex lock;
        std::set<int> caller_nices, helper_nices;
        std::set<bool> helper_background;
        const auto task = [&](std::size_t) {
            // Long enough that every helper takes a task.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            const int nice = types::thread_nice();
            const bool background = types::thread_is_background();
            const std::lock_guard<std::mutex> hold(lock);
            if (std::this_thread::get_id() == caller_id) {
                caller_nices.insert(nice);
            } else {
                helper_nices.insert(nice);
                helper_background.insert(background);
            }
        };
        {
            std::optional<types::UrgentScope> urgent;
            if (c.urgent) urgent.emplace();
            if (c.kept_pool) {
                pool.run(40, 4, task);
            } else {
                run_tasks(40, 4, task);
            }
        }
        EXPECT_EQ(caller_nices, std::set<int>{caller});
        EXPECT_EQ(helper_nices, std::set<int>{std::min(caller + c.helper_steps, 19)});
        EXPECT_EQ(helper_background, std::set<bool>{c.helper_steps != 0 || caller_background});
        EXPECT_EQ(types::thread_nice(), caller);
        EXPECT_EQ(types::thread_is_background(), caller_background);
    }
}

// Kept threads keep the priority they were started at for good. A first
// round asked for by a background thread runs on threads of its own and
// keeps none, so the root under the node lock never waits on threads a
// lowered worker happened to start.
TEST(WorkerPool, ABackgroundCallerStartsNoKeptThreads) {
    WorkerPool pool;
    std::atomic<std::size_t> ran{0};
    std::thread([&] {
        types::lower_thread_priority();
        pool.run(16, 4, [&](std::size_t) { ran.fetch_add(1); });
    }).join();
    EXPECT_EQ(ran.load(), 16U);
    EXPECT_EQ(pool.kept(), 0U) << "a background thread started kept threads";

    const int caller = types::thread_nice();
    const bool caller_background = types::thread_is_background();
    std::mutex lock;
    std::set<std::pair<int, bool>> seen;
    const std::thread::id caller_id = std::this_thread::get_id();
    pool.run(16, 4, [&](std::size_t) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (std::this_thread::get_id() == caller_id) return;
        const std::lock_guard<std::mutex> hold(lock);
        seen.emplace(types::thread_nice(), types::thread_is_background());
    });
    EXPECT_EQ(pool.kept(), 3U);
    EXPECT_EQ(seen, (std::set<std::pair<int, bool>>{{caller, caller_background}}));
}

#if defined(__SANITIZE_ADDRESS__)
#define CV_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CV_ADDRESS_SANITIZER 1
#endif
#endif

TEST(WorkerPool, AForkedChildRunsItsRoundsWithoutTheParentsThreads) {
#ifdef CV_ADDRESS_SANITIZER
    // The sanitizer's runtime can be caught mid-way by the fork in one of
    // the parent's threads, and a thread the child starts then waits on it.
    GTEST_SKIP() << "the sanitizer's runtime does not start threads in a child forked from threads";
#endif
    WorkerPool pool;
    pool.run(8, 4, [](std::size_t) {});
    ASSERT_EQ(pool.kept(), 3u);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(20);  // a round that waits for absent threads ends the child by signal
        std::vector<int> runs(64, 0);
        pool.run(runs.size(), 4, [&](std::size_t i) { ++runs[i]; });
        for (const int n : runs) {
            if (n != 1) _exit(1);
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace ledger
