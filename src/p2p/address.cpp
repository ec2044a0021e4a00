/*
 * Parses peer address texts and decides which may be passed on to other peers or dialled back.
 * Texts become Ipv4 or Ipv6 byte arrays first, and the range rules work on those bytes, so
 * different spellings of one address get the same answer. The parsers report bad input as an empty
 * optional, which the callers turn into a refusal. The privacy switch at the end stands apart and
 * reads only the environment.
 */
#include "p2p/address.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "p2p/socks.h"
#include "types/utf8.h"

namespace p2p {

std::optional<Ipv4> parse_ipv4(std::string_view text) noexcept {
    // inet_pton takes exactly four decimal parts and refuses leading zeros.
    char buf[16];
    if (text.empty() || text.size() >= sizeof buf) return std::nullopt;
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = 0;
    Ipv4 out;
    if (::inet_pton(AF_INET, buf, out.octets.data()) != 1) return std::nullopt;
    return out;
}

std::optional<Ipv6> parse_ipv6(std::string_view text) noexcept {
    char buf[64];
    if (text.empty() || text.size() >= sizeof buf) return std::nullopt;
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = 0;
    Ipv6 out;
    if (::inet_pton(AF_INET6, buf, out.octets.data()) != 1) return std::nullopt;
    return out;
}

namespace {

std::optional<std::uint16_t> parse_digits_port(std::string_view text) noexcept {
    // Five digits at most keep v at or below 99999, so the sum cannot overflow before the range
    // check. Signs and spaces are refused, while leading zeros pass: "00080" is 80.
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(v);
}

bool in_v4(const Ipv4& a, std::uint8_t b0, std::uint8_t b1, unsigned prefix) noexcept {
    const std::uint32_t addr = (std::uint32_t{a.octets[0]} << 24) | (std::uint32_t{a.octets[1]} << 16) |
                               (std::uint32_t{a.octets[2]} << 8) | a.octets[3];
    const std::uint32_t net = (std::uint32_t{b0} << 24) | (std::uint32_t{b1} << 16);
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    return (addr & mask) == (net & mask);
}

bool v4_global(const Ipv4& a) noexcept {
    const auto& o = a.octets;
    if (o == std::array<std::uint8_t, 4>{0, 0, 0, 0}) return false;
    if (o == std::array<std::uint8_t, 4>{255, 255, 255, 255}) return false;
    // In order: private 10/8, loopback, private 172.16/12 and 192.168/16, link-local, multicast,
    // and the shared carrier range 100.64/10, which runs from 100.64 to 100.127.
    if (in_v4(a, 10, 0, 8) || in_v4(a, 127, 0, 8) || in_v4(a, 172, 16, 12) || in_v4(a, 192, 168, 16) ||
        in_v4(a, 169, 254, 16) || in_v4(a, 224, 0, 4) || in_v4(a, 100, 64, 10)) {
        return false;
    }
    // The three documentation networks.
    if (o[0] == 192 && o[1] == 0 && o[2] == 2) return false;
    if (o[0] == 198 && o[1] == 51 && o[2] == 100) return false;
    if (o[0] == 203 && o[1] == 0 && o[2] == 113) return false;
    return true;
}

std::optional<Ipv4> mapped_v4(const Ipv6& a) noexcept {
    // The mapped form is ten zero bytes, two 0xff bytes, then the four IPv4 bytes.
    for (int i = 0; i < 10; ++i)
        if (a.octets[static_cast<std::size_t>(i)] != 0) return std::nullopt;
    if (a.octets[10] != 0xff || a.octets[11] != 0xff) return std::nullopt;
    return Ipv4{{a.octets[12], a.octets[13], a.octets[14], a.octets[15]}};
}

bool v6_global(const Ipv6& a) noexcept {
    if (const auto v4 = mapped_v4(a)) return v4_global(*v4);
    const auto& o = a.octets;
    bool zero_prefix = true;
    for (int i = 0; i < 15; ++i) zero_prefix = zero_prefix && o[static_cast<std::size_t>(i)] == 0;
    if (zero_prefix && (o[15] == 0 || o[15] == 1)) return false;  // :: and ::1
    // Clearing the lowest bit lets one comparison cover both 0xfc and 0xfd.
    if ((o[0] & 0xfe) == 0xfc) return false;                      // fc00::/7
    if (o[0] == 0xfe && o[1] >= 0x80) return false;               // fe80::/9 as the rule states it
    if (o[0] == 0xff) return false;                               // ff00::/8
    if (o[0] == 0x20 && o[1] == 0x01 && o[2] == 0x0d && o[3] == 0xb8) return false;  // 2001:db8::/32
    return true;
}

bool is_dns_name(std::string_view host) noexcept {
    // The dot requirement shuts out local names such as "localhost". Digits and dots are allowed,
    // so a dotted IPv4 address also passes; callers must test for one first.
    if (host.empty() || host.find('.') == std::string_view::npos) return false;
    for (const char c : host) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

std::optional<SocketAddr> parse_socket_addr(std::string_view text) noexcept {
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        const auto ip = parse_ipv6(text.substr(1, close - 1));
        const auto port = parse_digits_port(text.substr(close + 2));
        if (!ip || !port) return std::nullopt;
        return SocketAddr{*ip, *port};
    }
    // Splitting at the first colon refuses IPv6 without brackets: "2001:db8::1" leaves "2001" as
    // the host, which is no IPv4 address.
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto ip = parse_ipv4(text.substr(0, colon));
    const auto port = parse_digits_port(text.substr(colon + 1));
    if (!ip || !port) return std::nullopt;
    return SocketAddr{*ip, *port};
}

std::string fmt_ip(const IpAddr& ip) {
    char buf[INET6_ADDRSTRLEN];
    if (const auto* v4 = std::get_if<Ipv4>(&ip)) {
        ::inet_ntop(AF_INET, v4->octets.data(), buf, sizeof buf);
    } else {
        ::inet_ntop(AF_INET6, std::get<Ipv6>(ip).octets.data(), buf, sizeof buf);
    }
    return buf;
}

bool ip_is_globally_reachable(const IpAddr& ip) noexcept {
    if (const auto* v4 = std::get_if<Ipv4>(&ip)) return v4_global(*v4);
    return v6_global(std::get<Ipv6>(ip));
}

bool is_directory_addr(std::string_view addr) {
    const std::string_view t = types::trim_white_space(addr);
    // The onion test runs before any parsing because such a name has a dot and plain characters
    // and would otherwise pass as a DNS name.
    if (t.empty() || !socks::looks_like_dial_target(t) || t.find(".onion") != std::string_view::npos) return false;
    // A text that parses completely is settled here, and port 0 is refused since nothing can be
    // dialled there.
    if (const auto sa = parse_socket_addr(t)) return ip_is_globally_reachable(sa->ip) && sa->port != 0;
    if (t.front() == '[') {
        const std::size_t close = t.find("]:");
        const auto ip = close == std::string_view::npos ? std::nullopt : parse_ipv6(t.substr(1, close - 1));
        return ip && v6_global(*ip);
    }
    const std::string_view host = t.substr(0, t.rfind(':'));
    if (const auto v4 = parse_ipv4(host)) return v4_global(*v4);
    return is_dns_name(host);
}

std::optional<std::string> dialable_addr(std::string_view peer_socket_addr, std::uint16_t listen_port) {
    if (listen_port == 0) return std::nullopt;
    const auto sa = parse_socket_addr(peer_socket_addr);
    if (!sa) return std::nullopt;
    const std::string port = std::to_string(listen_port);
    if (const auto* v4 = std::get_if<Ipv4>(&sa->ip)) {
        // The mask keeps the top four bits, and 0xe0 there means a first byte from 224 to 239, the
        // multicast range.
        if (v4->octets == std::array<std::uint8_t, 4>{0, 0, 0, 0} || (v4->octets[0] & 0xf0) == 0xe0)
            return std::nullopt;
        return fmt_ip(sa->ip) + ":" + port;
    }
    const auto& v6 = std::get<Ipv6>(sa->ip);
    if (v6.octets == std::array<std::uint8_t, 16>{} || v6.octets[0] == 0xff) return std::nullopt;
    // The brackets separate the address from the port, and parse_socket_addr needs them to read
    // the text back.
    return "[" + fmt_ip(sa->ip) + "]:" + port;
}

bool privacy_lockdown_enabled() {
    // NOLINTNEXTLINE(concurrency-mt-unsafe) no program changes its environment while it runs.
    const char* v = std::getenv("CORVANTIS_PRIVACY_LOCKDOWN");
    if (v == nullptr || *v == 0) return false;
    const std::string text = types::to_utf8_lossy(std::string_view(v));
    std::string t(types::trim_white_space(text));
    // Lower-cases ASCII letters only, so the result does not depend on the locale.
    for (char& c : t)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Unrecognised words turn the lockdown on: "OFF" disables it, but "no" enables it, so a
    // misspelling errs toward privacy.
    return !(t == "false" || t == "off" || t == "0");
}

}  // namespace p2p
