// A devnet node serving the line RPC and the light API on loopback ports
// the system picks, and small blocking clients for both.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "devnet/node_fixture.h"
#include "node/mobile/api.h"
#include "node/node.h"
#include "node/rpc/server.h"

namespace rpc_test {

struct ServedNodeSpec {
    std::size_t blocks = 5;
    bool miner = false;
    bool mobile = false;
    // Where the light API listens when `mobile` is set; a loopback address.
    std::string mobile_listen = "127.0.0.1:0";
    std::map<std::string, std::string> env;
    node::rpc::RpcLimits limits;
    node::mobile::MobileLimits mobile_limits;
    node::Clocks clocks = node::system_clocks();
    // Fills in peer-plane hooks for the node under test.
    std::function<void(node::NodeServices&)> services;
    // Peers to dial; when given, the node also listens on a loopback port.
    std::vector<std::string> connect;
    // Listens on a loopback port even with no peer to dial.
    bool listen = false;
};

class ServedNode {
public:
    explicit ServedNode(ServedNodeSpec spec = {});
    ~ServedNode();
    ServedNode(const ServedNode&) = delete;
    ServedNode& operator=(const ServedNode&) = delete;

    std::uint16_t port() const { return port_; }
    std::uint16_t mobile_port() const { return mobile_port_; }
    node::NodeHandle& handle() { return *h_; }
    node::NodeState& state() { return *h_->inner; }
    node_test::LogCapture log;

private:
    node_test::TempDir tmp_;
    std::optional<node::NodeHandle> h_;
    std::uint16_t port_ = 0;
    std::uint16_t mobile_port_ = 0;
};

// A line client; every read waits at most `wait`.
class LineClient {
public:
    explicit LineClient(std::uint16_t port);
    ~LineClient();
    LineClient(const LineClient&) = delete;
    LineClient& operator=(const LineClient&) = delete;

    bool send(std::string_view bytes);
    // The next line without its line feed; none on end of stream or time-out.
    std::optional<std::string> line(std::chrono::milliseconds wait = std::chrono::seconds(10));
    std::optional<std::string> call(std::string_view request_line);
    // True when the server closed the connection (end of stream within `wait`).
    bool closed(std::chrono::milliseconds wait = std::chrono::seconds(10));
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    std::string pending_;
};

// Sends `request` on a new connection and reads until the server closes;
// an empty text when nothing came.
std::string http_exchange(std::uint16_t port, std::string_view request,
                          std::chrono::milliseconds wait = std::chrono::seconds(10));
int http_status(const std::string& response);
std::string http_body(const std::string& response);

// The answer's result, error and id members as text, for comparisons.
std::string result_of(const std::string& answer_line);

}  // namespace rpc_test
