// The embedded node's start record, composed from the command line, the
// environment, the settings and the network's default ports, and the log
// sink that turns the node's events into the desktop's own log lines.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/settings.h"
#include "crypto/keys.h"
#include "node/config.h"
#include "node/log.h"
#include "node/node.h"
#include "types/network.h"
#include "types/result.h"

namespace core::app {

struct NodeInputs {
    std::filesystem::path data_dir;
    types::NetworkId network = types::NetworkId::Mainnet;
    std::vector<std::string> args;  // the process arguments, program path first
    EnvLookup env;
    std::string proxy_text;  // the proxy the Network page shows
    bool prune = false;
    std::optional<crypto::Address> payout;
};

// The entries of SEED_NODE: split at every ",", each trimmed, empty ones
// dropped.
std::vector<std::string> seed_node_peers(std::string_view value);
// The proxy handed to the node: CORVANTIS_PROXY when set, valid UTF-8 and
// not blank (verbatim); else the shown proxy text trimmed, when neither
// empty nor the default (the node then keeps its built-in default, the
// same endpoint); else none. A blank CORVANTIS_PROXY is passed over here as it is for the
// shown text, or the node would dial through the default Tor proxy while
// the Network page shows the setting.
std::optional<std::string> node_proxy(const EnvLookup& env, std::string_view proxy_text);
// The start record: listen and RPC addresses from the first "--listen" and
// "--rpc-listen" else the network's defaults; the "--connect" values, or
// SEED_NODE's entries when there are none; CORVANTIS_PEERS_URL when valid
// UTF-8; mining and the introducer off; no light API.
node::NodeConfig node_config(const NodeInputs& in);

// The switches applied to a node right after its start.
struct NodeSwitches {
    std::size_t mining_threads = 1;
    bool upnp = false;
    bool gpu_mining = false;
};
struct StartedNode {
    std::shared_ptr<node::NodeHandle> handle;
    // Mainnet, no privacy lockdown and no proxy the user set (the built-in
    // Tor default is none): the fast start may be offered.
    bool fast_start_offered = false;
};
// Starts a node and applies the switches; runs on a start thread, never
// on the GUI thread (the start reads the disk).
using NodeLauncher = std::function<types::Result<StartedNode, std::string>(node::NodeConfig, NodeSwitches)>;
// The embedded node: NodeHandle::start with the default services (the
// proxy parser among them) and the desktop's log; `upnp` stands in for
// the router client (tests: no LAN multicast).
NodeLauncher embedded_node(std::optional<node::upnp::Client> upnp = std::nullopt);

// Node events as spdlog lines at the matching level, so they follow the
// desktop's CORVANTIS_LOG filter and its colour rule.
node::LogSink desktop_log();

}  // namespace core::app
