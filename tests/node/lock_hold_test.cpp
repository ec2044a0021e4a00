// The node lock's longest-hold figure: what operators read as the longest
// time the node made its other threads wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <set>
#include <source_location>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include "ledger/workers.h"
#include "node/poison_mutex.h"
#include "types/thread_priority.h"

namespace {

using namespace std::chrono_literals;

void hold_for(node::PoisonMutex& mu, std::chrono::milliseconds d,
              std::source_location at = std::source_location::current()) {
    node::PoisonLock lock(mu, at);
    std::this_thread::sleep_for(d);
}

TEST(LockHold, KeepsTheLongestOfSeveralHolds) {
    node::PoisonMutex mu;
    EXPECT_EQ(mu.longest_hold(), 0ns);
    hold_for(mu, 40ms);
    hold_for(mu, 1ms);
    EXPECT_GE(mu.longest_hold(), 40ms);
    const auto after_long = mu.longest_hold();
    hold_for(mu, 5ms);
    EXPECT_EQ(mu.longest_hold(), after_long) << "a shorter hold replaced the longest";
}

// The figure names its holder: the site of the longest hold, which a later
// shorter hold elsewhere does not take over.
TEST(LockHold, NamesTheSiteOfTheLongestHold) {
    node::PoisonMutex mu;
    EXPECT_EQ(node::hold_site_text(mu.longest_hold_site()), "none");
    hold_for(mu, 1ms);
    const auto long_site = std::source_location::current();
    hold_for(mu, 40ms, long_site);
    hold_for(mu, 5ms);
    EXPECT_EQ(mu.longest_hold_site().line(), long_site.line());
    EXPECT_EQ(std::string(mu.longest_hold_site().file_name()), long_site.file_name());
}

TEST(LockHold, SiteTextIsThePathBelowSrcAndTheLine) {
    struct Case {
        const char* file;
        unsigned line;
        const char* text;
    };
    for (const Case c : {Case{"/work/tree/src/node/peer/apply.cpp", 36, "node/peer/apply.cpp:36"},
                         Case{"src/node/relay.cpp", 143, "node/relay.cpp:143"},
                         Case{"/home/src/tree/src/node/status.cpp", 29, "node/status.cpp:29"},
                         Case{"apply.cpp", 7, "apply.cpp:7"}, Case{"", 0, "none"}}) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(node::hold_site_text(c.file, c.line), c.text);
    }
}

// A loop sleeping on the shutdown condition gives the lock up while it
// waits; that time is nobody's wait for the state and must not count.
TEST(LockHold, TimeSpentWaitingOnAConditionIsNotAHold) {
    struct Case {
        const char* what;
        bool timed;
    };
    for (const Case c : {Case{"wait_for", true}, Case{"wait", false}}) {
        SCOPED_TRACE(c.what);
        node::PoisonMutex mu;
        std::condition_variable cv;
        bool woken = false;
        std::thread waker;
        {
            node::PoisonLock lock(mu);
            if (c.timed) {
                (void)lock.wait_for(cv, 300ms);
            } else {
                waker = std::thread([&] {
                    std::this_thread::sleep_for(300ms);
                    node::PoisonLock other(mu);
                    woken = true;
                    cv.notify_all();
                });
                while (!woken) lock.wait(cv);
            }
            std::this_thread::sleep_for(20ms);  // held again after the wait
        }
        if (waker.joinable()) waker.join();
        EXPECT_GE(mu.longest_hold(), 20ms);
        EXPECT_LT(mu.longest_hold(), 300ms);
    }
}

// Processor time the calling thread has used.
std::chrono::nanoseconds thread_cpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// The record of a long hold says what its holder did: a holder that slept
// shows switches it made itself and little processor time; one that worked
// shows processor time close to the hold. Each is held on a thread of its
// own, whose id the record must name.
TEST(LockHold, TheRecordSaysWhenTheHolderWorkedAndWhenItSlept) {
    struct Case {
        const char* what;
        bool spin;
    };
    for (const Case c : {Case{"sleeping holder", false}, Case{"working holder", true}}) {
        SCOPED_TRACE(c.what);
        node::PoisonMutex mu;
        long holder_tid = 0;
        std::chrono::nanoseconds worked{0};
        const auto before = std::chrono::system_clock::now();
        std::thread([&] {
            holder_tid = static_cast<long>(gettid());
            node::PoisonLock lock(mu);
            const auto start = thread_cpu();
            if (c.spin) {
                // Spin until the thread itself has used 120 ms, however busy
                // the machine is.
                while (thread_cpu() - start < 120ms) {
                }
            } else {
                std::this_thread::sleep_for(120ms);
            }
            worked = thread_cpu() - start;
        }).join();
        const auto after = std::chrono::system_clock::now();
        const node::HoldRecord r = mu.longest_hold_record();
        EXPECT_GE(r.held, 120ms);
        EXPECT_EQ(r.tid, holder_tid);
        EXPECT_GE(r.began, before - 1ms);
        EXPECT_LE(r.began + r.held, after + 1ms);
        const std::chrono::microseconds cpu(r.cpu_us);
        // The thread's processor time is the scheduler's as of its last tick,
        // so the bounds allow one tick either way.
        if (c.spin) {
            EXPECT_GE(cpu, std::chrono::duration_cast<std::chrono::microseconds>(worked) - 10ms);
            EXPECT_LE(cpu, std::chrono::duration_cast<std::chrono::microseconds>(r.held) + 10ms);
        } else {
            EXPECT_GE(r.voluntary, 1) << "the sleep gave the processor up";
            EXPECT_LT(cpu, 20ms);
        }
        EXPECT_GE(r.voluntary, 0);
        EXPECT_GE(r.involuntary, 0);
    }
}

// Holds of 100 ms or more are kept one by one, in order, for the log; the
// log takes them and they are gone; shorter ones are never kept, though one
// of them can still be the longest.
TEST(LockHold, LongHoldsAreKeptForTheLogUntilItTakesThem) {
    node::PoisonMutex mu;
    hold_for(mu, 30ms);
    std::size_t dropped = 1;
    EXPECT_TRUE(mu.take_long_holds(&dropped).empty()) << "a short hold was kept";
    EXPECT_EQ(dropped, 0U);
    EXPECT_GE(mu.longest_hold(), 30ms);

    const auto first = std::source_location::current();
    hold_for(mu, 110ms, first);
    hold_for(mu, 1ms);
    const auto second = std::source_location::current();
    hold_for(mu, 105ms, second);
    const auto holds = mu.take_long_holds(&dropped);
    ASSERT_EQ(holds.size(), 2U);
    EXPECT_EQ(dropped, 0U);
    EXPECT_EQ(holds[0].site.line(), first.line());
    EXPECT_EQ(holds[1].site.line(), second.line());
    EXPECT_LE(holds[0].began + holds[0].held, holds[1].began + 1ms);
    for (const auto& h : holds) EXPECT_GE(h.held, node::kLongHold);
    EXPECT_TRUE(mu.take_long_holds().empty()) << "a hold was given to the log twice";
    EXPECT_EQ(mu.longest_hold_record().site.line(), first.line());
}

// Check and proof-of-work workers yield to the node's other threads, but
// the holder of the node lock waits for the workers it starts, and every
// waiter on the lock with it: those keep the holder's priority. Workers
// started before the hold and after it yield.
TEST(LockHold, WorkersStartedByTheHolderKeepItsPriority) {
    struct Seen {
        std::set<std::pair<int, bool>> helpers;  // nice, batch policy
    };
    const auto helpers_of = [](const std::function<void(const std::function<void(std::size_t)>&)>& run) {
        std::mutex lock;
        Seen seen;
        const std::thread::id caller = std::this_thread::get_id();
        run([&](std::size_t) {
            std::this_thread::sleep_for(2ms);  // long enough that every helper takes a task
            if (std::this_thread::get_id() == caller) return;
            const std::lock_guard<std::mutex> hold(lock);
            seen.helpers.emplace(types::thread_nice(), types::thread_is_background());
        });
        return seen;
    };
    const int nice = types::thread_nice();
    const bool background = types::thread_is_background();
    const std::pair<int, bool> kept{nice, background};
    const std::pair<int, bool> lowered{std::min(nice + types::kBackgroundNiceSteps, 19), true};
    node::PoisonMutex mu;
    const auto tasks = [](const std::function<void(std::size_t)>& task) { ledger::run_tasks(24, 4, task); };

    EXPECT_EQ(helpers_of(tasks).helpers, (std::set<std::pair<int, bool>>{lowered})) << "before the hold";
    {
        node::PoisonLock lock(mu);
        EXPECT_EQ(helpers_of(tasks).helpers, (std::set<std::pair<int, bool>>{kept})) << "under the lock";
        // A nested hold of another mutex ends without ending this one.
        node::PoisonMutex other;
        { const node::PoisonLock inner(other); }
        EXPECT_EQ(helpers_of(tasks).helpers, (std::set<std::pair<int, bool>>{kept})) << "after a nested hold";
    }
    EXPECT_EQ(helpers_of(tasks).helpers, (std::set<std::pair<int, bool>>{lowered})) << "after the hold";
    EXPECT_EQ(types::thread_nice(), nice);
    EXPECT_EQ(types::thread_is_background(), background);
}

TEST(LockHold, BeganTextIsUtcToTheMillisecond) {
    using std::chrono::system_clock;
    struct Case {
        std::chrono::milliseconds since_epoch;
        const char* text;
    };
    for (const Case c : {Case{0ms, "1970-01-01T00:00:00.000Z"}, Case{999ms, "1970-01-01T00:00:00.999Z"},
                         Case{std::chrono::milliseconds(1'798'443'662'125), "2026-12-28T07:41:02.125Z"},
                         Case{-1ms, "1969-12-31T23:59:59.999Z"}, Case{-1000ms, "1969-12-31T23:59:59.000Z"}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(node::hold_began_text(system_clock::time_point(c.since_epoch)), c.text);
    }
    // Below a millisecond is cut, never rounded up into the next one.
    EXPECT_EQ(node::hold_began_text(system_clock::time_point(999ms) + std::chrono::microseconds(999)),
              "1970-01-01T00:00:00.999Z");
}

// The log line's fields: what readers of the log look for, with the hold's
// length last, where the network test reads "us=".
TEST(LockHold, FieldsNameEveryReadingAndEndWithTheLength) {
    node::HoldRecord r;
    r.held = std::chrono::microseconds(1'349'700) + 400ns;
    r.began = std::chrono::system_clock::time_point(0ms);
    r.tid = 4242;
    r.cpu_us = 310;
    r.voluntary = 3;
    r.involuntary = 57;
    const std::vector<std::pair<std::string, std::string>> want{{"at", "none"},   {"began", "1970-01-01T00:00:00.000Z"},
                                                                {"tid", "4242"},  {"cpu_usec", "310"},
                                                                {"vcsw", "3"},    {"ivcsw", "57"},
                                                                {"us", "1349700"}};
    EXPECT_EQ(node::hold_fields(r), want);
}

}  // namespace
