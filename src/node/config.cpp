/*
 * Turns configuration text and environment values into the settings a node starts with. Number
 * parsing is shared by the thread count and the listen port, where bad text falls back to a
 * default. The RPC rule is stricter: it reads the address as a numeric IP, weighs it with the
 * token and the public switch, and gives a refusal text instead of a fallback. The dial list
 * merges seeds, configured peers and the book.
 */
#include "node/config.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <set>

#include "types/utf8.h"

namespace node {

namespace {

std::uint16_t port_for(std::uint16_t base, types::NetworkId network) {
    return static_cast<std::uint16_t>(base + types::index(network));
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so C3 A9 counts as one
// character. The count is right only for valid UTF-8, which the caller checks first.
std::size_t utf8_chars(std::string_view text) {
    std::size_t n = 0;
    for (const char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0u) != 0x80u) ++n;
    }
    return n;
}

// "<ip>:<port>" or "[<ipv6>]:<port>", the address part and port checked.
struct IpPort {
    bool v6 = false;
    unsigned char bytes[16] = {};
};

std::optional<IpPort> parse_ip_port(std::string_view text) {
    std::string host;
    std::string_view port;
    IpPort out;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        host = std::string(text.substr(1, close - 1));
        port = text.substr(close + 2);
        out.v6 = true;
    } else {
        // An IPv6 address without brackets also lands here: "::1:80" splits into "::1" and "80",
        // and inet_pton then rejects the host as IPv4.
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = std::string(text.substr(0, colon));
        port = text.substr(colon + 1);
    }
    // Five digits at most keep p within 99999, so it cannot overflow before the range check.
    if (port.empty() || port.size() > 5) return std::nullopt;
    std::uint32_t p = 0;
    for (const char c : port) {
        if (c < '0' || c > '9') return std::nullopt;
        p = p * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (p > 65535) return std::nullopt;
    // inet_pton takes numeric addresses only and looks up no names. It fills bytes in network
    // order, so bytes[0] is the first IPv4 octet.
    if (::inet_pton(out.v6 ? AF_INET6 : AF_INET, host.c_str(), out.bytes) != 1) return std::nullopt;
    return out;
}

}  // namespace

std::string default_listen(types::NetworkId network) {
    return "0.0.0.0:" + std::to_string(port_for(kP2pPortBase, network));
}

std::string default_rpc_listen(types::NetworkId network) {
    return "127.0.0.1:" + std::to_string(port_for(kRpcPortBase, network));
}

EnvLookup process_env() {
    return [](const char* name) -> std::optional<std::string> {
        // NOLINTNEXTLINE(concurrency-mt-unsafe) no program changes its environment while it runs.
        const char* v = std::getenv(name);
        if (v == nullptr) return std::nullopt;
        return std::string(v);
    };
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying that v * 10 + d still fits. At v = 1844674407370955161 the
        // digit 5 passes and gives UINT64_MAX, while for 6 the bound drops to 1844674407370955160
        // and the text is rejected.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::size_t mining_threads_from(const std::optional<std::string>& value, std::size_t fallback) {
    std::uint64_t n = fallback == 0 ? 1 : fallback;
    if (value) {
        // Text that does not parse, overflows or is 0 leaves the fallback in place; "200" parses
        // and is then cut to 64.
        if (auto parsed = parse_unsigned(*value); parsed && *parsed != 0) n = *parsed;
    }
    return n > kMaxMiningThreads ? kMaxMiningThreads : static_cast<std::size_t>(n);
}

std::uint16_t listen_port_of(std::string_view listen, types::NetworkId network) {
    const auto colon = listen.rfind(':');
    if (colon != std::string_view::npos) {
        if (auto p = parse_unsigned(listen.substr(colon + 1)); p && *p <= 65535) {
            return static_cast<std::uint16_t>(*p);
        }
    }
    return port_for(kP2pPortBase, network);
}

bool is_loopback_rpc(std::string_view rpc_listen) {
    const auto ip = parse_ip_port(rpc_listen);
    if (!ip) return false;
    if (!ip->v6) return ip->bytes[0] == 127;
    for (int i = 0; i < 15; ++i) {
        if (ip->bytes[i] != 0) return false;
    }
    return ip->bytes[15] == 1;
}

RpcBinding rpc_binding_rule(std::string_view rpc_listen, const EnvLookup& env) {
    const auto allow_raw = env("CV_ALLOW_PUBLIC_RPC");
    const bool allow_public = allow_raw && types::is_valid_utf8(*allow_raw);
    std::optional<std::string> token = env("CV_RPC_TOKEN");
    // An empty or invalid token counts as unset, while a short one refuses the binding even on
    // loopback, since its length is checked before the address.
    if (token && (token->empty() || !types::is_valid_utf8(*token))) token.reset();

    RpcBinding out;
    if (token && utf8_chars(*token) < kMinRpcTokenChars) {
        out.refusal = "CV_RPC_TOKEN must be at least " + std::to_string(kMinRpcTokenChars) + " characters";
        return out;
    }
    const std::string addr(rpc_listen);
    if (!is_loopback_rpc(rpc_listen)) {
        if (!allow_public) {
            out.refusal = "refusing to bind RPC to non-loopback address " + addr +
                          ". Use 127.0.0.1, or set CV_ALLOW_PUBLIC_RPC=1 together with CV_RPC_TOKEN (32+ "
                          "characters); every request must then carry \"auth\": \"<token>\"";
            return out;
        }
        if (!token) {
            out.refusal =
                "CV_ALLOW_PUBLIC_RPC needs CV_RPC_TOKEN (32+ characters) since 2.0.1; refusing to bind "
                "an unauthenticated RPC to " +
                addr;
            return out;
        }
    }
    out.allowed = true;
    out.token = std::move(token);
    return out;
}

std::vector<std::string> seed_endpoints(types::NetworkId network) {
    std::vector<std::string> out;
    if (network != types::NetworkId::Mainnet) return out;
    for (const auto host : kSeedHosts) out.push_back(std::string(host) + ":" + std::to_string(kP2pPortBase));
    return out;
}

std::optional<std::string> peer_directory_address(const std::optional<std::string>& peers_url,
                                                  types::NetworkId network) {
    // Trimming comes before the comparisons, so " off " also disables the fetch, and text of white
    // space alone gets the network's default.
    const std::string_view v = peers_url ? types::trim_white_space(*peers_url) : std::string_view{};
    if (v == "off" || v == "none" || v == "false") return std::nullopt;
    if (v.empty()) {
        if (network == types::NetworkId::Mainnet) return std::string(kPeerDirectoryUrl);
        return std::nullopt;
    }
    return std::string(v);
}

std::vector<std::string> bootstrap_peer_list(types::NetworkId network, const std::vector<std::string>& connect,
                                             const std::vector<std::string>& book) {
    // The set drops duplicates by exact text, so two spellings of one host both stay. It also
    // sorts, so the list comes out in text order, not seeds first.
    std::set<std::string> all;
    for (auto& s : seed_endpoints(network)) all.insert(std::move(s));
    all.insert(connect.begin(), connect.end());
    all.insert(book.begin(), book.end());
    return {all.begin(), all.end()};
}

}  // namespace node
