// The one gate through which an untrusted block enters a chain.
//
// The order of the checks is part of the protocol. Callers tell a fork from
// an invalid block by which error comes back (BadHeight and BadPrev mean "does
// not link here"), and the cheap checks must run before the Argon2id proof of
// work and the ledger's signature and range-proof work, so that a junk block
// costs almost nothing.
#include <utility>

#include "consensus/chain.h"
#include "consensus/precheck.h"
#include "ledger/body.h"
#include "ledger/workers.h"

namespace consensus {
namespace {

using Kind = ConsensusError::Kind;

types::Unexpected<ConsensusError> fail(Kind kind) { return types::fail(ConsensusError::of(kind)); }

// Below the binding fork a block's binding fields mean nothing; they are
// dropped before anything is judged, so the stored block is the plain one
// and its body root must match the plain body.
void clear_binding(ledger::BlockBody& body) noexcept {
    for (auto& in : body.inputs) {
        in.input_key.reset();
        in.key_sig.reset();
    }
    for (auto& k : body.kernels) {
        k.stealth_excess.reset();
        k.stealth_sig.reset();
    }
    body.stealth_offset.reset();
    body.kernel_offset.reset();
}

bool exceeds_size_limits(const ledger::BlockBody& body, const ledger::SizeLimits& limits, bool payload_limited) {
    if (body.inputs.size() > limits.max_inputs || body.outputs.size() > limits.max_outputs ||
        body.kernels.size() > limits.max_kernels) {
        return true;
    }
    if (payload_limited) {
        for (const auto& o : body.outputs) {
            if (o.payload.size() > limits.max_payload) return true;
        }
    }
    return false;
}

}  // namespace

types::Result<void, ConsensusError> Chain::apply_block_inner(Block block, std::uint64_t now_unix,
                                                             const std::optional<PowVerdict>& verdict) {
    return apply_block_inner(std::move(block), now_unix, verdict, pins_for(network));
}

types::Result<void, ConsensusError> Chain::apply_block_inner(Block block, std::uint64_t now_unix,
                                                             const std::optional<PowVerdict>& verdict, Pins pins) {
    return apply_block_inner(std::move(block), now_unix, verdict, nullptr, pins);
}

types::Result<void, ConsensusError> Chain::apply_block_inner(Block block, std::uint64_t now_unix,
                                                             const std::optional<PowVerdict>& verdict,
                                                             const BodyVerdict* body) {
    return apply_block_inner(std::move(block), now_unix, verdict, body, pins_for(network));
}

types::Result<void, ConsensusError> Chain::apply_block_inner(Block block, std::uint64_t now_unix,
                                                             const std::optional<PowVerdict>& verdict,
                                                             const BodyVerdict* body, Pins pins) {
    return apply_block_inner(std::move(block), now_unix, verdict, body, pins, RootCheck::Now);
}

types::Result<void, ConsensusError> Chain::apply_block_inner(Block block, std::uint64_t now_unix,
                                                             const std::optional<PowVerdict>& verdict,
                                                             const BodyVerdict* body, Pins pins, RootCheck root,
                                                             const types::Hash256* folded) {
    BlockHeader& header = block.header;
    const types::Height h = header.height;

    if (h < params().binding_fork_height) clear_binding(block.body);

    if (header.version != BLOCK_VERSION) {
        return types::fail(ConsensusError::bad_version(header.version, BLOCK_VERSION));
    }
    if (block.body.outputs.empty() || block.body.kernels.empty()) return fail(Kind::BadTxCount);

    const bool from_size_fork = h >= state.size_fork_height;
    if (exceeds_size_limits(block.body, state.size_limits_at(h), from_size_fork)) {
        return types::fail(
            ConsensusError::ledger(ledger::LedgerError::of(ledger::LedgerError::Kind::SizeLimits).message()));
    }

    if (h != next_height()) return fail(Kind::BadHeight);
    if (header.prev_hash != tip_hash()) return fail(Kind::BadPrev);

    const types::Hash256 id = block.hash();
    for (const Checkpoint& pin : pins) {
        if (pin.height != h) continue;
        std::string got = id.fmt();
        if (got != pin.id)
            return types::fail(ConsensusError::checkpoint_mismatch(h, std::move(got), std::string(pin.id)));
    }

    const std::uint64_t latest =
        now_unix > UINT64_MAX - MAX_FUTURE_SECONDS ? UINT64_MAX : now_unix + MAX_FUTURE_SECONDS;
    if (header.timestamp_unix > latest) return fail(Kind::TimestampTooFarAhead);
    if (block_count() != 0 && header.timestamp_unix <= median_time_past()) return fail(Kind::TimestampBeforeMedian);

    const std::uint64_t required = next_difficulty();
    if (header.difficulty != required) return types::fail(ConsensusError::bad_difficulty(header.difficulty, required));

    const PowParams pow = pow_params(network);
    std::optional<bool> pow_ok = verdict ? verdict->answer_for(block, pow) : std::nullopt;
    if (!pow_ok) pow_ok = block.pow_is_valid(pow);
    if (!*pow_ok) return fail(Kind::BadPow);

    const std::uint64_t subsidy = subsidy_at(h, state.minted);
    std::uint64_t expected_reward = subsidy;
    if (subsidy == 0) {
        expected_reward = 0;
        for (const auto& k : block.body.kernels) expected_reward += k.fee_darks;  // wraps, as the ledger's sum does
    }
    if (header.reward_darks != expected_reward) return fail(Kind::BadReward);

    const types::Hash256 body_root = block.body.hash();
    if (body_root != header.body_root) return fail(Kind::BadTxRoot);
    const ledger::BodyChecks* known = body != nullptr && body->body_root == body_root ? &body->checks : nullptr;

    auto undo_record = state.capture_undo(block.body);
    if (!undo_record) return types::fail(ConsensusError::ledger(undo_record.error().message()));

    // A refused body leaves the ledger as it was except, possibly, for the
    // leaf version its set caches; put that back too, so a refusal changes
    // nothing at all.
    const bool leaf_version = state.utxo.coinbase_leaves();
    if (auto applied = state.apply_block(block.body, h, subsidy, params().tag, ledger::check_threads(), known);
        !applied) {
        state.utxo.set_leaf_v2(leaf_version);
        return types::fail(ConsensusError::ledger(applied.error().message()));
    }
    const bool kernel_sum_fails = state.kernels.sum != header.kernel_sum;
    const auto utxo_root = [&] { return folded != nullptr ? *folded : state.utxo_root(); };
    if ((root == RootCheck::Now || kernel_sum_fails) && utxo_root() != header.utxo_root) {
        state.rewind(*undo_record);
        return fail(Kind::BadUtxoRoot);
    }
    if (kernel_sum_fails) {
        state.rewind(*undo_record);
        return fail(Kind::BadKernelSum);
    }

    const Work work = header.difficulty;
    total_work = add_work(total_work, work);
    push_block(std::move(block));
    remember_undo(std::move(*undo_record), work);
    return {};
}

}  // namespace consensus
