// SOCKS5 tunnels (RFC 1928, no authentication, CONNECT only) and the
// splitting and shape test of dial-target texts.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "p2p/net_error.h"
#include "p2p/stream.h"
#include "types/result.h"

namespace p2p {

// A proxy endpoint "host:port". `explicit_setting` is false only for the
// built-in default (the local Tor client): a dial may then fall back to a
// direct connection when the proxy fails; through a proxy the user chose,
// a failed tunnel is a failed dial.
struct SocksProxy {
    std::string endpoint;
    bool explicit_setting = true;

    // Trims, removes one "socks5h://", "socks5://" or "socks://" prefix,
    // trims again; the rest must pass the dial-target shape test.
    static types::Result<SocksProxy, NetError> parse(std::string_view text);

    // A tunnel to `target` through this proxy: the stream to the proxy, the
    // CONNECT already answered. Names are resolved by the proxy.
    types::Result<TcpStream, NetError> connect(std::string_view target, std::uint64_t timeout_ms,
                                               const std::atomic<bool>* stop = nullptr) const;

    friend bool operator==(const SocksProxy&, const SocksProxy&) = default;
};

inline constexpr std::string_view kDefaultProxy = "127.0.0.1:9050";

namespace socks {

// host and port of "host:port" (split at the first colon) or "[v6]:port".
types::Result<std::pair<std::string, std::uint16_t>, NetError> split_host_port(std::string_view target);

// host:port with a non-empty host and a valid non-zero port (split at the
// last colon), or [x]:port; the host is not checked further.
bool looks_like_dial_target(std::string_view text);

// The CONNECT request for a target: 05 01 00, the address, the port.
types::Result<std::string, NetError> connect_request(std::string_view target);

// Reads and discards the bound address of a reply of address type `atyp`.
types::Result<void, NetError> consume_bind_addr(TcpStream& stream, std::uint8_t atyp);

}  // namespace socks
}  // namespace p2p
