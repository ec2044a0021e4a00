// Dandelion relay of a transaction that has just entered the mempool.
//
// In the stem phase the transaction goes to one peer only and the node
// notes an embargo deadline 12 to 28 seconds ahead; when the deadline
// passes, the fluff loop sends it to every peer if it is still pooled. A
// transaction of this node's own always starts with the stem; one relayed
// by a peer is sent to all other peers at once with probability 0.1. A stem
// whose session ends right after the send is stemmed again to another peer
// (kStemLossWindow). The
// deciding code runs under the node lock and never writes to a socket or
// starts a thread: it gives the writers to start, and every send happens on
// a short-lived worker that its caller starts once the lock is let go.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ledger/tx.h"
#include "node/admission.h"
#include "node/shutdown.h"
#include "node/state.h"
#include "node/thread_annotations.h"
#include "node/writer_starts.h"

namespace node::runtime {

inline constexpr std::uint64_t kEmbargoMinSeconds = 12;
inline constexpr std::uint64_t kEmbargoSpread = 17;  // 12 + (r mod 17): 12..28 s
inline constexpr std::chrono::seconds kFluffEvery{2};

// A fresh uniform 64-bit value for each draw.
using RandomDraw = std::function<std::uint64_t()>;
// From the operating system's secure random source.
std::uint64_t secure_draw();

// The fluff draw: (r >> 11) * 2^-53 is at least 0.9.
bool fluff_now(std::uint64_t r) noexcept;
std::uint64_t embargo_length(std::uint64_t r) noexcept;

// Starts the relay of a transaction that entered the pool: `origin` is the
// session key of the peer it came from, `local` says it is this node's own.
// Under the node lock; the caller starts the writers it gives after it let
// the lock go.
[[nodiscard]] WriterStarts propagate_from_inner(NodeState& state, const ledger::Transaction& tx,
                                                const std::optional<std::string>& origin, bool local)
    REQUIRES(state.mu);
[[nodiscard]] WriterStarts propagate_from_inner(NodeState& state, const ledger::Transaction& tx,
                                                const std::optional<std::string>& origin, bool local,
                                                const RandomDraw& draw) REQUIRES(state.mu);

// A stem sent on a session that ends within this long is taken as lost. A
// peer that hangs up drops what it had not read yet, and the far end of an
// outbound session hangs up once we have the tip and the session is half a
// minute old, so a stem can go into a session already closing at the other
// end; the write succeeds here and the line is gone. A write that failed
// ends its session too, at the latest after its time-out (10 s). Within
// this window the stem's embargo, 12 s at the shortest, has not run out.
inline constexpr std::chrono::seconds kStemLossWindow{kEmbargoMinSeconds};

// A session ended (it was already taken out of the pool): each transaction
// stemmed on it within kStemLossWindow, still pooled and still under its
// embargo, is stemmed again to a peer chosen as the first stem was, never
// its origin. The deadline stays, so the embargo is still the fail-safe.
// Under the node lock; the caller starts the writers after it let go.
[[nodiscard]] WriterStarts restem_after_session_end(NodeState& state, const std::string& key) REQUIRES(state.mu);
[[nodiscard]] WriterStarts restem_after_session_end(NodeState& state, const std::string& key, const RandomDraw& draw)
    REQUIRES(state.mu);

// A transaction a peer sent: admission, the insert, and the relay with the
// session as origin. A refusal is a debug line. False only when the node
// lock was found poisoned for the final checks, which ends the session.
bool admit_from_peer(NodeState& state, const ledger::Transaction& tx, const std::string& origin) EXCLUDES(state.mu);
// Its second half, for a transaction admit_tx did not reject: the final
// checks, the insert and the relay in one hold. A copy that was pooled by
// another peer's session since its admission counts as a second sight.
// `draw` is the relay's randomness (tests script it).
bool relay_admitted(NodeState& state, const ledger::Transaction& tx, const Admission& admitted,
                    const std::string& origin, const RandomDraw& draw) EXCLUDES(state.mu);

// A pooled transaction that arrives again, from `origin`: if it is still
// under its stem embargo here, it goes to every other peer now and the
// embargo ends. Arriving twice, it has left its stem (a fluff reached us,
// or the stem came round), and waiting out the embargo would only hold it
// back from the peers that a fluff's re-stemming passed by. Under the node
// lock; its writers are started after it.
[[nodiscard]] WriterStarts fluff_on_second_sight(NodeState& state, const ledger::Transaction& tx,
                                                 const std::string& origin) REQUIRES(state.mu);

// One pass of the fluff loop: every embargo at or before now ends, and each
// transaction still pooled goes to every live session.
void fluff_pass(NodeState& state) EXCLUDES(state.mu);
// The fluff loop: a pass every 2 s until the stop.
void spawn_dandelion_fluff(std::shared_ptr<Shutdown> shutdown, std::shared_ptr<NodeState> state);

}  // namespace node::runtime
