// The shared stop handler: each stop signal sets the flag and leaves the
// handler in place, and installing again starts from a cleared flag.
#include <gtest/gtest.h>

#include <csignal>

#include "stop_signals/stop_signals.h"

namespace {

TEST(StopSignals, EachSignalSetsTheFlagAndStaysInstalled) {
    for (const int sig : {SIGINT, SIGTERM}) {
        ASSERT_TRUE(stop_signals::install());
        EXPECT_FALSE(stop_signals::STOP_REQUESTED.load()) << sig;
        ASSERT_EQ(std::raise(sig), 0);
        EXPECT_TRUE(stop_signals::STOP_REQUESTED.load()) << sig;
        // A second signal finds the handler still there instead of the
        // default action, which would end this test program.
        ASSERT_EQ(std::raise(sig), 0);
        EXPECT_TRUE(stop_signals::STOP_REQUESTED.load()) << sig;
    }
    (void)std::signal(SIGINT, SIG_DFL);
    (void)std::signal(SIGTERM, SIG_DFL);
}

}  // namespace
