// What the node runtime hands to the layers built on it: the RPC server,
// the light-client API, the peer directory, the peer plane and the peer
// book. NodeHandle::start launches each of them at its place in the start
// order when its entry is filled and skips it when it is empty, so the
// runtime stands on its own and each layer plugs in by filling its entry in
// default_services().
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "consensus/block.h"
#include "ledger/tx.h"
#include "node/shutdown.h"
#include "node/state.h"
#include "node/workers.h"
#include "p2p/socks.h"
#include "types/result.h"

namespace node {

struct RpcServerStart {
    std::string listen;
    std::shared_ptr<Shutdown> shutdown;
    std::shared_ptr<NodeState> state;
    std::shared_ptr<Workers> workers;
    std::optional<std::string> token;  // every request must carry it as "auth"
    // Two counters from 0 that the server keeps for itself.
    std::shared_ptr<std::atomic<std::uint64_t>> counter_a;
    std::shared_ptr<std::atomic<std::uint64_t>> counter_b;
};

struct LightApiStart {
    std::string listen;
    std::shared_ptr<NodeState> state;
    std::shared_ptr<Shutdown> shutdown;
    std::shared_ptr<Workers> workers;
    // CORVANTIS_TRUST_LOOPBACK_PROXY=1: a loopback peer is a reverse proxy,
    // and the visitor is the one its x-forwarded-for names.
    bool trust_loopback_proxy = false;
};

struct PeerDirectoryStart {
    std::string url;
    std::string genesis_hex;
    std::shared_ptr<NodeState> state;
    std::shared_ptr<Shutdown> shutdown;
};

struct PeerPlaneStart {
    std::shared_ptr<NodeState> state;
    std::string listen;
    bool has_miner = false;
    std::shared_ptr<Shutdown> shutdown;
    std::shared_ptr<Workers> workers;
};

struct NodeServices {
    // Worker bodies, each run on a node thread of its own until the stop.
    std::function<void(RpcServerStart)> rpc_server;
    std::function<void(LightApiStart)> light_api;
    std::function<void(PeerDirectoryStart)> peer_directory;
    // Starts the peer plane's threads through the worker registry and
    // returns; called at the end of start or by the chain loader.
    std::function<void(PeerPlaneStart)> open_peer_plane;

    // The proxy setting's parser: the SOCKS5 proxy, none, or the error text
    // that fails start. Without it no proxy is kept.
    std::function<types::Result<std::optional<p2p::SocksProxy>, std::string>(const std::optional<std::string>&)>
        parse_proxy;
    std::function<bool()> privacy_lockdown;
    // The peer book's file: its addresses, and the save. The save is called
    // under the lock and takes what the file will hold; the write it gives
    // back (empty for none) runs after the lock, for a rename over the old
    // file can wait on the disk for as long as the disk likes.
    std::function<std::vector<std::string>(const std::filesystem::path&)> load_known_peers;
    std::function<std::function<void()>(NodeInner&, const std::filesystem::path&)> persist_peers;

    // Status questions answered by the peer plane and the mining loop, all
    // under the node lock. Left empty they answer "no peers" and "not
    // behind".
    std::function<std::map<std::string, std::string>(NodeInner&, std::uint64_t now)> recent_peer_versions;
    std::function<std::size_t(const NodeInner&, std::uint64_t now)> fresh_reachable_count;
    std::function<std::pair<bool, std::uint64_t>(const NodeInner&)> catchup_behind;
    std::function<std::size_t(const NodeInner&)> live_sessions;
    // The stop's disconnect of every live session: collects the sessions
    // under the lock and gives the job that disconnects them without it.
    std::function<std::function<void()>(NodeInner&)> take_sessions_for_disconnect;

    // What the RPC methods ask of the peer plane, under the node lock. Left
    // empty: no addresses to hand out, and new blocks stay with this node.
    // The announce takes the whole state: it logs and reaches the node's
    // workers. It gives the job that starts the writers, which the caller
    // runs once it let the lock go.
    std::function<std::vector<std::string>(NodeInner&, std::uint64_t now)> publishable_peers;
    std::function<std::function<void()>(NodeState&, const consensus::Block&)> announce_block;

    // After the chain was replaced (a resync, a checkpoint adoption):
    // collects the live sessions under the lock and gives the job that asks
    // each of them, without the lock, for up to 128 blocks from the height
    // given; a failed send is ignored.
    std::function<std::function<void()>(NodeInner&, std::uint64_t from_height)> request_blocks_from;
    // The same for announcing the node's new tip to every live session.
    std::function<std::function<void()>(NodeInner&)> announce_tip;
};

// The services this build links in.
NodeServices default_services();

}  // namespace node
