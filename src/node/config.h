// The start record of a node and the start-time rules that read the
// environment: mining threads, the listen port, the RPC binding rule, the
// peer-directory address and the dial list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/keys.h"
#include "types/network.h"

namespace node {

struct NodeConfig {
    std::filesystem::path datadir;          // one network's data directory
    std::string listen;                     // P2P listen address, host:port
    std::string rpc_listen;                 // RPC listen address, host:port
    std::vector<std::string> connect;       // peers to dial besides the book
    std::optional<std::string> proxy;       // proxy setting text
    std::optional<std::string> mobile_listen;  // light-API address; absent or empty: none
    std::optional<std::string> peers_url;   // peer-directory address override
    bool mine = false;                      // initial state of the mining switch
    std::optional<crypto::Address> miner;   // payout address of mined blocks
    bool introducer = false;                // introducer mode of the listener
    bool prune = false;                     // keep only recent block bodies
    types::NetworkId network = types::NetworkId::Devnet;
};

// "0.0.0.0:<17891 + index>" and "127.0.0.1:<17881 + index>", the defaults
// both callers give.
std::string default_listen(types::NetworkId network);
std::string default_rpc_listen(types::NetworkId network);
inline constexpr std::uint16_t kP2pPortBase = 17891;
inline constexpr std::uint16_t kRpcPortBase = 17881;

// An environment variable's raw bytes, or none when unset. Tests pass their
// own table instead of changing the process environment.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
EnvLookup process_env();

inline constexpr std::size_t kMaxMiningThreads = 64;

// CV_MINING_THREADS when it holds an unsigned decimal number other than 0
// (a leading "+" allowed), else the online processors minus one (at least
// 1); never above 64.
std::size_t mining_threads_from(const std::optional<std::string>& value, std::size_t fallback);

// The number after the last ":" of a listen address, or 17891 plus the
// network index when there is none.
std::uint16_t listen_port_of(std::string_view listen, types::NetworkId network);

// An unsigned decimal with an optional leading "+", nothing else.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);

inline constexpr std::size_t kMinRpcTokenChars = 32;

// Whether the RPC server may bind `rpc_listen`, and with which token.
struct RpcBinding {
    bool allowed = false;
    std::optional<std::string> token;  // every request must carry it as "auth"
    std::string refusal;               // the error-level log line when refused
};

// IPv4 with first octet 127, or exactly ::1; text that is not an IP
// address with a port is not loopback ("localhost:17881" is not).
bool is_loopback_rpc(std::string_view rpc_listen);
RpcBinding rpc_binding_rule(std::string_view rpc_listen, const EnvLookup& env);

// The built-in endpoints; hosts under our own placeholder domain, to be
// overridden by `peers_url` and `connect`.
inline constexpr std::string_view kPeerDirectoryUrl = "https://directory.corvantis.example/peers";
inline constexpr std::string_view kSeedHosts[3] = {"seed1.corvantis.example", "seed2.corvantis.example",
                                                   "seed3.corvantis.example"};
std::vector<std::string> seed_endpoints(types::NetworkId network);

// The address the peer-directory fetch uses, or none for no fetch: the
// trimmed `peers_url`; "off", "none" and "false" mean none; absent or empty
// means the built-in endpoint on mainnet and none elsewhere.
std::optional<std::string> peer_directory_address(const std::optional<std::string>& peers_url,
                                                  types::NetworkId network);

// The seeds (mainnet only), the configured peers and the book's entries,
// each once.
std::vector<std::string> bootstrap_peer_list(types::NetworkId network, const std::vector<std::string>& connect,
                                             const std::vector<std::string>& book);

}  // namespace node
