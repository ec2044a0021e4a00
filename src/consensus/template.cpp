#include "consensus/template.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>

#include "codec/io/io_error.h"
#include "codec/json/writer.h"
#include "codec/records/records.h"
#include "consensus/mempool.h"
#include "crypto/binding.h"
#include "crypto/commit.h"
#include "crypto/group.h"
#include "crypto/kernel.h"
#include "crypto/secret.h"
#include "crypto/stealth.h"
#include "ledger/body.h"
#include "types/amount.h"

namespace consensus {
namespace {

using crypto::Commitment;
using crypto::Scalar;
using ledger::Transaction;

ConsensusError tx_error(std::string text) {
    return ConsensusError::with_text(ConsensusError::Kind::Tx, std::move(text));
}

// Counts the bytes a writer produces and refuses to go past a limit, so an
// oversized transaction is measured no further than the limit.
class LengthSink {
public:
    explicit LengthSink(std::uint64_t limit) noexcept : limit_(limit) {}

    types::Result<void, codec::IoError> write_all(std::string_view bytes) {
        if (bytes.size() > limit_ - length_) return types::fail(codec::IoError::invalid_data("over the limit"));
        length_ += bytes.size();
        return {};
    }

    std::uint64_t length() const noexcept { return length_; }

private:
    std::uint64_t limit_;
    std::uint64_t length_ = 0;
};

// Below the binding fork the fields mean nothing and a block carrying them
// would be stored without them; a template leaves them out from the start.
void strip_binding(Transaction& tx) noexcept {
    for (auto& in : tx.inputs) {
        in.input_key.reset();
        in.key_sig.reset();
    }
    for (auto& k : tx.kernels) {
        k.stealth_excess.reset();
        k.stealth_sig.reset();
    }
    tx.stealth_offset.reset();
    tx.kernel_offset.reset();
}

// A transaction's own fee sum, or none when a kernel fee passes the supply
// cap or the sum overflows.
std::optional<std::uint64_t> checked_fees(const Transaction& tx) noexcept {
    std::uint64_t sum = 0;
    for (const crypto::TxKernel& k : tx.kernels) {
        if (k.fee_darks > types::MAX_SUPPLY_DARKS || __builtin_add_overflow(sum, k.fee_darks, &sum)) {
            return std::nullopt;
        }
    }
    return sum;
}

// Adds a transaction's offset to a pooled one. An offset that is not a
// canonical scalar adds nothing here; the ledger judges the result.
void add_offset(std::optional<Scalar>& pooled, const std::optional<crypto::Bytes32>& offset) noexcept {
    if (!offset) return;
    const Scalar value = Scalar::from_canonical(*offset).value_or(Scalar::zero());
    pooled = pooled.value_or(Scalar::zero()) + value;
}

// The coinbase first, then the transactions: lists concatenated, offsets
// summed where any transaction has one, then the canonical order.
ledger::BlockBody aggregate(const Transaction& coinbase, const std::vector<Transaction>& txs) {
    ledger::BlockBody body;
    std::optional<Scalar> stealth_offset;
    std::optional<Scalar> kernel_offset;
    const auto add = [&](const Transaction& t) {
        body.inputs.insert(body.inputs.end(), t.inputs.begin(), t.inputs.end());
        body.outputs.insert(body.outputs.end(), t.outputs.begin(), t.outputs.end());
        body.kernels.insert(body.kernels.end(), t.kernels.begin(), t.kernels.end());
        add_offset(stealth_offset, t.stealth_offset);
        add_offset(kernel_offset, t.kernel_offset);
    };
    add(coinbase);
    for (const Transaction& t : txs) add(t);
    if (stealth_offset) body.stealth_offset = stealth_offset->bytes();
    if (kernel_offset) body.kernel_offset = kernel_offset->bytes();
    body.canonicalise();
    return body;
}

bool payload_too_long(const Transaction& tx) noexcept {
    return std::any_of(tx.outputs.begin(), tx.outputs.end(),
                       [](const crypto::Output& o) { return o.payload.size() > RELAY_MAX_PAYLOAD; });
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

}  // namespace

TemplateLimits template_limits_at(const ledger::LedgerState& state, types::Height h) noexcept {
    const ledger::SizeLimits& block = state.size_limits_at(h);
    return TemplateLimits{block.max_inputs, block.max_outputs - 1, block.max_kernels - 1, h >= state.size_fork_height};
}

std::optional<std::uint64_t> tx_json_length(const Transaction& tx) {
    LengthSink sink(TEMPLATE_MAX_JSON_BYTES);
    if (!codec::json::write_text(sink, tx)) return std::nullopt;
    return sink.length();
}

TemplateBase template_base(const Chain& chain) {
    TemplateBase base;
    base.network = chain.network;
    base.parent = chain.tip_hash();
    base.height = chain.next_height();
    base.difficulty = chain.next_difficulty();
    base.subsidy = chain.subsidy_at(base.height, chain.state.minted);
    base.median_time_past = chain.median_time_past();
    base.state = chain.state;
    return base;
}

types::Result<BlockTemplate, ConsensusError> build_template(const Chain& chain, const crypto::Address& payout,
                                                            std::vector<Transaction> txs, std::uint64_t now) {
    return build_template(template_base(chain), payout, std::move(txs), now);
}

types::Result<BlockTemplate, ConsensusError> build_template(const TemplateBase& base, const crypto::Address& payout,
                                                            std::vector<Transaction> txs, std::uint64_t now) {
    const NetworkParams& params = network_params(base.network);
    const types::Height h = base.height;
    const std::uint64_t difficulty = base.difficulty;
    const std::uint64_t subsidy = base.subsidy;

    if (txs.size() > MAX_POOL_TXS_PER_BLOCK) {
        txs.erase(txs.begin() + static_cast<std::ptrdiff_t>(MAX_POOL_TXS_PER_BLOCK), txs.end());
    }

    const bool binding = h >= params.binding_fork_height;
    std::uint64_t fees = 0;
    if (!binding) {
        // Validation sums the fees of such a block with wrapping addition.
        for (Transaction& t : txs) {
            strip_binding(t);
            for (const crypto::TxKernel& k : t.kernels) fees += k.fee_darks;
        }
    } else {
        for (const Transaction& t : txs) {
            const auto own = checked_fees(t);
            if (!own || __builtin_add_overflow(fees, *own, &fees)) return types::fail(tx_error("fee out of range"));
        }
    }
    // While a subsidy is paid the fees are burned; the miner gets them only
    // once the schedule has run out.
    const std::uint64_t amount = subsidy != 0 ? subsidy : fees;

    auto built =
        crypto::stealth::create_output_with_features(payout, amount, "", params.tag, crypto::OutputFeature::Coinbase);
    if (!built) return types::fail(tx_error(std::string(ledger::tx::message(ledger::TxError::MalformedCommitment))));

    Transaction coinbase;
    coinbase.version = COINBASE_TX_VERSION;
    crypto::TxKernel kernel =
        crypto::kernel::build_kernel(crypto::KernelFeature::Coinbase, 0, amount, h, built->blind.get());
    if (binding) {
        // Key balance of the coinbase: −R = k·G + s·G with s = −e − k, where
        // e is the output's ephemeral secret. The random split keeps e out of
        // the kernel; k is public as the body's stealth offset.
        const Scalar k = crypto::binding::random_scalar();
        const crypto::Secret<Scalar> s(-built->ephemeral_secret.get() - k);
        kernel.attach_stealth(s.get());
        coinbase.stealth_offset = k.bytes();
    }
    coinbase.outputs.push_back(std::move(built->output));
    coinbase.kernels.push_back(std::move(kernel));

    ledger::BlockBody body = aggregate(coinbase, txs);

    ledger::LedgerState after = base.state;
    // Mints the subsidy, not the coinbase amount: fees paid out after the
    // schedule ran out are moved coins, not new ones.
    if (auto applied = after.apply_block(body, h, subsidy, params.tag); !applied) {
        return types::fail(ConsensusError::ledger(applied.error().message()));
    }

    const std::uint64_t median = base.median_time_past;
    Block candidate;
    BlockHeader& header = candidate.header;
    header.version = BLOCK_VERSION;
    header.height = h;
    header.prev_hash = base.parent;
    header.utxo_root = after.utxo.root_with(after.coinbase_leaves_at(after.height));
    header.kernel_sum = after.kernels.sum;
    header.body_root = body.hash();
    header.timestamp_unix = std::max(now, median == UINT64_MAX ? median : median + 1);
    header.difficulty = difficulty;
    header.nonce = 0;
    header.reward_darks = amount;
    candidate.body = std::move(body);

    BlockTemplate out;
    out.parent = header.prev_hash;
    out.candidate = std::move(candidate);
    return out;
}

PackedCandidates pack_candidates(const TemplateLimits& limits, std::vector<Transaction> candidates) {
    PackedCandidates out;
    std::set<Commitment> accepted_inputs;
    std::set<Commitment> accepted_outputs;
    std::size_t total_inputs = 0;
    std::size_t total_outputs = 0;
    std::size_t total_kernels = 0;
    std::uint64_t total_json = 0;

    for (Transaction& c : candidates) {
        const auto json_length = tx_json_length(c);
        if (c.inputs.size() > limits.inputs || c.outputs.size() > limits.outputs || c.kernels.size() > limits.kernels ||
            !json_length || (limits.payload_limited && payload_too_long(c))) {
            out.rejected.push_back(pool_id(c));
            continue;
        }
        if (out.accepted.size() == MAX_POOL_TXS_PER_BLOCK || total_inputs + c.inputs.size() > limits.inputs ||
            total_outputs + c.outputs.size() > limits.outputs || total_kernels + c.kernels.size() > limits.kernels ||
            saturating_add(total_json, *json_length) > TEMPLATE_MAX_JSON_BYTES) {
            continue;
        }
        const bool clashes =
            std::any_of(c.inputs.begin(), c.inputs.end(),
                        [&](const ledger::Input& in) { return accepted_inputs.count(in.commit) != 0; }) ||
            std::any_of(c.outputs.begin(), c.outputs.end(),
                        [&](const crypto::Output& o) { return accepted_outputs.count(o.commit) != 0; });
        if (clashes) continue;

        for (const ledger::Input& in : c.inputs) accepted_inputs.insert(in.commit);
        for (const crypto::Output& o : c.outputs) accepted_outputs.insert(o.commit);
        total_inputs += c.inputs.size();
        total_outputs += c.outputs.size();
        total_kernels += c.kernels.size();
        total_json = saturating_add(total_json, *json_length);
        out.accepted.push_back(std::move(c));
    }
    return out;
}

types::Result<FilteredTemplate, ConsensusError> build_template_filtering(const Chain& chain,
                                                                         const crypto::Address& payout,
                                                                         std::vector<Transaction> candidates,
                                                                         std::uint64_t now) {
    return build_template_filtering(template_base(chain), payout, std::move(candidates), now);
}

types::Result<FilteredTemplate, ConsensusError> build_template_filtering(const TemplateBase& base,
                                                                         const crypto::Address& payout,
                                                                         std::vector<Transaction> candidates,
                                                                         std::uint64_t now) {
    const NetworkParams& params = network_params(base.network);
    PackedCandidates packed = pack_candidates(template_limits_at(base.state, base.height), std::move(candidates));
    std::vector<Transaction>& accepted = packed.accepted;
    std::vector<std::string>& rejected = packed.rejected;

    const auto done = [&](BlockTemplate t) { return FilteredTemplate{std::move(t), std::move(rejected)}; };

    if (auto first = build_template(base, payout, accepted, now)) return done(std::move(first).value());

    // Usually one transaction went bad against the chain (spent or locked
    // meanwhile); checking each alone finds it for the price of one build.
    std::vector<Transaction> kept;
    for (Transaction& t : accepted) {
        if (precheck_tx_at(base.state, base.height, params, t)) {
            kept.push_back(std::move(t));
        } else {
            rejected.push_back(pool_id(t));
        }
    }
    if (auto second = build_template(base, payout, kept, now)) return done(std::move(second).value());

    // Each passes alone but some combination fails: grow the list one
    // transaction at a time and drop every one whose addition breaks it.
    // The last successful trial is a build over exactly the final list.
    std::vector<Transaction> list;
    std::optional<BlockTemplate> last_good;
    for (Transaction& t : kept) {
        list.push_back(t);
        if (auto trial = build_template(base, payout, list, now)) {
            last_good = std::move(trial).value();
        } else {
            rejected.push_back(pool_id(t));
            list.pop_back();
        }
    }
    if (last_good) return done(std::move(*last_good));

    // Nothing from the pool fits; a template of the coinbase alone still
    // lets the miner work.
    auto bare = build_template(base, payout, {}, now);
    if (!bare) return types::fail(std::move(bare).error());
    return done(std::move(bare).value());
}

}  // namespace consensus
