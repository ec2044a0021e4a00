// The line RPC server: one acceptor thread and one thread per connection,
// blocking sockets with per-read time-outs, one JSON request and one JSON
// answer per line.
//
// A line that reads as an HTTP request line or header line ends the
// connection without an answer and without running anything: a web page
// can make a browser send a request to a loopback port, and on a node
// without a token its body would otherwise reach mine_one or submit_tx.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "node/rpc/dispatch.h"
#include "node/rpc/records.h"
#include "node/services.h"
#include "types/result.h"

namespace node::rpc {

struct RpcLimits {
    std::uint64_t max_connections = 32;
    std::uint64_t max_subscriptions = 8;
    std::size_t read_chunk = 8'192;
    std::size_t max_line = 4'194'304;  // line feed included
    std::chrono::milliseconds idle_timeout{60'000};
    std::chrono::milliseconds frame_deadline{10'000};
    std::chrono::milliseconds lifetime{600'000};
    std::chrono::milliseconds send_timeout{10'000};
    std::chrono::milliseconds heartbeat{30'000};
    std::chrono::milliseconds wait_slice{250};
    std::chrono::milliseconds accept_poll{100};
};

struct RpcServerOptions {
    RpcLimits limits;
    // Told the bound port once the listener is up (tests bind port 0).
    std::function<void(std::uint16_t)> on_listening;
};

inline constexpr std::string_view kRpcTarget = "node::rpc";

// The acceptor's thread body, with the standard limits.
void spawn_rpc(RpcServerStart start);
void run_rpc(RpcServerStart start, const RpcServerOptions& options);

// True for "METHOD target HTTP/x" and "Name: value" lines (line ending
// ignored): what a browser sends first.
bool looks_like_http(std::string_view line);

// The token test: same length and bytes, every byte compared.
bool token_matches(const std::optional<std::string>& token, const std::optional<std::string>& auth);

// One line of the stream as "scan_subscribe" writes it.
using LineWriter = std::function<types::Result<void, std::string>(std::string_view line)>;

// Streams batches to `write` until the stop, a failed write or a failure of
// the tip signal; the error text is that failure.
types::Result<void, std::string> handle_scan_subscribe(const RpcReq& req, NodeState& state, const LineWriter& write,
                                                       const Shutdown& shutdown, const RpcLimits& limits)
    EXCLUDES(state.mu);

// Binds the first address of `listen` ("host:port", "[v6]:port") that
// accepts; the listener is non-blocking and close-on-exec.
types::Result<int, std::string> bind_listener(std::string_view listen);
// Waits at most `d` for a connection on the listener or for the stop; true
// when the stop has been requested.
bool wait_acceptable(int listener, Shutdown& shutdown, std::chrono::milliseconds d);
// The port a listener is bound to.
std::uint16_t bound_port(int fd);

}  // namespace node::rpc
