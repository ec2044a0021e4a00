// The fast-start job: on a thread of its own it reads the release
// description, picks a road (a checkpoint snapshot for a wallet and node
// that have seen nothing yet, else the whole block file), downloads into
// the staging directory and hands the result to the running node. It
// reports only through its FastStart cell, waking the window each time.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "consensus/checkpoints.h"
#include "core/app/fast_start.h"
#include "core/app/settings.h"
#include "core/app/waker.h"
#include "core/wallet_state/session.h"
#include "node/bootstrap.h"
#include "node/https.h"
#include "node/node.h"
#include "p2p/socks.h"
#include "types/network.h"
#include "types/result.h"

namespace core {

inline constexpr const char* FAST_START_DIR = "chain-archive";
inline constexpr const char* FAST_START_CHECKPOINT_DIR = "checkpoint";
inline constexpr const char* DESCRIPTION_PATH = "/chain/bootstrap.json";
inline constexpr const char* TOR_NOT_ANSWERING =
    "Fast start needs the Tor proxy at 127.0.0.1:9050, which is not answering. Start Tor, or set the proxy to off "
    "on the Network page.";

// The description's full URL and the base the download names are appended
// to: CORVANTIS_BOOTSTRAP_URL (a host root; the fixed path is added) and
// CORVANTIS_RELEASES_URL when set and valid UTF-8, else the node's own.
struct FastStartHosts {
    std::string description = node::bootstrap::kDescriptionUrl;
    std::string releases = node::bootstrap::kReleaseBaseUrl;
};
FastStartHosts fast_start_hosts(const app::EnvLookup& env);

// Whether the getting-ready screen may offer a fast start: mainnet, no
// privacy lockdown, and no proxy the user set. The built-in Tor default
// does not block it; the downloads then go through that proxy.
bool fast_start_offer_allowed(types::NetworkId network, bool lockdown, const std::optional<p2p::SocksProxy>& proxy);

// How the downloads travel: through the proxy in force, else direct.
// `tor_default` marks the built-in endpoint, whose silence gets its own text.
struct FastStartRoute {
    std::optional<std::string> proxy;
    bool tor_default = false;
};
FastStartRoute fast_start_route(const std::optional<p2p::SocksProxy>& proxy);

struct FastStartJob {
    std::shared_ptr<node::NodeHandle> node;
    types::NetworkId network = types::NetworkId::Mainnet;
    std::string genesis;  // empty: read from the node on the job's thread
    FastStartHosts hosts;
    std::filesystem::path staging;  // D/"chain-archive"
    node::https::Options http = node::bootstrap::agent();
    FastStartRoute route;
    std::uint64_t checkpoint_height = node::kCheckpointHeight;
    // The pin a checkpoint snapshot is authenticated against; none: the
    // checkpoint road is unavailable and nothing is downloaded for it.
    std::optional<consensus::Checkpoint> pin;
    bool checkpoint_safe = false;  // the wallet had no history when started
    std::function<const char*(const char*)> getenv;
    std::shared_ptr<FastStartCell> cell;
    std::shared_ptr<std::atomic<bool>> cancel;
    std::shared_ptr<std::mutex> scan_lock;
    std::shared_ptr<std::atomic<bool>> scan_held;
    std::shared_ptr<WalletSession> wallet;
    std::shared_ptr<app::Waker> waker;
};

// Replaces the cell's state and wakes the window.
void fast_start_report(const FastStartJob& job, FastStart state);
// The roads: the adopted chain's block count, or the error.
types::Result<std::uint64_t, std::string> fast_start_roads(FastStartJob& job);
// The thread's body: the roads, their result mapped into the cell
// (a failure under a set cancel flag returns to Idle).
void run_fast_start(FastStartJob job);

}  // namespace core
