// Small pieces the peer plane's files share.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "codec/try.h"
#include "node/log.h"
#include "node/peer/peer.h"
#include "p2p/peer_book.h"
#include "p2p/socks.h"
#include "p2p/wire.h"
#include "types/hash256.h"

namespace node::peer_detail {

// What this node says about itself in a hello or hello_ok.
struct HelloValues {
    types::NetworkId network = types::NetworkId::Devnet;
    types::Hash256 genesis;
    std::uint64_t height = 0;
    types::Hash256 tip;
    std::uint16_t listen_port = 0;
    std::uint64_t first_height = 0;
    bool pruned() const { return first_height != 0; }
};

HelloValues hello_values(const NodeInner& n);
std::optional<p2p::SocksProxy> proxy_of(const NodeInner& n);

// A connection that delivers one message and hangs up: dialled within the
// one-shot bound, known to the stop while it is open, handshake done.
struct OneShotPeer {
    p2p::TcpStream stream;
    std::optional<PendingSocket> pending;  // declared last: leaves the stop's list before the socket closes
};
// Nothing when the dial, the stop's tracking or the handshake fails.
std::optional<OneShotPeer> dial_one_shot(const std::string& target, const std::optional<p2p::SocksProxy>& proxy,
                                         const HelloValues& v, const std::shared_ptr<Shutdown>& shutdown);

// Runs `f` on the node's peer book. The book's members live in the node
// state; they are moved into a PeerBook for the call and back after it
// (moves of the containers, no copies).
template <class F>
decltype(auto) with_book(NodeInner& n, F&& f) {
    p2p::PeerBook b;
    b.known_peers = std::move(n.known_peers);
    b.bootstrap_peers = std::move(n.bootstrap_peers);
    b.confirmed_peers = std::move(n.confirmed_peers);
    b.full_history_peers = std::move(n.full_history_peers);
    b.removed_peers = std::move(n.removed_peers);
    b.reachable_at = std::move(n.reachable_at);
    b.probe_claims = std::move(n.probe_claims);
    b.peer_agents = std::move(n.peer_agents);
    b.peer_last_seen = std::move(n.peer_last_seen);
    b.session_addrs = std::move(n.session_addrs);
    b.manual_peers = std::move(n.manual_peers);
    struct Back {
        NodeInner& n;
        p2p::PeerBook& b;
        ~Back() {
            n.known_peers = std::move(b.known_peers);
            n.bootstrap_peers = std::move(b.bootstrap_peers);
            n.confirmed_peers = std::move(b.confirmed_peers);
            n.full_history_peers = std::move(b.full_history_peers);
            n.removed_peers = std::move(b.removed_peers);
            n.reachable_at = std::move(b.reachable_at);
            n.probe_claims = std::move(b.probe_claims);
            n.peer_agents = std::move(b.peer_agents);
            n.peer_last_seen = std::move(b.peer_last_seen);
            n.session_addrs = std::move(b.session_addrs);
            n.manual_peers = std::move(b.manual_peers);
        }
    } back{n, b};
    return f(b);
}

// Addresses a peer gossiped, through the book's vetting: only addresses
// fit to publish, loopback ones only while this node listens on loopback.
// At most `max_taken` are looked at.
void learn_gossip(NodeInner& n, const std::vector<std::string>& addrs, std::size_t max_taken = SIZE_MAX);

// An error text built from what a peer sent, fit for the log, the status
// and the RPC: control characters replaced, at most 256 bytes.
inline std::string peer_error_text(const p2p::NetError& e) {
    return p2p::clean_peer_text(e.text, p2p::kPeerMessageTextCap);
}

// Refuses new inbound connections from the IP of `remote` ("ip:port") for
// kInboundBarSeconds. Under the node lock.
void bar_inbound(NodeInner& n, const std::string& remote, std::uint64_t now);
// Whether the IP of `remote` is barred now; drops bars that ran out.
bool inbound_barred(NodeInner& n, const std::string& remote, std::uint64_t now);

// The peers message of the addresses this node hands out.
p2p::PeerMsg peers_message(NodeInner& n, std::uint64_t now);

// The remote address of a socket as "a.b.c.d:port" or "[v6]:port"; empty
// when it cannot be read.
std::string remote_text(int fd);

void log_session(const Logger& log, LogLevel level, std::string message);

// Sets a connected socket up for a session.
types::Result<void, p2p::NetError> session_socket(p2p::TcpStream& s, std::chrono::milliseconds read,
                                                  std::chrono::milliseconds write);

// One of a bounded number of slots, given back when the last copy goes
// (when the thread that holds it ends, or when a refused job is dropped).
struct CountTicket {
    std::shared_ptr<std::atomic<std::size_t>> count;
    explicit CountTicket(std::shared_ptr<std::atomic<std::size_t>> c) : count(std::move(c)) {}
    CountTicket(const CountTicket&) = delete;
    CountTicket& operator=(const CountTicket&) = delete;
    ~CountTicket() { count->fetch_sub(1); }
};

// A slot while fewer than `cap` are taken, else none.
inline std::shared_ptr<CountTicket> take_ticket(const std::shared_ptr<std::atomic<std::size_t>>& count,
                                                std::size_t cap) {
    if (!count) return nullptr;
    std::size_t now = count->load();
    do {
        if (now >= cap) return nullptr;
    } while (!count->compare_exchange_weak(now, now + 1));
    return std::make_shared<CountTicket>(count);
}

// How a push of our blocks to a peer behind on our chain ended.
struct Pushed {
    std::uint64_t sent = 0;
    bool failed = false;  // a send failed; the connection is gone
};

// Pushes our blocks to a peer whose tip is our block at `peer_height`: the
// blocks above it, up to `until`, the tip we had when we found the peer
// behind, a page per hold of the node lock, each through `send`. A push that
// outlives its moment (a slow link, a cut in the network) follows neither
// our tip onto blocks mined since, of which the peer may hold a rival by now,
// nor our chain onto another branch: it ends at the first block that does not
// link to the last one sent.
Pushed push_our_blocks(NodeState& st, std::uint64_t peer_height, const std::string& peer_tip, std::uint64_t until,
                       const std::function<bool(const consensus::Block&)>& send);

}  // namespace node::peer_detail

namespace node::peer_detail {

// The start of the next block page to ask a peer for, advancing the
// download cursor so that sessions opened together ask for consecutive
// pages. Under the node lock.
std::uint64_t request_next_page(NodeInner& n);

// How an answer to get_blocks copies its page: a slice of at most `blocks`
// blocks or about `estimate` bytes per hold of the node lock, so that a page
// of full blocks never holds it for the whole copy. `between` runs after
// each slice with the lock free; only tests set it.
struct PageSlices {
    std::size_t blocks = 16;
    std::uint64_t estimate = 1'048'576;
    std::function<void()> between;
};

// The blocks a get_blocks request asks for, as one hold would copy them:
// at most kMaxBlocksPerPage and about kBlocksAnswerEstimate bytes. Each
// slice after the first goes on only from the block the last one ended
// with; when the chain moved off it in between, the page ends there, so a
// page never mixes two branches. Takes the node lock slice by slice.
types::Result<std::vector<consensus::Block>, p2p::NetError> copy_blocks_page(NodeState& st,
                                                                             const p2p::PeerMsg::GetBlocks& req,
                                                                             const PageSlices& slices = {});

}  // namespace node::peer_detail
