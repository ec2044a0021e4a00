// Rules for peer address texts: which are dial targets at all, which may be
// handed to other peers, which IP addresses are globally reachable, and how
// an inbound peer's dial-back address is formed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace p2p {

struct Ipv4 {
    std::array<std::uint8_t, 4> octets{};
    friend bool operator==(const Ipv4&, const Ipv4&) = default;
};
struct Ipv6 {
    std::array<std::uint8_t, 16> octets{};
    friend bool operator==(const Ipv6&, const Ipv6&) = default;
};
using IpAddr = std::variant<Ipv4, Ipv6>;

struct SocketAddr {
    IpAddr ip;
    std::uint16_t port = 0;
    friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

// A dotted IPv4 address (four decimal parts, no leading zeros).
std::optional<Ipv4> parse_ipv4(std::string_view text) noexcept;
// An IPv6 address in any of its text forms, without brackets or zone.
std::optional<Ipv6> parse_ipv6(std::string_view text) noexcept;
// a.b.c.d:port or [ipv6]:port, port in decimal digits only.
std::optional<SocketAddr> parse_socket_addr(std::string_view text) noexcept;
// The standard text of an address: dotted, or RFC 5952 for IPv6.
std::string fmt_ip(const IpAddr& ip);

// False for the unspecified, private, loopback, link-local, multicast,
// broadcast, shared and documentation ranges; an IPv4-mapped IPv6 address
// is judged as its IPv4 address.
bool ip_is_globally_reachable(const IpAddr& ip) noexcept;

// Whether an address may be handed to other peers or taken from them or
// from the peer directory: globally reachable literal addresses, and DNS
// names with a dot made of letters, digits, "-" and ".". Never .onion.
bool is_directory_addr(std::string_view addr);

// The address to dial an inbound peer back at: its IP with the port it
// announced. None for port 0, an unparsable address, the unspecified
// address or a multicast one.
std::optional<std::string> dialable_addr(std::string_view peer_socket_addr, std::uint16_t listen_port);

// CORVANTIS_PRIVACY_LOCKDOWN, read on every call: unset, empty, "false",
// "off" or "0" (trimmed, any case) is off; anything else on.
bool privacy_lockdown_enabled();

}  // namespace p2p
