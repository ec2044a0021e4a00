// Catching up with peers: download pages applied in height order with a
// small buffer for pages that arrive early, single blocks, competing
// branches kept beside the chain, and the reorganisation fetch that follows
// a peer onto a heavier branch over a private connection.
//
// The proof of work and a branch's full validation run without the node
// lock; whatever they compute is bound to block ids and checked again under
// the lock when it is applied, and a branch is spliced only when the tip did
// not move meanwhile. Before any proof of work is spent on what a peer sent,
// the cheap tests run first: the page or block must link to something this
// node knows and carry a plausible difficulty, so junk costs a few
// comparisons and a peer that keeps sending it is hung up.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "consensus/block.h"
#include "consensus/precheck.h"
#include "consensus/reorg.h"
#include "node/chain_save.h"
#include "node/peer/apply.h"
#include "node/peer/read_ahead.h"
#include "node/shutdown.h"
#include "node/state.h"
#include "node/workers.h"
#include "p2p/net_error.h"
#include "p2p/session.h"
#include "p2p/stream.h"
#include "types/result.h"

namespace node {

inline constexpr std::size_t kIbdBufferPages = 8;
inline constexpr std::size_t kForkWindow = 501;
inline constexpr std::uint64_t kMaxForkDepth = 500;
inline constexpr std::size_t kSideBlocksCap = 600;
inline constexpr std::size_t kBranchMaxBlocks = 601;
// Bad blocks and bad pages one session may send before it is hung up.
inline constexpr std::uint32_t kPowStrikesTolerated = 7;
inline constexpr std::uint32_t kBadPagesTolerated = 7;
// Memory bounds of what peers make this node hold, by the wire estimate of
// each block.
inline constexpr std::uint64_t kIbdBufferBytesCap = 64ULL << 20;
inline constexpr std::uint64_t kSideBytesCap = 32ULL << 20;
// Ids remembered of blocks let go of from the branch store or the chain.
inline constexpr std::size_t kRecentSideIdsCap = 2 * kForkWindow;
// Proof-of-work verdicts kept of a branch a fork fetch checked, for the
// next try of that fetch.
inline constexpr std::size_t kCheckedPowCap = 4'096;
inline constexpr std::uint64_t kBranchBytesCap = 64ULL << 20;
// How far a block's difficulty may lie from ours and still be worth a
// proof-of-work check: one retarget moves it at most twofold from the
// window average, so an honest block near our tip stays well inside 4x, and
// a page a few hundred heights ahead inside 16x.
inline constexpr std::uint64_t kSideDifficultySpread = 4;
inline constexpr std::uint64_t kEarlyDifficultySpread = 16;
// A peer that claimed a higher chain and then, asked for it, sends nothing
// that attaches for this long is no longer believed.
inline constexpr std::uint64_t kPageWaitSeconds = 30;

// Reorganisation fetch.
inline constexpr std::uint64_t kReorgDialMs = 15'000;
// A fetch waits on one peer's answer at a time, and while it tries a branch
// it holds the node's one branch gate: a peer gone quiet (a cut in the
// network, a close that never arrived) would keep every other branch from
// being tried for as long as this allows. Any honest answer starts well
// within it; a slow one resets it with each read that returns bytes.
inline constexpr std::chrono::seconds kReorgTimeout{20};
inline constexpr std::uint64_t kReorgRestartSeconds = 15;
// How long a fetch waits for another one's branch trial to end, in polls:
// about 30 s, within which the peer's status asks and announcements on the
// idle connection stay far below what a page request reads past.
inline constexpr std::chrono::milliseconds kGatePoll{100};
inline constexpr unsigned kGateWaitPolls = 300;
inline constexpr std::size_t kReorgStartedCap = 256;
inline constexpr std::uint64_t kReorgBarSeconds = 600;
inline constexpr std::size_t kReorgBarredCap = 4'096;
inline constexpr std::size_t kPeersTaken = 32;
inline constexpr unsigned kCatchUpRounds = 64;
inline constexpr std::uint64_t kBranchSpanMax = 99'999;

// What one session keeps about the peer's blocks for as long as it lives.
struct SessionSync {
    std::uint64_t peer_height = 0;
    std::uint32_t pow_strikes = 0;
    std::uint32_t bad_pages = 0;
    // The session's reader, when it can read the next page while a page is
    // applied, and what was checked of the message now being handled.
    ReadAhead* read_ahead = nullptr;
    std::optional<AheadChecks> ahead;
    // A session that reads ahead saves behind: each page's save is written
    // while the next page is applied. Declared last, it is waited for
    // first.
    SaveBehind saving;
};

// The wire-size estimate of a block, the unit of every byte cap here.
std::uint64_t block_bytes(const consensus::Block& b) noexcept;

// Proof-of-work verdicts for the page's leading linked run, computed on all
// processors but one (or on `threads`, when given); one page at a time in
// the whole process.
consensus::VerdictList precheck_ibd_page(std::span<const consensus::Block> blocks, const consensus::PowParams& params,
                                         std::size_t threads = 0);

// The height to ask `key` for next, noting that an answer is awaited from
// it. Under the node lock.
std::uint64_t request_page_for(NodeInner& n, const std::string& key, std::uint64_t claimed, std::uint64_t now);

// A height the session reported: folded into the best peer height unless
// this session already failed to serve a chain that high.
void note_session_height(NodeState& state, const std::string& key, std::uint64_t height) EXCLUDES(state.mu);

// Forgets the heights of sessions that were asked for a page and sent
// nothing that attached within kPageWaitSeconds. Takes the lock.
void forget_stale_claims(NodeState& state) EXCLUDES(state.mu);

// A blocks message from the session loop. An error ends the session.
types::Result<void, p2p::NetError> handle_blocks_page(NodeState& state, const p2p::SessionHandle& session,
                                                      const std::string& peer, std::vector<consensus::Block> blocks,
                                                      SessionSync& sync, const std::shared_ptr<NodeState>& shared,
                                                      const std::shared_ptr<Shutdown>& shutdown,
                                                      const std::shared_ptr<Workers>& workers) EXCLUDES(state.mu);

// A block message from the session loop. An error ends the session.
types::Result<void, p2p::NetError> handle_single_block(NodeState& state, const std::string& peer,
                                                       consensus::Block block, SessionSync& sync) EXCLUDES(state.mu);

// Whether a block that did not apply to the tip is worth its proof of work:
// its parent is one of our recent blocks or a branch block we hold, and its
// difficulty is one a rival of our tip could carry. Under the node lock.
bool branch_candidate(const NodeInner& n, const consensus::Block& block);

// After our chain moved: keeps the branch blocks whose fork point is still
// one of our recent blocks and drops the rest, remembering their ids.
// Under the node lock.
void keep_live_branches(NodeInner& n);

// Whether `id` is a block this node held a moment ago, as a branch block or
// on a chain a reorganisation replaced. Under the node lock.
bool held_lately(const NodeInner& n, const types::Hash256& id);

// Forgets the proof-of-work verdicts a fork fetch kept once our chain no
// longer holds the block their branch forks from. Under the node lock.
void forget_forked_off_checks(NodeInner& n);

// Installs a finished branch; on success the mempool is swept, the tip
// bumped and the chain's save taken, to finish once the lock is released.
// Gives whether it was installed and how many pooled transactions it
// invalidated. Under the node lock.
struct Spliced {
    bool installed = false;
    std::size_t dropped = 0;
    PendingSave save;
};
Spliced splice_branch(NodeState& state, consensus::SuffixReorg reorg) REQUIRES(state.mu);

// Holds the node-wide "a branch is being verified" flag for a scope.
class BranchGate {
public:
    explicit BranchGate(std::shared_ptr<std::atomic<bool>> flag);
    ~BranchGate();
    BranchGate(const BranchGate&) = delete;
    BranchGate& operator=(const BranchGate&) = delete;
    bool held() const noexcept { return held_; }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
    bool held_ = false;
};

// A block that did not apply to the tip: kept as a branch block when its
// parent is known, and the branch it completes tried when it outweighs ours.
void consider_branch(NodeState& state, consensus::Block block, const std::string& peer) EXCLUDES(state.mu);

// Starts a reorganisation fetch from a session's peer, at most one per
// address every 15 s and none while the address is barred. An inbound
// session's peer is dialled at the address it gave, and only when no
// outbound peer claims a chain as high above our tip; its callers start one
// only for a forking page whose first block passed its proof of work.
// Whether one was started.
bool kick_reorg_fetch(const std::shared_ptr<NodeState>& state, const p2p::SessionHandle& session,
                      const std::shared_ptr<Shutdown>& shutdown, const std::shared_ptr<Workers>& workers);

// The fetch thread's body.
void sync_from_peer(const std::string& address, const std::shared_ptr<NodeState>& state,
                    const std::shared_ptr<Shutdown>& shutdown);

// What the ancestor search found: how many blocks from height 0 this node
// and the peer share (0: only the genesis), and the peer's blocks from that
// height on that the search read to compare, which the branch download
// need not ask for again.
struct AncestorFound {
    std::uint64_t shared = 0;
    std::vector<consensus::Block> branch;
};

// The last block shared with a peer inside the reorganisation window,
// found with one request per 128 heights searched; none when the fork lies
// deeper. A request that fails (a time-out, a hang-up, an answer that does
// not decode or holds no block) is the error, so that the log names it.
// Read through the connection's one reader.
types::Result<std::optional<AncestorFound>, p2p::NetError> common_ancestor(NodeState& state, p2p::TcpStream& stream,
                                                                           p2p::BufReader& reader,
                                                                           std::uint64_t peer_height,
                                                                           const std::string& peer_tip)
    EXCLUDES(state.mu);

// The session-loop entries of the two hooks that a chain replacement uses.
void install_sync_services(NodeServices& services);

}  // namespace node
