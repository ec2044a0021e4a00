// The loop every live session runs, and the two small operations the
// connection code shares with it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "consensus/params.h"
#include "consensus/precheck.h"
#include "node/peer/peer.h"
#include "node/peer/sync.h"
#include "node/peer/util.h"
#include "node/relay.h"
#include "p2p/address.h"
#include "p2p/wire.h"

namespace node {

using p2p::NetError;
using p2p::PeerMsg;
using types::Result;
using namespace peer_detail;

std::uint64_t tip_height_of(const consensus::Chain& chain) { return chain.tip_height().value_or(0); }

namespace peer_detail {

std::uint64_t request_next_page(NodeInner& n) {
    const std::uint64_t base = n.chain.next_height();
    std::uint64_t c = n.ibd_cursor;
    if (c < base) {
        n.ibd_cursor = base;
        c = base;
    }
    const std::uint64_t window = base > UINT64_MAX - kPageLookahead ? UINT64_MAX : base + kPageLookahead;
    if (c < window) {
        n.ibd_cursor = c > UINT64_MAX - kPageLimit ? UINT64_MAX : c + kPageLimit;
        return c;
    }
    return base;
}

void learn_gossip(NodeInner& n, const std::vector<std::string>& addrs, std::size_t max_taken) {
    const bool local = n.listens_on_loopback;
    with_book(n, [&](p2p::PeerBook& b) { b.learn_gossiped(addrs, local, max_taken); });
}

Result<std::vector<consensus::Block>, NetError> copy_blocks_page(NodeState& st, const PeerMsg::GetBlocks& req,
                                                                 const PageSlices& slices) {
    std::vector<consensus::Block> page;
    if (req.limit == 0) return page;
    const std::uint64_t limit = std::min<std::uint64_t>(req.limit, kMaxBlocksPerPage);
    // Room for the whole page before the lock: a reallocation under it can
    // wait on the allocator's lock behind a thread that is itself waiting.
    page.reserve(static_cast<std::size_t>(limit));
    std::uint64_t estimate = 0;
    types::Hash256 last;  // id of the last block copied
    for (bool full = false; !full;) {
        if (!page.empty() && slices.between) slices.between();
        PoisonLock lock(st.mu);
        if (lock.poisoned()) return types::fail(NetError::other("node state lock poisoned"));
        const consensus::Chain& c = st.inner.chain;
        // Heights already copied are below the tip, so this cannot wrap.
        const std::uint64_t h = req.from_height + page.size();
        if (h < c.first_height || h - c.first_height >= c.blocks.size()) break;
        const auto at = static_cast<std::size_t>(h - c.first_height);
        // The chain must still hold the block the last slice ended with, and
        // this one must be its child: otherwise the chain moved in between.
        if (!page.empty() &&
            (h - 1 >= c.headers.size() || c.headers[h - 1].hash != last || c.blocks[at].header.prev_hash != last))
            break;
        std::size_t taken = 0;
        std::uint64_t sliced = 0;
        std::size_t i = at;
        for (; i < c.blocks.size(); ++i) {
            const auto& b = c.blocks[i].body;
            const std::uint64_t cost =
                700 * b.inputs.size() + 3'400 * b.outputs.size() + 900 * b.kernels.size() + 2'048;
            if (!page.empty() && (page.size() >= limit || estimate + cost > kBlocksAnswerEstimate)) {
                full = true;
                break;
            }
            if (taken != 0 && (taken >= slices.blocks || sliced + cost > slices.estimate)) break;
            estimate += cost;
            sliced += cost;
            ++taken;
            page.push_back(c.blocks[i]);
        }
        if (i == c.blocks.size()) break;  // the tip is in
        last = c.headers[h + taken - 1].hash;
    }
    return page;
}

}  // namespace peer_detail

void note_peer_height(NodeState& state, std::uint64_t height) {
    PoisonLock lock(state.mu);
    if (lock.poisoned()) return;
    NodeInner& n = state.inner;
    const std::uint64_t now = state.clocks.wall();
    if ((now > n.best_peer_seen_at ? now - n.best_peer_seen_at : 0) > 120) n.best_peer_height = 0;
    const std::uint64_t old = n.best_peer_height;
    if (height > old) {
        n.best_peer_height = height;
        n.best_peer_seen_at = now;
    } else if (height == old) {
        n.best_peer_seen_at = now;
    }
    const std::uint64_t best = std::max(height, old);
    const std::uint64_t tip = tip_height_of(n.chain);
    if (old <= tip && tip < best) n.hold_since = now;
}

bool is_self_connection(const p2p::TcpStream& stream, std::uint16_t listen_port) {
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t ll = sizeof local;
    socklen_t pl = sizeof peer;
    if (::getsockname(stream.fd(), reinterpret_cast<sockaddr*>(&local), &ll) != 0) return false;
    if (::getpeername(stream.fd(), reinterpret_cast<sockaddr*>(&peer), &pl) != 0) return false;
    if (local.ss_family != peer.ss_family) return false;
    if (local.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&local);
        const auto* b = reinterpret_cast<const sockaddr_in*>(&peer);
        return std::memcmp(&a->sin_addr, &b->sin_addr, 4) == 0 && ntohs(b->sin_port) == listen_port;
    }
    if (local.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&local);
        const auto* b = reinterpret_cast<const sockaddr_in6*>(&peer);
        return std::memcmp(&a->sin6_addr, &b->sin6_addr, 16) == 0 && ntohs(b->sin6_port) == listen_port;
    }
    return false;
}

namespace {

NetError poisoned() { return NetError::other("node state lock poisoned"); }

bool timed_out(const NetError& e) {
    return e.kind == p2p::NetErrorKind::timed_out || e.os_code == EAGAIN || e.os_code == EWOULDBLOCK;
}

Result<void, NetError> answer_get_blocks(NodeState& st, const p2p::SessionHandle& session,
                                         const PeerMsg::GetBlocks& req) {
    CODEC_ASSIGN(std::vector<consensus::Block> candidates, copy_blocks_page(st, req));
    // Encoded once when the page fits, as nearly every page does, and sent
    // as encoded; a page over the cap is cut to the longest prefix that fits.
    auto page = p2p::encode_blocks_page(candidates, session.compact());
    if (!page) return types::fail(std::move(page).error());
    return session.send_line(page->line);
}

}  // namespace

Result<void, NetError> peer_io_loop(p2p::BufReader& reader, const p2p::SessionHandle& session,
                                    const std::shared_ptr<NodeState>& state, const std::string& peer,
                                    std::uint64_t hello_height, const std::shared_ptr<Shutdown>& shutdown,
                                    const std::shared_ptr<Workers>& workers) {
    NodeState& st = *state;
    SessionSync sync;
    sync.peer_height = hello_height;
    std::uint64_t& peer_height = sync.peer_height;
    const MonoTime started = st.clocks.mono();
    double tx_tokens = kTxTokensMax;
    MonoTime tx_refilled = started;
    // The introduction rule's hang-up: a peers message, then the close.
    bool peers_last = false;
    // When the peer last asked for blocks far below its own height: a peer
    // fetching a rival branch from us is not caught up whatever its height
    // says, and hanging up on it would cut a long fetch off every time.
    std::optional<MonoTime> branch_asked;
    // The next page may be read while this one is applied. On every way out
    // a read still under way is ended first: the session is over.
    ReadAhead ahead(reader);
    sync.read_ahead = &ahead;
    struct EndRead {
        ReadAhead& ahead;
        const p2p::SessionHandle& session;
        ~EndRead() {
            if (ahead.pending()) session.disconnect();
        }
    } end_read{ahead, session};

    while (!shutdown->requested()) {
        if (!session.outbound()) {
            bool has_tip = true;
            {
                PoisonLock lock(st.mu);
                if (!lock.poisoned() && st.inner.chain.tip_height()) {
                    const std::uint64_t tip = *st.inner.chain.tip_height();
                    const std::uint64_t reach =
                        peer_height > UINT64_MAX - kCaughtUpSlack ? UINT64_MAX : peer_height + kCaughtUpSlack;
                    has_tip = reach >= tip;
                }
            }
            const MonoTime now = st.clocks.mono();
            const bool old_enough = now > started && now - started >= kIntroductionAge;
            const bool fetching = branch_asked && (now <= *branch_asked || now - *branch_asked < kIntroductionAge);
            if (has_tip && old_enough && !fetching) {
                std::optional<PeerMsg> peers;
                {
                    PoisonLock lock(st.mu);
                    if (!lock.poisoned()) peers = peers_message(st.inner, st.clocks.wall());
                }
                if (peers) (void)session.send(*peers);
                st.log.info("introduced " + peer + " \u2014 hanging up, they have the tip");
                // With a read of ours still under way the socket is not ours
                // to read; the way out disconnects it.
                if (!ahead.pending()) session.hang_up(kHangUpDrain);
                return {};
            }
        }

        ReadAhead::Read got = ahead.next();
        sync.ahead = std::move(got.checks);
        auto& read = got.msg;
        if (!read) {
            if (timed_out(read.error())) {
                if (shutdown->requested()) return {};
                CV_TRY(session.send(PeerMsg{PeerMsg::Ping{st.clocks.wall()}}));
                continue;
            }
            // An introduction ends the session in order; counted as a
            // failure, it would make the dialler give its peer up.
            if (peers_last && read.error().kind == p2p::NetErrorKind::unexpected_eof) {
                st.log.debug(peer + ": introduced and hung up");
                return {};
            }
            return types::fail(std::move(read).error());
        }
        PeerMsg& msg = *read;
        peers_last = msg.is<PeerMsg::Peers>();

        if (msg.is<PeerMsg::GetPeers>()) {
            PeerMsg peers;
            {
                PoisonLock lock(st.mu);
                if (lock.poisoned()) return types::fail(poisoned());
                peers = peers_message(st.inner, st.clocks.wall());
            }
            CV_TRY(session.send(peers));
        } else if (const auto* p = msg.get<PeerMsg::Peers>()) {
            PoisonLock lock(st.mu);
            if (lock.poisoned()) return types::fail(poisoned());
            learn_gossip(st.inner, p->addrs);
        } else if (const auto* ping = msg.get<PeerMsg::Ping>()) {
            CV_TRY(session.send(PeerMsg{PeerMsg::Pong{ping->nonce}}));
        } else if (const auto* gb = msg.get<PeerMsg::GetBlocks>()) {
            if (gb->from_height < peer_height && peer_height - gb->from_height > kCaughtUpSlack) {
                branch_asked = st.clocks.mono();
            }
            CV_TRY(answer_get_blocks(st, session, *gb));
        } else if (auto* page = msg.get<PeerMsg::Blocks>()) {
            CV_TRY(handle_blocks_page(st, session, peer, std::move(page->blocks), sync, state, shutdown, workers));
        } else if (const auto* inv = msg.get<PeerMsg::InvBlock>()) {
            note_session_height(st, session.key(), inv->height);
            peer_height = std::max(peer_height, inv->height);
            std::optional<std::uint64_t> from;
            {
                PoisonLock lock(st.mu);
                if (lock.poisoned()) return types::fail(poisoned());
                if (inv->height >= st.inner.chain.next_height())
                    from = request_page_for(st.inner, session.key(), peer_height, st.clocks.wall());
            }
            if (from) CV_TRY(session.send(PeerMsg{PeerMsg::GetBlocks{*from, kPageLimit}}));
        } else if (auto* one = msg.get<PeerMsg::Block>()) {
            CV_TRY(handle_single_block(st, peer, std::move(one->block), sync));
        } else if (const auto* tx = msg.get<PeerMsg::Tx>()) {
            const double cost = static_cast<double>(
                std::max<std::size_t>(1, tx->tx.inputs.size() + tx->tx.outputs.size() + tx->tx.kernels.size()));
            const MonoTime now = st.clocks.mono();
            const double elapsed = now > tx_refilled ? std::chrono::duration<double>(now - tx_refilled).count() : 0.0;
            tx_tokens = std::min(tx_tokens + kTxTokensPerSecond * elapsed, kTxTokensMax);
            tx_refilled = now;
            if (tx_tokens < cost) {
                st.log.debug(peer + ": transaction verification budget spent; tx ignored");
            } else {
                if (!runtime::admit_from_peer(st, tx->tx, session.key())) return types::fail(poisoned());
                tx_tokens -= cost;
            }
        } else if (msg.is<PeerMsg::GetStatus>()) {
            // Built under the lock, written after it: a peer that stops
            // reading must not hold the node lock for its write time-out.
            PeerMsg status;
            {
                PoisonLock lock(st.mu);
                if (lock.poisoned()) return types::fail(poisoned());
                NodeInner& n = st.inner;
                status.kind = PeerMsg::Status{tip_height_of(n.chain), n.chain.tip_hash().fmt(),
                                              static_cast<std::uint32_t>(n.chain.next_difficulty()), n.sessions->len(),
                                              n.mempool.size()};
            }
            CV_TRY(session.send(status));
        } else if (const auto* s = msg.get<PeerMsg::Status>()) {
            note_session_height(st, session.key(), s->height);
            peer_height = s->height;
            std::optional<std::uint64_t> from;
            bool other_tip = false;
            {
                PoisonLock lock(st.mu);
                if (lock.poisoned()) return types::fail(poisoned());
                NodeInner& n = st.inner;
                n.peer_heights[session.key()] = s->height;
                const auto tip = n.chain.tip_height();
                if (!tip || s->height > *tip) {
                    from = request_page_for(n, session.key(), peer_height, st.clocks.wall());
                } else {
                    other_tip = s->tip != n.chain.tip_hash().fmt();
                }
            }
            // A peer at or below our height on another tip is the
            // reorganisation fetch's to look at.
            if (other_tip && session.outbound()) kick_reorg_fetch(state, session, shutdown, workers);
            if (from) CV_TRY(session.send(PeerMsg{PeerMsg::GetBlocks{*from, kPageLimit}}));
        }
        // pong, get_block, hello, hello_ok and error are ignored.
    }
    return {};
}

}  // namespace node
