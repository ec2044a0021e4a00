// The reorganisation fetch: a private connection to an outbound peer that
// is on another branch, to catch up on its chain, push ours to it, or find
// the last common block and try its branch from there.
#include <algorithm>
#include <iterator>
#include <thread>

#include "consensus/params.h"
#include "node/peer/apply.h"
#include "node/peer/peer.h"
#include "node/peer/sync.h"
#include "node/peer/util.h"
#include "p2p/address.h"
#include "p2p/dial.h"
#include "p2p/handshake.h"
#include "p2p/wire.h"

namespace node {

using p2p::NetError;
using p2p::PeerMsg;
using types::Result;
using namespace peer_detail;

namespace {

struct Poisoned {};

std::string ancestor_text(std::uint64_t shared) { return shared == 0 ? "the genesis" : std::to_string(shared - 1); }

void push_blocks_to(NodeState& st, p2p::TcpStream& stream, std::uint64_t peer_height, const std::string& peer_tip,
                    std::uint64_t until, const std::string& peer) {
    const Pushed p = push_our_blocks(st, peer_height, peer_tip, until, [&stream](const consensus::Block& b) {
        return p2p::broadcast_block_mode(stream, b, false).has_value();
    });
    if (p.failed) {
        st.log.debug("push to " + peer + " ended after " + std::to_string(p.sent) + " block(s)");
    } else if (p.sent > 0) {
        st.log.info("pushed " + std::to_string(p.sent) + " block(s) to " + peer + ", which was behind");
    }
}

// The verdicts kept from an earlier fetch of this branch for the page's
// leading blocks, as far as they go without a gap.
consensus::VerdictList checked_before(NodeState& st, const std::vector<consensus::Block>& page,
                                      const types::Hash256& fork_id, const consensus::PowParams& params) {
    consensus::VerdictList out;
    std::vector<types::Hash256> ids;
    ids.reserve(page.size());
    for (const auto& b : page) ids.push_back(b.hash());
    PoisonLock lock(st.mu);
    if (lock.poisoned()) return out;
    const auto& kept = st.inner.checked_pow;
    if (kept.empty() || st.inner.checked_fork != fork_id) return out;
    for (const auto& id : ids) {
        const auto it = kept.find(id);
        if (it == kept.end() || it->second.params != params) break;
        out.emplace_back(it->second);
    }
    return out;
}

// Keeps the verdicts of a page the trial took, for a fetch that starts over.
void keep_checked(NodeState& st, const consensus::VerdictList& verdicts, const types::Hash256& fork_id,
                  std::uint64_t fork_height) {
    PoisonLock lock(st.mu);
    if (lock.poisoned()) return;
    NodeInner& n = st.inner;
    if (n.checked_fork != fork_id || n.checked_fork_height != fork_height) {
        n.checked_pow.clear();
        n.checked_fork = fork_id;
        n.checked_fork_height = fork_height;
    }
    for (const auto& v : verdicts) {
        if (!v || !v->valid || n.checked_pow.size() >= kCheckedPowCap) continue;
        n.checked_pow.emplace(v->block_id, *v);
    }
}

// How the branch download ended.
struct BranchOutcome {
    std::optional<consensus::SuffixReorg> finished;
    std::optional<std::string> invalid;  // the validation error of a bad branch
};

// Downloads the peer's branch from fork + 1 page by page and validates each
// page on the trial as it arrives, its proof of work computed in parallel
// first. Stops at the first invalid block, once the branch can no longer
// outweigh our chain, and at kBranchBytesCap of blocks. The blocks `held`
// from `first` on, already read from the peer, are taken a page at a time
// before anything is asked for.
Result<BranchOutcome, NetError> fetch_and_try(NodeState& st, p2p::TcpStream& stream, p2p::BufReader& reader,
                                              consensus::SuffixTrial trial, std::uint64_t first, std::uint64_t last,
                                              std::vector<consensus::Block> held,
                                              const std::shared_ptr<Shutdown>& shutdown) {
    BranchOutcome out;
    if (last < first) return out;
    const std::uint64_t span = std::min(last - first, kBranchSpanMax);
    const consensus::PowParams params = consensus::pow_params(trial.chain.network);
    const types::Hash256 fork_id = trial.chain.tip_hash();
    const std::uint64_t fork_height = first == 0 ? 0 : first - 1;
    std::uint64_t taken = 0;
    std::uint64_t bytes = 0;
    std::uint64_t from = first;
    if (!held.empty() && held.front().header.height != first) held.clear();
    std::size_t used = 0;  // of the blocks held
    while (taken <= span && !shutdown->requested()) {
        std::vector<consensus::Block> page;
        if (used < held.size()) {
            const auto at = held.begin() + static_cast<std::ptrdiff_t>(used);
            const std::size_t n = std::min<std::size_t>(held.size() - used, kPageLimit);
            page.assign(std::make_move_iterator(at), std::make_move_iterator(at + static_cast<std::ptrdiff_t>(n)));
            used += n;
        } else {
            CODEC_ASSIGN(page, p2p::request_blocks(stream, reader, from, kPageLimit));
        }
        if (page.empty()) break;
        // Past the cap the branch is judged on what arrived: if that much
        // already outweighs our chain it is adopted, and the download
        // carries on from its tip as an ordinary catch-up.
        for (const auto& b : page) bytes += block_bytes(b);
        if (bytes > kBranchBytesCap) break;
        const std::uint64_t top = page.back().header.height;
        taken += page.size();
        // A page that does not link, or a difficulty the trial does not
        // expect, fails before any hash.
        if (page.front().header.prev_hash != trial.chain.tip_hash()) {
            out.invalid = consensus::ConsensusError::of(consensus::ConsensusError::Kind::BadPrev).message();
            return out;
        }
        if (page.front().header.difficulty != trial.chain.next_difficulty()) {
            out.invalid =
                consensus::ConsensusError::bad_difficulty(page.front().header.difficulty, trial.chain.next_difficulty())
                    .message();
            return out;
        }
        consensus::VerdictList verdicts = checked_before(st, page, fork_id, params);
        if (!verdicts.empty()) {
            st.log.debug("branch page at " + std::to_string(from) + ": " + std::to_string(verdicts.size()) +
                         " block(s) checked before");
        }
        if (verdicts.size() < page.size()) {
            const auto rest = std::span<const consensus::Block>(page).subspan(verdicts.size());
            for (auto& v : precheck_ibd_page(rest, params)) verdicts.push_back(std::move(v));
        }
        if (auto r = consensus::Chain::extend_trial(trial, std::move(page), verdicts, st.clocks.wall()); !r) {
            out.invalid = r.error().message();
            return out;
        }
        keep_checked(st, verdicts, fork_id, fork_height);
        if (top >= last) break;
        // Cannot win: even if every block still to come carried four times
        // the difficulty the trial asks now, the branch stays lighter.
        const std::uint64_t remaining = last - top;
        const std::uint64_t reach = trial.chain.next_difficulty() > UINT64_MAX / kSideDifficultySpread
                                        ? UINT64_MAX
                                        : trial.chain.next_difficulty() * kSideDifficultySpread;
        const consensus::Work bound = consensus::add_work(
            trial.chain.total_work, static_cast<consensus::Work>(remaining) * static_cast<consensus::Work>(reach));
        if (bound <= trial.replaced_work) break;
        from = top + 1;
    }
    out.finished = consensus::Chain::seal_trial(std::move(trial));
    return out;
}

// Steps after the handshake; an error ends the fetch with its text.
Result<void, NetError> run_fetch(const std::string& a, NodeState& st, p2p::TcpStream& stream,
                                 const std::shared_ptr<Shutdown>& shutdown) {
    std::shared_ptr<std::atomic<bool>> gate_flag;
    HelloValues v;
    {
        PoisonLock lock(st.mu);
        if (lock.poisoned()) return types::fail(NetError::other("node state lock poisoned"));
        v = hello_values(st.inner);
        gate_flag = st.inner.reorg_in_flight;
    }
    auto hello =
        p2p::handshake(stream, v.network, v.genesis, v.height, v.tip, v.listen_port, v.pruned(), v.first_height);
    if (!hello) {
        if (hello.error().text.find("genesis mismatch") != std::string::npos) {
            st.log.info("dropped " + a + ": incompatible genesis");
            PoisonLock lock(st.mu);
            if (!lock.poisoned()) {
                NodeInner& n = st.inner;
                p2p::SessionPool& pool = *n.sessions;
                with_book(n, [&](p2p::PeerBook& b) { b.forget_incompatible(a, pool, p2p::ForgetCause::dialled); });
            }
        }
        return types::fail(std::move(hello).error());
    }
    if (shutdown->requested()) return {};
    {
        PoisonLock lock(st.mu);
        if (lock.poisoned()) return types::fail(NetError::other("node state lock poisoned"));
        NodeInner& n = st.inner;
        with_book(n, [&](p2p::PeerBook& b) { b.mark_confirmed(a); });
        if (hello->pruned || hello->first_height != 0) {
            n.full_history_peers.erase(a);
        } else {
            n.full_history_peers.insert(a);
        }
    }
    note_peer_height(st, hello->height);
    // One reader for every exchange that follows, starting with what the
    // handshake read past the hello_ok: a peer writes when it likes, and a
    // reader of each exchange's own would take with it the lines that came
    // with its answer and leave the next one to start inside a line.
    p2p::StreamSource source(stream);
    p2p::BufReader reader(source, kPeerReadBuffer);
    reader.preload(hello->rest);

    if (shutdown->requested()) return {};
    if (p2p::write_msg_mode(stream, PeerMsg{PeerMsg::GetPeers{}}, false)) {
        auto m = p2p::read_msg(reader);
        if (m) {
            if (const auto* p = m->get<PeerMsg::Peers>()) {
                PoisonLock lock(st.mu);
                if (lock.poisoned()) return types::fail(NetError::other("node state lock poisoned"));
                learn_gossip(st.inner, p->addrs, kPeersTaken);
            }
        }
    }

    if (shutdown->requested()) return {};
    const std::uint64_t peer_height = hello->height;
    const std::string& peer_tip = hello->tip;
    if (peer_tip == v.tip.fmt()) return {};
    std::uint64_t from = 0;
    if (peer_height >= v.height) {
        PoisonLock lock(st.mu);
        if (lock.poisoned()) return types::fail(NetError::other("node state lock poisoned"));
        from = st.inner.chain.next_height();
    } else {
        CODEC_ASSIGN(const std::optional<AncestorFound> found,
                     common_ancestor(st, stream, reader, peer_height, peer_tip));
        if (!found) {
            st.log.debug("peer " + a + " has no discoverable common ancestor inside the reorg window");
            return {};
        }
        if (found->shared == peer_height + 1) {
            push_blocks_to(st, stream, peer_height, peer_tip, v.height, a);
            return {};
        }
        st.log.info("peer " + a + " has shorter competing tip at height " + std::to_string(peer_height) +
                    "; evaluating from common ancestor " + ancestor_text(found->shared));
        from = found->shared;
    }

    std::uint64_t synced = 0;
    struct Report {
        NodeState& st;
        const std::string& a;
        const std::uint64_t& synced;
        ~Report() {
            if (synced > 0) st.log.info("synced +" + std::to_string(synced) + " blocks from " + a);
        }
    } report{st, a, synced};

    bool evaluate = false;
    std::vector<consensus::Block> unattached;  // the peer's page that did not attach to our tip
    for (unsigned round = 0; round < kCatchUpRounds; ++round) {
        if (shutdown->requested()) return {};
        CODEC_ASSIGN(std::vector<consensus::Block> page, p2p::request_blocks(stream, reader, from, kPageLimit));
        if (page.empty()) break;
        const std::uint64_t top = page.back().header.height;
        // Linked and at the expected difficulty before any hash is spent.
        bool attaches = false;
        {
            PoisonLock lock(st.mu);
            if (lock.poisoned()) return types::fail(NetError::other("node state lock poisoned"));
            const consensus::Chain& c = st.inner.chain;
            attaches = page.front().header.height == c.next_height() && page.front().header.prev_hash == c.tip_hash() &&
                       page.front().header.difficulty == c.next_difficulty();
        }
        consensus::VerdictList verdicts;
        if (attaches) verdicts = precheck_ibd_page(page, consensus::pow_params(v.network));
        // A block at a time, as download pages are.
        const std::uint64_t now = st.clocks.wall();
        std::size_t applied = 0;
        if (attaches) {
            applied = apply_run(st, std::move(page), verdicts, v.network, now);
        } else {
            unattached = std::move(page);
        }
        PendingSave save;
        {
            PoisonLock lock(st.mu);
            if (lock.poisoned()) return types::fail(NetError::other("node state lock poisoned"));
            NodeInner& n = st.inner;
            if (applied > 0) {
                synced += applied;
                n.stalled_on_fork.store(false);
                n.bump_tip(now, st.log);
                save = begin_save(n, st.log, st.store_options());
            }
        }
        (void)finish_save(st, std::move(save));
        if (applied == 0) {
            evaluate = true;
            break;
        }
        if (top == UINT64_MAX) break;
        from = top + 1;
    }
    if (!evaluate) return {};

    types::Hash256 searched_from;  // our tip as the ancestor was searched for
    {
        PoisonLock lock(st.mu);
        if (lock.poisoned()) return types::fail(NetError::other("node state lock poisoned"));
        searched_from = st.inner.chain.tip_hash();
        if (searched_from.fmt() == peer_tip) return {};
    }
    CODEC_ASSIGN(std::optional<AncestorFound> found, common_ancestor(st, stream, reader, peer_height, peer_tip));
    if (!found) {
        st.log.debug("peer " + a + ": no common ancestor inside MAX_REORG_DEPTH");
        return {};
    }
    // One branch is tried at a time in the whole node. A fetch that finds
    // another one trying waits its turn for a while rather than giving up:
    // when that one fails (its peer went quiet, its branch was bad) this one
    // goes on at once instead of at the next round of fetches, and when it
    // succeeds this one finds the peer's tip ours and ends.
    std::optional<BranchGate> gate;
    unsigned poll = 0;
    for (;; ++poll) {
        gate.emplace(gate_flag);
        if (gate->held()) break;
        gate.reset();
        if (!gate_flag || poll >= kGateWaitPolls || shutdown->requested()) {
            st.log.debug("peer " + a + " diverges, but a reorg is already being verified");
            return {};
        }
        std::this_thread::sleep_for(kGatePoll);
    }
    bool moved = false;
    {
        PoisonLock lock(st.mu);
        if (lock.poisoned()) return types::fail(NetError::other("node state lock poisoned"));
        const types::Hash256 tip = st.inner.chain.tip_hash();
        if (tip.fmt() == peer_tip) return {};
        moved = tip != searched_from;
    }
    // Our chain moved while this fetch waited: the last block we share with
    // the peer may have moved with it.
    if (moved) {
        CODEC_ASSIGN(found, common_ancestor(st, stream, reader, peer_height, peer_tip));
    }
    if (!found) {
        st.log.debug("peer " + a + ": no common ancestor inside MAX_REORG_DEPTH");
        return {};
    }
    const std::uint64_t shared = found->shared;
    // The branch blocks already here: those the search read above the
    // shared block, then the page that did not attach where it carries
    // them on. After a wait for the gate they are asked for again, as the
    // peer may have moved meanwhile.
    std::vector<consensus::Block> held;
    if (poll == 0) {
        held = std::move(found->branch);
        const std::uint64_t next = shared + held.size();
        if (!unattached.empty() && unattached.front().header.height == next &&
            (held.empty() || unattached.front().header.prev_hash == held.back().hash())) {
            held.insert(held.end(), std::make_move_iterator(unattached.begin()),
                        std::make_move_iterator(unattached.end()));
        }
    }
    std::optional<consensus::SuffixTrial> trial;
    std::optional<consensus::TrialCopy> copy;
    {
        PoisonLock lock(st.mu);
        if (lock.poisoned()) return types::fail(NetError::other("node state lock poisoned"));
        NodeInner& n = st.inner;
        const std::uint64_t t = tip_height_of(n.chain);
        if (t < shared) {
            st.log.warn("peer " + a + " diverges below a height we can rewind \u2014 not adopting");
            n.stalled_on_fork.store(true);
            return {};
        }
        const std::uint64_t depth = t + 1 - shared;
        n.fork_rewind.store(depth);
        if (depth > kMaxForkDepth) {
            st.log.warn("peer " + a + " diverges " + std::to_string(depth) +
                        " blocks back \u2014 past MAX_REORG_DEPTH, not adopting");
            n.stalled_on_fork.store(true);
            return {};
        }
        const std::uint64_t f = n.chain.first_height;
        if (f != 0 && shared <= f) {
            st.log.warn("peer " + a + " diverges below the prune horizon at height " + std::to_string(f) +
                        " \u2014 not adopting");
            n.stalled_on_fork.store(true);
            return {};
        }
        forget_forked_off_checks(n);
        // Above genesis only the copy is made here; the rewind through the
        // undo entries, a few milliseconds per full block, waits for the
        // lock's release.
        if (shared == 0) {
            auto prepared = n.chain.prepare_genesis_trial();
            if (!prepared) {
                st.log.warn("peer " + a + " reorg not prepared: " + prepared.error().message());
                n.stalled_on_fork.store(true);
                return {};
            }
            trial = std::move(*prepared);
        } else {
            auto copied = n.chain.copy_suffix_trial(shared - 1);
            if (!copied) {
                st.log.warn("peer " + a + " reorg not prepared: " + copied.error().message());
                n.stalled_on_fork.store(true);
                return {};
            }
            copy = std::move(*copied);
        }
    }
    if (copy) {
        auto built = consensus::Chain::build_trial(std::move(*copy));
        if (!built) {
            st.log.warn("peer " + a + " reorg not prepared: " + built.error().message());
            PoisonLock lock(st.mu);
            if (!lock.poisoned()) st.inner.stalled_on_fork.store(true);
            return {};
        }
        trial = std::move(*built);
    }
    CODEC_ASSIGN(BranchOutcome outcome,
                 fetch_and_try(st, stream, reader, std::move(*trial), shared, peer_height, std::move(held), shutdown));
    AnnounceOnExit announce;  // started once the save is written
    SaveOnExit save(st);      // written once the lock is released
    PoisonLock lock(st.mu);
    if (lock.poisoned()) return types::fail(NetError::other("node state lock poisoned"));
    NodeInner& n = st.inner;
    if (outcome.invalid) {
        n.stalled_on_fork.store(false);
        st.log.warn("peer " + a + " offered an invalid chain: " + *outcome.invalid);
        if (n.reorg_fetch_barred.size() < kReorgBarredCap) {
            n.reorg_fetch_barred[a] = st.clocks.wall() + kReorgBarSeconds;
        }
        return {};
    }
    if (!outcome.finished) {
        n.stalled_on_fork.store(false);
        st.log.debug("peer " + a + " chain is not heavier");
        return {};
    }
    Spliced s = splice_branch(st, std::move(*outcome.finished));
    save.hold(std::move(s.save));
    if (!s.installed) {
        st.log.debug("peer " + a + " chain lost the race \u2014 ours moved on meanwhile");
        return {};
    }
    if (s.dropped > 0) {
        st.log.info("reorg: dropped " + std::to_string(s.dropped) + " mempool tx(s) the new branch invalidates");
    }
    // Announced as a block accepted on our tip is; the peer we fetched
    // from already has it.
    if (!n.chain.blocks.empty()) announce.hold(plan_announcement(st, n.chain.blocks.back(), a));
    st.log.info("reorged to heavier chain from " + a + " \u2014 now " + std::to_string(chain_block_count(n.chain)) +
                " blocks, work " + consensus::work_to_decimal(n.chain.total_work));
    return {};
}

// The address to fetch from for an inbound session: the one it gave to
// be dialled at, and only while no outbound peer claims as high a chain
// above our tip, which would be fetched from itself. Under the node lock.
bool inbound_fetch_address(const NodeInner& n, const std::string& key, std::string& address) {
    const auto dial = n.session_addrs.find(key);
    if (dial == n.session_addrs.end()) return false;
    const auto own = n.peer_heights.find(key);
    const std::uint64_t claimed = own == n.peer_heights.end() ? 0 : own->second;
    const std::uint64_t tip = tip_height_of(n.chain);
    for (const auto& [other, height] : n.peer_heights) {
        if (other.rfind("out:", 0) == 0 && height >= claimed && height > tip) return false;
    }
    address = dial->second;
    return true;
}

}  // namespace

namespace peer_detail {

Pushed push_our_blocks(NodeState& st, std::uint64_t peer_height, const std::string& peer_tip, std::uint64_t until,
                       const std::function<bool(const consensus::Block&)>& send) {
    Pushed out;
    std::optional<types::Hash256> link;  // the id the next block's parent must be
    std::uint64_t from = peer_height + 1;
    while (out.sent < kPushMax && from <= until) {
        std::vector<consensus::Block> batch;
        {
            PoisonLock lock(st.mu);
            if (lock.poisoned()) return out;
            const consensus::Chain& c = st.inner.chain;
            if (!link) {
                link = c.hash_at(peer_height);
                if (!link || link->fmt() != peer_tip) return out;
            }
            const std::uint64_t room = std::min<std::uint64_t>(kPushMax - out.sent, until - from + 1);
            batch = c.blocks_from(from, std::min<std::uint64_t>(kPageLimit, room));
        }
        // A page copies consecutive blocks of one chain; only its first can
        // have come from a chain that moved since the last page.
        if (batch.empty() || batch.front().header.prev_hash != *link) break;
        for (const auto& b : batch) {
            if (!send(b)) {
                out.failed = true;
                return out;
            }
            ++out.sent;
        }
        link = batch.back().hash();
        from = batch.back().header.height + 1;
    }
    return out;
}

}  // namespace peer_detail

Result<std::optional<AncestorFound>, NetError> common_ancestor(NodeState& st, p2p::TcpStream& stream,
                                                               p2p::BufReader& reader, std::uint64_t p,
                                                               const std::string& peer_tip) {
    // A peer that stops answering, or answers nonsense, is a failed
    // request, never a fork too deep to find.
    const auto no_block = [](std::uint64_t h) {
        return types::fail(NetError::invalid_data("peer sent no block at height " + std::to_string(h)));
    };
    std::uint64_t t = 0;
    {
        PoisonLock lock(st.mu);
        if (lock.poisoned()) return types::fail(NetError::other("node state lock poisoned"));
        const consensus::Chain& c = st.inner.chain;
        const auto tip = c.tip_height();
        if (!tip) return std::nullopt;
        t = *tip;
        if (const auto id = c.hash_at(p); id && id->fmt() == peer_tip) return AncestorFound{p + 1, {}};
    }
    const std::uint64_t hi = std::min(t, p);
    if (t - hi > kMaxForkDepth) return std::nullopt;
    const std::uint64_t floor = hi - std::min(kMaxForkDepth - (t - hi), hi);
    // The peer's blocks are compared with ours a page of heights at a time,
    // from the top down: a fork inside one page costs one round trip, not
    // one for each probed height. Below the fork the two chains agree and
    // above it they differ, so the highest agreeing height is the answer;
    // an answer cut short by its size is followed upward first.
    std::uint64_t top = hi;
    std::uint64_t lo = top - std::min(top - floor, kPageLimit - 1);
    for (std::uint64_t round = 0; round <= kMaxForkDepth + 1; ++round) {
        CODEC_ASSIGN(std::vector<consensus::Block> page, p2p::request_blocks(stream, reader, lo, top - lo + 1));
        std::uint64_t k = 0;
        while (k < page.size() && lo + k <= top && page[k].header.height == lo + k) ++k;
        if (k == 0) return no_block(lo);
        std::optional<std::uint64_t> agreed;
        {
            PoisonLock lock(st.mu);
            if (lock.poisoned()) return types::fail(NetError::other("node state lock poisoned"));
            const consensus::Chain& c = st.inner.chain;
            for (std::uint64_t j = k; j > 0 && !agreed; --j) {
                if (c.hash_at(lo + j - 1) == page[j - 1].hash()) agreed = lo + j - 1;
            }
        }
        // The peer's blocks above the last agreeing one are its branch.
        const auto found = [&](std::uint64_t shared) {
            page.resize(static_cast<std::size_t>(k));
            page.erase(page.begin(), page.begin() + static_cast<std::ptrdiff_t>(shared - lo));
            return AncestorFound{shared, std::move(page)};
        };
        if (agreed && (*agreed == top || *agreed + 1 < lo + k)) return found(*agreed + 1);
        if (agreed) {
            lo = *agreed + 1;
            continue;
        }
        if (lo == floor) {
            // Two chains that differ from height 0 share only the genesis:
            // every block of ours goes, if the window allows that many.
            if (lo == 0 && t < kMaxForkDepth) return found(0);
            return std::nullopt;
        }
        top = lo - 1;
        lo = top - std::min(top - floor, kPageLimit - 1);
    }
    return std::nullopt;
}

bool kick_reorg_fetch(const std::shared_ptr<NodeState>& state, const p2p::SessionHandle& session,
                      const std::shared_ptr<Shutdown>& shutdown, const std::shared_ptr<Workers>& workers) {
    if (shutdown->requested() || !workers) return false;
    const bool inbound = !session.outbound();
    std::string address = session.key();
    if (address.rfind("out:", 0) == 0) address.erase(0, 4);
    if (!inbound && address.rfind("in:", 0) == 0) return false;
    NodeState& st = *state;
    const std::uint64_t now = st.clocks.wall();
    {
        PoisonLock lock(st.mu);
        if (lock.poisoned()) return false;
        NodeInner& n = st.inner;
        if (inbound && !inbound_fetch_address(n, session.key(), address)) return false;
        std::erase_if(n.reorg_fetch_barred, [&](const auto& kv) { return kv.second <= now; });
        if (n.reorg_fetch_barred.contains(address)) return false;
        std::erase_if(n.reorg_fetch_started,
                      [&](const auto& kv) { return (now > kv.second ? now - kv.second : 0) >= kReorgRestartSeconds; });
        if (n.reorg_fetch_started.contains(address) || n.reorg_fetch_started.size() >= kReorgStartedCap) return false;
        n.reorg_fetch_started[address] = now;
    }
    if (shutdown->requested()) return false;
    st.log.info("peer " + address + " is ahead on a fork \u2014 fetching their chain");
    workers->spawn("reorg fetch " + address, [address, state, shutdown] { sync_from_peer(address, state, shutdown); });
    return workers->accepting();
}

void sync_from_peer(const std::string& a, const std::shared_ptr<NodeState>& state,
                    const std::shared_ptr<Shutdown>& shutdown) {
    if (shutdown->requested()) return;
    NodeState& st = *state;
    std::optional<p2p::SocksProxy> proxy;
    {
        PoisonLock lock(st.mu);
        if (!lock.poisoned()) proxy = proxy_of(st.inner);
    }
    // A fetch that fails leaves no fork behind it to hold mining for.
    const auto unstall = [&st] {
        PoisonLock lock(st.mu);
        if (!lock.poisoned()) st.inner.stalled_on_fork.store(false);
    };
    auto dialed = p2p::connect_peer_via(a, kReorgDialMs, proxy, shutdown->flag());
    if (!dialed) {
        if (!shutdown->requested()) st.log.debug("reorg fetch " + a + ": " + peer_error_text(dialed.error()));
        unstall();
        return;
    }
    p2p::TcpStream stream = std::move(dialed->stream);
    auto pending = Shutdown::track_socket(shutdown, stream.fd());
    if (!pending) return;
    (void)session_socket(stream, kReorgTimeout, kReorgTimeout);
    if (shutdown->requested()) {
        stream.shutdown_both();
        return;
    }
    {
        PoisonLock lock(st.mu);
        if (!lock.poisoned()) st.inner.dial_via_proxy->store(dialed->via_proxy);
    }
    auto done = run_fetch(a, st, stream, shutdown);
    if (!done) {
        if (!shutdown->requested()) st.log.debug("reorg fetch " + a + ": " + peer_error_text(done.error()));
        unstall();
    }
}

}  // namespace node
