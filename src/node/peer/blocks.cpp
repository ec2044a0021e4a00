// Block announcements, the status ticker and the eviction of caught-up
// inbound peers.
#include <algorithm>

#include "node/peer/peer.h"
#include "node/peer/sync.h"
#include "node/peer/util.h"
#include "p2p/dial.h"
#include "p2p/handshake.h"
#include "p2p/wire.h"

namespace node {

using p2p::PeerMsg;
using namespace peer_detail;

namespace {

// Runs on a worker thread after the plan has been started, so everything it needs arrives as
// arguments and it never reads the node state. A dial that fails drops the block for that target:
// there is no retry, and the result of the send is discarded.
void fallback_dial_block(const std::string& target, const consensus::Block& block,
                         const std::optional<p2p::SocksProxy>& proxy, const HelloValues& v,
                         const std::shared_ptr<Shutdown>& shutdown) {
    if (auto peer = dial_one_shot(target, proxy, v, shutdown))
        (void)p2p::broadcast_block_mode(peer->stream, block, false);
}

}  // namespace

void announce_block(NodeState& state, consensus::Block block) { announce_block(state, std::move(block), {}); }

// Plans and starts in one step. A caller that must first release the lock or finish a save calls
// the two halves itself, as consider_branch does by holding the plan until its scope ends.
void announce_block(NodeState& state, consensus::Block block, const std::string& from) {
    start_announcement(plan_announcement(state, std::move(block), from));
}

// Picks the receivers and packs each send into a closure in `starts`; nothing goes out until
// start_writers runs them. It reads `state.inner` without locking, so the node lock is the
// caller's business. With sessions open, only those are used, and the result may be empty if each
// is skipped; one-shot dials are planned only when there are no sessions at all.
BlockAnnouncement plan_announcement(NodeState& state, consensus::Block block, const std::string& from) {
    NodeInner& n = state.inner;
    BlockAnnouncement plan;
    std::vector<p2p::SessionHandle> sessions = n.sessions->all();
    const std::shared_ptr<Workers> workers = n.workers;
    if (!workers) return plan;
    if (!sessions.empty()) {
        // Encoded once for all the writers, not once for each session.
        auto shared = std::make_shared<const p2p::BlockLines>(std::move(block));
        for (auto& h : sessions) {
            // `from` is a peer name without direction, while session keys carry an "in:" or "out:"
            // prefix, so both forms are compared to avoid echoing the block to its sender.
            if (!from.empty() && (h.key() == "in:" + from || h.key() == "out:" + from)) continue;
            // The ticket is copied into the closures, so its place under the cap stays taken while
            // the send is queued or running, not just while it is planned.
            auto ticket = take_ticket(n.announce_writers, kAnnounceWriterCap);
            if (!ticket) {
                log_session(state.log, LogLevel::Debug, "session " + h.key() + " block send: too many writers queued");
                continue;
            }
            plan.starts.emplace_back([workers, h, shared, ticket, log = state.log] {
                workers->spawn("announce " + h.key(), [h, shared, ticket, log] {
                    if (auto r = h.send_block(*shared); !r) {
                        log_session(log, LogLevel::Debug, "session " + h.key() + " block send: " + r.error().text);
                    }
                });
            });
        }
        return plan;
    }
    if (!workers->accepting()) return plan;
    const types::NetworkId network = n.network;
    const std::uint64_t tip = tip_height_of(n.chain);
    const std::uint64_t best = n.best_peer_height;
    const std::vector<std::string> targets =
        with_book(n, [&](p2p::PeerBook& b) { return b.dialable_peers(network, tip, best); });
    // Hello values and proxy are copied out now because the dials run later, when `n` may no
    // longer be read.
    const HelloValues v = hello_values(n);
    const std::optional<p2p::SocksProxy> proxy = proxy_of(n);
    auto shared = std::make_shared<const consensus::Block>(std::move(block));
    for (std::size_t i = 0; i < targets.size() && i < kAnnounceDialTargets; ++i) {
        // Blocks can come faster than a dial ends; the dials alive at once
        // are capped so that a fast miner cannot pile up threads.
        auto ticket = take_ticket(n.oneshot_dials, kOneShotDialCap);
        if (!ticket) break;
        // `stop` is turned into an owning pointer only when the dial runs, so a waiting dial does
        // not keep the Shutdown object alive.
        plan.starts.emplace_back([workers, t = targets[i], shared, proxy, v, ticket, stop = n.stop] {
            workers->spawn("announce dial " + t, [t, shared, proxy, v, ticket, stop] {
                fallback_dial_block(t, *shared, proxy, v, stop.lock());
            });
        });
    }
    return plan;
}

void start_announcement(const BlockAnnouncement& plan) { start_writers(plan); }

// Applies the block to the tip and returns the announcement unstarted, leaving the caller to
// choose when to send. It takes no lock itself although it changes the chain and the pool. On
// failure it returns before the pool or the tip bookkeeping is touched.
types::Result<BlockAnnouncement, std::string> accept_tip_block(NodeState& state, consensus::Block block,
                                                               const std::optional<consensus::PowVerdict>& verdict) {
    NodeInner& n = state.inner;
    const std::uint64_t now = state.clocks.wall();
    // The chain consumes `block`, yet its body is still needed to clean the pool and the whole
    // block to announce it.
    consensus::Block copy = block;
    if (auto r = n.chain.apply_block_inner(std::move(block), now, verdict); !r) {
        return types::fail(r.error().message());
    }
    // What the block confirmed or made unspendable leaves the pool.
    n.mempool.remove_included(copy.body);
    n.mempool.expire(now);
    n.bump_tip(now, state.log);
    return plan_announcement(state, std::move(copy), {});
}

// --- status ticker ---------------------------------------------------------------------

void status_tick(NodeState& state) {
    forget_stale_claims(state);
    std::vector<p2p::SessionHandle> sessions;
    {
        // The lock covers only the copying of the handles; the sends follow without it, so a slow
        // peer does not hold up the node.
        PoisonLock lock(state.mu);
        if (lock.poisoned()) return;
        sessions = state.inner.sessions->all();
    }
    const PeerMsg ask{PeerMsg::GetStatus{}};
    for (const auto& h : sessions) {
        if (auto r = h.send(ask); !r) state.log.debug("status tick " + h.key() + ": " + r.error().text);
    }
}

void spawn_status_ticker(const std::shared_ptr<Shutdown>& shutdown, const std::shared_ptr<NodeState>& state) {
    // A true result from the wait ends the ticker, both here and in the loop below, so a shutdown
    // cuts the pause short instead of waiting it out.
    if (shutdown->wait_timeout(kTickerFirst) || shutdown->requested()) return;
    do {
        status_tick(*state);
    } while (!shutdown->wait_timeout(kTickerEvery));
}

// --- eviction ---------------------------------------------------------------------------

std::optional<EvictionCandidate> pick_eviction_victim(const std::vector<EvictionCandidate>& candidates,
                                                      std::string_view new_key, std::uint64_t tip_height) {
    std::vector<const EvictionCandidate*> kept;
    for (const auto& c : candidates) {
        if (c.outbound || c.key == new_key) continue;
        // The sum is capped at UINT64_MAX, since a peer may claim a height so large that adding
        // the slack would wrap round and make it look far behind. With a slack of 2 and our tip at
        // 100, a peer at 98 counts as caught up and one at 97 does not. An unknown height counts
        // as caught up.
        const bool caught_up =
            !c.height ||
            (*c.height > UINT64_MAX - kCaughtUpSlack ? UINT64_MAX : *c.height + kCaughtUpSlack) >= tip_height;
        if (caught_up) kept.push_back(&c);
    }
    // Unknown heights sort as the largest, so such a peer goes first, then the highest claimed. Of
    // heights 100, none and 103, the one without a height is chosen; ties keep the order of
    // `candidates`.
    const auto sort_value = [](const EvictionCandidate* c) { return c->height.value_or(UINT64_MAX); };
    std::stable_sort(kept.begin(), kept.end(),
                     [&](const auto* a, const auto* b) { return sort_value(a) > sort_value(b); });
    if (kept.empty()) return std::nullopt;
    return *kept.front();
}

// Works in two short holds of the lock: one to collect the candidates, one to find the victim's
// handle again. The choice and the disconnect happen outside both.
void evict_synced_inbound(NodeState& state, const std::string& new_key) {
    std::vector<EvictionCandidate> candidates;
    std::uint64_t tip = 0;
    {
        PoisonLock lock(state.mu);
        if (lock.poisoned()) return;
        tip = tip_height_of(state.inner.chain);
        const auto& heights = state.inner.peer_heights;
        for (const auto& h : state.inner.sessions->all()) {
            EvictionCandidate c{std::nullopt, h.key(), h.outbound()};
            // A session with no recorded height keeps nullopt, which puts it at the front of the
            // eviction order.
            if (const auto it = heights.find(h.key()); it != heights.end()) c.height = it->second;
            candidates.push_back(std::move(c));
        }
    }
    const auto victim = pick_eviction_victim(candidates, new_key, tip);
    if (!victim) return;
    std::optional<p2p::SessionHandle> handle;
    {
        PoisonLock lock(state.mu);
        if (lock.poisoned()) return;
        for (auto& h : state.inner.sessions->all()) {
            if (h.key() == victim->key) handle = std::move(h);
        }
    }
    // The victim may have left between the two holds; then nobody is evicted in its place.
    if (!handle) return;
    state.log.info("evicted " + victim->key + " (caught up) to make room for a new inbound");
    handle->disconnect();
}

}  // namespace node
