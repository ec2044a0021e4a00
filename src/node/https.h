// HTTPS GET for the node's downloads (the peer directory, the release
// description, chain archives and checkpoint snapshots).
//
// Only https is spoken, on the first request and on every redirect (at most
// 5); no proxy is taken from the environment, since a node that must keep
// its traffic behind a proxy says so itself (Options::proxy); the body is
// capped, and a status of 400 or above is a failed request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "types/result.h"

namespace node::https {

struct Options {
    long connect_timeout_ms = 30'000;
    long deadline_ms = 0;                // whole request; 0 for none
    long read_timeout_ms = 0;            // no byte for this long fails; 0 for none
    std::size_t max_body_bytes = 64 * 1024;
    std::optional<std::string> ca_file;  // trust anchors instead of the system's
    std::optional<std::string> range;    // "N-" to resume a download from byte N
    // A SOCKS5 proxy "host:port" for the whole request: the proxy resolves
    // the names too, so no lookup leaves this machine. None: a direct
    // connection.
    std::optional<std::string> proxy;
    // Asked as the transfer runs; true abandons it.
    std::function<bool()> cancelled;
};

struct Response {
    long status = 0;
    std::string body;
};

// The client's own text on failure ("Timeout was reached", "SSL peer
// certificate or SSH remote key was not OK", ...), or
// "response body exceeds {} bytes", or "HTTP status {}".
types::Result<Response, std::string> get(const std::string& url, const Options& options);

// Streams the body to `sink` (with the response status) instead of keeping
// it; `sink` answering false abandons the transfer. max_body_bytes still
// bounds the whole body. The body of a failed status is not handed on.
types::Result<long, std::string> get_streamed(const std::string& url, const Options& options,
                                              const std::function<bool(long status, std::string_view)>& sink);

inline constexpr int kMaxRedirects = 5;

}  // namespace node::https
