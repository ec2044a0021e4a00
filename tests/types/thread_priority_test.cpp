// A background thread lowers its own priority and no other thread's; the
// threads it starts inherit the lower one; lowering twice is lowering once;
// a thread inside an urgent scope keeps its helpers at its own priority.
#include "types/thread_priority.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace {

// Runs `f` on a thread of its own, which starts at nice `start` on the
// normal policy.
template <class F>
void on_thread_at(int start, F f) {
    std::thread([start, &f] {
        const sched_param param{};
        ASSERT_EQ(sched_setscheduler(0, SCHED_OTHER, &param), 0);
        ASSERT_EQ(setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), start), 0);
        ASSERT_EQ(types::thread_nice(), start);
        ASSERT_FALSE(types::thread_is_background());
        f();
    }).join();
}

TEST(ThreadPriority, LowersTheCallingThreadOnceByTheStepsUpToTheLowest) {
    struct Case {
        int start, after;
    };
    for (const Case c : {Case{0, 10}, Case{5, 15}, Case{12, 19}, Case{19, 19}}) {
        SCOPED_TRACE(c.start);
        on_thread_at(c.start, [&] {
            types::lower_thread_priority();
            EXPECT_EQ(types::thread_nice(), c.after);
            EXPECT_TRUE(types::thread_is_background());
            EXPECT_EQ(sched_getscheduler(0), SCHED_BATCH);
            // Work nested in background work stays where it is.
            types::lower_thread_priority();
            EXPECT_EQ(types::thread_nice(), c.after);
            EXPECT_TRUE(types::thread_is_background());
        });
    }
}

TEST(ThreadPriority, OnlyTheCallerAndTheThreadsItStartsRunLower) {
    const int mine = types::thread_nice();
    const bool mine_background = types::thread_is_background();
    int started_nice = -100;
    bool started_background = false;
    on_thread_at(mine, [&] {
        types::lower_thread_priority();
        std::thread([&] {
            started_nice = types::thread_nice();
            started_background = types::thread_is_background();
        }).join();
    });
    EXPECT_EQ(types::thread_nice(), mine) << "the starter of the background thread was lowered too";
    EXPECT_EQ(types::thread_is_background(), mine_background);
    EXPECT_EQ(started_nice, std::min(mine + types::kBackgroundNiceSteps, 19));
    EXPECT_TRUE(started_background);
}

TEST(ThreadPriority, HelpersYieldOnlyOutsideEveryUrgentScopeOfTheirStarter) {
    EXPECT_TRUE(types::helpers_may_yield());
    {
        const types::UrgentScope outer;
        EXPECT_FALSE(types::helpers_may_yield());
        {
            const types::UrgentScope inner;
            EXPECT_FALSE(types::helpers_may_yield());
        }
        EXPECT_FALSE(types::helpers_may_yield()) << "the inner scope ended the outer one";
        // The mark belongs to the thread, not to the process.
        bool other = false;
        std::thread([&] { other = types::helpers_may_yield(); }).join();
        EXPECT_TRUE(other);
    }
    EXPECT_TRUE(types::helpers_may_yield());
}

}  // namespace
