// A background thread lowers its own priority and no other thread's; the
// threads it starts inherit the lower one; the lowest is as far as it goes.
#include "types/thread_priority.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace {

// Runs `f` on a thread of its own, which starts at nice `start`.
template <class F>
void on_thread_at(int start, F f) {
    std::thread([start, &f] {
        ASSERT_EQ(setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), start), 0);
        ASSERT_EQ(types::thread_nice(), start);
        f();
    }).join();
}

TEST(ThreadPriority, LowersTheCallingThreadByTheStepsUpToTheLowest) {
    struct Case {
        int start, after_once, after_twice;
    };
    for (const Case c : {Case{0, 10, 19}, Case{5, 15, 19}, Case{12, 19, 19}, Case{19, 19, 19}}) {
        SCOPED_TRACE(c.start);
        on_thread_at(c.start, [&] {
            types::lower_thread_priority();
            EXPECT_EQ(types::thread_nice(), c.after_once);
            types::lower_thread_priority();
            EXPECT_EQ(types::thread_nice(), c.after_twice);
        });
    }
}

TEST(ThreadPriority, OnlyTheCallerAndTheThreadsItStartsRunLower) {
    const int mine = types::thread_nice();
    int started_by_lowered = -100;
    on_thread_at(mine, [&] {
        types::lower_thread_priority();
        std::thread([&] { started_by_lowered = types::thread_nice(); }).join();
    });
    EXPECT_EQ(types::thread_nice(), mine) << "the starter of the background thread was lowered too";
    EXPECT_EQ(started_by_lowered, std::min(mine + types::kBackgroundNiceSteps, 19));
}

}  // namespace
