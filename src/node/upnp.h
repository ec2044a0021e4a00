// Mapping the node's P2P port on a home router through UPnP (Internet
// Gateway Device), kept alive every 30 minutes with a one-hour lease and
// removed at the stop. Every outcome is a status line for the user; none
// fails the node.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "node/shutdown.h"
#include "node/state.h"
#include "types/result.h"

namespace node::upnp {

inline constexpr const char* kLooking = "looking for a UPnP router…";
inline constexpr const char* kPrivate = "off: this node keeps its address private";
inline constexpr const char* kNoLocalAddress = "UPnP router found, but this machine's address is unknown";
inline constexpr const char* kDescription = "CORVANTISCOIN node";
inline constexpr std::uint32_t kLeaseSeconds = 3'600;
inline constexpr std::chrono::seconds kRenewEvery{1'800};
inline constexpr int kSearchMs = 5'000;

// A router found by the search: where its WAN connection service answers.
struct Router {
    std::string control_url;
    std::string service_type;
};

// The requests the worker makes, so that tests can stand in for a router.
struct Client {
    std::function<types::Result<Router, std::string>()> find_router;
    // This machine's address toward the router.
    std::function<std::optional<std::string>(const Router&)> local_address;
    std::function<types::Result<void, std::string>(const Router&, std::uint16_t port, const std::string& internal)>
        add_mapping;
    std::function<std::optional<std::string>(const Router&)> external_address;
    std::function<void(const Router&, std::uint16_t port)> delete_mapping;
};

// The miniupnpc client: an SSDP search of 5 s, or, when `description_url`
// is given, the router's description read from there without a search.
Client miniupnpc_client(std::optional<std::string> description_url = std::nullopt);

// The local address of a UDP socket connected (no packet sent) to the host
// of `url`.
std::optional<std::string> local_address_toward(const std::string& url);

void set_status(NodeState& state, std::string text) EXCLUDES(state.mu);

// The worker body.
void spawn(const std::shared_ptr<NodeState>& state, const std::shared_ptr<Shutdown>& shutdown, std::uint16_t port,
           const Client& client);

}  // namespace node::upnp
