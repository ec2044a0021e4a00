// The mining loop: one thread per node that, while the mining switch is
// on, takes a block template from the chain and the mempool, searches
// nonces on CPU threads (or through the GPU hasher when the GPU switch is
// on) and applies, saves and announces what it finds.
//
// The node lock is taken briefly, several times per cycle, and never while
// hashing. The search stops within 8 hashes per CPU worker (one batch on
// the GPU) when the tip changes, the wall clock jumps, mining is switched
// off or the node stops.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "consensus/template.h"
#include "crypto/pow.h"
#include "gpu/hasher.h"
#include "node/shutdown.h"
#include "node/state.h"
#include "node/thread_annotations.h"

namespace node::runtime {

inline constexpr std::chrono::milliseconds kMiningIdleWait{300};
inline constexpr std::chrono::seconds kMiningHoldWait{1};
inline constexpr std::uint64_t kPeerHeightFreshSeconds = 120;
inline constexpr std::uint64_t kHoldGraceSeconds = 600;

// Whether this node is behind the network and should not mine, and by how
// many blocks. Under the node lock.
std::pair<bool, std::uint64_t> catchup_behind(const NodeInner& n, std::uint64_t now);

// Template builds from copies before the last is built under the lock.
inline constexpr std::size_t kTemplateBuilds = 3;

// What a template is built from, copied from the node under the lock: the
// chain's figures and ledger, the pool's candidates and the payout.
struct TemplateDraft {
    consensus::TemplateBase base;
    std::vector<ledger::Transaction> candidates;
    crypto::Address payout;
};

// None when the node has no payout. Under the node lock.
std::optional<TemplateDraft> draft_template(const NodeInner& n);

// A build from `draft`, taken only while the tip and the payout are still
// the ones it was drafted from: the pool then drops what the build found
// unusable. `stale` leaves the pool as it is, and `work` is empty then and
// when the build failed (logged). Under the node lock.
struct TakenTemplate {
    bool stale = false;
    std::optional<consensus::BlockTemplate> work;
};
TakenTemplate take_template(NodeInner& n, const TemplateDraft& draft,
                            types::Result<consensus::FilteredTemplate, consensus::ConsensusError> built,
                            const Logger& log);

// The next cycle's template, built with the lock free and checked under a
// short hold; a build the chain moved away from is done again, the last of
// kTemplateBuilds under the lock. None when poisoned (`stop` set), without
// a payout or when no template could be made.
std::optional<consensus::BlockTemplate> next_template(NodeState& state, bool& stop) EXCLUDES(state.mu);

// 0 is taken as 1, anything above 64 as 64.
std::size_t clamp_mining_threads(std::size_t n) noexcept;

// Runs a nonce search on a thread of its own below the calling thread's
// priority, and gives its result (an exception it throws is thrown again
// here). The loop thread takes the node lock for every template and find,
// so it keeps its own priority; the CPU workers the search starts inherit
// the lower one. With no thread to start the caller searches itself.
crypto::pow::SearchResult search_below(const std::function<crypto::pow::SearchResult()>& search);

// What the mining thread keeps between cycles.
struct MinerThread {
    std::optional<gpu::GpuHasher> gpu;
};

enum class CycleEnd : std::uint8_t { next, stop };

// One cycle of the loop; `stop` ends the thread.
CycleEnd mining_cycle(NodeState& state, const std::shared_ptr<Shutdown>& shutdown, MinerThread& thread)
    EXCLUDES(state.mu);

// A found nonce for `tmpl`: discarded after a clock jump, while the node is
// behind or when the tip moved; otherwise applied with full validation,
// saved, counted, logged and announced, all under one hold of the lock.
// `stop` when the node is stopping.
CycleEnd submit_found(NodeState& state, const Shutdown& shutdown, consensus::BlockTemplate tmpl, std::uint64_t nonce)
    EXCLUDES(state.mu);

// The thread body, until the stop.
void mining_loop(std::shared_ptr<NodeState> state, std::shared_ptr<Shutdown> shutdown);

}  // namespace node::runtime
