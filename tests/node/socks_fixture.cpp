/*
 * Accepts loopback connections on one thread and gives each its own thread, which reads the
 * greeting and the request, appends the request to a shared list and then relays or refuses.
 * `stop_` ends all of them: waits for input are cut into short polls so that the flag is noticed
 * soon. `mu_` guards the request list alone. `served_` has no lock because only the acceptor
 * touches it until the destructor has joined that thread, and this fixes the order of the
 * shutdown.
 */
#include "node/socks_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>

namespace node_test {

namespace {

constexpr int kPollMs = 50;
// Limits one whole read_exact call, but in relay only the time without traffic.
constexpr auto kIoLimit = std::chrono::seconds(10);

// Reads exactly n bytes, within kIoLimit, unless the stop comes first.
bool read_exact(int fd, std::uint8_t* out, std::size_t n, const std::atomic<bool>& stop) {
    // The deadline is set once for all n bytes, so a peer that sends a byte at a time cannot
    // extend it. With n equal to 0 the call succeeds at once, without a look at the socket or the
    // stop.
    const auto deadline = std::chrono::steady_clock::now() + kIoLimit;
    std::size_t got = 0;
    while (got < n) {
        if (stop.load() || std::chrono::steady_clock::now() > deadline) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kPollMs) <= 0) continue;
        const ssize_t r = ::recv(fd, out + got, n - got, 0);
        // The peer closed or failed before n bytes came; `out` may hold a part of them.
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

bool write_all(int fd, const std::uint8_t* data, std::size_t n) {
    while (n > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; a SIGPIPE would end
        // the test process. A send may take fewer bytes than asked, hence the loop.
        const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Returns a connected descriptor that the caller must close, or -1 with nothing left open.
int connect_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Copies bytes both ways until one side closes, the stop comes or nothing
// moved for kIoLimit.
void relay(int a, int b, const std::atomic<bool>& stop) {
    // One buffer is enough for both directions, because each chunk is written out in full before
    // the next recv.
    std::array<std::uint8_t, 16384> buf{};
    auto idle_since = std::chrono::steady_clock::now();
    while (!stop.load() && std::chrono::steady_clock::now() - idle_since < kIoLimit) {
        std::array<pollfd, 2> p{{{a, POLLIN, 0}, {b, POLLIN, 0}}};
        if (::poll(p.data(), p.size(), kPollMs) <= 0) continue;
        for (std::size_t i = 0; i < 2; ++i) {
            // Poll reports POLLHUP and POLLERR unasked. They must lead to the recv, which then
            // returns the end or the error; skipped, they would make the loop spin until the idle
            // limit.
            if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            const int from = i == 0 ? a : b;
            const int to = i == 0 ? b : a;
            const ssize_t r = ::recv(from, buf.data(), buf.size(), 0);
            // The end of either direction ends the whole tunnel. The test of r comes first, so a
            // negative r is never cast to a size.
            if (r <= 0 || !write_all(to, buf.data(), static_cast<std::size_t>(r))) return;
            idle_since = std::chrono::steady_clock::now();
        }
    }
}

}  // namespace

FakeSocks::FakeSocks(std::optional<std::uint16_t> relay_to) : relay_to_(relay_to) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Port 0 lets the system choose, and getsockname reads the choice back. On a failure `port_`
    // stays 0 and no thread starts; the destructor copes with both that and a listener already
    // opened.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        return;
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

FakeSocks::~FakeSocks() {
    stop_.store(true);
    if (acceptor_.joinable()) acceptor_.join();
    // Only after the acceptor is joined can no new thread be added during this loop.
    for (auto& t : served_) t.join();
    if (listener_ >= 0) ::close(listener_);
}

std::vector<FakeSocks::Request> FakeSocks::requests() const {
    const std::lock_guard lock(mu_);
    return requests_;
}

bool FakeSocks::wait_for(std::size_t n, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (requests().size() >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A last look catches a request that came during the final sleep, and gives a limit of 0 one
    // check.
    return requests().size() >= n;
}

void FakeSocks::accept_loop() {
    // Bounded: the stop ends it, and at most 64 connections are served.
    while (!stop_.load() && served_.size() < 64) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, kPollMs) <= 0) continue;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // The thread owns `fd` from here, and serve closes it at its end.
        served_.emplace_back([this, fd] { serve(fd); });
    }
}

void FakeSocks::serve(int fd) {
    // Holds the longest reads: 2 + 255 = 257 bytes of greeting, or 1 + 255 = 256 for a length and
    // a name.
    std::array<std::uint8_t, 262> b{};
    Request req;
    bool ok = read_exact(fd, b.data(), 2, stop_) && b[0] == 5 && read_exact(fd, b.data() + 2, b[1], stop_);
    static constexpr std::array<std::uint8_t, 2> kNoAuth{5, 0};
    ok = ok && write_all(fd, kNoAuth.data(), kNoAuth.size()) && read_exact(fd, b.data(), 4, stop_);
    if (ok) {
        req.atyp = b[3];
        if (req.atyp == 1) {
            ok = read_exact(fd, b.data(), 4, stop_);
            char text[INET_ADDRSTRLEN] = {0};
            if (ok) req.host = ::inet_ntop(AF_INET, b.data(), text, sizeof text);
        } else if (req.atyp == 3) {
            // The length stays in b[0] and the name goes in behind it, so b[0] is still valid for
            // the assign.
            ok = read_exact(fd, b.data(), 1, stop_) && read_exact(fd, b.data() + 1, b[0], stop_);
            if (ok) req.host.assign(reinterpret_cast<const char*>(b.data() + 1), b[0]);
        } else if (req.atyp == 4) {
            ok = read_exact(fd, b.data(), 16, stop_);
            char text[INET6_ADDRSTRLEN] = {0};
            if (ok) req.host = ::inet_ntop(AF_INET6, b.data(), text, sizeof text);
        } else {
            // The length of an unknown address type is unknown too, so the port cannot be found;
            // the connection closes with no reply.
            ok = false;
        }
    }
    ok = ok && read_exact(fd, b.data(), 2, stop_);
    if (ok) {
        // The port comes high byte first: 1 and 187 give 256 + 187 = 443.
        req.port = static_cast<std::uint16_t>(b[0] << 8 | b[1]);
        const std::lock_guard lock(mu_);
        // Recorded before the upstream connection is tried, so a tunnel that is refused counts for
        // wait_for as well.
        requests_.push_back(req);
    }
    const int upstream = ok && relay_to_ ? connect_loopback(*relay_to_) : -1;
    if (upstream >= 0) {
        static constexpr std::array<std::uint8_t, 10> kGranted{5, 0, 0, 1, 127, 0, 0, 1, 0, 0};
        if (write_all(fd, kGranted.data(), kGranted.size())) relay(fd, upstream, stop_);
        ::close(upstream);
    } else if (ok) {
        // Nothing to join the tunnel to: "connection refused".
        static constexpr std::array<std::uint8_t, 10> kRefused{5, 5, 0, 1, 0, 0, 0, 0, 0, 0};
        (void)write_all(fd, kRefused.data(), kRefused.size());
    }
    ::close(fd);
}

}  // namespace node_test
