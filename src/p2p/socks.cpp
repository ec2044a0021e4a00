/*
 * Opens a connection to a target through a proxy, and holds the text checks this rests on.
 * SocksProxy::parse accepts an endpoint by its shape alone. SocksProxy::connect first turns the
 * target into request bytes through split_host_port and connect_request, then dials, greets, sends
 * the request and drains the reply. The order on the wire is fixed, and the stream is handed out
 * only once the last reply byte has been read. No state is kept between calls.
 */
#include "p2p/socks.h"

#include "codec/try.h"
#include "p2p/address.h"
#include "p2p/dial.h"
#include "types/utf8.h"

namespace p2p {

using types::Result;

namespace socks {

namespace {

// An optional "+" and one or more digits, at most 65535; 0 is returned as 0.
std::optional<std::uint32_t> port_value(std::string_view t) noexcept {
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    // Also catches a lone "+", which is empty once the sign is gone.
    if (t.empty()) return std::nullopt;
    std::uint32_t v = 0;
    for (const char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
        // Tested after each digit, so v is at most 65535 before the next multiplication and cannot
        // overflow however long the text is. "65536" fails at its last digit, 6553 * 10 + 6;
        // leading zeros are harmless, "00080" gives 80.
        if (v > 65535) return std::nullopt;
    }
    return v;
}

bool valid_port(std::string_view t) noexcept {
    const auto v = port_value(t);
    return v && *v != 0;
}

}  // namespace

Result<std::pair<std::string, std::uint16_t>, NetError> split_host_port(std::string_view target) {
    const std::string_view t = types::trim_white_space(target);
    std::string_view host;
    std::string_view port;
    if (!t.empty() && t.front() == '[') {
        // Searching for the pair "]:" skips the colons inside the address: "[::1]:80" has it at
        // index 4, giving host "::1" and port "80".
        const std::size_t close = t.find("]:", 1);
        if (close == std::string_view::npos) return types::fail(NetError::invalid_input("bad IPv6 dial target"));
        host = t.substr(1, close - 1);
        port = t.substr(close + 2);
    } else {
        // A bare IPv6 address cannot pass: with "fe80::1:80" the port text becomes ":1:80", which
        // port_value rejects. Such addresses need the brackets.
        const std::size_t colon = t.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            return types::fail(NetError::invalid_input("dial target must be host:port"));
        }
        host = t.substr(0, colon);
        port = t.substr(colon + 1);
    }
    const auto v = port_value(port);
    if (!v) return types::fail(NetError::invalid_input("bad port"));
    if (*v == 0) return types::fail(NetError::invalid_input("port must be non-zero"));
    // The cast loses nothing, since port_value has already capped the value at 65535.
    return std::pair<std::string, std::uint16_t>(std::string(host), static_cast<std::uint16_t>(*v));
}

bool looks_like_dial_target(std::string_view text) {
    const std::string_view t = types::trim_white_space(text);
    if (t.empty() || t.front() == ':') return false;
    if (t.front() == '[') {
        const std::size_t close = t.find("]:", 1);
        // close > 1 demands at least one byte between the brackets; "[]:80" has its "]:" at index
        // 1 and is refused.
        return close != std::string_view::npos && close > 1 && valid_port(t.substr(close + 2));
    }
    const std::size_t colon = t.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == t.size()) return false;
    return valid_port(t.substr(colon + 1));
}

Result<std::string, NetError> connect_request(std::string_view target) {
    CODEC_ASSIGN(const auto hp, split_host_port(target));
    const auto& [host, port] = hp;
    // The length is given explicitly because the last byte is a zero, at which a plain C string
    // would end.
    std::string req("\x05\x01\x00", 3);
    // Literal addresses go out in binary, and whatever parses as neither family is sent as a name.
    // "example.com:443" becomes 05 01 00 03 0b, the eleven name bytes, then 01 bb.
    if (const auto v4 = parse_ipv4(host)) {
        req.push_back('\x01');
        req.append(reinterpret_cast<const char*>(v4->octets.data()), 4);
    } else if (const auto v6 = parse_ipv6(host)) {
        req.push_back('\x04');
        req.append(reinterpret_cast<const char*>(v6->octets.data()), 16);
    } else {
        // The name's length travels in a single byte, so this check must come before the cast
        // below.
        if (host.size() > 255) return types::fail(NetError::invalid_input("hostname too long for SOCKS5"));
        req.push_back('\x03');
        req.push_back(static_cast<char>(host.size()));
        req.append(host);
    }
    // High byte first, as the network order requires: port 9050 is sent as 23 5a.
    req.push_back(static_cast<char>(port >> 8));
    req.push_back(static_cast<char>(port & 0xff));
    return req;
}

Result<void, NetError> consume_bind_addr(TcpStream& stream, std::uint8_t atyp) {
    // Large enough for the longest case, a name of 255 bytes plus 2 port bytes, 257 in all.
    std::uint8_t buf[258];
    switch (atyp) {
        // 4 address bytes and 2 port bytes; the IPv6 case below is likewise 16 + 2.
        case 1: return stream.read_exact(buf, 6);
        case 3: {
            std::uint8_t len = 0;
            CV_TRY(stream.read_exact(&len, 1));
            return stream.read_exact(buf, std::size_t{len} + 2);
        }
        case 4: return stream.read_exact(buf, 18);
        default: return types::fail(NetError::invalid_data("unknown SOCKS5 address type"));
    }
}

}  // namespace socks

Result<SocksProxy, NetError> SocksProxy::parse(std::string_view text) {
    std::string_view t = types::trim_white_space(text);
    // At most one prefix is removed, and the match is case-sensitive. The choice of prefix is not
    // kept, so all three lead to the same behaviour in connect.
    for (const std::string_view prefix : {"socks5h://", "socks5://", "socks://"}) {
        if (t.starts_with(prefix)) {
            t.remove_prefix(prefix.size());
            break;
        }
    }
    t = types::trim_white_space(t);
    if (!socks::looks_like_dial_target(t)) {
        return types::fail(NetError::invalid_input("proxy must be host:port (Tor default is 127.0.0.1:9050)"));
    }
    return SocksProxy{std::string(t), true};
}

Result<TcpStream, NetError> SocksProxy::connect(std::string_view target, std::uint64_t timeout_ms,
                                                const std::atomic<bool>* stop) const {
    // A target that cannot be asked for is the caller's fault, not the
    // proxy's: it fails before any connection is made.
    CODEC_ASSIGN(const std::string request, socks::connect_request(target));
    // The steps sit in a lambda so that every early return, including those inside the macros,
    // lands in one place where the error text can be extended. A failure also destroys s, which
    // closes the socket.
    auto tunnel = [&]() -> Result<TcpStream, NetError> {
        CODEC_ASSIGN(TcpStream s, connect_direct(endpoint, timeout_ms, stop));
        const std::chrono::milliseconds t(static_cast<std::chrono::milliseconds::rep>(timeout_ms));
        // These limits apply to each system call, not to the handshake as a whole, and they remain
        // set on the stream that is returned.
        CV_TRY(s.set_read_timeout(t));
        CV_TRY(s.set_write_timeout(t));
        CV_TRY(s.write_all(std::string_view("\x05\x01\x00", 3)));
        std::uint8_t greeting[2];
        CV_TRY(s.read_exact(greeting, 2));
        // The second byte is the method the proxy picked; only 0, no authentication, was offered.
        if (greeting[0] != 5 || greeting[1] != 0) {
            return types::fail(NetError::invalid_data("refused unauthenticated CONNECT"));
        }
        CV_TRY(s.write_all(request));
        // Version, result code, reserved byte, address type. The variable-length rest is read only
        // after these four have been accepted.
        std::uint8_t reply[4];
        CV_TRY(s.read_exact(reply, 4));
        if (reply[0] != 5) return types::fail(NetError::invalid_data("not a SOCKS5 reply"));
        if (reply[2] != 0) return types::fail(NetError::invalid_data("reply has a nonzero reserved byte"));
        if (reply[1] != 0)
            return types::fail(NetError::other("CONNECT failed (code " + std::to_string(reply[1]) + ")"));
        // The bound address must be taken off the stream even though it is not used; otherwise its
        // bytes would be read as the first data from the target.
        CV_TRY(socks::consume_bind_addr(s, reply[3]));
        return s;
    }();
    if (tunnel) return tunnel;
    // Whatever failed on the way, the proxy is named: a refusal from a
    // proxy that is not running must not read as the peer's.
    NetError e = std::move(tunnel).error();
    // Only the text changes; the other fields of the error stay as the failed step set them.
    e.text = "SOCKS5 proxy " + endpoint + ": " + e.text;
    return types::fail(std::move(e));
}

}  // namespace p2p
