/*
 * Brings up a devnet node with its line RPC and light API on loopback, and talks to both over
 * blocking sockets. The constructor saves a chain to a temporary directory, starts the node on it
 * and returns once the awaited servers have reported the ports the system gave them, so a test can
 * connect at once. LineClient keeps the bytes after a line feed for the next read, so answers that
 * arrive together come out one by one, while http_exchange opens a connection of its own per
 * request. Set-up failures abort the process; trouble during an exchange comes back as an empty or
 * partial value.
 */
#include "node/rpc_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "codec/json/read.h"
#include "codec/json/writer.h"
#include "consensus/devnet_fixture.h"

namespace rpc_test {

namespace {

// Aborts on failure, so callers use the returned descriptor unchecked; they own it and must close
// it.
int connect_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    return fd;
}

// One read that waits at most `wait`: bytes read, 0 at end, -1 on time-out.
long read_some(int fd, char* buf, std::size_t n, std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (r <= 0) return -1;
    const ssize_t got = ::recv(fd, buf, n, 0);
    if (got < 0) return 0;  // a reset counts as the end
    return static_cast<long>(got);
}

}  // namespace

ServedNode::ServedNode(ServedNodeSpec spec) {
    // The chain has to be on disk before the start below, because the node is configured with this
    // same directory.
    node_test::save_chain(tmp_.path(), spec.blocks);
    auto o = node_test::quiet_options(spec.clocks, log, spec.env);
    // The port callbacks hold references to these two locals, so the wait below must see each
    // awaited port before the constructor returns.
    std::atomic<std::uint16_t> port{0};
    std::atomic<std::uint16_t> mport{0};
    o.services.rpc_server = [&port, limits = spec.limits](node::RpcServerStart s) {
        node::rpc::run_rpc(std::move(s), node::rpc::RpcServerOptions{limits, [&port](std::uint16_t p) { port = p; }});
    };
    o.services.light_api = [&mport, limits = spec.mobile_limits](node::LightApiStart s) {
        node::mobile::run_mobile(std::move(s),
                                 node::mobile::MobileOptions{limits, [&mport](std::uint16_t p) { mport = p; }});
    };
    // Runs after the two server hooks are set, so a test can replace those as well. A replaced
    // rpc_server would leave `port` at 0 and end in the abort below.
    if (spec.services) spec.services(o.services);
    node::NodeConfig c = node_test::devnet_config(tmp_.path());
    c.rpc_listen = "127.0.0.1:0";
    if (spec.mobile) c.mobile_listen = spec.mobile_listen;
    if (spec.miner) c.miner = consensus::testing::wallet(4).address();
    if (spec.listen || !spec.connect.empty()) {
        c.listen = "127.0.0.1:0";
        c.connect = spec.connect;
    }
    auto started = node::NodeHandle::start(std::move(c), std::move(o));
    if (!started) std::abort();
    h_ = std::move(started).value();
    if (!node_test::eventually([&] { return port != 0 && (!spec.mobile || mport != 0); })) std::abort();
    port_ = port;
    mobile_port_ = mport;
}

// The node stops here while the temporary directory and the log still exist, since members are
// destroyed after this body.
ServedNode::~ServedNode() { (void)h_->shutdown(); }

LineClient::LineClient(std::uint16_t port) : fd_(connect_loopback(port)) {}
LineClient::~LineClient() { ::close(fd_); }

bool LineClient::send(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::optional<std::string> LineClient::line(std::chrono::milliseconds wait) {
    const auto end = std::chrono::steady_clock::now() + wait;
    char buf[65536];
    for (;;) {
        // The buffer is searched before the clock is read, so a line already received is returned
        // even with a zero wait. With "a\nb" pending, this call gives "a" and keeps "b" for the
        // next.
        const std::size_t nl = pending_.find('\n');
        if (nl != std::string::npos) {
            std::string out = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return out;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        const long n = read_some(fd_, buf, sizeof buf, left);
        if (n <= 0) return std::nullopt;
        pending_.append(buf, static_cast<std::size_t>(n));
    }
}

std::optional<std::string> LineClient::call(std::string_view request_line) {
    if (!send(std::string(request_line) + "\n")) return std::nullopt;
    return line();
}

bool LineClient::closed(std::chrono::milliseconds wait) {
    // Buffered bytes answer the question without touching the socket. A byte that arrives during
    // the read below is consumed and not added to pending_, so a later line() would miss it.
    if (!pending_.empty()) return false;
    char c;
    return read_some(fd_, &c, 1, wait) == 0;
}

std::string http_exchange(std::uint16_t port, std::string_view request, std::chrono::milliseconds wait) {
    const int fd = connect_loopback(port);
    std::string_view rest = request;
    while (!rest.empty()) {
        const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        // A failed send does not end the exchange: the server may have answered before taking the
        // whole request, and that answer is still read.
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::shutdown(fd, SHUT_WR);
    std::string out;
    char buf[65536];
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        const long n = read_some(fd, buf, sizeof buf, left);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

int http_status(const std::string& response) {
    // Twelve characters cover "HTTP/1.1 " (9) and the code (3), so "HTTP/1.1 404 Not Found" gives
    // 404.
    if (response.size() < 12 || !response.starts_with("HTTP/1.1 ")) return 0;
    return std::atoi(response.substr(9, 3).c_str());
}

std::string http_body(const std::string& response) {
    const std::size_t at = response.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : response.substr(at + 4);
}

std::string result_of(const std::string& answer_line) {
    auto v = codec::json::parse_value(answer_line);
    if (!v) return "<unreadable>";
    const auto* r = v->find("result");
    return r == nullptr ? "<none>" : codec::json::to_text(*r);
}

}  // namespace rpc_test
