/*
 * Searches for blocks on top of the node's current tip, one cycle after another, until a stop is
 * requested or the node lock is found poisoned. A cycle notes the tip epoch and the clock, tests
 * whether mining should hold, obtains a template, searches for a nonce without the lock and
 * submits what it finds. The lock is taken in short sections, and since the chain may move between
 * them, submission checks the clock, the catch-up state and the parent again. Outcomes travel as
 * CycleEnd: stop leaves the loop, next starts another cycle.
 */
#include "node/mining.h"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "consensus/params.h"
#include "consensus/precheck.h"
#include "consensus/template.h"
#include "crypto/pow.h"
#include "ledger/workers.h"
#include "node/node.h"
#include "node/peer/apply.h"
#include "node/peer/peer.h"
#include "types/thread_priority.h"

namespace node::runtime {

namespace {

std::uint64_t saturating_gap(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

// A reading behind the reference is not a jump; testing that first also keeps the subtraction from
// wrapping.
bool jumped(std::uint64_t now, std::uint64_t reference) {
    return now >= reference && now - reference >= kClockJumpSeconds;
}

std::size_t online_workers_fallback() {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return crypto::pow::threads_for_processors(online < 0 ? 0 : online);
}

// What a cycle searches with, read under the lock at its start.
struct Cycle {
    std::uint64_t epoch = 0;
    std::uint64_t clock_ref = 0;
};

// Sets the hold reason and waits; `stop` when the wait saw the stop.
CycleEnd hold(NodeState& state, Shutdown& shutdown, std::uint8_t reason) {
    {
        PoisonLock lock(state.mu);
        if (lock.poisoned()) return CycleEnd::stop;
        // The reasons passed in this code are 1 for being behind, 2 for no template and 3 for a
        // failed save; mining_cycle writes 0 once a search is about to start.
        state.inner.mining_hold = reason;
    }
    return shutdown.wait_timeout(kMiningHoldWait) ? CycleEnd::stop : CycleEnd::next;
}

}  // namespace

// Turns a found nonce into an applied block in three locked sections. The first checks the parent
// and reads the spent keys, and the costly verification follows unlocked; the second applies the
// block and prepares the save; the third obtains the announcement, which then runs unlocked. A
// poisoned lock or a requested stop gives `stop`, while a discarded or rejected block gives
// `next`.
CycleEnd submit_found(NodeState& state, const Shutdown& shutdown, consensus::BlockTemplate tmpl, std::uint64_t nonce) {
    if (shutdown.requested()) return CycleEnd::stop;
    const std::uint64_t difficulty = tmpl.candidate.header.difficulty;
    // Only the candidate is moved out; tmpl.parent stays valid and is compared with the tip below.
    consensus::Block block = std::move(tmpl.candidate);
    block.header.nonce = nonce;
    // The block's proof of work and body checks are worked out without the
    // lock, as for a block from a peer; the lock is held only to apply it.
    // A block whose template went stale is discarded below unchecked.
    types::NetworkId network = types::NetworkId::Devnet;
    bool fresh = false;
    std::vector<std::optional<crypto::Bytes32>> keys;
    {
        PoisonLock lock(state.mu);
        if (lock.poisoned()) return CycleEnd::stop;
        network = state.inner.network;
        fresh = state.inner.chain.tip_hash() == tmpl.parent;
        // The keys must belong to the ledger at the parent, so they are read in the locked section
        // that confirmed the tip.
        if (fresh) keys = spent_keys(state.inner, block);
    }
    std::optional<consensus::PowVerdict> verdict;
    std::optional<consensus::BodyVerdict> body;
    if (fresh) {
        crypto::pow::PowHasher hasher(consensus::pow_params(network));
        verdict = consensus::PowVerdict::compute_with(hasher, block);
        body = consensus::BodyVerdict::compute(block, network, keys, ledger::check_threads());
    }
    // Applying consumes `block`; this copy serves the mempool clean-up, the log line and the
    // announcement.
    consensus::Block announced = block;
    PendingSave save;
    {
        PoisonLock lock(state.mu);
        if (lock.poisoned()) return CycleEnd::stop;
        if (shutdown.requested()) return CycleEnd::stop;
        NodeInner& n = state.inner;
        const std::uint64_t now = state.clocks.wall();
        if (jumped(now, n.last_clock)) {
            apply_clock_jump(n, now, state.log);
            state.log.debug("discarding block found after a clock jump");
            return CycleEnd::next;
        }
        if (catchup_behind(n, now).first) {
            state.log.debug("discarding block found while we should not have been mining");
            return CycleEnd::next;
        }
        // The tip may have moved while the proof and the body were checked unlocked, so the parent
        // is compared a second time, now in the section that applies the block.
        if (n.chain.tip_hash() != tmpl.parent) {
            state.log.debug("template went stale before submission, discarding");
            return CycleEnd::next;
        }
        if (auto applied =
                n.chain.apply_block_inner(std::move(block), state.clocks.wall(), verdict, body ? &*body : nullptr);
            !applied) {
            state.log.warn("our own block was rejected: " + applied.error().message());
            return CycleEnd::next;
        }
        n.mempool.remove_included(announced.body);
        n.mempool.expire(state.clocks.wall());
        n.bump_tip(state.clocks.wall(), state.log);
        n.blocks_found->fetch_add(1);
        save = begin_save(n, state.log, state.store_options());
        state.log.info("mined block " + std::to_string(announced.header.height) + " hash=" + announced.hash().fmt() +
                       " kernels=" + std::to_string(announced.body.kernels.size()) +
                       " difficulty=" + std::to_string(difficulty));
    }
    // Written without the lock, and on disk before it is announced.
    (void)finish_save(state, std::move(save));
    std::function<void()> announce;
    {
        PoisonLock lock(state.mu);
        if (lock.poisoned()) return CycleEnd::stop;
        if (state.services->announce_block) announce = state.services->announce_block(state, announced);
    }
    if (announce) announce();
    return CycleEnd::next;
}

std::size_t clamp_mining_threads(std::size_t n) noexcept { return std::clamp<std::size_t>(n, 1, kMaxMiningThreads); }

// Tells whether to hold mining and for how many blocks; the caller holds the node lock. A fork
// stall or a reorganisation in flight comes first, then a Devnet node without sessions may mine
// alone. Next a fresh peer height decides: 105 against a tip of 100 gives {true, 5}. Without a
// fresh height, a chain that has blocks holds for a grace period counted from hold_since. Where no
// distance is measured, a hold reports 1.
std::pair<bool, std::uint64_t> catchup_behind(const NodeInner& n, std::uint64_t now) {
    if (n.stalled_on_fork.load() || (n.reorg_in_flight && n.reorg_in_flight->load())) return {true, 1};
    if (n.network == types::NetworkId::Devnet && n.sessions->len() == 0) return {false, 0};
    const std::uint64_t tip = tip_height_of(n.chain);
    if (n.best_peer_seen_at != 0 && saturating_gap(now, n.best_peer_seen_at) <= kPeerHeightFreshSeconds) {
        if (n.best_peer_height > tip) return {true, n.best_peer_height - tip};
        return {false, 0};
    }
    if (chain_block_count(n.chain) == 0) return {false, 0};
    if (saturating_gap(now, n.hold_since) <= kHoldGraceSeconds) return {true, 1};
    return {false, 0};
}

// Gathers under the caller's lock what a build needs, so that the build itself can run from the
// draft after the lock is released. Without a miner there is no draft.
std::optional<TemplateDraft> draft_template(const NodeInner& n) {
    if (!n.miner) return std::nullopt;
    return TemplateDraft{consensus::template_base(n.chain), n.mempool.select_for_block(), *n.miner};
}

TakenTemplate take_template(NodeInner& n, const TemplateDraft& draft,
                            types::Result<consensus::FilteredTemplate, consensus::ConsensusError> built,
                            const Logger& log) {
    // Rejections were judged against the drafted ledger, so they too wait
    // for a build on the current one.
    if (n.chain.tip_hash() != draft.base.parent || n.miner != draft.payout) return TakenTemplate{true, std::nullopt};
    if (!built) {
        log.warn("template: " + built.error().message());
        return {};
    }
    if (!built->rejected.empty()) {
        // Dropped here, or the next draft could select the same transactions and have them
        // rejected again.
        const std::size_t dropped = n.mempool.drop_ids(built->rejected);
        log.warn("dropped " + std::to_string(dropped) + " unusable transaction(s) from the mempool; mining continues");
    }
    return TakenTemplate{false, std::move(built->block_template)};
}

// The loop counts from 1, which leaves the last of kTemplateBuilds attempts for the build under
// the lock: with a value of 3, two builds run unlocked and the third holds the lock. An empty
// result with `stop` false means that no miner is set or the build failed; `stop` true means that
// the lock was poisoned.
std::optional<consensus::BlockTemplate> next_template(NodeState& state, bool& stop) {
    stop = false;
    // The coinbase's range proof and the body's checks on the copied ledger
    // are most of a build; only the copy and the check hold the lock.
    for (std::size_t build = 1; build < kTemplateBuilds; ++build) {
        std::optional<TemplateDraft> draft;
        std::uint64_t now = 0;
        {
            PoisonLock lock(state.mu);
            if (lock.poisoned()) {
                stop = true;
                return std::nullopt;
            }
            draft = draft_template(state.inner);
            now = state.clocks.wall();
        }
        if (!draft) return std::nullopt;
        // The candidates are moved away, but base and payout stay in the draft because
        // take_template compares them with the current tip and miner.
        auto built = consensus::build_template_filtering(draft->base, draft->payout, std::move(draft->candidates), now);
        PoisonLock lock(state.mu);
        if (lock.poisoned()) {
            stop = true;
            return std::nullopt;
        }
        TakenTemplate taken = take_template(state.inner, *draft, std::move(built), state.log);
        if (!taken.stale) return std::move(taken.work);
    }
    // The tip moved under every build: blocks come faster than a template
    // is made, and this one is made where nothing can move it.
    PoisonLock lock(state.mu);
    if (lock.poisoned()) {
        stop = true;
        return std::nullopt;
    }
    std::optional<TemplateDraft> draft = draft_template(state.inner);
    if (!draft) return std::nullopt;
    auto built = consensus::build_template_filtering(draft->base, draft->payout, std::move(draft->candidates),
                                                     state.clocks.wall());
    // The lock was held from the draft to this check, so neither tip nor payout can have changed
    // and the stale flag need not be read.
    return take_template(state.inner, *draft, std::move(built), state.log).work;
}

CycleEnd mining_cycle(NodeState& state, const std::shared_ptr<Shutdown>& shutdown, MinerThread& thread) {
    // 1. The clock-jump test, the switch, and the cycle's references.
    Cycle cycle;
    bool mining = false;
    {
        PoisonLock lock(state.mu);
        if (lock.poisoned()) return CycleEnd::stop;
        NodeInner& n = state.inner;
        const std::uint64_t now = state.clocks.wall();
        if (now != 0 && jumped(now, n.last_clock)) apply_clock_jump(n, now, state.log);
        mining = n.mining->load();
        // Noted before the template is built, so that a tip change from here on ends the search,
        // even one that came during the build.
        cycle.epoch = n.tip_epoch->load();
        cycle.clock_ref = n.last_clock;
    }

    // 2. Switched off: idle.
    if (!mining) return shutdown->wait_timeout(kMiningIdleWait) ? CycleEnd::stop : CycleEnd::next;

    // A chain that cannot be saved would lose every block found now.
    bool save_failing = false;
    {
        PoisonLock lock(state.mu);
        if (!lock.poisoned()) save_failing = state.inner.last_save_error.has_value();
    }
    if (save_failing) return hold(state, *shutdown, 3);

    // 3. The catch-up hold.
    std::pair<bool, std::uint64_t> behind{false, 0};
    {
        PoisonLock lock(state.mu);
        if (!lock.poisoned()) behind = catchup_behind(state.inner, state.clocks.wall());
    }
    if (behind.first) {
        state.log.debug("holding off mining \u2014 " + std::to_string(behind.second) + " block(s) behind a peer");
        return hold(state, *shutdown, 1);
    }

    // 4-5. The template.
    bool poisoned = false;
    std::optional<consensus::BlockTemplate> work = next_template(state, poisoned);
    if (poisoned) return CycleEnd::stop;
    if (!work) return hold(state, *shutdown, 2);

    // 6-7. The search's inputs.
    crypto::pow::PowParams params;
    // Shared copies let the search and its interrupt read the live switch, counter and epoch
    // without the lock.
    std::shared_ptr<std::atomic<bool>> switch_on;
    std::shared_ptr<std::atomic<std::uint64_t>> hashes;
    std::shared_ptr<std::atomic<std::uint64_t>> epoch_now;
    std::size_t workers = 1;
    {
        PoisonLock lock(state.mu);
        if (lock.poisoned()) return CycleEnd::stop;
        NodeInner& n = state.inner;
        n.mining_hold = 0;
        params = consensus::pow_params(n.chain.network);
        switch_on = n.mining;
        hashes = n.hashes_total;
        epoch_now = n.tip_epoch;
        workers = clamp_mining_threads(n.mining_threads->load());
    }
    const types::Hash256 preimage = work->candidate.header.pow_preimage();
    const std::uint64_t difficulty = work->candidate.header.difficulty;
    // `pre` is a view of the bytes in `preimage`, which must therefore outlive the search.
    const crypto::pow::ByteView pre(preimage.bytes.data(), preimage.bytes.size());

    // 8. The start nonce.
    std::uint64_t start = 0;
    randombytes_buf(&start, sizeof start);

    // 9. The search, with no lock held. The interrupt reads atomics and the
    // clock only, so every worker can ask it cheaply.
    const Clocks clocks = state.clocks;
    const crypto::pow::Interrupt interrupt = [clocks, shutdown, switch_on, epoch_now, cycle] {
        return jumped(clocks.wall(), cycle.clock_ref) || shutdown->requested() || epoch_now->load() != cycle.epoch ||
               !switch_on->load();
    };
    crypto::pow::SearchResult found;
    bool searched = false;
    if (state.gpu_mining->load()) {
        std::optional<gpu::GpuError> failed;
        if (!thread.gpu || thread.gpu->params != params) {
            // The old hasher is released before the new one is built, so that the buffers of both
            // are not held at once.
            thread.gpu.reset();
            auto built = gpu::new_hasher(params, workers);
            if (built) {
                thread.gpu = std::move(built).value();
                state.log.info("GPU mining on " + thread.gpu->device_name + " \u2014 " +
                               std::to_string(thread.gpu->batch) + " nonces per batch, " +
                               std::to_string(thread.gpu->buffer_bytes / 1'048'576) + " MiB");
            } else {
                failed = std::move(built).error();
            }
        }
        if (thread.gpu) {
            auto result = gpu::search(*thread.gpu, pre, difficulty, start, interrupt, *state.gpu_mining, hashes.get(),
                                      state.gpu_batches.get());
            if (result) {
                found = *result;
                // Also set when the GPU search ended without a nonce, so that an interrupted
                // search leads to a new cycle and not to a CPU search on the same template.
                searched = true;
            } else {
                failed = std::move(result).error();
            }
        }
        if (failed) {
            state.log.warn("GPU mining switched off, using CPU threads: " + failed->message());
            // The switch stays off for later cycles unless it is turned on again; this cycle goes
            // on with the CPU search, using the same template and start nonce.
            state.gpu_mining->store(false);
            thread.gpu.reset();
        }
    } else if (thread.gpu) {
        thread.gpu.reset();
    }
    if (!searched) {
        found = search_below([&] {
            return crypto::pow::mine_parallel(pre, difficulty, start, params, workers, interrupt, hashes.get());
        });
    }

    // 10-11. Submit, or start the next cycle at once.
    if (!found) return CycleEnd::next;
    return submit_found(state, *shutdown, std::move(*work), found->nonce);
}

// Runs the search on a helper thread whose priority may be lowered, so that the calling thread
// keeps its own for submitting the block. Where no thread can be started, the search runs on the
// caller instead. An exception is carried across and thrown again here, since one that escaped the
// helper's function would end the program.
crypto::pow::SearchResult search_below(const std::function<crypto::pow::SearchResult()>& search) {
    crypto::pow::SearchResult found;
    std::exception_ptr failure;
    std::thread searcher;
    const bool yield = types::helpers_may_yield();
    try {
        searcher = std::thread([&] {
            if (yield) types::lower_thread_priority();
            try {
                found = search();
            } catch (...) {
                failure = std::current_exception();
            }
        });
    } catch (const std::system_error&) {
        return search();
    }
    // The join must come before `failure` and `found` are read, as the helper writes both without
    // a lock.
    searcher.join();
    if (failure) std::rethrow_exception(failure);
    return found;
}

// NOLINTNEXTLINE(performance-unnecessary-value-param) a thread entry holds its own shares of what it uses.
void mining_loop(std::shared_ptr<NodeState> state, std::shared_ptr<Shutdown> shutdown) {
    std::size_t workers = 0;
    std::uint64_t kib = 1'024;
    {
        PoisonLock lock(state->mu);
        if (lock.poisoned()) {
            workers = online_workers_fallback();
        } else {
            workers = std::max<std::size_t>(1, state->inner.mining_threads->load());
            kib = consensus::pow_params(state->inner.chain.network).m_cost;
        }
    }
    // m_cost is counted in KiB here: 65536 with 4 threads is logged as 64 MiB per thread and 256
    // MiB in total.
    state->log.info("mining loop started \u2014 " + std::to_string(workers) + " thread(s), " +
                    std::to_string(kib / 1'024) + " MiB per thread, " +
                    std::to_string(kib * 1'024 * workers / 1'048'576) + " MiB total");
    if (shutdown->requested()) return;
    MinerThread thread;
    while (!shutdown->requested()) {
        if (mining_cycle(*state, shutdown, thread) == CycleEnd::stop) return;
    }
}

}  // namespace node::runtime

namespace node {

void NodeHandle::set_mining_threads(std::size_t n) {
    PoisonLock lock(inner->mu);
    if (lock.poisoned()) return;
    const std::size_t stored = runtime::clamp_mining_threads(n);
    // A cycle reads this count when it prepares its search, so a search already running keeps the
    // number it started with.
    inner->inner.mining_threads->store(stored);
    inner->log.info("mining threads set to " + std::to_string(stored));
}

void NodeHandle::set_gpu_mining(bool on) {
    // The switch is atomic and needs no node lock. Turning it on during a CPU search takes effect
    // in the next cycle, as the interrupt does not watch it.
    inner->gpu_mining->exchange(on);
    inner->log.info(std::string("GPU mining ") + (on ? "on" : "off"));
}

}  // namespace node
