// A SOCKS5 proxy for the node tests, on 127.0.0.1 with a port from the
// system. It answers the greeting and the CONNECT, records what each
// request asked for, and then either relays the tunnel to a loopback port
// (whatever host the request named: names resolve to 127.0.0.1 here) or
// hangs up. Every connection is served on a thread joined when the fixture
// goes; every read is bounded by a time-out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace node_test {

class FakeSocks {
public:
    struct Request {
        std::uint8_t atyp = 0;  // 1 IPv4, 3 a name, 4 IPv6
        std::string host;       // the name, or the address in text form
        std::uint16_t port = 0;
    };

    // With `relay_to`, each tunnel is joined to 127.0.0.1:relay_to.
    explicit FakeSocks(std::optional<std::uint16_t> relay_to = std::nullopt);
    ~FakeSocks();
    FakeSocks(const FakeSocks&) = delete;
    FakeSocks& operator=(const FakeSocks&) = delete;

    std::uint16_t port() const { return port_; }
    std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
    std::vector<Request> requests() const;
    // Waits (at most `limit`) until `n` requests have arrived.
    bool wait_for(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    void accept_loop();
    void serve(int fd);

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::optional<std::uint16_t> relay_to_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::vector<Request> requests_;
    std::vector<std::thread> served_;
    std::thread acceptor_;
};

}  // namespace node_test
