// The stop signal: sleepers, the socket registry and the stop descriptor;
// and the poisoning lock it is built on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "node/clock.h"
#include "node/poison_mutex.h"
#include "node/shutdown.h"

namespace {

using namespace std::chrono_literals;
using node::NodeError;
using node::Shutdown;

// Owns both ends of a connected stream pair and closes them on scope exit. The tests register `a`
// and keep `b` as the peer's view; ownership stays here throughout, so the registry must end a
// connection without closing the descriptor.
struct SocketPair {
    int a = -1;
    int b = -1;
    SocketPair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
        a = fds[0];
        b = fds[1];
    }
    ~SocketPair() {
        ::close(a);
        ::close(b);
    }
};

// True for a closed peer as well as for waiting data, because poll reports a hang-up or an error
// even when only POLLIN was asked for. Callers read afterwards to tell the two apart. A time-out
// of 0 only probes and never waits.
bool readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) == 1;
}

TEST(PoisonMutex, UnwindingHolderPoisonsAndLaterHoldersSeeIt) {
    node::PoisonMutex mu;
    {
        node::PoisonLock lock(mu);
        EXPECT_FALSE(lock.poisoned());
    }
    EXPECT_FALSE(mu.poisoned()) << "a normal release leaves the lock clean";

    // The holder fails on a thread of its own. The exception has to be caught inside the thread
    // function, since one that leaves it ends the process; by the time the handler runs, the lock
    // has already been released by unwinding.
    std::thread t([&] {
        try {
            node::PoisonLock lock(mu);
            throw std::runtime_error("half-way through a change");
        } catch (const std::exception&) {
        }
    });
    t.join();
    // A poisoned lock can still be taken: the holder is told through the flag and decides what to
    // do.
    node::PoisonLock lock(mu);
    EXPECT_TRUE(lock.poisoned());
}

TEST(PoisonMutex, ExceptionCaughtInsideTheSectionDoesNotPoison) {
    node::PoisonMutex mu;
    {
        node::PoisonLock lock(mu);
        try {
            throw std::runtime_error("handled");
        } catch (const std::exception&) {
        }
    }
    EXPECT_FALSE(mu.poisoned());
    // A lock taken while some other exception is already unwinding, and
    // released before that unwinding ends, is not poisoned by it.
    struct TakesLockInDestructor {
        node::PoisonMutex& m;
        // Runs while "unrelated" is unwinding, so an exception is in flight both when the lock is
        // taken and when it is released. A check for just any exception in flight would poison
        // here.
        ~TakesLockInDestructor() { node::PoisonLock lock(m); }
    };
    try {
        TakesLockInDestructor guard{mu};
        throw std::runtime_error("unrelated");
    } catch (const std::exception&) {
    }
    EXPECT_FALSE(mu.poisoned());
}

TEST(Shutdown, LongSleepEndsWithinMillisecondsOfTheStop) {
    Shutdown s;
    // A real thread is forced; a deferred task would start only at get(), after the stop, and no
    // sleeper would be woken.
    auto slept = std::async(std::launch::async, [&] {
        const auto t0 = std::chrono::steady_clock::now();
        const bool stopped = s.wait_timeout(30s);
        return std::make_pair(stopped, std::chrono::steady_clock::now() - t0);
    });
    std::this_thread::sleep_for(20ms);
    s.request();
    const auto [stopped, took] = slept.get();
    EXPECT_TRUE(stopped);
    // A loose bound for slow machines, yet far enough below 30 s to prove that the period did not
    // run out.
    EXPECT_LT(took, 5s);
    // And every later sleep returns at once.
    EXPECT_TRUE(s.wait_timeout(30s));
}

TEST(Shutdown, SleepRunsOnTheInjectedClock) {
    node::ManualClock clock;
    Shutdown s(clock.clocks());
    auto slept = std::async(std::launch::async, [&] { return s.wait_timeout(30s); });
    EXPECT_EQ(slept.wait_for(50ms), std::future_status::timeout) << "no time has passed on the node's clock";
    clock.advance(29s);
    EXPECT_EQ(slept.wait_for(50ms), std::future_status::timeout);
    // 29 s + 1 s reaches the 30 s period exactly, which is enough to end the sleep.
    clock.advance(1s);
    ASSERT_EQ(slept.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(slept.get()) << "the period ran out; no stop";
}

TEST(Shutdown, RegisteredSocketBlockedInReadIsCutByTheStop) {
    auto s = std::make_shared<Shutdown>();
    SocketPair pair;
    auto guard = Shutdown::track_socket(s, pair.a);
    ASSERT_TRUE(guard.has_value());
    EXPECT_EQ(s->tracked(), 1u);

    // Declared after the pair on purpose: the future's destructor waits for the thread, so the
    // read has ended before the descriptors are closed.
    auto reader = std::async(std::launch::async, [&] {
        char buf[16];
        return ::read(pair.a, buf, sizeof buf);
    });
    EXPECT_EQ(reader.wait_for(50ms), std::future_status::timeout) << "the read blocks until the stop";
    s->request();
    ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
    EXPECT_LE(reader.get(), 0) << "end of stream or an error, never data";
    EXPECT_EQ(s->tracked(), 0u);
    // The peer sees the connection end too.
    EXPECT_TRUE(readable(pair.b, 1000));
    char c;
    // Zero is end of stream, which readable() alone could not tell from data.
    EXPECT_EQ(::read(pair.b, &c, 1), 0);
    // The guard's drop finds no entry and leaves the owner's descriptor open.
    { auto dropped = std::move(guard).value(); }
    // F_GETFD changes nothing and fails on a closed descriptor, so it serves as a test that the
    // descriptor is open.
    EXPECT_NE(::fcntl(pair.a, F_GETFD), -1);
}

TEST(Shutdown, RegistrationAfterTheStopIsRefusedAndEndsTheConnection) {
    auto s = std::make_shared<Shutdown>();
    s->request();
    SocketPair pair;
    auto guard = Shutdown::track_socket(s, pair.a);
    ASSERT_FALSE(guard.has_value());
    EXPECT_EQ(guard.error().message(), "node shutdown requested");
    EXPECT_EQ(s->tracked(), 0u);
    ASSERT_TRUE(readable(pair.b, 1000));
    char c;
    EXPECT_EQ(::read(pair.b, &c, 1), 0) << "the peer sees the connection closed";
}

TEST(Shutdown, DroppedGuardUnregistersOnlyItsOwnSocket) {
    auto s = std::make_shared<Shutdown>();
    SocketPair one;
    SocketPair two;
    auto g1 = Shutdown::track_socket(s, one.a);
    auto g2 = Shutdown::track_socket(s, two.a);
    ASSERT_TRUE(g1 && g2);
    EXPECT_NE(g1->id(), g2->id());
    { auto gone = std::move(g1).value(); }
    EXPECT_EQ(s->tracked(), 1u);
    // The socket whose guard went away is not touched by the stop.
    s->request();
    // A byte still crosses from `one.b` to `one.a` after the stop, which shows that neither
    // direction of this pair was shut down.
    const char msg = 'x';
    EXPECT_EQ(::write(one.b, &msg, 1), 1);
    char got = 0;
    EXPECT_EQ(::read(one.a, &got, 1), 1);
    EXPECT_EQ(got, 'x');
}

TEST(Shutdown, StopDescriptorAndStopTestTurnOnWithTheStop) {
    auto s = std::make_shared<Shutdown>();
    // The same callable is asked before and after the stop, so it must look at the signal on each
    // call.
    const auto test = node::stop_test(s);
    EXPECT_FALSE(test());
    EXPECT_FALSE(readable(s->stop_fd(), 0));
    s->request();
    EXPECT_TRUE(test());
    EXPECT_TRUE(readable(s->stop_fd(), 0));
}

}  // namespace
