/*
 * Spreads transactions in two phases: a stem to one chosen session, which hides where they began,
 * and a fluff to every session but the origin. A stemmed transaction gets a deadline in
 * stem_embargo and a record in stem_routes; a second copy from a peer, the loss of the stem
 * session or fluff_pass on expiry moves it on. These maps are read and changed under the state
 * lock. Sends are gathered in a WriterStarts under that lock and started after it is released.
 */
#include "node/relay.h"

#include <sodium.h>

#include <utility>
#include <vector>

#include "consensus/mempool.h"
#include "node/admission.h"
#include "node/peer/peer.h"
#include "node/peer/util.h"
#include "p2p/dial.h"
#include "p2p/handshake.h"
#include "p2p/session.h"

namespace node::runtime {

using namespace peer_detail;

// The default source for the overloads without a draw parameter; the others take one, so that a
// caller can fix the choices.
std::uint64_t secure_draw() {
    std::uint64_t r = 0;
    randombytes_buf(&r, sizeof r);
    return r;
}

// The top 53 bits fit a double exactly, and scaling by 2^-53 gives a value from 0 up to but not
// including 1, so about one draw in ten fluffs. For r = 2^63 the value is 0.5 and the transaction
// is stemmed; for the largest r it is just below 1 and it is fluffed.
bool fluff_now(std::uint64_t r) noexcept { return static_cast<double>(r >> 11) * 0x1p-53 >= 0.9; }

// Gives kEmbargoMinSeconds up to kEmbargoMinSeconds + kEmbargoSpread - 1, so nodes that stemmed
// the same transaction tend to time out at different moments.
std::uint64_t embargo_length(std::uint64_t r) noexcept { return kEmbargoMinSeconds + r % kEmbargoSpread; }

namespace {

using SharedTx = std::shared_ptr<const ledger::Transaction>;

// Takes the writer's ticket now, under the lock, so the cap holds; the
// thread itself is started by `sends` after the lock is let go.
void send_on_worker(NodeInner& n, const Logger& log, const p2p::SessionHandle& h, const SharedTx& tx,
                    std::string_view what, WriterStarts& sends) {
    if (!n.workers) return;
    auto ticket = take_ticket(n.tx_writers, kTxWriterCap);
    if (!ticket) {
        log_session(log, LogLevel::Debug, "session " + h.key() + " " + std::string(what) + ": too many writers queued");
        return;
    }
    // Everything is captured by value because the closure outlives the lock and the caller. The
    // ticket travels into the thread's closure too, which keeps the slot taken until the send is
    // over.
    sends.add([workers = n.workers, h, tx, log, ticket, what = std::string(what)] {
        workers->spawn(what + " " + h.key(), [h, tx, log, ticket, what] {
            if (auto r = h.send_tx(*tx); !r) {
                log_session(log, LogLevel::Debug, "session " + h.key() + " " + what + ": " + r.error().text);
            }
        });
    });
}

// With no session at all: one dial to one known peer, a handshake and the
// transaction in the plain form. Every failure is silent.
void fallback_stem_tx(const std::string& target, const ledger::Transaction& tx,
                      const std::optional<p2p::SocksProxy>& proxy, const HelloValues& v,
                      const std::shared_ptr<Shutdown>& shutdown) {
    if (auto peer = dial_one_shot(target, proxy, v, shutdown)) (void)p2p::broadcast_tx_mode(peer->stream, tx, false);
}

void dial_one_peer(NodeState& state, const ledger::Transaction& tx, WriterStarts& sends) REQUIRES(state.mu) {
    NodeInner& n = state.inner;
    if (!n.workers || !n.workers->accepting()) return;
    const types::NetworkId network = n.network;
    const std::uint64_t tip = tip_height_of(n.chain);
    // The book is asked, and the proxy and hello values are copied, while the lock is held; the
    // thread then dials without touching the node state.
    const std::uint64_t best = n.best_peer_height;
    const std::vector<std::string> targets =
        with_book(n, [&](p2p::PeerBook& b) { return b.dialable_peers(network, tip, best); });
    if (targets.empty()) return;
    // Transactions can arrive faster than a dial ends; the one-shot dials
    // alive at once are capped.
    auto ticket = take_ticket(n.oneshot_dials, kOneShotDialCap);
    if (!ticket) return;
    sends.add([workers = n.workers, t = targets.front(), tx, proxy = proxy_of(n), v = hello_values(n), ticket,
               stop = n.stop] {
        // stop is a weak reference that is locked when the thread runs, so a waiting dial does not
        // keep the shutdown object alive.
        workers->spawn("stem dial " + t,
                       [t, tx, proxy, v, ticket, stop] { fallback_stem_tx(t, tx, proxy, v, stop.lock()); });
    });
}

std::uint64_t embargo_deadline(const NodeState& state, const RandomDraw& draw) {
    // In wall-clock seconds, the same clock that fluff_pass compares with.
    return state.clocks.wall() + embargo_length(draw());
}

// The outbound sessions other than the origin; when there is none, every
// session other than the origin.
std::vector<const p2p::SessionHandle*> stem_candidates(const std::vector<p2p::SessionHandle>& sessions,
                                                       const std::optional<std::string>& origin) {
    // A transaction without an origin excludes no session. With A outbound, B and C inbound:
    // origin B gives A alone, while origin A leaves no outbound session and gives B and C. The
    // result points into `sessions`, which must outlive it.
    const auto not_origin = [&](const p2p::SessionHandle& h) { return !origin || h.key() != *origin; };
    std::vector<const p2p::SessionHandle*> candidates;
    for (const auto& h : sessions) {
        if (h.outbound() && not_origin(h)) candidates.push_back(&h);
    }
    if (candidates.empty()) {
        for (const auto& h : sessions) {
            if (not_origin(h)) candidates.push_back(&h);
        }
    }
    return candidates;
}

// Ends the embargo of `id` together with the record of its stem.
void end_embargo(NodeInner& n, const std::string& id) {
    n.stem_embargo.erase(id);
    n.stem_routes.erase(id);
}

}  // namespace

WriterStarts propagate_from_inner(NodeState& state, const ledger::Transaction& tx,
                                  const std::optional<std::string>& origin, bool local) {
    return propagate_from_inner(state, tx, origin, local, secure_draw);
}

// Expects the state lock to be held and hands back the sends for the caller to start once it is
// released. The draws come in a fixed order: fluff or stem (skipped for a local transaction), then
// the candidate, then the embargo length.
WriterStarts propagate_from_inner(NodeState& state, const ledger::Transaction& tx,
                                  const std::optional<std::string>& origin, bool local, const RandomDraw& draw) {
    NodeInner& n = state.inner;
    WriterStarts sends;
    // A local transaction is not fluffed by the draw, since sending it to every peer at once would
    // point to this node as its source.
    const bool fluff = !local && fluff_now(draw());
    const std::vector<p2p::SessionHandle> sessions = n.sessions->all();
    const auto not_origin = [&](const p2p::SessionHandle& h) { return !origin || h.key() != *origin; };
    const std::string id = consensus::pool_id(tx);

    if (!fluff) {
        const std::vector<const p2p::SessionHandle*> candidates = stem_candidates(sessions, origin);
        if (!candidates.empty()) {
            // The remainder is the index: a draw of 7 among 3 candidates picks number 1.
            const p2p::SessionHandle& stem = *candidates[draw() % candidates.size()];
            send_on_worker(n, state.log, stem, std::make_shared<const ledger::Transaction>(tx), "stem send", sends);
            // The stem peer may keep the transaction to itself. The deadline lets fluff_pass send
            // it out in that case, and the route lets restem_after_session_end react sooner if the
            // session ends.
            n.stem_embargo[id] = embargo_deadline(state, draw);
            n.stem_routes[id] = NodeInner::StemRoute{stem.key(), origin, state.clocks.mono()};
            return sends;
        }
    }
    // A transaction that reached no peer now still gets its deadline, so
    // that the fluff loop sends it to the peers connected by then: without
    // one, a transaction accepted while this node had no session, or only
    // the one it came from, would never leave the node.
    if (sessions.empty()) {
        dial_one_peer(state, tx, sends);
        n.stem_embargo[id] = embargo_deadline(state, draw);
        // The one-shot dial is no session, so no session end could match a route; an old one would
        // be misleading.
        n.stem_routes.erase(id);
        return sends;
    }
    const SharedTx shared = std::make_shared<const ledger::Transaction>(tx);
    bool sent = false;
    // Reached by the fluff draw, or when a stem found no candidate. In the second case the origin
    // is the only kind of session left, so the loop sends nothing and the embargo is set below.
    for (const auto& h : sessions) {
        if (!not_origin(h)) continue;
        send_on_worker(n, state.log, h, shared, "tx send", sends);
        sent = true;
    }
    if (sent) {
        end_embargo(n, id);
    } else {
        n.stem_embargo[id] = embargo_deadline(state, draw);
        n.stem_routes.erase(id);
    }
    return sends;
}

WriterStarts restem_after_session_end(NodeState& state, const std::string& key) {
    return restem_after_session_end(state, key, secure_draw);
}

// Walks all routes for those stemmed through the ended session `key` and gives each a new stem.
// The iterator moves by hand because erase returns the next position.
WriterStarts restem_after_session_end(NodeState& state, const std::string& key, const RandomDraw& draw) {
    NodeInner& n = state.inner;
    WriterStarts sends;
    const MonoTime now = state.clocks.mono();
    std::vector<p2p::SessionHandle> sessions;
    bool listed = false;
    for (auto it = n.stem_routes.begin(); it != n.stem_routes.end();) {
        NodeInner::StemRoute& route = it->second;
        const std::string& id = it->first;
        if (route.session != key) {
            ++it;
            continue;
        }
        const auto pooled = n.mempool.txs.find(id);
        // Without an embargo, or once the transaction has left the pool, there is nothing to send
        // again and the record is dropped.
        if (!n.stem_embargo.contains(id) || pooled == n.mempool.txs.end()) {
            it = n.stem_routes.erase(it);
            continue;
        }
        // The first test keeps the subtraction from going negative. A session that ended long
        // after the send probably delivered the transaction, so that route is left to the embargo.
        if (now < route.sent || now - route.sent > kStemLossWindow) {
            ++it;
            continue;
        }
        // The sessions are fetched once, for the first route that needs them; the candidate
        // pointers refer to this list.
        if (!listed) {
            sessions = n.sessions->all();
            listed = true;
        }
        const std::vector<const p2p::SessionHandle*> candidates = stem_candidates(sessions, route.origin);
        if (candidates.empty()) {
            ++it;
            continue;
        }
        const p2p::SessionHandle& stem = *candidates[draw() % candidates.size()];
        const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(now - route.sent);
        std::string line = "session " + key;
        line += " ended " + std::to_string(after.count()) + " ms after the stem of " + id;
        line += ": stemmed again to " + stem.key();
        log_session(state.log, LogLevel::Debug, std::move(line));
        send_on_worker(n, state.log, stem, std::make_shared<const ledger::Transaction>(pooled->second), "stem send",
                       sends);
        // The route now names the new session, so its end can trigger another stem. The embargo
        // deadline is left as it was, so repeated stems do not postpone the fluff.
        route.session = stem.key();
        route.sent = now;
        ++it;
    }
    return sends;
}

// A copy of an embargoed transaction coming from a peer shows that it is already travelling, so
// waiting hides nothing more. A transaction without an embargo gives no sends.
WriterStarts fluff_on_second_sight(NodeState& state, const ledger::Transaction& tx, const std::string& origin) {
    NodeInner& n = state.inner;
    WriterStarts sends;
    const auto embargo = n.stem_embargo.find(consensus::pool_id(tx));
    if (embargo == n.stem_embargo.end()) return sends;
    const SharedTx shared = std::make_shared<const ledger::Transaction>(tx);
    bool sent = false;
    for (const auto& h : n.sessions->all()) {
        if (h.key() == origin) continue;
        send_on_worker(n, state.log, h, shared, "tx send", sends);
        sent = true;
    }
    // The key is copied because end_embargo erases the entry that owns it and then needs the same
    // id for the route. If the origin was the only session, the embargo stays.
    if (sent) end_embargo(n, std::string(embargo->first));
    return sends;
}

// A rejected transaction still gives true; false comes from relay_admitted when the lock is
// poisoned and the transaction cannot be inserted.
bool admit_from_peer(NodeState& state, const ledger::Transaction& tx, const std::string& origin) {
    Admission admitted = admit_tx(state, tx);
    if (admitted.kind == Admission::Kind::Rejected) {
        log_session(state.log, LogLevel::Debug, "reject tx: " + admitted.text);
        return true;
    }
    return relay_admitted(state, tx, admitted, origin, secure_draw);
}

bool relay_admitted(NodeState& state, const ledger::Transaction& tx, const Admission& admitted,
                    const std::string& origin, const RandomDraw& draw) {
    WriterStarts sends;
    {
        // One hold from the insert to the relay: a copy from another peer
        // that was admitted meanwhile then finds the transaction pooled
        // with its embargo already set, and takes the second sight.
        PoisonLock lock(state.mu);
        if (admitted.kind == Admission::Kind::AlreadyPooled) {
            if (!lock.poisoned()) sends = fluff_on_second_sight(state, tx, origin);
        } else {
            if (lock.poisoned()) return false;
            NodeInner& n = state.inner;
            // The admission was made before this lock was taken, so it is completed here against
            // the state as it is now. A failure counts as a rejection.
            if (auto fin = finish_admission(n, tx, admitted.checked); !fin) {
                log_session(state.log, LogLevel::Debug, "reject tx: " + fin.error());
                return true;
            }
            switch (n.mempool.insert_checked(tx, state.clocks.wall())) {
                case consensus::InsertOutcome::Inserted:
                    sends = propagate_from_inner(state, tx, origin, false, draw);
                    break;
                // Admitted beside a copy from another peer, which was pooled first.
                case consensus::InsertOutcome::AlreadyPooled: sends = fluff_on_second_sight(state, tx, origin); break;
                // The transaction did not enter the pool, so it is not relayed.
                case consensus::InsertOutcome::Conflict:
                case consensus::InsertOutcome::Full: break;
            }
        }
    }
    // Placed after the block so that the lock is already released when the threads start.
    start_writers(sends);
    return true;
}

void fluff_pass(NodeState& state) {
    const std::uint64_t now = state.clocks.wall();
    std::vector<SharedTx> due;
    {
        PoisonLock lock(state.mu);
        if (lock.poisoned()) return;
        NodeInner& n = state.inner;
        for (auto it = n.stem_embargo.begin(); it != n.stem_embargo.end();) {
            // A deadline equal to now is due: with a deadline of 1000, a pass at 999 keeps the
            // entry and one at 1000 takes it.
            if (it->second > now) {
                ++it;
                continue;
            }
            // A transaction no longer in the pool is not sent, but its embargo and route are still
            // removed.
            if (const auto pooled = n.mempool.txs.find(it->first); pooled != n.mempool.txs.end()) {
                due.push_back(std::make_shared<const ledger::Transaction>(pooled->second));
            }
            // The route goes first because the id belongs to the embargo entry that the next line
            // erases.
            n.stem_routes.erase(it->first);
            it = n.stem_embargo.erase(it);
        }
    }
    WriterStarts sends;
    for (const SharedTx& tx : due) {
        // The lock is taken anew for each transaction, so a long list does not keep other threads
        // waiting throughout.
        PoisonLock lock(state.mu);
        if (lock.poisoned()) continue;
        NodeInner& n = state.inner;
        for (const auto& h : n.sessions->all()) send_on_worker(n, state.log, h, tx, "tx send", sends);
    }
    start_writers(sends);
}

// NOLINTNEXTLINE(performance-unnecessary-value-param) a thread entry holds its own shares of what it uses.
void spawn_dandelion_fluff(std::shared_ptr<Shutdown> shutdown, std::shared_ptr<NodeState> state) {
    while (!shutdown->wait_timeout(kFluffEvery)) fluff_pass(*state);
}

}  // namespace node::runtime
