// The light-client HTTP API: HTTP/1.1, one request per connection, seven
// RPC methods over POST plus GET /status and GET /peers, a per-client rate
// limit, no token. It is meant to face the internet, so the acceptor never
// waits on the workers: a connection that finds the queue full is closed.
//
// Its status answers leave out the text of the node's last failed dial,
// which names the hosts and addresses this node tried to reach.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "node/clock.h"
#include "node/poison_mutex.h"
#include "node/services.h"
#include "node/thread_annotations.h"
#include "types/result.h"

namespace node::mobile {

struct MobileLimits {
    std::size_t workers = 8;
    std::size_t queue = 16;
    std::chrono::milliseconds request_deadline{20'000};
    // The head must be complete this long after the accept, however the
    // bytes trickle in: a slow sender holds a worker no longer than this.
    std::chrono::milliseconds head_deadline{10'000};
    std::size_t max_head = 16'384;
    std::size_t head_chunk = 4'096;
    std::size_t max_body = 524'288;
    std::size_t body_chunk = 8'192;
    std::uint32_t per_window = 120;
    std::chrono::milliseconds window{60'000};
    std::size_t max_clients = 4'096;
    std::chrono::milliseconds send_timeout{20'000};
    std::chrono::milliseconds worker_wait{100};
    std::chrono::milliseconds accept_poll{100};
};

struct MobileOptions {
    MobileLimits limits;
    std::function<void(std::uint16_t)> on_listening;
};

inline constexpr std::string_view kMobileTarget = "node::mobile";

void spawn_mobile(LightApiStart start);
void run_mobile(LightApiStart start, const MobileOptions& options);

// One client's window.
struct Rate {
    MonoTime start{};
    std::uint32_t count = 0;
};

// The shared rate table; the monotonic clock is the node's.
class RateTable {
public:
    RateTable(Clocks clocks, const MobileLimits& limits) : clocks_(std::move(clocks)), limits_(limits) {}
    // Counts one request; false when the client is over its limit or the
    // table is full of recent clients.
    bool admit(const std::string& key) EXCLUDES(mu_);
    std::size_t size() const EXCLUDES(mu_);

private:
    Clocks clocks_;
    MobileLimits limits_;
    mutable PoisonMutex mu_;
    std::map<std::string, Rate> table_ GUARDED_BY(mu_);
};

// Body length of a POST head (request line first, no blank line).
types::Result<std::uint64_t, std::string> body_length(std::string_view head);

// A connection's peer: its address text and whether it is loopback. An
// IPv4 peer of an IPv6 listener (an IPv4-mapped address, as on "[::]") is
// taken as the IPv4 address it is: "127.0.0.1", loopback.
struct PeerAddress {
    std::string ip = "unknown";
    bool loopback = false;
};
PeerAddress peer_address(const sockaddr_storage& address);

// The client key: "fwd:<ip>" from the last X-Forwarded-For element when the
// proxy is trusted and the peer is loopback, else the peer's address.
std::string client_key(std::string_view head, const std::string& peer_ip, bool peer_loopback, bool trust_proxy);

// The whole answer: head lines and body.
std::string http_response(int status, std::string_view body);

// Reads once before the absolute deadline.
types::Result<std::size_t, std::string> read_before(int fd, char* buf, std::size_t max,
                                                    std::chrono::steady_clock::time_point deadline);
types::Result<void, std::string> write_http(int fd, int status, std::string_view body);

}  // namespace node::mobile
