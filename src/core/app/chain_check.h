// The chain check: one request for the project's public network
// description, whose published tip is compared with the tip of the last
// status snapshot. It runs on a one-shot thread that touches only its own
// copies, the result cell and the running flag; the frame loop moves the
// finished record into App.
//
// The request goes through the proxy in force at the click. The built-in
// Tor default carries it as well and is never bypassed: a user behind Tor
// would otherwise show their address to the description's host.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/app/settings.h"
#include "node/https.h"
#include "types/result.h"

namespace core::app {

inline constexpr std::string_view DEFAULT_NETWORK_URL = "https://network.corvantis.example";
inline constexpr std::string_view NETWORK_PATH = "/network.json";
inline constexpr long CHAIN_CHECK_LIMIT_MS = 8'000;

// One result of a chain check.
struct ChainCheck {
    std::string local_tip;  // the snapshot's tip hash at the click; empty without one
    std::string seed_tip;   // the description's "tip", unchanged; empty on error
    std::string seed_genesis;
    std::optional<std::string> error;
    std::uint64_t local_height = 0;
    std::uint64_t seed_height = 0;
    bool same_tip = false;
};

// Where the running check leaves its record.
struct ChainCheckSlot {
    std::mutex mu;
    std::optional<ChainCheck> result;
};

// What one check takes with it at the click.
struct ChainCheckRequest {
    std::string base_url;                 // scheme and host; the path is NETWORK_PATH
    std::optional<std::string> proxy;     // SOCKS5 "host:port"; none: a direct request
    std::optional<std::string> ca_file;   // trust anchors; none: the system's
    std::string local_tip;
    std::uint64_t local_height = 0;
};

using Fetch = std::function<types::Result<node::https::Response, std::string>(const std::string& url,
                                                                              const node::https::Options& options)>;

// `CORVANTIS_NETWORK_URL` when set and not blank (a trailing "/" dropped),
// else DEFAULT_NETWORK_URL.
std::string network_url(const EnvLookup& env);
// The host of a URL: after the scheme, before the path and the port.
std::string url_host(std::string_view url);
// Equal ignoring ASCII case; an empty local tip is never equal.
bool same_tip(std::string_view local, std::string_view seed);
// The record of one description body (the local fields taken from `base`).
ChainCheck read_description(ChainCheck base, std::string_view host, std::string_view body);
// The whole check: the lockdown refusal, the request and the reading.
ChainCheck run_chain_check(const ChainCheckRequest& request, bool lockdown, const Fetch& fetch = node::https::get);

}  // namespace core::app
