/*
 * Builds the live pieces that peer tests connect to each other: a devnet node on loopback, a
 * hand-driven client socket, and two kinds of listener that never answer. start_node writes a
 * chain to disk, starts the node on it and returns once the listening port is known, so that a
 * RawPeer or a second node can dial it. The node's state is shared with its own threads, so the
 * helpers here read or change it under its lock and keep mining and announcing outside. A setup
 * step that fails aborts the process instead of reporting a test failure.
 */
#include "devnet/peer_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "consensus/devnet_fixture.h"
#include "consensus/params.h"
#include "consensus/precheck.h"
#include "p2p/handshake.h"
#include "p2p/wire.h"

namespace peer_test {

std::shared_ptr<node::NodeState> bare_state(const node::Clocks& clocks, const node_test::LogCapture& log,
                                            std::size_t blocks) {
    return bare_state(clocks, log.sink(), node_test::devnet_chain(blocks));
}

std::uint64_t RunningNode::tip_height() const {
    node::PoisonLock lock(handle.inner->mu);
    return node::tip_height_of(handle.inner->inner.chain);
}

// The keys are copied out as strings while the lock is held, so the caller can inspect them after
// sessions have come or gone.
std::vector<std::string> RunningNode::session_keys() const {
    std::vector<std::string> keys;
    node::PoisonLock lock(handle.inner->mu);
    for (const auto& h : handle.inner->inner.sessions->all()) keys.push_back(h.key());
    return keys;
}

std::unique_ptr<RunningNode> start_node(std::size_t blocks, const node_test::LogCapture& log,
                                        std::vector<std::string> connect, std::optional<crypto::Address> miner) {
    auto n = std::make_unique<RunningNode>();
    node_test::save_chain(n->dir.path(), blocks);
    node::NodeConfig cfg = node_test::devnet_config(n->dir.path());
    // Port 0 lets the kernel pick a free port, so several nodes can run side by side.
    cfg.listen = "127.0.0.1:0";
    cfg.connect = std::move(connect);
    std::map<std::string, std::string> env;
    if (miner) {
        cfg.miner = miner;
        cfg.mine = false;
        env["CV_MINING_THREADS"] = "1";
    }
    node::StartOptions o = node_test::quiet_options(node::system_clocks(), log, std::move(env));
    // Replaces the services with an empty set first, so the peer plane installed next is the only
    // one.
    o.services = node::NodeServices{};
    node::install_peer_plane(o.services);
    auto started = node::NodeHandle::start(std::move(cfg), std::move(o));
    if (!started) std::abort();
    n->handle = std::move(*started);
    const auto& state = n->handle.inner;
    // The port is known only after the listener is bound. Each poll takes the lock and drops it
    // again, which lets the node's threads store the port in between.
    node_test::eventually([&] {
        node::PoisonLock lock(state->mu);
        return state->inner.listen_port != 0;
    });
    node::PoisonLock lock(state->mu);
    n->port = state->inner.listen_port;
    return n;
}

// Copies the chain under the lock and mines on the copy, so the node keeps running during the
// search. The block extends the tip as it was at the copy; if the node refuses it, the process
// aborts.
void mine_on(RunningNode& n) {
    consensus::Chain copy;
    {
        node::PoisonLock lock(n.handle.inner->mu);
        copy = n.handle.inner->inner.chain;
    }
    consensus::Block b = consensus::testing::mine_next(copy, consensus::testing::wallet(3).address());
    // The proof of work is judged before the lock, as a syncing node judges
    // it: tests that watch the lock's holds then see only the application.
    std::optional<consensus::PowVerdict> verdict;
    // A failed or empty precheck leaves the verdict unset, and the block is then handed over
    // without one.
    if (auto v = consensus::precheck_pow(std::span(&b, 1), consensus::pow_params(copy.network), 1); v && !v->empty()) {
        verdict = v->front();
    }
    // Declared outside the locked scope because the announcement is started only after the lock is
    // released.
    node::BlockAnnouncement announcement;
    {
        node::PoisonLock lock(n.handle.inner->mu);
        auto accepted = node::accept_tip_block(*n.handle.inner, std::move(b), verdict);
        if (!accepted) std::abort();
        announcement = std::move(accepted).value();
    }
    node::start_announcement(announcement);
}

std::unique_ptr<RawPeer> RawPeer::connect(std::uint16_t port, std::optional<int> rcvbuf) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) std::abort();
    // The receive buffer must be set before connecting, since TCP settles the window scale during
    // the handshake.
    if (rcvbuf) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &*rcvbuf, sizeof *rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    auto p = std::make_unique<RawPeer>();
    p->stream = p2p::TcpStream(fd);
    auto dup = p->stream.try_clone();
    if (!dup) std::abort();
    // The source and reader were built around read_side when the object was created, so the clone
    // is assigned into that same member.
    p->read_side = std::move(*dup);
    return p;
}

bool RawPeer::send(const p2p::PeerMsg& msg) { return p2p::write_msg_mode(stream, msg, false).has_value(); }
bool RawPeer::send_line(std::string_view line) { return stream.write_all(line).has_value(); }

// A timeout, a closed connection and an unreadable message all come back as nullopt; the caller
// cannot tell them apart.
std::optional<p2p::PeerMsg> RawPeer::read(std::chrono::milliseconds timeout) {
    (void)read_side.set_read_timeout(timeout);
    auto m = p2p::read_msg(reader);
    if (!m) return std::nullopt;
    return std::move(*m);
}

p2p::PeerMsg RawPeer::hello(const std::string& genesis_hex, std::uint64_t height) {
    p2p::PeerMsg::Hello h;
    h.wire = p2p::kWireVersion;
    h.network = types::NetworkId::Devnet;
    h.genesis = genesis_hex;
    h.height = height;
    // The tip names the genesis whatever height is given, so a height of 5 still claims the
    // genesis hash as its tip.
    h.tip = genesis_hex;
    h.agent = "test-peer/1";
    return p2p::PeerMsg{h};
}

namespace {

// The address leaves the port at zero for the kernel to choose, and getsockname then reads the
// choice back into the caller's port.
int loopback_listener(int backlog, std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        std::abort();
    }
    port = ntohs(a.sin_port);
    return fd;
}

}  // namespace

FullBacklog::FullBacklog() {
    listener = loopback_listener(0, port);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // Connect until one does not complete: from then on the backlog is full
    // and the kernel drops further handshakes.
    for (int i = 0; i < 16; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        // Stored before the connect, so the destructor also closes the socket whose handshake
        // never finishes.
        clients.push_back(fd);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) continue;
        pollfd p{fd, POLLOUT, 0};
        // The socket is non-blocking, so an unfinished connect shows as no POLLOUT within 200 ms.
        // That is the wanted state; a socket that becomes ready merely took a place in the queue,
        // and the loop tries another.
        if (::poll(&p, 1, 200) == 0) return;
    }
    std::abort();
}

FullBacklog::~FullBacklog() {
    for (const int fd : clients) ::close(fd);
    ::close(listener);
}

SilentListener::SilentListener() { listener = loopback_listener(16, port); }
SilentListener::~SilentListener() { ::close(listener); }

}  // namespace peer_test
