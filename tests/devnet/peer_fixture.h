// Helpers of the peer-plane tests: a bare node state without a running
// node, nodes started with only the peer plane, a raw peer that speaks the
// line protocol by hand, and listeners that never answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devnet/bare_state.h"
#include "devnet/node_fixture.h"
#include "node/node.h"
#include "node/peer/peer.h"
#include "p2p/message.h"
#include "p2p/stream.h"

namespace peer_test {

// A bare node state (bare_state.h) around a devnet chain of `blocks` blocks.
std::shared_ptr<node::NodeState> bare_state(const node::Clocks& clocks, const node_test::LogCapture& log,
                                            std::size_t blocks = 0);

// A devnet node on 127.0.0.1 with a port from the system, a chain of
// `blocks` blocks and only the peer plane among the services.
struct RunningNode {
    node_test::TempDir dir;
    node::NodeHandle handle;
    std::uint16_t port = 0;
    RunningNode() = default;
    RunningNode(const RunningNode&) = delete;
    RunningNode& operator=(const RunningNode&) = delete;
    ~RunningNode() {
        if (handle.stop && !handle.stop->requested()) (void)handle.shutdown();
    }
    std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
    std::uint64_t tip_height() const;
    std::vector<std::string> session_keys() const;
};
// With a `miner`, the node has a mining thread (one worker) that stays
// switched off until a test turns it on.
std::unique_ptr<RunningNode> start_node(std::size_t blocks, const node_test::LogCapture& log,
                                        std::vector<std::string> connect = {},
                                        std::optional<crypto::Address> miner = std::nullopt);
// Mines the next block on the node's chain and applies it through the node.
void mine_on(RunningNode& n);

// A hand-driven peer connection.
struct RawPeer {
    p2p::TcpStream stream;
    p2p::TcpStream read_side;
    p2p::StreamSource source{read_side};
    p2p::BufReader reader{source, 8192};

    static std::unique_ptr<RawPeer> connect(std::uint16_t port, std::optional<int> rcvbuf = std::nullopt);
    bool send(const p2p::PeerMsg& msg);
    bool send_line(std::string_view line);
    std::optional<p2p::PeerMsg> read(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // The hello a devnet node of `genesis_hex` accepts.
    static p2p::PeerMsg hello(const std::string& genesis_hex, std::uint64_t height = 0);
};

// A listener whose backlog is full: a connect to it never completes.
struct FullBacklog {
    int listener = -1;
    std::vector<int> clients;
    std::uint16_t port = 0;
    FullBacklog();
    ~FullBacklog();
};
// A listener whose connections the kernel accepts but nobody ever reads.
struct SilentListener {
    int listener = -1;
    std::uint16_t port = 0;
    SilentListener();
    ~SilentListener();
};

}  // namespace peer_test
