// What a running devnet node reads from the outside: an inbound peer's bytes
// through the listener, the handshake and the session loop; RPC client lines
// through the server's reader and dispatch; light-API HTTP requests; and
// what it fetches: a peer-directory body and a bootstrap manifest. One node
// per process, started on loopback with ports from the system, its own
// temporary data directory, and every outbound dial sent to a proxy on a
// closed loopback port, so no input can make it reach another address.
// Built once per entrance (CV_INBOUND picks it), each with its own corpus.
// Whatever arrives, the node answers or hangs up and stays up; nothing may
// crash, leak or hang.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "../loopback.h"
#include "../scratch_dir.h"
#include "node/bootstrap.h"
#include "node/directory.h"
#include "node/mobile/api.h"
#include "node/node.h"
#include "node/peer/peer.h"
#include "node/proxy.h"
#include "node/rpc/server.h"

namespace {

enum Inbound { Peer = 1, Rpc, LightApi, Directory, BootstrapManifest };

struct Ports {
    std::atomic<std::uint16_t> rpc{0};
    std::atomic<std::uint16_t> light{0};
};

Ports& ports() {
    static Ports p;
    return p;
}

// A closed loopback port: bound, never listened on, kept for the process.
std::string closed_loopback_port() {
    static const int fd = [] {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in addr = fuzz::loopback(0);
        if (s < 0 || ::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) std::abort();
        return s;
    }();
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) std::abort();
    return "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

node::NodeHandle& running_node() {
    static node::NodeHandle handle = [] {
        node::NodeConfig config;
        config.datadir = fuzz::scratch_dir() / "node";
        config.network = types::NetworkId::Devnet;
        config.listen = "127.0.0.1:0";
        config.rpc_listen = "127.0.0.1:0";
        config.mobile_listen = "127.0.0.1:0";
        config.proxy = closed_loopback_port();
        node::StartOptions options;
        options.log = [](const node::LogEvent&) {};
        options.env = [](const char*) { return std::optional<std::string>(); };
        node::NodeServices s;
        node::install_peer_plane(s);
        // A proxy named by the setting is never bypassed, so no dial an
        // input provokes can leave for another address.
        s.parse_proxy = [](const std::optional<std::string>& text) { return node::parse_proxy_setting(text); };
        s.rpc_server = [](node::RpcServerStart start) {
            node::rpc::RpcServerOptions o;
            o.limits.idle_timeout = std::chrono::seconds(2);
            o.limits.frame_deadline = std::chrono::seconds(2);
            o.on_listening = [](std::uint16_t port) { ports().rpc = port; };
            node::rpc::run_rpc(std::move(start), o);
        };
        s.light_api = [](node::LightApiStart start) {
            node::mobile::MobileOptions o;
            o.limits.per_window = 1u << 30;
            o.limits.request_deadline = std::chrono::seconds(2);
            o.on_listening = [](std::uint16_t port) { ports().light = port; };
            node::mobile::run_mobile(std::move(start), o);
        };
        options.services = std::move(s);
        auto started = node::NodeHandle::start(std::move(config), std::move(options));
        if (!started) std::abort();
        return std::move(started).value();
    }();
    // Stopped before the exit's leak check, which then sees a quiet process.
    static const bool stop_at_exit = [] { return std::atexit([] { (void)handle.shutdown(); }) == 0; }();
    (void)stop_at_exit;
    return handle;
}

std::uint16_t peer_port() {
    node::NodeHandle& n = running_node();
    node::PoisonLock lock(n.inner->mu);
    return n.inner->inner.listen_port;
}

// Waits (at most 30 s) for a port to be known.
template <class Port>
std::uint16_t await(Port port) {
    for (int i = 0; i < 30'000; ++i) {
        if (const std::uint16_t p = port()) return p;
        ::usleep(1000);
    }
    std::abort();
}

// Sends the input to a loopback port, ends the sending side, and reads the
// answer until the node hangs up (or 10 s pass without a byte).
void exchange(std::uint16_t port, std::string_view input) {
    const int fd = fuzz::dial_loopback(port);
    timeval wait{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    fuzz::send_all(fd, input);  // stops early when the node hangs up first
    ::shutdown(fd, SHUT_WR);
    fuzz::drain(fd);
    ::close(fd);
}

}  // namespace

// The node's threads (sessions winding down, dials through the proxy) keep
// allocating while an input ends, and a leak check run concurrently with
// them reports memory that is still theirs (a known limit of the
// recoverable check). Leaks are therefore looked for once, at exit, when
// LeakSanitizer checks the whole process.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static std::vector<char*> args;
    static char no_leak_check_per_input[] = "-detect_leaks=0";
    args.assign(*argv, *argv + *argc);
    args.insert(args.begin() + 1, no_leak_check_per_input);
    args.push_back(nullptr);
    *argc = static_cast<int>(args.size() - 1);
    *argv = args.data();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    switch (CV_INBOUND) {
        case Peer: exchange(await(peer_port), input); break;
        case Rpc:
            exchange(await([] {
                         (void)running_node();
                         return ports().rpc.load();
                     }),
                     input);
            break;
        case LightApi:
            exchange(await([] {
                         (void)running_node();
                         return ports().light.load();
                     }),
                     input);
            break;
        case Directory: {
            node::NodeHandle& n = running_node();
            (void)node::learn_directory_body(*n.inner, *n.stop, "https://directory.invalid/peers.json", n.genesis_hex(),
                                             input);
            break;
        }
        case BootstrapManifest: {
            auto manifest = node::bootstrap::Manifest::parse(input, [](const std::string&) {});
            if (manifest) (void)manifest->check(std::string(64, '0'));
            break;
        }
        default: std::abort();
    }
    return 0;
}
