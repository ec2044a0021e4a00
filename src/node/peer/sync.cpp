// Download pages and single blocks from a session.
#include "node/peer/sync.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <set>
#include <utility>

#include "consensus/mempool.h"
#include "consensus/params.h"
#include "ledger/workers.h"
#include "node/peer/apply.h"
#include "node/peer/peer.h"
#include "node/peer/util.h"
#include "node/services.h"

namespace node {

using p2p::NetError;
using p2p::PeerMsg;
using types::Result;
using namespace peer_detail;

namespace {

NetError poisoned() { return NetError::other("node state lock poisoned"); }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

bool caught_up(const NodeInner& n, std::uint64_t peer_height) {
    const auto tip = n.chain.tip_height();
    return tip && peer_height <= *tip;
}

// Whether `difficulty` lies within `spread` times of `ours`, either way.
bool plausible_difficulty(std::uint64_t difficulty, std::uint64_t ours, std::uint64_t spread, std::uint64_t minimum) {
    if (difficulty == 0 || difficulty < minimum) return false;
    const std::uint64_t low = std::max<std::uint64_t>(ours / spread, 1);
    const std::uint64_t high = ours > UINT64_MAX / spread ? UINT64_MAX : ours * spread;
    return difficulty >= low && difficulty <= high;
}

// What the cheap look at a page decided.
enum class PageShape : std::uint8_t {
    attaches,  // its block at our next height links to our tip with the right difficulty
    forks,     // its block at our next height does not link to our tip
    stale,     // nothing in it reaches above our tip
    early,     // it starts above our next height inside the download window
    junk,      // none of the above: never asked for, or a difficulty nobody could have
};

struct PageLook {
    PageShape shape = PageShape::junk;
    std::size_t skip = 0;     // blocks below our next height
    bool plausible = false;   // forks: a difficulty a rival of our tip could carry
};

PageLook look_at_page(const NodeInner& n, std::span<const consensus::Block> page) {
    const consensus::Chain& c = n.chain;
    const std::uint64_t next = c.next_height();
    const std::uint64_t first = page.front().header.height;
    const std::uint64_t last = page.back().header.height;
    const std::uint64_t ours = c.next_difficulty();
    const std::uint64_t minimum = std::max<std::uint64_t>(c.params().min_difficulty, 1);
    if (last < first || last - first + 1 != page.size()) return {};
    if (last < next) return {PageShape::stale, 0};
    if (first <= next) {
        const auto skip = static_cast<std::size_t>(next - first);
        const consensus::BlockHeader& h = page[skip].header;
        if (h.prev_hash != c.tip_hash()) {
            return {PageShape::forks, skip, plausible_difficulty(h.difficulty, ours, kSideDifficultySpread, minimum)};
        }
        if (h.difficulty != ours) return {};
        return {PageShape::attaches, skip};
    }
    // Early: asked for only inside the window of pages out, and its
    // difficulty must be one our chain could reach by then.
    const std::uint64_t window = saturating_add(std::max(n.ibd_cursor, next), kPageLimit);
    if (first >= window) return {};
    if (!plausible_difficulty(page.front().header.difficulty, ours, kEarlyDifficultySpread, minimum)) return {};
    return {PageShape::early, 0};
}

Result<void, NetError> bad_page(NodeState& st, const p2p::SessionHandle& session, const std::string& peer,
                                SessionSync& sync, const char* why) {
    ++sync.bad_pages;
    st.log.debug(peer + ": page dropped: " + why);
    if (sync.bad_pages > kBadPagesTolerated) {
        // An inbound peer would only come back on a new connection; its
        // address is refused for a while, as a failed fetch's is.
        if (!session.outbound()) {
            PoisonLock lock(st.mu);
            if (!lock.poisoned()) bar_inbound(st.inner, peer, st.clocks.wall());
        }
        return types::fail(NetError::invalid_data("peer keeps sending block pages that do not attach"));
    }
    return {};
}

// Applies the buffered pages that now start at the next height, one after
// another; the count applied. Called without the node lock.
std::size_t drain_buffer(NodeState& st, types::NetworkId network, std::uint64_t now) {
    std::size_t applied = 0;
    for (;;) {
        IbdBatch batch;
        {
            PoisonLock lock(st.mu);
            if (lock.poisoned()) break;
            NodeInner& n = st.inner;
            const auto it = n.ibd_buffer.find(n.chain.next_height());
            if (it == n.ibd_buffer.end()) break;
            batch = std::move(it->second);
            n.ibd_buffer_bytes -= batch.bytes;
            n.ibd_buffer.erase(it);
        }
        const std::size_t more = apply_run(st, std::move(batch.blocks), batch.pow_verdicts, network, now);
        if (more == 0) break;
        applied += more;
    }
    return applied;
}

void put_early(NodeInner& n, std::vector<consensus::Block> blocks, consensus::VerdictList verdicts) {
    const std::uint64_t key = blocks.front().header.height;
    std::uint64_t bytes = 0;
    for (const auto& b : blocks) bytes += block_bytes(b);
    if (const auto it = n.ibd_buffer.find(key); it != n.ibd_buffer.end()) {
        n.ibd_buffer_bytes -= it->second.bytes;
        n.ibd_buffer.erase(it);
    }
    n.ibd_buffer.emplace(key, IbdBatch{std::move(blocks), std::move(verdicts), bytes});
    n.ibd_buffer_bytes += bytes;
    while (!n.ibd_buffer.empty() &&
           (n.ibd_buffer.size() > kIbdBufferPages || n.ibd_buffer_bytes + n.ibd_ahead_bytes > kIbdBufferBytesCap)) {
        const auto largest = std::prev(n.ibd_buffer.end());
        n.ibd_buffer_bytes -= largest->second.bytes;
        n.ibd_buffer.erase(largest);
    }
}

// Buffered pages now below the next height can never be drained; they
// would only hold memory.
void drop_passed_pages(NodeInner& n) {
    const std::uint64_t next = n.chain.next_height();
    while (!n.ibd_buffer.empty() && n.ibd_buffer.begin()->first < next) {
        n.ibd_buffer_bytes -= n.ibd_buffer.begin()->second.bytes;
        n.ibd_buffer.erase(n.ibd_buffer.begin());
    }
}

// Counts `blocks` against the early buffer's byte cap for as long as the
// handle (or a copy of it) lives; none when the cap has no room for them.
std::optional<std::shared_ptr<const void>> hold_ahead_bytes(NodeState& st, std::span<const consensus::Block> blocks) {
    std::uint64_t bytes = 0;
    for (const auto& b : blocks) bytes += block_bytes(b);
    {
        PoisonLock lock(st.mu);
        if (lock.poisoned()) return std::nullopt;
        NodeInner& n = st.inner;
        if (n.ibd_buffer_bytes + n.ibd_ahead_bytes + bytes > kIbdBufferBytesCap) return std::nullopt;
        n.ibd_ahead_bytes += bytes;
    }
    // Owns no object: its deleter gives the bytes back when the last copy
    // of the handle goes.
    return std::shared_ptr<const void>(nullptr, [&st, bytes](const void*) {
        PoisonLock lock(st.mu);
        if (!lock.poisoned()) st.inner.ibd_ahead_bytes -= bytes;
    });
}

// Whether a page's first block passes its proof of work: a page whose first
// block fails is dropped before anything else of it is looked at.
bool first_passes(const consensus::VerdictList& pow) { return !pow.empty() && pow.front() && pow.front()->valid; }

// The proof of work of a page read while the page before it is checked:
// none when `msg` is not a page or the early buffer's byte cap has no room
// for it.
std::optional<PagePow> page_pow_early(NodeState& st, const PeerMsg& msg, types::NetworkId network) {
    const auto* page = msg.get<PeerMsg::Blocks>();
    if (page == nullptr || page->blocks.empty() || page->blocks.size() > kMaxBlocksPerPage) return std::nullopt;
    std::optional<std::shared_ptr<const void>> held = hold_ahead_bytes(st, page->blocks);
    if (!held) return std::nullopt;
    // It runs beside the checks of the page before it, which take the check
    // workers: a few threads are enough to be done before those are.
    const std::size_t threads = std::max<std::size_t>(ledger::check_threads() / 4, 1);
    PagePow out{precheck_ibd_page(page->blocks, consensus::pow_params(network), threads), std::move(*held)};
    if (!first_passes(out.pow)) return std::nullopt;
    return out;
}

// Whether `msg` is a full page below `peer_height`, which another page
// follows.
bool page_followed(const PeerMsg& msg, std::uint64_t peer_height) {
    const auto* page = msg.get<PeerMsg::Blocks>();
    return page != nullptr && page->blocks.size() >= kPageLimit && page->blocks.size() <= kMaxBlocksPerPage &&
           page->blocks.back().header.height < peer_height;
}

// The checks of the page that follows the run `tail` describes, worked out
// while the run is applied: none when `msg` is not such a page or the early
// buffer's byte cap has no room for it. `early` is the page's proof of work
// if it was worked out when the page was read; it serves only where the
// page follows the run from its first block on.
std::optional<AheadChecks> check_page_ahead(NodeState& st, const PeerMsg& msg, const RunTail& tail,
                                            types::NetworkId network, std::optional<PagePow> early) {
    const auto* page = msg.get<PeerMsg::Blocks>();
    if (page == nullptr || page->blocks.empty() || page->blocks.size() > kMaxBlocksPerPage) return std::nullopt;
    const std::vector<consensus::Block>& all = page->blocks;
    const std::uint64_t first = all.front().header.height;
    if (first > tail.next_height || tail.next_height - first >= all.size()) return std::nullopt;
    const std::size_t cut = static_cast<std::size_t>(tail.next_height - first);
    const std::span<const consensus::Block> blocks = std::span(all).subspan(cut);
    if (blocks.front().header.prev_hash != tail.last) return std::nullopt;
    consensus::VerdictList pow;
    std::shared_ptr<const void> held;
    if (early && cut == 0) {
        pow = std::move(early->pow);
        held = std::move(early->held);
    } else {
        early.reset();
        std::optional<std::shared_ptr<const void>> hold = hold_ahead_bytes(st, blocks);
        if (!hold) return std::nullopt;
        held = std::move(*hold);
        pow = precheck_ibd_page(blocks, consensus::pow_params(network));
    }
    if (!first_passes(pow)) return std::nullopt;
    AheadChecks checks = check_ahead(st, blocks, std::move(pow), tail, network);
    checks.held = std::move(held);
    return checks;
}

}  // namespace

std::uint64_t block_bytes(const consensus::Block& b) noexcept {
    return 700 * b.body.inputs.size() + 3'400 * b.body.outputs.size() + 900 * b.body.kernels.size() + 2'048;
}

consensus::VerdictList precheck_ibd_page(std::span<const consensus::Block> blocks, const consensus::PowParams& params,
                                         std::size_t threads) {
    // Pages of every session are hashed one after another: each already
    // takes all processors but one.
    static std::mutex one_page_at_a_time;
    std::lock_guard lock(one_page_at_a_time);
    if (blocks.empty()) return {};
    // The first block alone first: a page whose first block fails costs one
    // hash, not one for each block of its linked run.
    consensus::VerdictList out;
    {
        crypto::pow::PowHasher hasher(params);
        out.emplace_back(consensus::PowVerdict::compute_with(hasher, blocks.front()));
    }
    const std::size_t prefix = consensus::linked_prefix_length(blocks);
    if (!out.front()->valid || prefix <= 1) return out;
    auto rest = consensus::precheck_pow(blocks.subspan(1, prefix - 1), params,
                                        threads != 0 ? threads : crypto::pow::default_threads());
    if (!rest) return {};
    for (auto& v : *rest) out.push_back(std::move(v));
    return out;
}

std::uint64_t request_page_for(NodeInner& n, const std::string& key, std::uint64_t claimed, std::uint64_t now) {
    if (!n.discredited.contains(key) && !n.page_waits.contains(key)) n.page_waits[key] = PageWait{now, claimed};
    return request_next_page(n);
}

void note_session_height(NodeState& state, const std::string& key, std::uint64_t height) {
    {
        PoisonLock lock(state.mu);
        if (lock.poisoned()) return;
        // A session that failed to back one claim is not believed on a
        // lower one either: each new claim would hold mining afresh.
        if (state.inner.discredited.contains(key) && height > tip_height_of(state.inner.chain)) return;
    }
    note_peer_height(state, height);
}

void forget_stale_claims(NodeState& state) {
    PoisonLock lock(state.mu);
    if (lock.poisoned()) return;
    NodeInner& n = state.inner;
    const std::uint64_t now = state.clocks.wall();
    const std::uint64_t tip = tip_height_of(n.chain);
    std::set<std::string> live;
    for (const auto& h : n.sessions->all()) live.insert(h.key());
    bool forgot = false;
    for (auto it = n.page_waits.begin(); it != n.page_waits.end();) {
        const PageWait w = it->second;
        if (w.claimed <= tip) {
            it = n.page_waits.erase(it);
            continue;
        }
        if ((now > w.asked_at ? now - w.asked_at : 0) < kPageWaitSeconds) {
            ++it;
            continue;
        }
        if (!live.contains(it->first)) {
            // Gone without backing its claim: the claim goes with it.
            it = n.page_waits.erase(it);
            forgot = true;
            continue;
        }
        state.log.debug(it->first + ": asked for blocks above " + std::to_string(tip) + " and got none in " +
                        std::to_string(kPageWaitSeconds) + " s; its height " + std::to_string(w.claimed) +
                        " is no longer believed");
        n.discredited[it->first] = w.claimed;
        n.peer_heights[it->first] = std::min(n.peer_heights[it->first], tip);
        it = n.page_waits.erase(it);
        forgot = true;
    }
    for (auto it = n.discredited.begin(); it != n.discredited.end();) {
        it = live.contains(it->first) ? std::next(it) : n.discredited.erase(it);
    }
    if (!forgot) return;
    // The best height is what the believed sessions still claim.
    std::uint64_t best = 0;
    for (const auto& [key, h] : n.peer_heights) {
        if (live.contains(key) && !n.discredited.contains(key)) best = std::max(best, h);
    }
    n.best_peer_height = std::min(n.best_peer_height, best);
    // Nothing believed is ahead any more: the hold those claims began is
    // over, and only the start's grace is left.
    if (n.best_peer_height <= tip) n.hold_since = std::min(n.hold_since, n.started_at);
}

Result<void, NetError> handle_blocks_page(NodeState& st, const p2p::SessionHandle& session, const std::string& peer,
                                          std::vector<consensus::Block> blocks, SessionSync& sync,
                                          const std::shared_ptr<NodeState>& shared,
                                          const std::shared_ptr<Shutdown>& shutdown,
                                          const std::shared_ptr<Workers>& workers) {
    if (blocks.size() > kMaxBlocksPerPage) {
        return types::fail(NetError::invalid_data("peer sent an oversized block batch"));
    }
    if (blocks.empty()) return {};
    // What was checked of this page while the one before it was applied.
    std::optional<AheadChecks> ahead = std::exchange(sync.ahead, std::nullopt);

    PageLook look;
    types::NetworkId network = types::NetworkId::Devnet;
    {
        PoisonLock lock(st.mu);
        if (lock.poisoned()) return types::fail(poisoned());
        look = look_at_page(st.inner, blocks);
        network = st.inner.network;
    }
    if (look.shape == PageShape::junk) return bad_page(st, session, peer, sync, "it links to nothing asked for");
    if (look.skip > 0) blocks.erase(blocks.begin(), blocks.begin() + static_cast<std::ptrdiff_t>(look.skip));

    consensus::VerdictList verdicts;
    const std::uint64_t first_height = blocks.front().header.height;
    std::uint64_t backed = 0;       // blocks of a forking page with their proof of work
    std::uint64_t fork_backs = 0;   // the height they reach
    // Checks worked out ahead are of this page only where it attaches as
    // the page it was checked as: the same first block and length.
    if (ahead && (look.shape != PageShape::attaches || ahead->first_height != blocks.front().header.height ||
                  ahead->ids.size() != blocks.size())) {
        ahead.reset();
    }
    if (look.shape == PageShape::attaches || look.shape == PageShape::early) {
        verdicts = ahead ? ahead->pow : precheck_ibd_page(blocks, consensus::pow_params(network));
        if (!verdicts.empty() && verdicts.front() && !verdicts.front()->valid) {
            return bad_page(st, session, peer, sync, "its first block has invalid proof of work");
        }
    } else if (look.shape == PageShape::forks) {
        // A fork stops mining until the fetch has looked at it, so it must
        // cost its sender real work: its first block's proof of work.
        if (!look.plausible) return bad_page(st, session, peer, sync, "it forks at a difficulty nobody could have");
        // A peer on another branch answers with its own blocks. They back
        // its claim only when they reach it with their proof of work: one
        // real block alone would keep any claim believed. The run's first
        // verdict is the forking block's own, so it is hashed once.
        const consensus::PowParams params = consensus::pow_params(network);
        consensus::VerdictList run;
        if (blocks.back().header.height >= sync.peer_height) run = precheck_ibd_page(blocks, params);
        const bool forking_valid =
            !run.empty() && run.front() ? run.front()->valid : blocks.front().pow_is_valid(params);
        if (!forking_valid) return bad_page(st, session, peer, sync, "its forking block has invalid proof of work");
        for (const auto& v : run) {
            if (!v || !v->valid) break;
            fork_backs = first_height + backed++;
        }
    }

    enum class Follow : std::uint8_t { none, after_apply, after_buffer, fork };
    Follow follow = Follow::none;
    const bool short_page = blocks.size() + look.skip < kPageLimit;
    std::vector<std::uint64_t> asks;
    const std::uint64_t first = blocks.front().header.height;
    std::uint64_t now = 0;
    std::uint64_t next_before = 0;
    bool in_order = false;
    {
        PoisonLock lock(st.mu);
        if (lock.poisoned()) return types::fail(poisoned());
        now = st.clocks.wall();
        next_before = st.inner.chain.next_height();
        in_order = look.shape != PageShape::early || first <= next_before;
        if (!in_order) {
            put_early(st.inner, std::exchange(blocks, {}), std::exchange(verdicts, {}));
            follow = Follow::after_buffer;
        }
    }
    // Applied a block at a time, the lock released in between; blocks that
    // another session applied meanwhile are passed over.
    std::size_t applied = 0;
    if (in_order && first <= next_before && look.shape == PageShape::attaches) {
        // While this page is applied the next one is read and checked, when
        // one is to come: a full page below the peer's height.
        const bool more = sync.read_ahead != nullptr && !short_page && blocks.back().header.height < sync.peer_height;
        const auto read_next = [&st, &sync, network](const PreparedRun& run) {
            if (run.blocks.empty()) return;
            (void)sync.read_ahead->start(
                [&st, network, tail = tail_of(run)](const PeerMsg& msg, std::optional<PagePow> early) {
                    return check_page_ahead(st, msg, tail, network, std::move(early));
                },
                [&st, network](const PeerMsg& msg) { return page_pow_early(st, msg, network); },
                [peer_height = sync.peer_height](const PeerMsg& msg) { return page_followed(msg, peer_height); });
        };
        applied = apply_run(st, std::move(blocks), verdicts, network, now, ahead ? &*ahead : nullptr,
                            more ? std::function<void(const PreparedRun&)>(read_next) : nullptr);
    }
    if (in_order && (applied > 0 || look.shape == PageShape::attaches)) applied += drain_buffer(st, network, now);
    // The page's save is written once the lock below is released, behind
    // the session when it reads ahead.
    SaveOnExit save(st);
    {
        PoisonLock lock(st.mu);
        if (lock.poisoned()) return types::fail(poisoned());
        NodeInner& n = st.inner;
        if (in_order) {
            drop_passed_pages(n);
            if (n.chain.tip_height()) n.ibd_cursor = std::max(n.ibd_cursor, n.chain.next_height());
            if (applied > 0) {
                n.stalled_on_fork.store(false);
                n.page_waits.erase(session.key());
                n.discredited.erase(session.key());
                sync.bad_pages = 0;
                n.bump_tip(now, st.log);
                save.hold(begin_save(n, st.log, st.store_options()));
                st.log.info("extended +" + std::to_string(applied) + " from " + peer);
                follow = Follow::after_apply;
            } else if (look.shape == PageShape::forks) {
                const auto w = n.page_waits.find(session.key());
                if (backed > 0 && w != n.page_waits.end() && w->second.claimed <= fork_backs) n.page_waits.erase(w);
                if (first == next_before && n.chain.next_height() == next_before) follow = Follow::fork;
            }
        }
        if (follow == Follow::none || caught_up(n, sync.peer_height)) return {};
        const std::uint64_t next = n.chain.next_height();
        if (follow == Follow::after_apply && short_page) {
            st.log.debug("short IBD response; request successor " + std::to_string(next));
            n.ibd_cursor = saturating_add(next, kPageLimit);
            if (!n.discredited.contains(session.key()) && !n.page_waits.contains(session.key()))
                n.page_waits[session.key()] = PageWait{now, sync.peer_height};
            asks.push_back(next);
        } else if (follow == Follow::fork) {
            n.stalled_on_fork.store(true);
        } else {
            asks.push_back(request_page_for(n, session.key(), sync.peer_height, now));
            // Keep the window full: with only one page out, the peer
            // serialises while we wait, and we apply while it waits.
            const std::uint64_t window = saturating_add(next, kPageLookahead);
            while (asks.size() < kPageLookahead / kPageLimit && n.ibd_cursor < window &&
                   n.ibd_cursor <= sync.peer_height) {
                asks.push_back(request_next_page(n));
            }
        }
    }
    if (sync.read_ahead != nullptr) {
        // The requests go out while the page is still being written, and
        // the next page is applied meanwhile; the save after it waits for
        // this one.
        sync.saving.hand(st, save.release());
    } else {
        (void)save.finish();
    }
    if (follow == Follow::fork) {
        // With no fetch to resolve the fork nothing would ever clear it.
        if (!kick_reorg_fetch(shared, session, shutdown, workers)) {
            PoisonLock lock(st.mu);
            if (!lock.poisoned()) st.inner.stalled_on_fork.store(false);
        }
        return {};
    }
    for (const std::uint64_t from : asks) CV_TRY(session.send(PeerMsg{PeerMsg::GetBlocks{from, kPageLimit}}));
    return {};
}

Result<void, NetError> handle_single_block(NodeState& st, const std::string& peer, consensus::Block block,
                                           SessionSync& sync) {
    const std::uint64_t height = block.header.height;
    std::optional<consensus::PowVerdict> verdict;
    types::NetworkId network = types::NetworkId::Devnet;
    const auto strike = [&]() -> Result<void, NetError> {
        ++sync.pow_strikes;
        if (sync.pow_strikes > kPowStrikesTolerated) {
            return types::fail(NetError::invalid_data("peer keeps sending blocks with invalid proof of work"));
        }
        return {};
    };
    bool extends = false;
    bool held = false;
    std::vector<std::optional<crypto::Bytes32>> keys;
    const types::Hash256 id = block.hash();
    {
        PoisonLock lock(st.mu);
        if (!lock.poisoned()) {
            const consensus::Chain& c = st.inner.chain;
            network = st.inner.network;
            extends = height == c.next_height() && block.header.prev_hash == c.tip_hash() &&
                      block.header.difficulty == c.next_difficulty();
            if (extends) keys = spent_keys(st.inner, block);
            held = !extends && c.hash_at(height) == id;
        }
    }
    // Every peer passes each block on, so most copies that arrive are of a
    // block we already hold. Taken for a branch block, each would cost a
    // hash and would sit in the side store in the place of a real sibling.
    if (held) return {};
    // The body's own checks, like the proof of work, are worked out
    // without the lock.
    std::optional<consensus::BodyVerdict> body;
    if (extends) {
        crypto::pow::PowHasher hasher(consensus::pow_params(network));
        verdict = consensus::PowVerdict::compute_with(hasher, block);
        if (!verdict->valid) {
            st.log.debug(peer + ": block " + std::to_string(height) + " has invalid proof of work");
            return strike();
        }
        body = consensus::BodyVerdict::compute(block, network, keys, ledger::check_threads());
    }
    bool accepted = false;
    PendingSave save;
    // The chain keeps one copy and the announcement below the other; the
    // copy of a full block is made before the lock.
    consensus::Block copy = block;
    {
        PoisonLock lock(st.mu);
        if (lock.poisoned()) return types::fail(poisoned());
        NodeInner& n = st.inner;
        const std::uint64_t now = st.clocks.wall();
        auto applied = n.chain.apply_block_inner(std::move(copy), now, verdict, body ? &*body : nullptr);
        if (applied) {
            n.mempool.remove_included(block.body);
            n.mempool.expire(now);
            n.bump_tip(now, st.log);
            // Blocks pushed one by one to a node that is still far behind
            // are saved with the pages that follow them and by the
            // persistence loop: a save of its own for each would spend the
            // catch-up on disk flushes, and a crash only loses blocks the
            // peers hand out again.
            const bool far_behind = sync.peer_height > saturating_add(height, kPageLimit);
            if (!far_behind) save = begin_save(n, st.log, st.store_options());
            // Branches that fork below the new block can still win.
            keep_live_branches(n);
            accepted = true;
        } else {
            st.log.debug("block " + std::to_string(height) + " rejected: " + applied.error().message());
        }
    }
    if (accepted) {
        // On disk before it is passed on, as when it was saved under the lock.
        (void)finish_save(st, std::move(save));
        st.log.info("accepted block " + std::to_string(height) + " from " + peer);
        BlockAnnouncement announcement;
        {
            PoisonLock lock(st.mu);
            if (lock.poisoned()) return types::fail(poisoned());
            announcement = plan_announcement(st, std::move(block), peer);
        }
        start_announcement(announcement);
        return {};
    }
    if (!verdict) {
        // Only a block that could join a branch we know is worth a hash.
        bool worth = false;
        bool ahead = false;
        bool lately = false;
        {
            PoisonLock lock(st.mu);
            if (lock.poisoned()) return {};
            worth = branch_candidate(st.inner, block);
            // A block above our next height lacks its parent only because we
            // are behind; anything else the filter drops costs a strike, or
            // a peer could send such blocks for ever.
            const consensus::Chain& c = st.inner.chain;
            const std::uint64_t minimum = std::max<std::uint64_t>(c.params().min_difficulty, 1);
            ahead = height > c.next_height() &&
                    plausible_difficulty(block.header.difficulty, c.next_difficulty(), kEarlyDifficultySpread, minimum);
            lately = !worth && !ahead && held_lately(st.inner, block.header.prev_hash);
        }
        if (!worth) {
            if (ahead) return {};
            if (lately) {
                // Its parent left our store or our chain only a moment
                // ago; the sender just did not hear of it yet.
                st.log.debug(peer + ": block " + std::to_string(height) + " builds on a block we let go of");
                return {};
            }
            st.log.debug(peer + ": block " + std::to_string(height) + " links to nothing we hold");
            return strike();
        }
        if (!block.pow_is_valid(consensus::pow_params(network))) return strike();
    } else if (!verdict->valid) {
        return strike();
    }
    consider_branch(st, std::move(block), peer);
    return {};
}

void install_sync_services(NodeServices& s) {
    s.request_blocks_from = [](NodeInner& n, std::uint64_t from) -> std::function<void()> {
        // The old download state belongs to the chain that was replaced.
        n.ibd_buffer.clear();
        n.ibd_buffer_bytes = 0;
        n.side_blocks.clear();
        n.side_bytes = 0;
        n.page_waits.clear();
        return [sessions = n.sessions->all(), from] {
            const PeerMsg ask{PeerMsg::GetBlocks{from, kPageLimit}};
            for (const auto& h : sessions) (void)h.send(ask);
        };
    };
    s.announce_tip = [](NodeInner& n) -> std::function<void()> {
        if (n.chain.blocks.empty()) return {};
        return [sessions = n.sessions->all(), tip = n.chain.blocks.back()] {
            for (const auto& h : sessions) (void)h.send_block(tip);
        };
    };
}

}  // namespace node
