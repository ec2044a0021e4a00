/*
 * Works out the costly verdicts on a batch of blocks on several threads, then applies the batch to
 * the chain in order with those verdicts in hand. precheck_pow cuts the batch to its linked prefix
 * and turns the unordered results of verify_pow_parallel into one slot per block. Valid slots
 * decide which blocks precheck_bodies examines, with input keys taken from earlier blocks or from
 * the caller's map. The workers share atomic counters and a lowest-failure mark, whereas
 * try_ingest_blocks_prechecked runs one block after another and stops at the first refusal.
 */
#include "consensus/precheck.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <set>
#include <thread>

#include "consensus/chain.h"
#include "ledger/workers.h"
#include "types/thread_priority.h"

namespace consensus {

std::string_view message(PrecheckError e) noexcept {
    switch (e) {
        case PrecheckError::WorkerPanicked: return "pow worker panicked";
        case PrecheckError::WorkerNotStarted: return "pow worker could not be started";
    }
    // Reached only by a value outside the enum, since both enumerators return above.
    return "pow worker panicked";
}

std::size_t linked_prefix_length(std::span<const Block> batch) noexcept {
    if (batch.empty()) return 0;
    std::size_t n = 1;
    types::Hash256 prev_id = batch[0].hash();
    while (n < batch.size()) {
        const BlockHeader& h = batch[n].header;
        // At height UINT64_MAX the + 1 would wrap to 0 and let a block of height 0 pass as the
        // successor. Heights 5, 6, 8 give a prefix of 2.
        if (batch[n - 1].header.height == UINT64_MAX || h.height != batch[n - 1].header.height + 1 ||
            h.prev_hash != prev_id) {
            break;
        }
        prev_id = batch[n].hash();
        ++n;
    }
    return n;
}

types::Result<std::vector<std::pair<std::size_t, PowVerdict>>, PrecheckError> verify_pow_parallel(
    std::span<const Block> batch, std::size_t prefix, const PowParams& params, std::size_t workers,
    const ComputeVerdict& compute) {
    constexpr std::size_t NONE_INVALID = std::numeric_limits<std::size_t>::max();
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> lowest_invalid{NONE_INVALID};
    // Set when a worker fails or cannot start: the result is an error anyway,
    // so the others need not finish the batch.
    std::atomic<bool> abandon{false};

    struct Slot {
        std::vector<std::pair<std::size_t, PowVerdict>> verdicts;
        bool failed = false;
    };
    // Never more threads than blocks: 8 workers and a prefix of 3 give 3 threads. An empty prefix
    // still gives one, which draws index 0 and leaves without a verdict.
    const std::size_t count = std::max<std::size_t>(1, std::min(workers, std::max<std::size_t>(prefix, 1)));
    std::vector<Slot> slots(count);

    // Background work, unless the caller holds a lock others wait on: it
    // waits for these threads.
    const bool yield = types::helpers_may_yield();
    auto work = [&](Slot& slot) noexcept {
        if (yield) types::lower_thread_priority();
        // The lambda is noexcept, so an exception leaving it would end the process. Building the
        // hasher is inside the try for the same reason.
        try {
            crypto::pow::PowHasher hasher(params);
            for (;;) {
                if (abandon.load(std::memory_order_relaxed)) return;
                const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
                // Indices are handed out in ascending order. When block 2 proves invalid, 0 and 1
                // have already been drawn and their workers still finish them, while a worker that
                // now draws 4 leaves.
                if (i >= prefix || i > lowest_invalid.load(std::memory_order_relaxed)) return;
                PowVerdict verdict = compute(hasher, batch[i]);
                if (!verdict.valid) {
                    std::size_t seen = lowest_invalid.load(std::memory_order_relaxed);
                    // Keeps the minimum under races. If the mark was 7 and this worker brings 4
                    // while another stores 3, the exchange fails, reloads `seen` as 3, and the
                    // loop ends with 3 in place.
                    while (i < seen && !lowest_invalid.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
                    }
                }
                slot.verdicts.emplace_back(i, std::move(verdict));
            }
        } catch (...) {
            slot.failed = true;
            abandon.store(true, std::memory_order_relaxed);
        }
    };

    std::vector<std::thread> threads;
    threads.reserve(count);
    bool not_started = false;
    for (std::size_t t = 0; t < count; ++t) {
        try {
            threads.emplace_back(work, std::ref(slots[t]));
        } catch (...) {  // std::system_error, or no memory for the thread
            not_started = true;
            abandon.store(true, std::memory_order_relaxed);
            break;
        }
    }
    // The workers use this function's locals by reference, so they are joined before any return,
    // also after a failed start. The joins also order the slot writes before the reads below,
    // which is why relaxed atomics are enough.
    for (auto& th : threads) th.join();

    if (not_started) return types::fail(PrecheckError::WorkerNotStarted);
    std::vector<std::pair<std::size_t, PowVerdict>> out;
    for (auto& slot : slots) {
        // One failed worker voids the whole result: the index it had drawn has no verdict, so the
        // slots could have a gap below the lowest invalid block.
        if (slot.failed) return types::fail(PrecheckError::WorkerPanicked);
        out.insert(out.end(), slot.verdicts.begin(), slot.verdicts.end());
    }
    return out;
}

types::Result<VerdictList, PrecheckError> precheck_pow(std::span<const Block> batch, const PowParams& params,
                                                       std::size_t workers) {
    const std::size_t prefix = linked_prefix_length(batch);
    auto computed = verify_pow_parallel(batch, prefix, params, workers, PowVerdict::compute_with);
    if (!computed) return types::fail(computed.error());
    VerdictList list(prefix);
    for (auto& [i, verdict] : *computed) list[i] = std::move(verdict);
    return list;
}

BodyVerdict BodyVerdict::compute(const Block& block, types::NetworkId network,
                                 std::span<const std::optional<crypto::Bytes32>> input_keys, std::size_t threads) {
    const NetworkParams& p = network_params(network);
    const types::Height h = block.header.height;
    const bool binding = h >= ledger::BINDING_FORK_HEIGHT[types::index(network)];
    // Judged as apply_block_inner judges it: without binding fields below
    // the fork.
    std::optional<ledger::BlockBody> cleared;
    // On devnet, where this fork height is 20, block 19 is judged on a stripped copy and block 20
    // on the body as it came. The hash returned below is taken from the same form that was
    // checked.
    if (h < p.binding_fork_height) cleared = ledger::aggregate::without_binding(block.body);
    const ledger::BlockBody& body = cleared ? *cleared : block.body;
    return BodyVerdict{body.hash(), ledger::precheck_body(body, h, binding, p.tag, input_keys, threads)};
}

std::vector<crypto::Commitment> inputs_from_outside(std::span<const Block> batch) {
    std::set<crypto::Commitment> created;
    std::set<crypto::Commitment> outside;
    for (const Block& b : batch) {
        for (const auto& in : b.body.inputs) {
            // Inputs are looked up before the block's own outputs are added, so a block that
            // spends what it creates itself still reports that commitment. The sets drop
            // duplicates and give the result in sorted order.
            if (!created.contains(in.commit)) outside.insert(in.commit);
        }
        for (const auto& o : b.body.outputs) created.insert(o.commit);
    }
    return {outside.begin(), outside.end()};
}

BodyVerdictList precheck_bodies(std::span<const Block> batch, std::span<const std::optional<PowVerdict>> pow,
                                types::NetworkId network,
                                const std::map<crypto::Commitment, crypto::Bytes32>& outside_keys,
                                std::size_t workers) {
    // The expected key of every input, block by block: a later creation of
    // the same commitment (spent and made again) hides an earlier one.
    std::vector<std::size_t> due;
    std::vector<std::vector<std::optional<crypto::Bytes32>>> keys(batch.size());
    std::map<crypto::Commitment, crypto::Bytes32> created;
    const auto expected_key = [&](const crypto::Commitment& c) -> std::optional<crypto::Bytes32> {
        if (const auto it = created.find(c); it != created.end()) return it->second;
        if (const auto it = outside_keys.find(c); it != outside_keys.end()) return it->second;
        return std::nullopt;
    };
    for (std::size_t j = 0; j < batch.size(); ++j) {
        const ledger::BlockBody& body = batch[j].body;
        // `pow` may be shorter than the batch; a block without a slot is treated like one without
        // a verdict.
        const std::optional<PowVerdict>* v = j < pow.size() ? &pow[j] : nullptr;
        if (v != nullptr && v->has_value() && (*v)->valid) {
            due.push_back(j);
            keys[j].reserve(body.inputs.size());
            for (const auto& in : body.inputs) keys[j].push_back(expected_key(in.commit));
        }
        // Recorded for every block, also those that are not due, and only after this block's
        // inputs were resolved, so an input never gets its key from its own block.
        for (const auto& o : body.outputs) created[o.commit] = o.output_pk;
    }

    BodyVerdictList out(batch.size());
    if (due.empty()) return out;
    const std::size_t total = std::max<std::size_t>(workers, 1);
    const std::size_t side_by_side = std::min(total, due.size());
    // Shares the thread budget between blocks and the work inside each: 8 workers and 3 due blocks
    // give 3 tasks of 2 threads, while 4 workers and 10 blocks give 4 tasks of 1.
    const std::size_t inner = std::max<std::size_t>(1, total / side_by_side);
    std::atomic<std::size_t> lowest_failed{SIZE_MAX};
    ledger::run_tasks(due.size(), side_by_side, [&](std::size_t k) {
        // k counts positions in `due`, which follows batch order, so a block before the failed one
        // is still examined.
        if (k > lowest_failed.load(std::memory_order_relaxed)) return;
        const std::size_t j = due[k];
        BodyVerdict v = BodyVerdict::compute(batch[j], network, keys[j], inner);
        if (!v.checks.sums) {
            std::size_t seen = lowest_failed.load(std::memory_order_relaxed);
            while (k < seen && !lowest_failed.compare_exchange_weak(seen, k, std::memory_order_relaxed)) {
            }
        }
        out[j] = std::move(v);
    });
    return out;
}

types::Result<std::size_t, ConsensusError> Chain::try_ingest_blocks_prechecked(
    std::vector<Block> batch, std::span<const std::optional<PowVerdict>> verdicts, std::uint64_t now_unix) {
    return try_ingest_blocks_prechecked(std::move(batch), verdicts, now_unix, pins_for(network));
}

types::Result<std::size_t, ConsensusError> Chain::try_ingest_blocks_prechecked(
    std::vector<Block> batch, std::span<const std::optional<PowVerdict>> verdicts, std::uint64_t now_unix, Pins pins) {
    std::size_t applied = 0;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const std::optional<PowVerdict> none;
        // A block past the end of the list goes in with no verdict instead of being refused.
        const std::optional<PowVerdict>& verdict = i < verdicts.size() ? verdicts[i] : none;
        auto result = apply_block_inner(std::move(batch[i]), now_unix, verdict, pins);
        if (result) {
            ++applied;
            continue;
        }
        // Tested before the first-block case below, so a batch that does not link to the tip at
        // all gives a successful 0, not an error.
        const auto kind = result.error().kind;
        // A batch that stops linking is a fork or a stale answer, not bad data.
        if (kind == ConsensusError::Kind::BadPrev || kind == ConsensusError::Kind::BadHeight) return applied;
        // Only a refusal of the first block is reported as an error. If index 3 of 5 fails, the
        // answer is 3 and blocks 0 to 2 stay applied.
        if (i == 0) return types::fail(std::move(result).error());
        // Later failures show as a short count; the caller asks again from the new tip.
        return applied;
    }
    return applied;
}

}  // namespace consensus
