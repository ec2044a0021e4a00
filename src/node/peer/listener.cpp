// Start of the peer plane, the inbound listener, the inbound handshake and
// the dial-back probe.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "node/mining.h"
#include "node/peer/peer.h"
#include "node/peer/sync.h"
#include "node/peer/util.h"
#include "node/relay.h"
#include "p2p/address.h"
#include "p2p/dial.h"
#include "p2p/handshake.h"
#include "p2p/wire.h"
#include "storage/datadir.h"

namespace node {

using p2p::NetError;
using p2p::PeerMsg;
using types::Result;

namespace peer_detail {

// Starts the threads of the peer plane, accepts inbound connections and carries each one from its
// hello to the end of its session. The listen loop passes an accepted socket through the bar list,
// the session count and the admission counters, then gives it a worker of its own that runs
// handle_peer. That reads the peer's hello before saying anything, refuses a mismatch with a
// reason, answers, registers a session and stays in peer_io_loop until the session is over. The
// address a peer claims to listen on is confirmed by a separate dial-back probe. Node state is
// read and written in short sections under the node lock, with dialling and socket writes between
// them, so values copied out may be stale by the next section and some are checked again.
HelloValues hello_values(const NodeInner& n) {
    HelloValues v;
    v.network = n.network;
    v.genesis = n.chain.genesis_hash;
    v.height = tip_height_of(n.chain);
    v.tip = n.chain.tip_hash();
    v.listen_port = n.listen_port;
    v.first_height = n.chain.first_height;
    return v;
}

// Returns a copy, so a caller can fetch it under the node lock and dial after letting the lock go.
std::optional<p2p::SocksProxy> proxy_of(const NodeInner& n) { return n.proxy; }

// Dials, tracks the socket and shakes hands, giving nullopt if one of these steps fails. A null
// shutdown is allowed: the dial then gets no stop flag and the socket is not tracked.
std::optional<OneShotPeer> dial_one_shot(const std::string& target, const std::optional<p2p::SocksProxy>& proxy,
                                         const HelloValues& v, const std::shared_ptr<Shutdown>& shutdown) {
    auto dialed = p2p::connect_peer_via(target, kOneShotDialMs, proxy, shutdown ? shutdown->flag() : nullptr);
    if (!dialed) return std::nullopt;
    OneShotPeer peer{std::move(dialed->stream), std::nullopt};
    if (shutdown) {
        // Tracked before the handshake, so a shutdown that begins during the exchange already
        // knows the socket. The tracking entry travels with the returned peer and lasts as long as
        // the caller keeps it.
        auto tracked = Shutdown::track_socket(shutdown, peer.stream.fd());
        if (!tracked) return std::nullopt;
        peer.pending.emplace(std::move(*tracked));
    }
    if (!p2p::handshake(peer.stream, v.network, v.genesis, v.height, v.tip, v.listen_port, v.pruned(),
                        v.first_height)) {
        return std::nullopt;
    }
    return peer;
}

// Reads the peer book without locking, so the node lock must be held by the caller; the message is
// then written once the lock is released.
p2p::PeerMsg peers_message(NodeInner& n, std::uint64_t now) {
    const types::NetworkId network = n.network;
    return PeerMsg{PeerMsg::Peers{with_book(n, [&](p2p::PeerBook& b) { return b.publishable_peers(network, now); })}};
}

// Gives "ip:port" for IPv4 and "[ip]:port" for IPv6, where the brackets keep the last colon as the
// port separator that ip_of looks for. A failed getpeername or another address family gives an
// empty string.
std::string remote_text(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
    if (ss.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
        p2p::Ipv4 ip;
        // The address is copied in network byte order, so octets[0] is the leading number of the
        // dotted form; counted_ip relies on that when it tests for 127.
        std::memcpy(ip.octets.data(), &in->sin_addr, 4);
        return p2p::fmt_ip(ip) + ":" + std::to_string(ntohs(in->sin_port));
    }
    if (ss.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
        p2p::Ipv6 ip;
        std::memcpy(ip.octets.data(), &in6->sin6_addr, 16);
        return "[" + p2p::fmt_ip(ip) + "]:" + std::to_string(ntohs(in6->sin6_port));
    }
    return {};
}

// A logger may have no sink, in which case the message is dropped; calling an empty std::function
// would throw.
void log_session(const Logger& log, LogLevel level, std::string message) {
    if (log.sink) log.sink(LogEvent{level, kSessionTarget, std::move(message), {}});
}

// Puts a socket into the state the session code expects: blocking calls, bounded by the two
// time-outs. The first step that fails ends the set-up and its error goes to the caller.
Result<void, NetError> session_socket(p2p::TcpStream& s, std::chrono::milliseconds read,
                                      std::chrono::milliseconds write) {
    const int flags = ::fcntl(s.fd(), F_GETFL);
    // Clears just O_NONBLOCK and writes the other flags back unchanged. On a non-blocking socket a
    // read without data would fail at once instead of waiting out the time-out.
    if (flags < 0 || ::fcntl(s.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return types::fail(NetError::from_errno(errno));
    }
    // Turns off Nagle's algorithm, so a short message goes out at once instead of waiting for
    // earlier data to be acknowledged.
    CV_TRY(s.set_nodelay(true));
    CV_TRY(s.set_read_timeout(read));
    CV_TRY(s.set_write_timeout(write));
    return {};
}

}  // namespace peer_detail

using namespace peer_detail;

// --- admission -----------------------------------------------------------------

std::optional<std::string> counted_ip(std::string_view remote) {
    // The result is the key for the per-address count. Without one the connection counts towards
    // the total alone, which is what happens to text that does not parse and to loopback
    // addresses.
    const auto sa = p2p::parse_socket_addr(remote);
    if (!sa) return std::nullopt;
    if (const auto* v4 = std::get_if<p2p::Ipv4>(&sa->ip)) {
        // For IPv4 the whole 127 block is loopback, so the first octet decides; for IPv6 it is the
        // single address whose last byte is 1.
        if (v4->octets[0] == 127) return std::nullopt;
    } else {
        p2p::Ipv6 loop;
        loop.octets[15] = 1;
        if (std::get<p2p::Ipv6>(sa->ip) == loop) return std::nullopt;
    }
    // The port is left out, so connections from one host share a count whatever source port each
    // of them uses.
    return p2p::fmt_ip(sa->ip);
}

// Takes a place in the total first and in the per-address count second, handing the first back if
// the second is refused. Each admitted result must be paired with one release_inbound call for the
// same ip, or the places stay taken.
Admission admit_inbound(InboundLimits& limits, const std::optional<std::string>& ip) {
    // A failed exchange reloads live with the current count, so the cap is tested again before the
    // next try. If two threads both read one below the cap, one wins and the other then sees the
    // cap and is turned away.
    std::size_t live = limits.live.load();
    do {
        if (live >= kInboundLiveCap) return Admission::handlers_full;
    } while (!limits.live.compare_exchange_weak(live, live + 1));
    if (!ip) return Admission::admitted;
    std::lock_guard lock(limits.mu);
    // Indexing inserts a zero count for an address not seen before, and the reference lets the
    // increment below work on the map entry itself.
    std::uint64_t& count = limits.per_ip[*ip];
    if (count < kPerIpCap) {
        ++count;
        return Admission::admitted;
    }
    // A zero count reaches this line only under a cap of zero; the entry just inserted is then
    // taken out again, so refusals leave nothing behind in the map.
    if (count == 0) limits.per_ip.erase(*ip);
    limits.live.fetch_sub(1);
    return Admission::address_full;
}

// Undoes one admitted result of admit_inbound. It must get the ip used at admission, since nullopt
// means that no per-address count was taken.
void release_inbound(InboundLimits& limits, const std::optional<std::string>& ip) {
    if (ip) {
        std::lock_guard lock(limits.mu);
        const auto it = limits.per_ip.find(*ip);
        if (it != limits.per_ip.end()) {
            // The last connection of an address removes its entry instead of leaving a zero, so
            // the map holds just the addresses that have connections open.
            if (it->second <= 1) {
                limits.per_ip.erase(it);
            } else {
                --it->second;
            }
        }
    }
    limits.live.fetch_sub(1);
}

// --- start ---------------------------------------------------------------------------

void spawn_p2p_plane(const std::shared_ptr<NodeState>& state, const std::string& listen, bool has_miner,
                     const std::shared_ptr<Shutdown>& shutdown, const std::shared_ptr<Workers>& workers) {
    {
        // The stop handle is stored before the first worker starts, so code running on the workers
        // finds it in the node state.
        PoisonLock lock(state->mu);
        if (!lock.poisoned()) state->inner.stop = shutdown;
    }
    // The job captures shared pointers by value, which keeps the state, the shutdown and the
    // worker registry alive for as long as the thread needs them.
    workers->spawn("p2p listener",
                   [listen, state, shutdown, workers] { p2p_listen_loop(listen, state, shutdown, workers); });
    spawn_outbound_supervisor(state, shutdown, workers);
    workers->spawn("status ticker", [state, shutdown] { spawn_status_ticker(shutdown, state); });
    workers->spawn("dandelion fluff", [state, shutdown] { runtime::spawn_dandelion_fluff(shutdown, state); });
    if (has_miner) workers->spawn("mining loop", [state, shutdown] { runtime::mining_loop(state, shutdown); });
}

namespace {

// A block mined here (the loop or the RPC), handed over with the node lock
// held; its writers start when the caller runs the job, after the lock.
std::function<void()> announce_mined_block(NodeState& state, const consensus::Block& block) REQUIRES(state.mu) {
    // The capture initialiser runs plan_announcement at once, under the lock the caller holds. The
    // returned job carries the finished plan, so start_announcement is all that is put off.
    return [plan = plan_announcement(state, block, {})] { start_announcement(plan); };
}

}  // namespace

// Fills the function slots through which callers holding a NodeServices reach the peer plane. The
// slots that take a NodeInner do not lock, so their caller must hold the node lock.
void install_peer_plane(NodeServices& s) {
    s.open_peer_plane = [](const PeerPlaneStart& p) {
        spawn_p2p_plane(p.state, p.listen, p.has_miner, p.shutdown, p.workers);
    };
    s.recent_peer_versions = [](NodeInner& n, std::uint64_t now) {
        return with_book(n, [&](p2p::PeerBook& b) { return b.recent_peer_versions(now); });
    };
    s.fresh_reachable_count = [](const NodeInner& n, std::uint64_t now) {
        std::size_t count = 0;
        for (const auto& [addr, at] : n.reachable_at) {
            // The age is clamped at zero because the subtraction is unsigned: with now 100 and at
            // 130, after the clock went back, it would wrap to a huge age. Clamped, the entry
            // counts as fresh; with at 40 the age is 60. An age equal to the limit still counts.
            if ((now > at ? now - at : 0) <= p2p::kFreshReachableSecs) ++count;
        }
        return count;
    };
    s.live_sessions = [](const NodeInner& n) { return n.sessions->len(); };
    s.catchup_behind = [](const NodeInner& n) { return runtime::catchup_behind(n, storage::now_unix()); };
    s.publishable_peers = [](NodeInner& n, std::uint64_t now) {
        const types::NetworkId network = n.network;
        return with_book(n, [&](p2p::PeerBook& b) { return b.publishable_peers(network, now); });
    };
    s.announce_block = announce_mined_block;
    install_sync_services(s);
    s.take_sessions_for_disconnect = [](NodeInner& n) -> std::function<void()> {
        // The session handles are copied while the caller holds the node lock, and the returned
        // job disconnects them later without it. A session registered after the copy is not
        // covered by the job.
        return [sessions = n.sessions->all()] {
            for (const auto& h : sessions) h.disconnect();
        };
    };
}

namespace peer_detail {

namespace {

// Cuts at the last colon, since an IPv6 address has colons of its own, and then strips the
// brackets: "[h]:80" and "h:80" both give "h". Text without a colon comes back whole.
std::string ip_of(const std::string& remote) {
    const std::size_t colon = remote.rfind(':');
    std::string ip = colon == std::string::npos ? remote : remote.substr(0, colon);
    if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
    return ip;
}

}  // namespace

// Bars the host rather than the host and port, so a reconnect from another source port is still
// caught. The node lock must be held.
void bar_inbound(NodeInner& n, const std::string& remote, std::uint64_t now) {
    // Expired bars go first, so the cap below is measured against bars still in force. A full
    // table takes no new host.
    std::erase_if(n.inbound_barred, [&](const auto& kv) { return kv.second <= now; });
    if (n.inbound_barred.size() < kInboundBarredCap) n.inbound_barred[ip_of(remote)] = now + kInboundBarSeconds;
}

// A bar holds while its end time is later than now, so one set at 1000 for 60 seconds would still
// hold at 1059 and be over at 1060. An expired entry is erased on the way, which is why the node
// state is not const here.
bool inbound_barred(NodeInner& n, const std::string& remote, std::uint64_t now) {
    const auto it = n.inbound_barred.find(ip_of(remote));
    if (it == n.inbound_barred.end()) return false;
    if (it->second > now) return true;
    n.inbound_barred.erase(it);
    return false;
}

}  // namespace peer_detail

// --- listener --------------------------------------------------------------------

namespace {

// Binds the first address of the listen text that binds; the descriptor or
// the error text.
Result<int, std::string> bind_listener(const std::string& listen) {
    // The last colon separates host and port, as the colons inside an IPv6 host come before it.
    const std::size_t colon = listen.rfind(':');
    if (colon == std::string::npos) return types::fail(std::string("invalid socket address"));
    std::string host = listen.substr(0, colon);
    const std::string port = listen.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_PASSIVE makes an absent host mean the wildcard address. AI_NUMERICSERV demands a numeric
    // port, so a service name is an error rather than a lookup.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list);
    if (rc != 0) return types::fail(std::string(::gai_strerror(rc)));
    // Holds the error of the latest candidate that failed. The caller sees it if no candidate
    // binds.
    std::string last = "no address to bind";
    int bound = -1;
    for (const addrinfo* ai = list; ai != nullptr && bound < 0; ai = ai->ai_next) {
        const int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            last = NetError::from_errno(errno).text;
            continue;
        }
        // Lets a restarted node bind its port while connections of the previous run are still in
        // TIME_WAIT. It has to be set before bind to have that effect.
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
            // The error text is taken before the close, which may overwrite errno.
            last = NetError::from_errno(errno).text;
            ::close(fd);
            continue;
        }
        bound = fd;
    }
    ::freeaddrinfo(list);
    if (bound < 0) return types::fail(std::move(last));
    return bound;
}

// Asks the kernel for the port really bound and converts it to host byte order. Zero means that it
// could not be found out.
std::uint16_t bound_port(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
    return 0;
}

// Judges the address the socket is bound to, not the listen text, so a host name that resolved to
// loopback is recognised too. A wildcard bind or a failed lookup gives false.
bool bound_to_loopback(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
    if (ss.ss_family == AF_INET) {
        // In host byte order the top eight bits are the first octet: 0x7F000001 shifted right by
        // 24 is 0x7F, which is 127.
        return (ntohl(reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr.s_addr) >> 24) == 127;
    }
    if (ss.ss_family == AF_INET6) {
        const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr;
        return IN6_IS_ADDR_LOOPBACK(&a) != 0;
    }
    return false;
}

void probe_listen_addr(const std::string& addr, const std::shared_ptr<NodeState>& state,
                       const std::shared_ptr<Shutdown>& shutdown);

}  // namespace

// Runs on the listener's worker until shutdown is requested or the socket cannot be set up. A
// set-up failure is logged and ends this thread alone; the other workers of the plane carry on.
void p2p_listen_loop(const std::string& listen, const std::shared_ptr<NodeState>& state,
                     const std::shared_ptr<Shutdown>& shutdown, const std::shared_ptr<Workers>& workers) {
    const Logger& log = state->log;
    auto bound = bind_listener(listen);
    if (!bound) {
        log.error("p2p bind " + listen + ": " + bound.error());
        return;
    }
    // The wrapper owns the descriptor from here, so each way out of the function closes the
    // listening socket.
    p2p::TcpStream listener(*bound);
    // With a blocking accept the loop would notice a shutdown only after another connection came
    // in. Non-blocking, it returns at once and the idle wait below can be cut short.
    const int flags = ::fcntl(listener.fd(), F_GETFL);
    if (flags < 0 || ::fcntl(listener.fd(), F_SETFL, flags | O_NONBLOCK) != 0) {
        log.error("p2p listener nonblocking " + listen + ": " + NetError::from_errno(errno).text);
        return;
    }
    {
        // A listen text with port 0 takes the port the system chose; that is
        // the port this node advertises.
        const std::uint16_t port = bound_port(listener.fd());
        const bool loopback = bound_to_loopback(listener.fd());
        PoisonLock lock(state->mu);
        if (!lock.poisoned()) {
            // A port already set in the node state is kept; the bound one fills in when that is
            // zero.
            if (state->inner.listen_port == 0) state->inner.listen_port = port;
            state->inner.listens_on_loopback = loopback;
        }
    }
    log.info("p2p listening on " + listen);

    // Shared ownership, because handlers give their slots back after this loop may have returned.
    auto limits = std::make_shared<InboundLimits>();
    while (!shutdown->requested()) {
        const int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            const int err = errno;
            if (err == EINTR) continue;
            if (err != EAGAIN && err != EWOULDBLOCK) log.warn("p2p accept: " + NetError::from_errno(err).text);
            // An empty queue and a real accept error both wait here, so a lasting error such as
            // running out of descriptors does not turn into a busy loop.
            if (shutdown->wait_timeout(kAcceptIdle)) break;
            continue;
        }
        // Wrapped at once, so each path below that skips the connection also closes it.
        p2p::TcpStream conn(fd);
        if (shutdown->requested()) {
            conn.shutdown_both();
            break;
        }
        std::string remote = remote_text(conn.fd());
        // These defaults let the connection pass if the lock is poisoned; handle_peer then stops
        // with an error when it finds the same lock poisoned.
        std::size_t sessions = 0;
        bool barred = false;
        {
            PoisonLock lock(state->mu);
            if (!lock.poisoned()) {
                sessions = state->inner.sessions->len();
                barred = inbound_barred(state->inner, remote, state->clocks.wall());
            }
        }
        if (barred) {
            log.debug(remote + ": barred for junk pages, dropping connection");
            continue;
        }
        // Inbound and outbound sessions share one pool, so both kinds count here. Connections
        // still shaking hands are not in it; the admission counters cover those.
        if (sessions >= kSessionBurst) {
            log.debug("session burst full, dropping connection");
            continue;
        }
        const std::optional<std::string> ip = counted_ip(remote);
        const Admission a = admit_inbound(*limits, ip);
        if (a == Admission::handlers_full) continue;
        if (a == Admission::address_full) {
            // Reading *ip needs no check: admit_inbound returns address_full only after it has
            // found an ip.
            log.debug(*ip + ": " + std::to_string(kPerIpCap) + " connections already open, dropping");
            continue;
        }
        // The handler owns the connection and the slots from here; a
        // registry that refuses the thread drops the job, whose captures
        // then close the socket and give the slots back.
        struct Slot {
            // Ties the two counts to an object's lifetime, so they are released however the
            // handler ends. Copying is deleted because a second copy would release them twice.
            std::shared_ptr<InboundLimits> limits;
            std::optional<std::string> ip;
            Slot(std::shared_ptr<InboundLimits> l, std::optional<std::string> i)
                : limits(std::move(l)), ip(std::move(i)) {}
            Slot(const Slot&) = delete;
            Slot& operator=(const Slot&) = delete;
            ~Slot() { release_inbound(*limits, ip); }
        };
        auto slot = std::make_shared<Slot>(limits, ip);
        // The lambda is not mutable, so a captured stream would be const and could not be moved
        // out. Going through a shared pointer allows the move and keeps the lambda copyable.
        auto stream = std::make_shared<p2p::TcpStream>(std::move(conn));
        workers->spawn("peer " + remote, [slot, stream, remote, state, shutdown, workers] {
            auto r = handle_peer(remote, std::move(*stream), state, shutdown, workers);
            if (!r) state->log.debug("peer " + remote + ": " + peer_error_text(r.error()));
        });
    }
}

// --- inbound handshake ----------------------------------------------------------------

namespace {

// Renders an unexpected message for the refusal text. If encoding fails the bare tag is used, and
// the result is cleaned and capped because its content came from the peer.
std::string debug_render(const PeerMsg& msg) {
    auto line = p2p::encode_line(msg, false);
    std::string text = line ? std::move(*line) : std::string(msg.tag());
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return p2p::clean_peer_text(text, p2p::kPeerMessageTextCap);
}

// Returns the outcome of the write, so a refusal that was delivered counts as success in
// handle_peer and the listen loop logs no error for it.
Result<void, NetError> refuse(p2p::TcpStream& writer, std::string text) {
    return p2p::write_msg_mode(writer, PeerMsg{PeerMsg::Error{std::move(text)}}, false);
}

// Does nothing without a dialable address. The cause passed on says that the address was merely
// claimed by an inbound peer, whereas stay_connected reports one it dialled itself.
void forget(NodeState& state, const std::optional<std::string>& addr) {
    if (!addr) return;
    PoisonLock lock(state.mu);
    if (lock.poisoned()) return;
    NodeInner& n = state.inner;
    p2p::SessionPool& sessions = *n.sessions;
    with_book(n, [&](p2p::PeerBook& b) { b.forget_incompatible(*addr, sessions, p2p::ForgetCause::inbound_claim); });
}

}  // namespace

// Returns success for a refusal that was sent, an introduction and a stop through shutdown; errors
// are failed set-up, reads, writes or a poisoned lock. Blocks for the whole life of the session.
Result<void, NetError> handle_peer(const std::string& remote, p2p::TcpStream stream,
                                   const std::shared_ptr<NodeState>& state, const std::shared_ptr<Shutdown>& shutdown,
                                   const std::shared_ptr<Workers>& workers) {
    NodeState& st = *state;
    if (shutdown->requested()) {
        stream.shutdown_both();
        return {};
    }
    auto pending = Shutdown::track_socket(shutdown, stream.fd());
    if (!pending) return types::fail(NetError::other(pending.error().message()));
    // Kept in an optional so that tracking can be dropped partway, once the session pool has the
    // connection.
    std::optional<PendingSocket> guard(std::move(*pending));
    CV_TRY(session_socket(stream, kSessionReadTimeout, kSessionWriteTimeout));
    // Reading and writing get separate stream objects for one connection: the reader stays in this
    // function, while the writer is later moved into the session.
    CODEC_ASSIGN(p2p::TcpStream writer, stream.try_clone());
    p2p::StreamSource source(stream);
    // The whole hello within one deadline: the read time-out alone restarts
    // with every byte, and slow senders would hold every inbound slot.
    source.set_deadline(std::chrono::steady_clock::now() + kInboundHelloDeadline);
    p2p::BufReader reader(source, kPeerReadBuffer);

    types::NetworkId network;
    std::string genesis_hex;
    {
        PoisonLock lock(st.mu);
        if (lock.poisoned()) return types::fail(NetError::other("node state lock poisoned"));
        network = st.inner.network;
        genesis_hex = st.inner.chain.genesis_hash.fmt();
    }

    CODEC_ASSIGN(PeerMsg first, p2p::read_msg(reader));
    // The deadline was for the hello alone; left in place it would cut off the running session.
    // The read time-out is then set anew, whatever value the timed reads left on the socket.
    source.set_deadline(std::nullopt);
    CV_TRY(stream.set_read_timeout(kSessionReadTimeout));
    const PeerMsg::Hello* hello = first.get<PeerMsg::Hello>();
    if (hello == nullptr) return refuse(writer, "expected hello, got " + debug_render(first));
    // Joins the host seen on the socket with the port the peer says it listens on, since the
    // source port of an inbound connection is no use for dialling. Empty if that gives no dialable
    // address.
    const std::optional<std::string> dial = p2p::dialable_addr(remote, hello->listen_port);
    // The wire version is checked ahead of network and genesis, so a peer on another version is
    // told to update whatever else differs.
    if (hello->wire != p2p::kWireVersion) {
        st.log.info("refused " + remote + " running " + p2p::clean_peer_text(hello->agent, p2p::kPeerAgentCap) +
                    ": wire v" + std::to_string(hello->wire) + ", we need v" + std::to_string(p2p::kWireVersion));
        forget(st, dial);
        return refuse(writer, "wire version mismatch \u2014 you speak v" + std::to_string(hello->wire) +
                                  ", this network speaks v" + std::to_string(p2p::kWireVersion) + ". Update from " +
                                  std::string(p2p::kProjectSite) + "; your coins are unaffected.");
    }
    if (hello->network != network) return refuse(writer, "network mismatch");
    if (hello->genesis != genesis_hex) {
        st.log.info("dropped " + dial.value_or(remote) + ": incompatible genesis");
        forget(st, dial);
        return refuse(writer, "genesis mismatch");
    }

    if (dial) {
        // Starts as true, so a poisoned lock leads to a refusal rather than letting a removed peer
        // in.
        bool removed = true;
        {
            PoisonLock lock(st.mu);
            if (!lock.poisoned()) removed = st.inner.removed_peers.contains(*dial);
        }
        if (removed) {
            st.log.info("refused removed peer " + *dial);
            return refuse(writer, "peer disabled");
        }
        bool probe = false;
        {
            PoisonLock lock(st.mu);
            if (lock.poisoned()) return types::fail(NetError::other("node state lock poisoned"));
            NodeInner& n = st.inner;
            // The claimed address is not confirmed here: anyone can claim
            // any port, and only the dial-back probe's answer proves it.
            const std::string agent = p2p::clean_peer_text(hello->agent, p2p::kPeerAgentCap);
            const std::uint64_t now = st.clocks.wall();
            // Called for its effect on the stored entries; the result is dropped. At 255 entries
            // one more address makes 256, and at 256 nothing is written unless this call has made
            // room.
            if (n.peer_agents.size() > 255) with_book(n, [&](p2p::PeerBook& b) { b.recent_peer_versions(now); });
            if (n.peer_agents.size() <= 255) {
                n.peer_agents[*dial] = agent;
                n.peer_last_seen[*dial] = now;
            }
            probe = with_book(n, [&](p2p::PeerBook& b) { return b.claim_probe(*dial, now); });
        }
        // Probes are short-lived but one per inbound claim; a flood of
        // claims must not turn into a flood of threads.
        if (probe) {
            std::shared_ptr<std::atomic<std::size_t>> live;
            {
                PoisonLock lock(st.mu);
                if (!lock.poisoned()) live = st.inner.probes_live;
            }
            // The ticket is captured by the job, so its place under the cap is held until the
            // probe is done or the job is dropped. Without a ticket the probe is skipped and the
            // session goes on.
            if (auto ticket = take_ticket(live, kProbeThreadCap)) {
                workers->spawn("dial-back probe",
                               [addr = *dial, state, shutdown, ticket] { probe_listen_addr(addr, state, shutdown); });
            }
        }
    }

    // The prefix keeps inbound keys apart from the "out:" keys of dialled sessions, so one peer
    // connected both ways has two entries.
    const std::string key = "in:" + remote;
    note_peer_height(st, hello->height);
    {
        PoisonLock lock(st.mu);
        if (!lock.poisoned()) {
            NodeInner& n = st.inner;
            n.peer_heights[key] = hello->height;
            // A claimed height is believed only while pages back it: unless
            // one attaches within kPageWaitSeconds it is forgotten, as a
            // claim that a page request answered with nothing is.
            if (hello->height > tip_height_of(n.chain)) {
                // try_emplace leaves an existing wait as it is, so repeating a claim under the
                // same key does not restart its clock.
                n.page_waits.try_emplace(key, PageWait{st.clocks.wall(), hello->height});
            }
        }
    }

    PeerMsg ok;
    bool introducer = false;
    {
        PoisonLock lock(st.mu);
        if (lock.poisoned()) return types::fail(NetError::other("node state lock poisoned"));
        // Height, tip and the other values come from a single locked read, so the answer describes
        // one state of the chain. It is written after the lock is released.
        const HelloValues v = hello_values(st.inner);
        ok.kind = PeerMsg::HelloOk{p2p::kWireVersion, v.network,  v.genesis.fmt(), v.height, v.tip.fmt(),
                                   v.listen_port,     v.pruned(), v.first_height,  true};
        introducer = st.inner.introducer;
    }
    CV_TRY(p2p::write_msg_mode(writer, ok, false));

    // An introducer hands out its address list and hangs up without registering a session. A
    // failed write is ignored, as the connection ends either way.
    if (introducer) {
        PeerMsg peers;
        {
            PoisonLock lock(st.mu);
            if (!lock.poisoned()) peers = peers_message(st.inner, st.clocks.wall());
        }
        const std::size_t count = peers.is<PeerMsg::Peers>() ? peers.get<PeerMsg::Peers>()->addrs.size() : 0;
        (void)p2p::write_msg_mode(writer, peers, false);
        st.log.debug("introduced " + remote + " to " + std::to_string(count) + " peer(s), closing");
        return {};
    }

    if (shutdown->requested()) return {};
    bool crowded = false;
    {
        PoisonLock lock(st.mu);
        if (!lock.poisoned()) crowded = st.inner.sessions->len() >= kEvictFrom;
    }
    // The eviction takes the node lock itself; it runs between the two
    // sections rather than inside one.
    if (crowded) evict_synced_inbound(st, key);
    if (shutdown->requested()) return {};

    std::optional<p2p::SessionHandle> session;
    PeerMsg peers;
    {
        PoisonLock lock(st.mu);
        if (lock.poisoned()) return types::fail(NetError::other("node state lock poisoned"));
        NodeInner& n = st.inner;
        // Checked a second time because the lock was released since the first check and the peer
        // may have been removed meanwhile. This check and the insert share one section, so no
        // removal can slip between them.
        if (dial && n.removed_peers.contains(*dial)) {
            st.log.info("discarded inbound session from removed peer " + *dial);
            n.peer_heights.erase(key);
            return {};
        }
        // Remembers which dialable address belongs to this session, so its last-seen time can be
        // updated when the session ends.
        if (dial) n.session_addrs[key] = *dial;
        session = n.sessions->insert(key, std::move(writer), false, hello->compact);
        peers = peers_message(n, st.clocks.wall());
    }
    // Tracking ends after the pool has taken the session, not before, so a shutdown finds the
    // connection in one place or the other at each moment.
    guard.reset();
    (void)session->send(peers);

    auto result = peer_io_loop(reader, *session, state, remote, hello->height, shutdown, workers);
    // Writers still queued on this session (announcements, status ticks)
    // fail at once instead of each waiting out its write time-out.
    session->disconnect();

    WriterStarts restems;
    {
        PoisonLock lock(st.mu);
        // A newer session under the same key keeps its registration and
        // its entries.
        if (!lock.poisoned() && st.inner.sessions->remove(*session)) {
            NodeInner& n = st.inner;
            n.peer_heights.erase(key);
            const auto it = n.session_addrs.find(key);
            if (it != n.session_addrs.end()) {
                // The time is written only for an address that still has an agent entry, so this
                // step does not add addresses that were pruned during the session.
                if (n.peer_agents.contains(it->second)) n.peer_last_seen[it->second] = st.clocks.wall();
                n.session_addrs.erase(it);
            }
            restems = runtime::restem_after_session_end(st, key);
        }
    }
    // The writers were collected under the node lock and are started after it, as with a mined
    // block. If the session had already been replaced, the collection is empty.
    start_writers(restems);
    return result;
}

namespace {

// Dials the claimed address and takes a completed handshake as proof that a node listens there.
// The connection serves that purpose alone and closes on return; a failed step ends the probe
// without a log line.
void probe_listen_addr(const std::string& addr, const std::shared_ptr<NodeState>& state,
                       const std::shared_ptr<Shutdown>& shutdown) {
    NodeState& st = *state;
    if (shutdown->requested()) return;
    std::optional<p2p::SocksProxy> proxy;
    {
        PoisonLock lock(st.mu);
        if (!lock.poisoned()) proxy = proxy_of(st.inner);
    }
    auto dialed = p2p::connect_peer_via(addr, kProbeDialMs, proxy, shutdown->flag());
    if (!dialed) return;
    p2p::TcpStream s = std::move(dialed->stream);
    auto pending = Shutdown::track_socket(shutdown, s.fd());
    if (!pending) return;
    (void)s.set_read_timeout(kProbeTimeout);
    (void)s.set_write_timeout(kProbeTimeout);
    HelloValues v;
    {
        PoisonLock lock(st.mu);
        if (lock.poisoned()) return;
        v = hello_values(st.inner);
    }
    // A claimed address can lead back to this very node. Checked before the handshake, so the node
    // does not confirm itself as a peer.
    if (is_self_connection(s, v.listen_port)) return;
    auto hello = p2p::handshake(s, v.network, v.genesis, v.height, v.tip, v.listen_port, v.pruned(), v.first_height);
    if (!hello) return;
    bool learned = false;
    {
        PoisonLock lock(st.mu);
        if (!lock.poisoned()) {
            NodeInner& n = st.inner;
            const std::uint64_t now = st.clocks.wall();
            // True if there is room or the address is already known. With a full list an unknown
            // address is noted as reachable but not confirmed, so the list does not grow past its
            // cap.
            learned = n.known_peers.size() < p2p::kKnownPeersCap || n.known_peers.contains(addr);
            with_book(n, [&](p2p::PeerBook& b) {
                if (learned) {
                    b.confirm_probed(addr, now);
                } else {
                    b.note_reachable(addr, now);
                }
            });
        }
    }
    st.log.debug("dial-back to " + addr + " answered: reachable");
    if (learned) st.log.info("learned peer address " + addr);
}

}  // namespace

}  // namespace node
