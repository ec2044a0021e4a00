// The node's peer plane: the inbound listener with its admission limits,
// the outbound supervisor with one thread per target, the session loop that
// every connection ends in, block announcements, the status ticker and the
// eviction of caught-up inbound peers.
//
// Every thread here is started through the worker registry and watches the
// stop. The node lock is taken in short sections only: nothing is read from
// or written to a socket while it is held. An answer that needs node state
// is built under the lock, the lock is released, and then the answer is
// sent through the session's writer lock, so a peer that stops reading
// stalls only the threads writing to it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "consensus/block.h"
#include "node/services.h"
#include "node/shutdown.h"
#include "node/state.h"
#include "node/workers.h"
#include "node/writer_starts.h"
#include "p2p/message.h"
#include "p2p/session.h"
#include "p2p/stream.h"
#include "types/result.h"

namespace node {

// --- limits and periods ------------------------------------------------------

inline constexpr std::size_t kSessionBurst = 160;     // pool size that refuses new connections
inline constexpr std::size_t kInboundLiveCap = 160;   // live inbound handler threads
inline constexpr std::uint64_t kPerIpCap = 4;         // live inbound connections per remote address
inline constexpr std::size_t kEvictFrom = 128;        // pool size from which a newcomer evicts
inline constexpr std::uint64_t kCaughtUpSlack = 8;    // heights a peer may lag and count as caught up
inline constexpr std::chrono::milliseconds kAcceptIdle{100};
inline constexpr std::chrono::seconds kSupervisorRound{2};
inline constexpr std::uint64_t kOutboundDialMs = 8'000;
inline constexpr std::uint64_t kProbeDialMs = 5'000;
inline constexpr std::uint64_t kOneShotDialMs = 3'000;
inline constexpr std::chrono::seconds kSessionReadTimeout{120};
// From the accept to a complete hello, however slowly its bytes come.
inline constexpr std::chrono::seconds kInboundHelloDeadline{10};
inline constexpr std::chrono::seconds kSessionWriteTimeout{10};
inline constexpr std::chrono::seconds kProbeTimeout{8};
inline constexpr std::chrono::milliseconds kBackoffFirst{250};
inline constexpr std::chrono::milliseconds kBackoffCap{8'000};
inline constexpr std::uint32_t kBookTargetFailures = 5;
inline constexpr std::size_t kBookTargetsPerRound = 6;
// The supervisor never keeps more target threads than this, however long
// the dial list grows (the peer directory and add-peer extend it).
inline constexpr std::size_t kOutboundTargetCap = 24;
// Dial-back probes and one-shot announcement dials alive at once.
inline constexpr std::size_t kProbeThreadCap = 8;
inline constexpr std::size_t kOneShotDialCap = 4;
inline constexpr std::size_t kAnnounceDialTargets = 4;
// Announcement writers alive at once. Writers queued behind a peer that
// stopped reading wait out its write time-out; blocks found faster than
// that must not pile up threads without end.
inline constexpr std::size_t kAnnounceWriterCap = 2 * kSessionBurst;
// Transaction writers (stem sends and the fluff pass) alive at once, for
// the same reason: a fluff pass starts one per session per due transaction.
inline constexpr std::size_t kTxWriterCap = 2 * kSessionBurst;
inline constexpr std::chrono::milliseconds kTickerFirst{400};
inline constexpr std::chrono::seconds kTickerEvery{4};
inline constexpr std::chrono::seconds kIntroductionAge{30};
// How long a hang-up reads what the peer still sends, waiting for its close.
inline constexpr std::chrono::milliseconds kHangUpDrain{2'000};
inline constexpr std::uint64_t kPageLimit = 128;
inline constexpr std::uint64_t kPageLookahead = 512;
inline constexpr std::size_t kMaxBlocksPerPage = 128;
inline constexpr std::uint64_t kBlocksAnswerEstimate = 4'194'304;
inline constexpr std::uint64_t kPushMax = 256;
inline constexpr double kTxTokensMax = 4096.0;
inline constexpr double kTxTokensPerSecond = 512.0;
inline constexpr std::size_t kPeerReadBuffer = 8'192;
// An inbound address that kept sending junk pages is refused this long.
inline constexpr std::uint64_t kInboundBarSeconds = 600;
inline constexpr std::size_t kInboundBarredCap = 4'096;

inline constexpr std::string_view kSessionTarget = "node::session";

// --- inbound admission -------------------------------------------------------

// The listener's counters, shared with every handler thread it starts.
struct InboundLimits {
    std::atomic<std::size_t> live{0};
    std::mutex mu;  // never held together with the node lock
    std::map<std::string, std::uint64_t> per_ip;
};

enum class Admission : std::uint8_t { admitted, handlers_full, address_full };

// Takes one handler slot and, for a counted address, one slot of that
// address. `ip` is absent for loopback peers, which are counted only in
// the total.
Admission admit_inbound(InboundLimits& limits, const std::optional<std::string>& ip);
// Gives back what admit_inbound took.
void release_inbound(InboundLimits& limits, const std::optional<std::string>& ip);

// The remote address's IP text, absent for loopback (127/8 and ::1) and
// for text that is no socket address.
std::optional<std::string> counted_ip(std::string_view remote);

// --- outbound ----------------------------------------------------------------

// The wait before the next attempt: 250 ms, doubled after every wait up to 8 s.
struct Backoff {
    std::chrono::milliseconds next = kBackoffFirst;
    std::chrono::milliseconds take() {
        const auto d = next;
        next = std::min(next * 2, std::chrono::milliseconds(kBackoffCap));
        return d;
    }
    void reset() { next = kBackoffFirst; }
};

// The supervisor's dial list for one round: seeds (mainnet), the start-time
// dial list, then up to six further book addresses; never more than
// kOutboundTargetCap entries.
std::vector<std::string> outbound_targets(const NodeInner& n);

// The targets that have a running thread.
struct DialingSet {
    std::mutex mu;  // never held together with the node lock
    std::set<std::string> targets;
};

// --- eviction ------------------------------------------------------------------

struct EvictionCandidate {
    std::optional<std::uint64_t> height;
    std::string key;
    bool outbound = false;
};

std::optional<EvictionCandidate> pick_eviction_victim(const std::vector<EvictionCandidate>& candidates,
                                                      std::string_view new_key, std::uint64_t tip_height);
// Disconnects at most one caught-up inbound session. Takes the node lock.
void evict_synced_inbound(NodeState& state, const std::string& new_key) EXCLUDES(state.mu);

// --- the threads -----------------------------------------------------------------

void spawn_p2p_plane(const std::shared_ptr<NodeState>& state, const std::string& listen, bool has_miner,
                     const std::shared_ptr<Shutdown>& shutdown, const std::shared_ptr<Workers>& workers);
void p2p_listen_loop(const std::string& listen, const std::shared_ptr<NodeState>& state,
                     const std::shared_ptr<Shutdown>& shutdown, const std::shared_ptr<Workers>& workers);
void spawn_outbound_supervisor(const std::shared_ptr<NodeState>& state, const std::shared_ptr<Shutdown>& shutdown,
                               const std::shared_ptr<Workers>& workers);
void stay_connected(std::string target, const std::shared_ptr<NodeState>& state,
                    const std::shared_ptr<DialingSet>& dialing, const std::shared_ptr<Shutdown>& shutdown,
                    const std::shared_ptr<Workers>& workers);
void spawn_status_ticker(const std::shared_ptr<Shutdown>& shutdown, const std::shared_ptr<NodeState>& state);
// One round of the ticker: get_status to every live session. Takes the
// node lock for the snapshot only.
void status_tick(NodeState& state) EXCLUDES(state.mu);

// The inbound half: handshake, registration, session loop, clean-up.
types::Result<void, p2p::NetError> handle_peer(const std::string& remote, p2p::TcpStream stream,
                                               const std::shared_ptr<NodeState>& state,
                                               const std::shared_ptr<Shutdown>& shutdown,
                                               const std::shared_ptr<Workers>& workers);

// The loop every registered session runs until its connection ends or the
// node stops. The socket's read time-out paces the keep-alive pings.
types::Result<void, p2p::NetError> peer_io_loop(p2p::BufReader& reader, const p2p::SessionHandle& session,
                                                const std::shared_ptr<NodeState>& state, const std::string& peer,
                                                std::uint64_t peer_height, const std::shared_ptr<Shutdown>& shutdown,
                                                const std::shared_ptr<Workers>& workers);

// Folds a height a peer reported into the best peer height. Takes the lock.
void note_peer_height(NodeState& state, std::uint64_t height) EXCLUDES(state.mu);
// Whether the connection leads back to this node's own listener.
bool is_self_connection(const p2p::TcpStream& stream, std::uint16_t listen_port);

// --- blocks --------------------------------------------------------------------

// Announces a new tip block to every live session on short-lived workers,
// or, with no session, hands it to at most four dial targets once. Called
// with the node lock held; does no network I/O itself.
void announce_block(NodeState& state, consensus::Block block) REQUIRES(state.mu);
// The same for a block that came from the peer at `from`, which is not
// sent it back: it has the block, and while it pushes more blocks it may
// not be reading, so a full block written back would block both ends until
// a write time-out.
void announce_block(NodeState& state, consensus::Block block, const std::string& from) REQUIRES(state.mu);

// An announcement taken under the node lock, its writers not yet started;
// the caller starts them after it lets the lock go.
using BlockAnnouncement = WriterStarts;
BlockAnnouncement plan_announcement(NodeState& state, consensus::Block block, const std::string& from)
    REQUIRES(state.mu);
// Starts the writers and dials of a planned announcement; needs no lock.
void start_announcement(const BlockAnnouncement& plan);

// Starts a planned announcement when it leaves its scope. Declared before
// the node lock and the save its block waits for, it starts after both.
class AnnounceOnExit {
public:
    AnnounceOnExit() = default;
    AnnounceOnExit(const AnnounceOnExit&) = delete;
    AnnounceOnExit& operator=(const AnnounceOnExit&) = delete;
    ~AnnounceOnExit() { start_announcement(plan_); }

    void hold(BlockAnnouncement plan) { plan_ = std::move(plan); }

private:
    BlockAnnouncement plan_;
};

// Validates a block against the tip and, when it extends it, applies it,
// bumps the tip and plans its announcement, which the caller starts once it
// let the lock go. Called with the node lock held; a proof-of-work verdict
// computed before the lock was taken saves hashing under it.
types::Result<BlockAnnouncement, std::string> accept_tip_block(
    NodeState& state, consensus::Block block, const std::optional<consensus::PowVerdict>& verdict = std::nullopt)
    REQUIRES(state.mu);

// The tip height of a chain: the last header, else the last body, else 0.
std::uint64_t tip_height_of(const consensus::Chain& chain);

// Fills the services' peer-plane entries.
void install_peer_plane(NodeServices& services);

}  // namespace node
