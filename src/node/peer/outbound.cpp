// The outbound supervisor and the thread that keeps one target connected.
#include <algorithm>

#include "node/peer/peer.h"
#include "node/peer/sync.h"
#include "node/peer/util.h"
#include "node/relay.h"
#include "p2p/dial.h"
#include "p2p/handshake.h"
#include "p2p/wire.h"

namespace node {

using p2p::NetError;
using p2p::PeerMsg;
using types::Result;
using namespace peer_detail;

// Keeps the node connected to a set of targets, each served by a worker of its own. Every round
// the supervisor gathers targets from the node state, claims the ones not yet in the shared
// DialingSet and starts stay_connected for them. That thread opens a session, makes a first
// exchange of blocks, runs peer_io_loop to its end, then waits and dials again. Its claim is
// released when it returns, which lets a later round pick the target up once more. The node lock
// is not held while dialling, so the removal list is checked again after such gaps.
std::vector<std::string> outbound_targets(const NodeInner& n) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    const auto add = [&](const std::string& t) {
        // False means a duplicate or a full list. The book loop below relies on this to count just
        // the targets it really added.
        if (out.size() >= kOutboundTargetCap || seen.contains(t)) return false;
        seen.insert(t);
        out.push_back(t);
        return true;
    };
    // The order sets the priority under the cap: seeds on the main network, then bootstrap peers,
    // then the book.
    if (n.network == types::NetworkId::Mainnet) {
        for (const auto seed : p2p::kSeedEndpoints) add(std::string(seed));
    }
    for (const auto& t : n.bootstrap_peers) add(t);
    std::size_t book = 0;
    // Confirmed peers come before merely known ones, and both share one allowance. If that were 4
    // and three confirmed peers were new, a single known peer would follow; once it is used up,
    // the break ends each set at once.
    for (const auto* set : {&n.confirmed_peers, &n.known_peers}) {
        for (const auto& t : *set) {
            if (book >= kBookTargetsPerRound) break;
            if (add(t)) ++book;
        }
    }
    return out;
}

void spawn_outbound_supervisor(const std::shared_ptr<NodeState>& state, const std::shared_ptr<Shutdown>& shutdown,
                               const std::shared_ptr<Workers>& workers) {
    workers->spawn("outbound supervisor", [state, shutdown, workers] {
        auto dialing = std::make_shared<DialingSet>();
        if (shutdown->requested()) return;
        // The first round runs straight away, and later ones follow after each wait that shutdown
        // does not cut short. With a poisoned lock the target list stays empty and the round does
        // nothing.
        do {
            std::vector<std::string> targets;
            {
                PoisonLock lock(state->mu);
                if (!lock.poisoned()) targets = outbound_targets(state->inner);
            }
            for (const auto& t : targets) {
                {
                    std::lock_guard lock(dialing->mu);
                    // The cap holds across rounds too: a target whose
                    // thread still runs keeps its place.
                    if (dialing->targets.contains(t) || dialing->targets.size() >= kOutboundTargetCap) continue;
                    // The claim is made before the worker starts. Made afterwards, it could come
                    // later than the release of a thread that ended quickly, and the target would
                    // stay claimed for good.
                    dialing->targets.insert(t);
                }
                workers->spawn("outbound " + t, [t, state, dialing, shutdown, workers] {
                    stay_connected(t, state, dialing, shutdown, workers);
                });
                // A registry that no longer accepts work may have dropped the job, and then no
                // thread would release the claim. Erasing a target that is already gone does no
                // harm.
                if (!workers->accepting()) {
                    std::lock_guard lock(dialing->mu);
                    dialing->targets.erase(t);
                }
            }
        } while (!shutdown->wait_timeout(kSupervisorRound));
    });
}

namespace {

// What the steps after the handshake need. The last three values come from the same locked read as
// the hello we sent, so first_exchange compares the peer with what it was told, even if our chain
// has grown since.
struct Outbound {
    p2p::SessionHandle session;
    p2p::PeerHello hello;
    p2p::TcpStream reader;
    std::uint64_t next_height = 0;
    std::uint64_t our_height = 0;
    std::string our_tip;
};

// Takes a target from the dial to a registered session. An error at one of the steps returns
// early, and the local owners close the connection.
Result<Outbound, NetError> open_outbound_session(const std::string& target, NodeState& st,
                                                 const std::shared_ptr<Shutdown>& shutdown,
                                                 const std::optional<p2p::SocksProxy>& proxy) {
    CODEC_ASSIGN(p2p::Dialed dialed, p2p::connect_peer_via(target, kOutboundDialMs, proxy, shutdown->flag()));
    p2p::TcpStream stream = std::move(dialed.stream);
    // This entry lives until the function returns, by which time the session is in the pool, so
    // the socket is known to one or the other throughout.
    auto pending = Shutdown::track_socket(shutdown, stream.fd());
    if (!pending) return types::fail(NetError::other(pending.error().message()));
    {
        PoisonLock lock(st.mu);
        if (!lock.poisoned()) st.inner.dial_via_proxy->store(dialed.via_proxy);
    }
    CV_TRY(session_socket(stream, kSessionReadTimeout, kSessionWriteTimeout));
    HelloValues v;
    std::uint64_t next = 0;
    {
        PoisonLock lock(st.mu);
        if (lock.poisoned()) return types::fail(NetError::other("node state lock poisoned"));
        v = hello_values(st.inner);
        next = st.inner.chain.next_height();
    }
    // stay_connected looks for the words "self-dial" in the error text to give the target up, so
    // the two must change together.
    if (is_self_connection(stream, v.listen_port)) return types::fail(NetError::other("self-dial"));
    CODEC_ASSIGN(p2p::PeerHello hello, p2p::handshake(stream, v.network, v.genesis, v.height, v.tip, v.listen_port,
                                                      v.pruned(), v.first_height));
    note_peer_height(st, hello.height);
    {
        PoisonLock lock(st.mu);
        if (lock.poisoned()) return types::fail(NetError::other("node state lock poisoned"));
        NodeInner& n = st.inner;
        // A peer counts as having full history only if it is not pruned and starts at height 0.
        // The set is updated on each connection, so a peer that has begun pruning drops out.
        if (hello.pruned || hello.first_height != 0) {
            n.full_history_peers.erase(target);
        } else {
            n.full_history_peers.insert(target);
        }
        const std::uint64_t now = st.clocks.wall();
        with_book(n, [&](p2p::PeerBook& b) {
            b.mark_confirmed(target);
            b.note_reachable(target, now);
        });
    }
    CODEC_ASSIGN(p2p::TcpStream writer, stream.try_clone());
    const std::string key = "out:" + target;
    std::optional<p2p::SessionHandle> session;
    {
        PoisonLock lock(st.mu);
        if (lock.poisoned()) return types::fail(NetError::other("node state lock poisoned"));
        NodeInner& n = st.inner;
        // The peer may have been removed during the dial and handshake. Testing in the section
        // that inserts the session leaves no gap between the two.
        if (n.removed_peers.contains(target)) return types::fail(NetError::other("peer removed"));
        n.peer_heights[key] = hello.height;
        session = n.sessions->insert(key, std::move(writer), true, hello.compact);
    }
    st.log.info("outbound session " + target + " height=" + std::to_string(hello.height));
    return Outbound{std::move(*session), std::move(hello), std::move(stream), next, v.height, v.tip.fmt()};
}

void push_blocks_via_session(const std::string& target, NodeState& st, const p2p::SessionHandle& session,
                             const p2p::PeerHello& h, std::uint64_t until) {
    // The callback returns whether the block was sent. A push that was neither failed nor sent
    // anything is not logged.
    const Pushed p = push_our_blocks(st, h.height, h.tip, until, [&session](const consensus::Block& b) {
        return session.send_block(b).has_value();
    });
    if (p.failed) {
        st.log.debug("push to " + target + " ended after " + std::to_string(p.sent) + " block(s)");
    } else if (p.sent > 0) {
        st.log.info("pushed " + std::to_string(p.sent) + " block(s) to " + target + " on live session");
    }
}

// Whether the peer's reported tip is our block at its height: a peer merely
// behind on our own chain.
bool behind_on_our_chain(NodeState& st, const p2p::PeerHello& h) {
    PoisonLock lock(st.mu);
    if (lock.poisoned()) return false;
    // Our chain may hold no hash for that height, which counts as not behind. The peer's tip is
    // text, so ours is formatted before comparing.
    const std::optional<types::Hash256> ours = st.inner.chain.hash_at(h.height);
    return ours && ours->fmt() == h.tip;
}

// The first exchange after the handshake.
void first_exchange(const std::string& target, NodeState& st, const Outbound& o) {
    const p2p::PeerHello& h = o.hello;
    // With our tip at 100 the next height is 101, so a peer at 101 or more is asked for blocks. A
    // peer at 100 with our tip needs nothing, and one at 90 whose tip is our block 90 gets the
    // blocks it lacks up to 100.
    if (h.height >= o.next_height) {
        std::uint64_t from = 0;
        {
            PoisonLock lock(st.mu);
            if (lock.poisoned()) return;
            // The request is entered in the node state under the lock, and the message goes out
            // after the lock is released.
            from = request_page_for(st.inner, "out:" + target, h.height, st.clocks.wall());
        }
        (void)o.session.send(PeerMsg{PeerMsg::GetBlocks{from, kPageLimit}});
        return;
    }
    if (h.tip == o.our_tip && h.height >= o.our_height) return;
    // A peer below our tip on our own chain gets our blocks from its height
    // on. One on another branch, at our height or below it, is left to the
    // reorganisation fetch: our blocks would link to nothing it holds, and it
    // would strike them and hang up, only to be pushed to again on the next
    // dial.
    if (h.height < o.our_height && behind_on_our_chain(st, h)) {
        push_blocks_via_session(target, st, o.session, h, o.our_height);
    }
}

}  // namespace

// Dials, serves and redials one target until shutdown, removal, incompatibility, a self-dial or
// too many failures in a row. The caller must have put the target into the dialing set.
void stay_connected(std::string target, const std::shared_ptr<NodeState>& state,
                    const std::shared_ptr<DialingSet>& dialing, const std::shared_ptr<Shutdown>& shutdown,
                    const std::shared_ptr<Workers>& workers) {
    // Gives the claim back on each return path. It refers to the function's own parameters, which
    // outlive this local object.
    struct Release {
        DialingSet& d;
        const std::string& t;
        ~Release() {
            std::lock_guard lock(d.mu);
            d.targets.erase(t);
        }
    } release{*dialing, target};
    NodeState& st = *state;
    // Seeds and bootstrap peers are pinned, which exempts them from the failure limit below.
    // Removal and incompatibility still end them.
    bool pinned = false;
    {
        PoisonLock lock(st.mu);
        if (lock.poisoned()) return;
        NodeInner& n = st.inner;
        if (n.network == types::NetworkId::Mainnet) {
            for (const auto seed : p2p::kSeedEndpoints) pinned = pinned || target == seed;
        }
        pinned =
            pinned || std::find(n.bootstrap_peers.begin(), n.bootstrap_peers.end(), target) != n.bootstrap_peers.end();
    }
    if (shutdown->requested()) return;
    std::uint32_t failures = 0;
    Backoff backoff;
    const std::string key = "out:" + target;
    for (;;) {
        std::optional<p2p::SocksProxy> proxy;
        {
            PoisonLock lock(st.mu);
            // Checked before every dial, so a target removed during the back-off wait is not
            // called again.
            if (lock.poisoned() || st.inner.removed_peers.contains(target)) return;
            proxy = proxy_of(st.inner);
        }
        Result<void, NetError> outcome;
        auto opened = open_outbound_session(target, st, shutdown, proxy);
        if (!opened) {
            outcome = types::fail(std::move(opened).error());
        } else {
            first_exchange(target, st, *opened);
            p2p::StreamSource source(opened->reader);
            p2p::BufReader reader(source, kPeerReadBuffer);
            // The handshake may have read past the peer's hello. Those bytes are put in front of
            // the reader, or the first messages of the session would be lost.
            reader.preload(opened->hello.rest);
            outcome = peer_io_loop(reader, opened->session, state, target, opened->hello.height, shutdown, workers);
            opened->session.disconnect();
            WriterStarts restems;
            {
                PoisonLock lock(st.mu);
                // The removal tells whether this session was still the registered one. If not, the
                // entries under the key belong to its successor and are left alone.
                if (!lock.poisoned() && st.inner.sessions->remove(opened->session)) {
                    st.inner.peer_heights.erase(key);
                    restems = runtime::restem_after_session_end(st, key);
                }
            }
            start_writers(restems);
        }
        if (outcome) {
            // A session that ended without error clears the count, so the limit applies to
            // failures in a row. The loop still waits before it dials again.
            failures = 0;
            {
                PoisonLock lock(st.mu);
                if (!lock.poisoned()) st.inner.last_dial_error.reset();
            }
            backoff.reset();
        } else {
            // Decode errors quote what the peer sent: cleaned and capped
            // before the log, the status and the RPC see it.
            const std::string text = peer_error_text(outcome.error());
            std::string detail = target;  // "addr: why", as the status and the log show it
            detail += ": ";
            detail += text;
            {
                PoisonLock lock(st.mu);
                // A target removed during the attempt ends the thread here, before its error can
                // show up in the status.
                if (lock.poisoned() || st.inner.removed_peers.contains(target)) return;
                if (text.find("self-dial") == std::string::npos) st.inner.last_dial_error = detail;
            }
            // The verdict rests on the error text. handle_peer refuses with these same mismatch
            // phrases, so rewording them there would turn a final refusal into endless or repeated
            // redialling here.
            const bool incompatible = text.find("genesis mismatch") != std::string::npos ||
                                      text.find("network mismatch") != std::string::npos;
            if (incompatible || text.find("self-dial") != std::string::npos) {
                if (incompatible) {
                    if (text.find("genesis mismatch") != std::string::npos) {
                        st.log.info("dropped " + target + ": incompatible genesis");
                    }
                    PoisonLock lock(st.mu);
                    if (!lock.poisoned()) {
                        NodeInner& n = st.inner;
                        p2p::SessionPool& sessions = *n.sessions;
                        with_book(n, [&](p2p::PeerBook& b) {
                            b.forget_incompatible(target, sessions, p2p::ForgetCause::dialled);
                        });
                    }
                }
                // NOLINTNEXTLINE(performance-inefficient-string-concatenation) once per thread, as it ends
                st.log.info("outbound " + target + " abandoned: " + text);
                return;
            }
            // Stops at the maximum instead of wrapping to zero, as a pinned target can fail
            // without limit.
            if (failures < UINT32_MAX) ++failures;
            // With a limit of 3, say, an unpinned target is retried after failures 1 and 2 and
            // given up on the third.
            if (failures < kBookTargetFailures || pinned) {
                st.log.debug("outbound " + detail);
            } else {
                {
                    PoisonLock lock(st.mu);
                    // Only the known list loses the target; if it is also among the confirmed
                    // peers, a later supervisor round can pick it up again.
                    if (!lock.poisoned()) st.inner.known_peers.erase(target);
                }
                st.log.debug("outbound " + target + ": giving up after " + std::to_string(failures) + " failures");
                return;
            }
        }
        // Both kinds of outcome wait here, so a peer that accepts and then hangs up at once is not
        // redialled in a tight loop. A shutdown cuts the wait short.
        if (shutdown->wait_timeout(backoff.take())) return;
        if (shutdown->requested()) return;
    }
}

}  // namespace node
