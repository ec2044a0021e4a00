// Outbound connections: direct, or through a SOCKS5 proxy, under the
// privacy lockdown that can forbid direct dials.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "p2p/net_error.h"
#include "p2p/socks.h"
#include "p2p/stream.h"
#include "types/result.h"

namespace p2p {

struct Dialed {
    TcpStream stream;
    bool via_proxy = false;
};

// Resolves the target (a literal address as it is, else the host before the
// last colon through the system resolver) and tries its addresses in order,
// each within the time-out. The connected socket gets the time-out as its
// read and write time-out and TCP_NODELAY. `stop`, when given, is checked
// before each attempt so that a shutdown is not held up by a long list.
types::Result<TcpStream, NetError> connect_direct(std::string_view target, std::uint64_t timeout_ms,
                                                  const std::atomic<bool>* stop = nullptr);

// The one dial of the peer plane. Under lockdown only the proxy is used.
// Otherwise the proxy is tried first; when it fails, a .onion target or an
// explicitly configured proxy makes the dial fail, while the built-in
// default proxy falls back to a direct connection.
types::Result<Dialed, NetError> connect_peer_via(std::string_view target, std::uint64_t timeout_ms,
                                                 const std::optional<SocksProxy>& proxy,
                                                 const std::atomic<bool>* stop = nullptr);

// How many addresses the target resolves to, as connect_direct resolves it.
types::Result<std::size_t, NetError> resolve_count(std::string_view target);

// A name lookup that counts the addresses of a target. The node's is
// resolve_count; tests give one that answers without the network.
using Resolver = std::function<types::Result<std::size_t, NetError>(std::string_view target)>;

// The node's proxy setting: none or blank is the local Tor client (the
// built-in default); "off", "none" or "clearnet" is no proxy; anything else
// an endpoint the user chose.
types::Result<std::optional<SocksProxy>, NetError> parse_proxy_cfg(std::optional<std::string_view> text);

}  // namespace p2p
