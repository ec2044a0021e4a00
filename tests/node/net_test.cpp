// The connect that the stop interrupts, against loopback listeners: one
// that accepts, one whose backlog is full (the handshake is dropped and a
// plain connect would wait for minutes), and a closed port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "node/net.h"
#include "node/shutdown.h"

namespace {

using namespace std::chrono_literals;
using node::NodeError;

struct Listener {
    int fd = -1;
    sockaddr_in addr{};
    explicit Listener(int backlog) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            std::abort();
        }
    }
    ~Listener() { ::close(fd); }
    const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&addr); }
};

// Fills the accept queue of a listener that never accepts, so that the
// next connect to it hangs in its handshake. Gives false when the system
// completes every connect anyway (then the hanging cases cannot be shown).
bool fill_backlog(const Listener& l, std::vector<int>& held) {
    for (int i = 0; i < 16; ++i) {
        const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        held.push_back(c);
        (void)::connect(c, l.sa(), sizeof l.addr);
        pollfd p{c, POLLOUT, 0};
        if (::poll(&p, 1, 200) == 0) {
            ::close(c);
            held.pop_back();
            return true;
        }
    }
    return false;
}

TEST(ConnectInterruptible, ConnectsToAnAcceptingListener) {
    Listener l(8);
    node::Shutdown stop;
    auto fd = node::connect_interruptible(stop, l.sa(), sizeof l.addr, 2000ms);
    ASSERT_TRUE(fd.has_value()) << fd.error().message();
    const int accepted = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(::write(*fd, "x", 1), 1);
    char c = 0;
    EXPECT_EQ(::read(accepted, &c, 1), 1) << "the socket is handed back blocking and connected";
    ::close(accepted);
    ::close(*fd);
}

TEST(ConnectInterruptible, ClosedPortFailsWithTheSystemsError) {
    sockaddr_in addr{};
    {
        Listener l(1);
        addr = l.addr;
    }  // the port is free again and nothing listens on it
    node::Shutdown stop;
    auto fd = node::connect_interruptible(stop, reinterpret_cast<const sockaddr*>(&addr), sizeof addr, 2000ms);
    ASSERT_FALSE(fd.has_value());
    EXPECT_EQ(fd.error().kind, NodeError::Kind::Io);
    EXPECT_NE(fd.error().message().find("refused"), std::string::npos) << fd.error().message();
}

TEST(ConnectInterruptible, HangingHandshakeEndsAtTheTimeoutOrTheStop) {
    Listener l(0);
    std::vector<int> held;
    const bool hangs = fill_backlog(l, held);
    if (!hangs) {
        for (int c : held) ::close(c);
        GTEST_SKIP() << "this system completes every loopback connect";
    }
    {
        node::Shutdown stop;
        const auto t0 = std::chrono::steady_clock::now();
        auto fd = node::connect_interruptible(stop, l.sa(), sizeof l.addr, 150ms);
        ASSERT_FALSE(fd.has_value());
        EXPECT_EQ(fd.error().message(), "connection timed out");
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    }
    {
        node::Shutdown stop;
        auto pending = std::async(std::launch::async,
                                  [&] { return node::connect_interruptible(stop, l.sa(), sizeof l.addr, 60'000ms); });
        EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout) << "the handshake hangs";
        stop.request();
        ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
        auto fd = pending.get();
        ASSERT_FALSE(fd.has_value());
        EXPECT_EQ(fd.error().message(), "node shutdown requested");
    }
    for (int c : held) ::close(c);
}

TEST(ConnectInterruptible, NothingIsDialledOnceTheStopBegan) {
    Listener l(8);
    node::Shutdown stop;
    stop.request();
    auto fd = node::connect_interruptible(stop, l.sa(), sizeof l.addr, 2000ms);
    ASSERT_FALSE(fd.has_value());
    EXPECT_EQ(fd.error().kind, NodeError::Kind::ShutdownRequested);
}

}  // namespace
