// Nodes of the sync benchmarks: devnet nodes on loopback with ports from the
// system, only the peer plane among their services, and no log.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "node/node.h"
#include "node/peer/peer.h"

namespace node_bench {

inline node::StartOptions quiet_start() {
    node::StartOptions o;
    o.log = {};
    o.services = node::NodeServices{};
    node::install_peer_plane(o.services);
    return o;
}

inline node::NodeConfig devnet_config(const std::filesystem::path& dir, std::vector<std::string> connect) {
    node::NodeConfig c;
    c.datadir = dir;
    c.network = types::NetworkId::Devnet;
    c.listen = "127.0.0.1:0";
    c.rpc_listen = "127.0.0.1:0";
    c.connect = std::move(connect);
    return c;
}

inline std::uint64_t tip_of(const node::NodeHandle& h) {
    node::PoisonLock lock(h.inner->mu);
    return node::tip_height_of(h.inner->inner.chain);
}

// The node's peer port once its listener is up (twenty seconds at most), or 0.
inline std::uint16_t listen_port_of(const node::NodeHandle& h) {
    for (int i = 0; i < 20'000; ++i) {
        {
            node::PoisonLock lock(h.inner->mu);
            if (h.inner->inner.listen_port != 0) return h.inner->inner.listen_port;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
}

}  // namespace node_bench
