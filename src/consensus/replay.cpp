#include "consensus/replay.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "consensus/precheck.h"
#include "ledger/body.h"
#include "ledger/deferred_roots.h"
#include "types/utf8.h"

namespace consensus {

namespace {

using Kind = ConsensusError::Kind;

// Below the binding fork a block's binding fields mean nothing; the stored
// block is the plain one, exactly as full validation leaves it.
void clear_binding_below_fork(const Chain& chain, Block& block) {
    if (block.header.height < chain.params().binding_fork_height) {
        block.body = ledger::aggregate::without_binding(block.body);
    }
}

bool fresh(const Chain& chain) noexcept {
    return chain.headers.empty() && chain.first_height + chain.blocks.size() == 0;
}

// The blocks of a replay applied with their roots not yet compared, and what
// it takes to put the chain back as it stood before any one of them.
struct PendingRoots {
    std::unique_ptr<ledger::utxo::DeferredRoots> roots;
    std::size_t first = 0;        // input position of the run's first block
    std::size_t undo_before = 0;  // entries in the undo window before the run
    std::deque<TipUndo> oldest;   // the window's oldest entries, which the run may push out
    std::vector<Work> work_before;  // the chain's work before each block of the run

    bool open() const noexcept { return roots != nullptr; }

    void start(const Chain& chain, std::size_t at) {
        roots = std::make_unique<ledger::utxo::DeferredRoots>(chain.state.utxo);
        first = at;
        undo_before = chain.undo.size();
        const std::size_t keep = std::min(chain.undo.size(), DEFERRED_ROOT_BLOCKS);
        oldest.assign(chain.undo.begin(), chain.undo.begin() + static_cast<std::ptrdiff_t>(keep));
        work_before.clear();
    }

    // Entries of the window pushed out once `applied` blocks of the run went on.
    std::size_t dropped(std::size_t applied) const noexcept {
        return undo_before + applied > UNDO_WINDOW ? undo_before + applied - UNDO_WINDOW : 0;
    }

    // Takes the chain back to just before block j of the run: the state,
    // the blocks, the work and the undo window, all as they were then.
    void take_back(Chain& chain, std::size_t j) const {
        const std::size_t applied = work_before.size();
        for (std::size_t k = applied; k > j; --k) {
            chain.state.rewind(chain.undo.back().state_undo);
            chain.undo.pop_back();
            chain.blocks.pop_back();
            chain.headers.pop_back();
        }
        chain.total_work = work_before[j];
        for (std::size_t p = dropped(applied); p > dropped(j); --p) chain.undo.push_front(oldest[p - 1]);
    }
};

// Compares the run's roots, folded on `workers` threads. None when all
// match; otherwise the chain goes back to just before the first block that
// does not, and that block is the failure.
std::optional<ReplayFailure> settle(Chain& chain, PendingRoots& pending, std::size_t workers) {
    if (!pending.open()) return std::nullopt;
    std::optional<ReplayFailure> failure;
    if (const auto bad = pending.roots->first_mismatch(workers)) {
        pending.take_back(chain, *bad);
        failure = ReplayFailure{pending.first + *bad, ConsensusError::of(Kind::BadUtxoRoot)};
    }
    pending.roots.reset();
    return failure;
}

}  // namespace

bool assume_valid_switched_off() {
    // NOLINTNEXTLINE(concurrency-mt-unsafe) no program changes its environment while it runs.
    const char* v = std::getenv("CORVANTIS_NO_ASSUME_VALID");
    return v != nullptr && types::is_valid_utf8(std::string_view(v, std::strlen(v)));
}

std::uint64_t checkpointed_prefix(const Chain& chain, std::span<const Block> blocks) {
    return checkpointed_prefix(chain, blocks, pins_for(chain.network));
}

std::uint64_t checkpointed_prefix(const Chain& chain, std::span<const Block> blocks, Pins pins) {
    const std::optional<Checkpoint> anchor = anchor_pin(pins);
    if (!anchor) return 0;
    if (!fresh(chain)) return 0;
    if (assume_valid_switched_off()) return 0;
    if (blocks.size() <= anchor->height) return 0;
    const Block& pinned = blocks[static_cast<std::size_t>(anchor->height)];
    if (pinned.header.height != anchor->height) return 0;
    if (pinned.hash().fmt() != anchor->id) return 0;
    return anchor->height + 1;
}

types::Result<void, ConsensusError> apply_block_from_own_disk(Chain& chain, Block block) {
    return apply_block_from_own_disk(chain, std::move(block), pins_for(chain.network));
}

types::Result<void, ConsensusError> apply_block_from_own_disk(Chain& chain, Block block, Pins pins) {
    clear_binding_below_fork(chain, block);
    const BlockHeader& header = block.header;
    const types::Height h = header.height;
    if (header.version != BLOCK_VERSION) {
        return types::fail(ConsensusError::bad_version(header.version, BLOCK_VERSION));
    }
    if (h != chain.next_height()) return types::fail(ConsensusError::of(Kind::BadHeight));
    if (header.prev_hash != chain.tip_hash()) return types::fail(ConsensusError::of(Kind::BadPrev));
    for (const Checkpoint& pin : pins) {
        if (pin.height != h) continue;
        std::string got = block.hash().fmt();
        if (got != pin.id) {
            return types::fail(ConsensusError::checkpoint_mismatch(h, std::move(got), std::string(pin.id)));
        }
    }
    const std::uint64_t subsidy = chain.subsidy_at(h, chain.state.minted);
    auto undo = chain.state.capture_undo(block.body);
    if (!undo) return types::fail(ConsensusError::ledger(undo.error().message()));
    if (auto applied = chain.state.apply_block_state_only(block.body, h, subsidy); !applied) {
        return types::fail(ConsensusError::ledger(applied.error().message()));
    }
    const Work work = std::max<std::uint64_t>(header.difficulty, 1);
    chain.total_work = add_work(chain.total_work, work);
    chain.push_block(std::move(block));
    chain.remember_undo(std::move(*undo), work);
    return {};
}

types::Result<void, ConsensusError> apply_block_below_checkpoint(Chain& chain, Block block) {
    return apply_block_below_checkpoint(chain, std::move(block), pins_for(chain.network));
}

types::Result<void, ConsensusError> apply_block_below_checkpoint(Chain& chain, Block block, Pins pins) {
    clear_binding_below_fork(chain, block);
    if (block.body.hash() != block.header.body_root) return types::fail(ConsensusError::of(Kind::BadTxRoot));
    return apply_block_from_own_disk(chain, std::move(block), pins);
}

types::Result<void, ReplayFailure> replay_foreign_blocks(Chain& chain, std::vector<Block> blocks,
                                                         std::uint64_t now_unix, std::size_t threads,
                                                         const ReplayProgress& progress, std::uint64_t total) {
    return replay_foreign_blocks(chain, std::move(blocks), now_unix, threads, progress, total, pins_for(chain.network));
}

types::Result<void, ReplayFailure> replay_foreign_blocks(Chain& chain, std::vector<Block> blocks,
                                                         std::uint64_t now_unix, std::size_t threads,
                                                         const ReplayProgress& progress, std::uint64_t total,
                                                         Pins pins) {
    return replay_foreign_blocks(chain, std::move(blocks), now_unix, threads, progress, total, pins, {});
}

types::Result<void, ReplayFailure> replay_foreign_blocks(Chain& chain, std::vector<Block> blocks,
                                                         std::uint64_t now_unix, std::size_t threads,
                                                         const ReplayProgress& progress, std::uint64_t total, Pins pins,
                                                         const ReplayStop& stop) {
    auto report = [&] {
        if (progress) progress(chain.block_count(), total);
    };
    const std::uint64_t prefix = checkpointed_prefix(chain, blocks, pins);
    for (std::uint64_t j = 0; j < prefix; ++j) {
        auto applied = apply_block_below_checkpoint(chain, std::move(blocks[static_cast<std::size_t>(j)]), pins);
        if (!applied) return types::fail(ReplayFailure{j, std::move(applied).error()});
        if (j % PREFIX_PROGRESS_INTERVAL == 0) report();
    }
    if (prefix > 0 && !chain.blocks.empty()) {
        // The pin vouches for the anchor's header; the bodies below it must
        // have produced exactly the ledger that header commits to.
        const BlockHeader& anchor = chain.blocks.back().header;
        if (chain.state.utxo_root() != anchor.utxo_root) {
            return types::fail(ReplayFailure{prefix - 1, ConsensusError::of(Kind::BadUtxoRoot)});
        }
        if (chain.state.kernels.sum != anchor.kernel_sum) {
            return types::fail(ReplayFailure{prefix - 1, ConsensusError::of(Kind::BadKernelSum)});
        }
        report();
    }

    const PowParams params = pow_params(chain.network);
    const std::size_t workers = std::max<std::size_t>(threads, 1);
    for (std::size_t start = static_cast<std::size_t>(prefix); start < blocks.size(); start += REPLAY_BATCH) {
        if (stop && stop()) return {};
        const std::size_t end = std::min(blocks.size(), start + REPLAY_BATCH);
        const std::span<const Block> batch(blocks.data() + start, end - start);
        VerdictList verdicts;
        BodyVerdictList bodies;
        // A batch that does not start at the tip fails at its first block
        // anyway; hashing it would only waste the workers' time.
        if (batch.front().header.height == chain.next_height() && batch.front().header.prev_hash == chain.tip_hash()) {
            // A worker fault leaves the batch without verdicts, and validation
            // computes each proof of work itself.
            if (auto computed = precheck_pow(batch, params, workers)) verdicts = std::move(computed).value();
            // The bodies' stateless checks too, several blocks side by side
            // as a syncing node works them out; one block alone has too
            // little in it to keep the workers busy. The keys of the outputs
            // spent from before the batch are the chain's as it stands.
            std::map<crypto::Commitment, crypto::Bytes32> keys;
            for (const auto& commit : inputs_from_outside(batch)) {
                if (const ledger::UtxoEntry* e = chain.state.utxo.get(commit)) keys.emplace(commit, e->output_pk);
            }
            bodies = precheck_bodies(batch, verdicts, chain.network, keys, workers);
        }
        // The roots are compared a run at a time, so a failure of any kind
        // first settles the blocks before it: a root that does not match
        // there is the replay's first error.
        PendingRoots pending;
        for (std::size_t i = start; i < end; ++i) {
            const std::size_t slot = i - start;
            std::optional<PowVerdict> verdict;
            if (slot < verdicts.size()) verdict = verdicts[slot];
            const BodyVerdict* body = nullptr;
            if (slot < bodies.size()) {
                const std::optional<BodyVerdict>& b = bodies[slot];
                if (b) body = &*b;
            }
            // A block joins a run only while the set caches the leaf version
            // its root takes; the first block of a new version is checked
            // on its own and starts the next run.
            const bool version = chain.state.coinbase_leaves_at(blocks[i].header.height);
            if (pending.open() &&
                (!pending.roots->accepts(version) || pending.work_before.size() >= DEFERRED_ROOT_BLOCKS)) {
                if (auto failure = settle(chain, pending, workers)) return types::fail(std::move(*failure));
            }
            const ledger::UtxoSet& set = chain.state.utxo;
            if (!pending.open() && set.coinbase_leaves() == version && set.leaf_cache().size() == set.size()) {
                pending.start(chain, i);
            }
            const types::Hash256 expected = blocks[i].header.utxo_root;
            const Work work_before = chain.total_work;
            auto applied = chain.apply_block_inner(std::move(blocks[i]), now_unix, verdict, body, pins,
                                                   pending.open() ? RootCheck::Deferred : RootCheck::Now);
            if (!applied) {
                if (auto failure = settle(chain, pending, workers)) return types::fail(std::move(*failure));
                return types::fail(ReplayFailure{i, std::move(applied).error()});
            }
            if (pending.open()) {
                const ledger::BlockBody& kept = chain.blocks.back().body;
                std::vector<crypto::Commitment> spent;
                spent.reserve(kept.inputs.size());
                for (const auto& in : kept.inputs) spent.push_back(in.commit);
                std::vector<crypto::Commitment> created;
                created.reserve(kept.outputs.size());
                for (const auto& o : kept.outputs) created.push_back(o.commit);
                pending.roots->add(spent, created, chain.state.utxo, expected);
                pending.work_before.push_back(work_before);
            }
        }
        if (auto failure = settle(chain, pending, workers)) return types::fail(std::move(*failure));
        report();
    }
    return {};
}

}  // namespace consensus
