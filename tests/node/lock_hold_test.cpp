// The node lock's longest-hold figure: what operators read as the longest
// time the node made its other threads wait.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <source_location>
#include <string>
#include <thread>

#include "node/poison_mutex.h"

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

}  // namespace
