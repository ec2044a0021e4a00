// A real devnet node for the desktop tests: its own temporary directory, a
// chain of N blocks (mined once per program) saved there before it starts,
// the peer plane on a loopback port the OS gave, and an orderly stop when
// it goes. Its handle is shared, as the desktop shares the embedded node's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devnet/node_fixture.h"
#include "devnet/peer_fixture.h"
#include "node/node.h"

namespace devnet_test {

struct DevnetOptions {
    std::size_t blocks = 0;
    std::vector<std::string> connect = {};  // peers to dial
    // A mining thread paying here, switched off until a test turns it on.
    std::optional<crypto::Address> miner = std::nullopt;
};

class DevnetNode {
public:
    // Aborts the program when the node cannot start: no test can go on.
    static std::unique_ptr<DevnetNode> start(const DevnetOptions& options = {});
    // Stops the node and saves it unless a holder of the handle (the App)
    // already did; the directory goes after it.
    ~DevnetNode();
    DevnetNode(const DevnetNode&) = delete;
    DevnetNode& operator=(const DevnetNode&) = delete;

    const std::filesystem::path& dir() const { return node_->dir.path(); }
    std::uint16_t port() const { return node_->port; }
    std::string addr() const { return node_->addr(); }
    std::uint64_t tip_height() const { return node_->tip_height(); }
    std::size_t sessions() const { return node_->session_keys().size(); }
    const std::shared_ptr<node::NodeHandle>& handle() const { return handle_; }
    const node_test::LogCapture& log() const { return log_; }
    // Mines the next block and applies it through the node.
    void mine() { peer_test::mine_on(*node_); }

private:
    DevnetNode() = default;
    node_test::LogCapture log_;
    std::unique_ptr<peer_test::RunningNode> node_;
    std::shared_ptr<node::NodeHandle> handle_;
};

}  // namespace devnet_test
