/*
 * Judges a single transaction by the rules that need no ledger state, and computes its id.
 * verify_stateless_rules goes from shape through fees and binding to proofs, signatures and the
 * commitment balance; the first failure is the answer, so the order of steps decides which error a
 * caller sees. The key balance is split into a left side and a finish that can be worked out
 * apart, and key_balance joins them. Input signatures are separate checks that take the spent key
 * from the caller, because a transaction does not carry it.
 */
#include "ledger/tx.h"

#include <algorithm>
#include <array>
#include <set>

#include "crypto/binding.h"
#include "crypto/generators.h"
#include "crypto/hash.h"
#include "crypto/rangeproof/rangeproof.h"
#include "crypto/tags.h"
#include "types/amount.h"

namespace ledger::tx {

namespace {

using crypto::Bytes32;
using crypto::ByteView;
using crypto::Commitment;
using crypto::Point;
using crypto::Scalar;

// Fills the slot of an absent value in txid, so that input and kernel parts keep their 64 bytes
// and the offsets their 32.
constexpr Bytes32 ZERO32{};

// Looks at presence only; whether the signature holds is for verified_stealth_excess to say.
bool has_stealth(const crypto::TxKernel& k) noexcept {
    return k.stealth_excess.has_value() && k.stealth_sig.has_value();
}

std::array<std::uint8_t, 64> concat(const Bytes32& a, const Bytes32& b) noexcept {
    std::array<std::uint8_t, 64> out{};
    std::copy(a.begin(), a.end(), out.begin());
    std::copy(b.begin(), b.end(), out.begin() + 32);
    return out;
}

// The pointers lead into the caller's vector and hold only while it is neither changed nor
// destroyed. Sorting puts equal commitments side by side for check_shape and makes both ids
// independent of the order of the inputs.
std::vector<const Input*> inputs_by_commit(const std::vector<Input>& inputs) {
    std::vector<const Input*> sorted;
    sorted.reserve(inputs.size());
    for (const Input& in : inputs) sorted.push_back(&in);
    std::sort(sorted.begin(), sorted.end(), [](const Input* a, const Input* b) { return a->commit < b->commit; });
    return sorted;
}

// The key-balance step of the binding rules: every stealth excess must
// verify before the balance itself is judged, so a forged stealth signature
// is reported as such whatever else is wrong.
types::Result<void, TxError> check_key_binding(const Transaction& tx) {
    // key_balance verifies the excesses too, but only after the left side and the offset. With a
    // malformed input key and a forged stealth signature together, this loop answers
    // BadStealthExcess where key_balance alone would answer BadInputKey.
    for (const crypto::TxKernel& k : tx.kernels) {
        if (!k.verified_stealth_excess()) return types::fail(TxError::BadStealthExcess);
    }
    return key_balance(tx.inputs, tx.outputs, tx.kernels, tx.stealth_offset);
}

// offset·H, the identity for an absent offset, nothing for a non-canonical one.
std::optional<Point> canonical_times_h(const std::optional<Bytes32>& offset) noexcept {
    if (!offset) return Point::identity();
    const std::optional<Scalar> s = Scalar::from_canonical(*offset);
    if (!s) return std::nullopt;
    return crypto::H() * *s;
}

}  // namespace

std::string_view message(TxError e) noexcept {
    switch (e) {
        case TxError::MissingBinding: return "binding fields missing";
        case TxError::BadInputKey: return "malformed input key";
        case TxError::BadInputKeySignature: return "invalid input key signature";
        case TxError::BadStealthExcess: return "missing or invalid stealth excess";
        case TxError::KeyImbalance: return "key balance does not hold";
        case TxError::BadOffset: return "malformed offset";
        case TxError::FeeOutOfRange: return "kernel fee out of range";
        case TxError::KernelOffsetBeforeFork: return "kernel offset before the binding fork";
        case TxError::CoinbaseOutputInTransaction: return "coinbase-flagged output outside a coinbase";
        case TxError::TooManyInputs: return "too many inputs";
        case TxError::TooManyOutputs: return "too many outputs";
        case TxError::NoOutputs: return "transaction has no outputs";
        case TxError::BadKernelCount: return "invalid kernel count";
        case TxError::DuplicateInput: return "duplicate input within transaction";
        case TxError::DuplicateOutput: return "duplicate output commitment";
        case TxError::MalformedCommitment: return "malformed commitment";
        case TxError::MalformedOutputKey: return "malformed one-time output key";
        case TxError::MultipleCoinbaseKernels: return "more than one coinbase kernel";
        case TxError::CoinbaseWithInputs: return "coinbase must not spend inputs";
        case TxError::BadKernel: return "malformed kernel";
        case TxError::BadRangeProof: return "invalid range proof";
        case TxError::BadKernelSignature: return "invalid kernel excess signature";
        case TxError::UnbalancedTransaction: return "transaction does not balance";
        case TxError::BadInputSignature: return "invalid input signature";
        case TxError::BadOutputSignature: return "invalid output sender signature";
    }
    // Reached only by a value outside the cases above. The switch has no default, so a compiler
    // can warn when a new enumerator lacks its text.
    return "unknown transaction error";
}

// The input's sig covers the commitment alone; input_key has its own signature, key_sig, checked
// by verify_input_key.
types::Hash256 Input::message() const noexcept {
    return crypto::hash_multi(crypto::tags::INPUT, {ByteView(commit.bytes)});
}

types::Result<void, TxError> Transaction::check_shape() const {
    // The counts come first because they are cheap and bound the sorting and point decoding below.
    // A transaction with neither kernels nor outputs is reported as BadKernelCount.
    if (inputs.size() > MAX_INPUTS) return types::fail(TxError::TooManyInputs);
    if (outputs.size() > MAX_OUTPUTS) return types::fail(TxError::TooManyOutputs);
    if (kernels.empty() || kernels.size() > MAX_KERNELS) return types::fail(TxError::BadKernelCount);
    if (outputs.empty()) return types::fail(TxError::NoOutputs);

    // Which duplicate comes first does not change the verdict, so a sort
    // stands in for the pairwise scan. Commitments stay undecoded here.
    const std::vector<const Input*> sorted = inputs_by_commit(inputs);
    // Neighbours are enough after the sort: c, a, c becomes a, c, c and the last pair matches.
    // With no input or one the loop does not run.
    for (std::size_t i = 1; i < sorted.size(); ++i) {
        if (sorted[i]->commit == sorted[i - 1]->commit) return types::fail(TxError::DuplicateInput);
    }

    // Outputs one by one, all three tests before the next output, so a
    // malformed output early in the list wins over a later duplicate.
    std::set<Commitment> seen;
    for (const crypto::Output& out : outputs) {
        if (!seen.insert(out.commit).second) return types::fail(TxError::DuplicateOutput);
        if (!out.commit.decode()) return types::fail(TxError::MalformedCommitment);
        if (!Point::decode(out.output_pk)) return types::fail(TxError::MalformedOutputKey);
    }

    const std::size_t coinbase_kernels =
        static_cast<std::size_t>(std::count_if(kernels.begin(), kernels.end(), [](const crypto::TxKernel& k) {
            return k.feature == crypto::KernelFeature::Coinbase;
        }));
    if (coinbase_kernels > 1) return types::fail(TxError::MultipleCoinbaseKernels);
    if (coinbase_kernels == 1 && !inputs.empty()) return types::fail(TxError::CoinbaseWithInputs);
    // entry_of turns the coinbase flag of an output into is_coinbase of its entry in the set, so a
    // transaction without a coinbase kernel may not set it.
    if (coinbase_kernels == 0) {
        for (const crypto::Output& out : outputs) {
            if (out.features != crypto::OutputFeature::Plain) {
                return types::fail(TxError::CoinbaseOutputInTransaction);
            }
        }
    }

    for (const crypto::TxKernel& k : kernels) {
        if (!k.check_shape()) return types::fail(TxError::BadKernel);
    }
    return {};
}

// Input signatures are not part of this: they need the one-time keys of the spent outputs, which
// verify_input_signatures takes once they have been looked up.
types::Result<void, TxError> Transaction::verify_stateless_rules(std::string_view ctx, bool binding) const {
    CV_TRY(check_shape());

    // At most 64 fees of at most the cap each: the total fits in 64 bits.
    std::uint64_t fee_total = 0;
    std::uint64_t reward_total = 0;
    for (const crypto::TxKernel& k : kernels) {
        // Tested before the addition, since the bound on the total holds only if no larger fee has
        // been added.
        if (k.fee_darks > types::MAX_SUPPLY_DARKS) return types::fail(TxError::FeeOutOfRange);
        fee_total += k.fee_darks;
        // Shape allows a reward only on the single coinbase kernel.
        reward_total += k.reward_darks;
    }

    if (binding) {
        // Presence is settled for all inputs and kernels before any stealth signature is verified,
        // so a missing field is reported ahead of a bad one.
        for (const Input& in : inputs) {
            if (!in.has_binding()) return types::fail(TxError::MissingBinding);
        }
        for (const crypto::TxKernel& k : kernels) {
            if (!has_stealth(k)) return types::fail(TxError::MissingBinding);
        }
        CV_TRY(check_key_binding(*this));
    } else {
        if (kernel_offset) return types::fail(TxError::KernelOffsetBeforeFork);
        // Before the fork binding is voluntary: a transaction that carries
        // all of it is held to it, a partial one is judged without it.
        if (has_full_binding()) CV_TRY(check_key_binding(*this));
    }

    // Both tests run on one output before the next is looked at. A bad sender signature on the
    // first output is therefore reported ahead of a bad range proof on the second.
    for (const crypto::Output& out : outputs) {
        if (!crypto::rangeproof::verify(out.range_proof, out.commit, ctx)) {
            return types::fail(TxError::BadRangeProof);
        }
        if (!out.verify_sender_sig()) return types::fail(TxError::BadOutputSignature);
    }

    for (const crypto::TxKernel& k : kernels) {
        if (!k.verify_signature()) return types::fail(TxError::BadKernelSignature);
    }

    std::vector<Commitment> in_commits;
    in_commits.reserve(inputs.size());
    for (const Input& in : inputs) in_commits.push_back(in.commit);
    std::vector<Commitment> out_commits;
    out_commits.reserve(outputs.size());
    for (const crypto::Output& out : outputs) out_commits.push_back(out.commit);
    const std::optional<Point> expected =
        crypto::kernel::expected_excess(in_commits, out_commits, fee_total, reward_total);
    // check_shape decoded the output commitments but only compared those of the inputs, so an
    // input commitment that is no valid point is refused here.
    if (!expected) return types::fail(TxError::MalformedCommitment);

    std::vector<Bytes32> excesses;
    excesses.reserve(kernels.size());
    for (const crypto::TxKernel& k : kernels) excesses.push_back(k.excess);
    const std::optional<Point> kernel_sum = Commitment::sum(excesses);
    // Every excess decoded in check_shape; kept as a refusal, not an assumption.
    if (!kernel_sum) return types::fail(TxError::BadKernel);

    const std::optional<Point> offset = canonical_times_h(kernel_offset);
    if (!offset) return types::fail(TxError::BadOffset);
    // The excess implied by inputs, outputs, fees and reward must equal the kernels' excesses plus
    // kernel_offset·H. Without `binding` a present kernel_offset was refused above, so the offset
    // term is then the identity.
    if (!(*expected == *kernel_sum + *offset)) return types::fail(TxError::UnbalancedTransaction);
    return {};
}

// all_of is true for an empty list, so a transaction without inputs has full binding as soon as
// its kernels carry both stealth fields. The stealth offset is not asked for, as its absence is
// valid.
bool Transaction::has_full_binding() const noexcept {
    return std::all_of(inputs.begin(), inputs.end(), [](const Input& in) { return in.has_binding(); }) &&
           std::all_of(kernels.begin(), kernels.end(), has_stealth);
}

// One field anywhere is enough, unlike has_full_binding, which wants them all. The answer picks
// the form of the id in txid, so a partly bound transaction is hashed in the bound form.
bool Transaction::has_binding_values() const noexcept {
    if (stealth_offset || kernel_offset) return true;
    for (const Input& in : inputs) {
        if (in.input_key || in.key_sig) return true;
    }
    for (const crypto::TxKernel& k : kernels) {
        if (k.stealth_excess || k.stealth_sig) return true;
    }
    return false;
}

types::Hash256 Transaction::txid() const {
    if (!has_binding_values()) return legacy_txid();

    std::vector<std::array<std::uint8_t, 64>> input_parts;
    input_parts.reserve(inputs.size());
    // Inputs go in sorted while outputs and kernels keep their given order: swapping two inputs
    // leaves the id as it is, swapping two different outputs changes it.
    for (const Input* in : inputs_by_commit(inputs)) {
        input_parts.push_back(concat(in->commit.bytes, in->input_key.value_or(ZERO32)));
    }
    std::vector<std::vector<std::uint8_t>> output_parts;
    output_parts.reserve(outputs.size());
    for (const crypto::Output& out : outputs) output_parts.push_back(out.commitment_bytes());
    std::vector<std::array<std::uint8_t, 64>> kernel_parts;
    kernel_parts.reserve(kernels.size());
    for (const crypto::TxKernel& k : kernels) {
        kernel_parts.push_back(concat(k.message().bytes, k.stealth_excess.value_or(ZERO32)));
    }
    // Named locals because parts keeps views: a view of the temporary that value_or returns would
    // dangle before the hash is taken.
    const Bytes32 stealth = stealth_offset.value_or(ZERO32);
    const Bytes32 offset = kernel_offset.value_or(ZERO32);

    std::vector<ByteView> parts;
    // The 2 is for the offsets, which take a part even when absent: two inputs, three outputs and
    // one kernel make 8 parts.
    parts.reserve(input_parts.size() + output_parts.size() + kernel_parts.size() + 2);
    for (const auto& p : input_parts) parts.emplace_back(p);
    for (const auto& p : output_parts) parts.emplace_back(p);
    for (const auto& p : kernel_parts) parts.emplace_back(p);
    parts.emplace_back(stealth);
    parts.emplace_back(offset);
    return crypto::hash_multi(crypto::tags::TX_BOUND, parts);
}

types::Hash256 Transaction::legacy_txid() const {
    std::vector<std::vector<std::uint8_t>> output_parts;
    output_parts.reserve(outputs.size());
    for (const crypto::Output& out : outputs) output_parts.push_back(out.commitment_bytes());
    std::vector<types::Hash256> kernel_messages;
    kernel_messages.reserve(kernels.size());
    for (const crypto::TxKernel& k : kernels) kernel_messages.push_back(k.message());

    std::vector<ByteView> parts;
    parts.reserve(inputs.size() + outputs.size() + kernels.size());
    // The views point at the commitments inside the transaction, not into the sorted list, so they
    // outlive that temporary.
    for (const Input* in : inputs_by_commit(inputs)) parts.emplace_back(in->commit.bytes);
    for (const auto& p : output_parts) parts.emplace_back(p);
    for (const auto& m : kernel_messages) parts.emplace_back(m.bytes);
    return crypto::hash_multi(crypto::tags::TX, parts);
}

// A spent key that does not decode gives false, just like a wrong signature. The key is passed
// both as a point and as its encoded bytes.
bool Transaction::verify_input_signature(const Input& input, const Bytes32& spent_key) noexcept {
    const std::optional<Point> p = Point::decode(spent_key);
    if (!p) return false;
    return crypto::schnorr::verify(*p, spent_key, crypto::G(), input.message().bytes, input.sig);
}

// An absent field gives false like a bad signature; a caller that must tell the two apart tests
// for presence first.
bool Transaction::verify_input_key(const Input& input, const Bytes32& spent_key) noexcept {
    if (!input.input_key || !input.key_sig) return false;
    return crypto::binding::verify_input_key(input.commit, *input.input_key, spent_key, *input.key_sig);
}

// The sum of the input keys minus the sum of the outputs' ephemeral keys. It uses nothing of the
// kernels, so BodyChecks can carry it as key_left.
types::Result<Point, TxError> key_balance_left(std::span<const Input> inputs, std::span<const crypto::Output> outputs) {
    // The usual case, every key present and decoding, in one pass of
    // several decodes at a time; otherwise the walk below names the first
    // fault in order.
    std::vector<const std::uint8_t*> keys;
    keys.reserve(inputs.size());
    bool complete = true;
    for (const Input& in : inputs) {
        if (!in.input_key) {
            complete = false;
            break;
        }
        keys.push_back(in.input_key->data());
    }
    std::vector<const std::uint8_t*> ephemerals;
    ephemerals.reserve(outputs.size());
    for (const crypto::Output& out : outputs) ephemerals.push_back(out.ephemeral_pk.data());
    if (complete) {
        // decode_sum says that something failed but not which key, so no error is returned here; a
        // failure falls through to the walk, which starts again from the first input.
        const std::optional<Point> k = Point::decode_sum(keys);
        const std::optional<Point> r = k ? Point::decode_sum(ephemerals) : std::nullopt;
        if (k && r) return *k - *r;
    }

    // If the first input's key is malformed and the second's is missing, the pass above stopped at
    // the missing one, yet the walk answers BadInputKey because it meets the first input first.
    Point left;
    for (const Input& in : inputs) {
        if (!in.input_key) return types::fail(TxError::MissingBinding);
        const std::optional<Point> k = Point::decode(*in.input_key);
        if (!k) return types::fail(TxError::BadInputKey);
        left += *k;
    }
    for (const crypto::Output& out : outputs) {
        const std::optional<Point> r = Point::decode(out.ephemeral_pk);
        if (!r) return types::fail(TxError::MalformedOutputKey);
        left -= *r;
    }
    return left;
}

// Errors rank as left side, offset, excesses, then the balance. For example, input keys 7G and 5G
// with an ephemeral key 4G leave 8G, which a stealth offset of 3 and one excess of 5G match.
types::Result<void, TxError> key_balance_finish(const types::Result<Point, TxError>& left,
                                                std::span<const std::optional<Point>> stealth_excesses,
                                                const std::optional<Bytes32>& stealth_offset) {
    if (!left) return types::fail(left.error());
    Scalar s;
    if (stealth_offset) {
        const std::optional<Scalar> parsed = Scalar::from_canonical(*stealth_offset);
        if (!parsed) return types::fail(TxError::BadOffset);
        s = *parsed;
    }
    Point right = Point::mul_base(s);
    for (const std::optional<Point>& e : stealth_excesses) {
        // An empty entry marks an excess that is missing or did not verify. The list may end
        // there, since nothing after it is read.
        if (!e) return types::fail(TxError::BadStealthExcess);
        right += *e;
    }
    if (!(*left == right)) return types::fail(TxError::KeyImbalance);
    return {};
}

types::Result<void, TxError> key_balance(std::span<const Input> inputs, std::span<const crypto::Output> outputs,
                                         std::span<const crypto::TxKernel> kernels,
                                         const std::optional<Bytes32>& stealth_offset) {
    const auto left = key_balance_left(inputs, outputs);
    std::vector<std::optional<Point>> excesses;
    excesses.reserve(kernels.size());
    // An error of the left side or the offset comes before any kernel's.
    const bool offset_ok = !stealth_offset || Scalar::from_canonical(*stealth_offset).has_value();
    // When either is bad, the excesses stay empty and key_balance_finish returns that error before
    // it reads them, which saves the signature checks.
    if (left && offset_ok) {
        for (const crypto::TxKernel& k : kernels) {
            excesses.push_back(k.verified_stealth_excess());
            // The empty entry just added makes key_balance_finish answer BadStealthExcess, so the
            // remaining kernels need no check.
            if (!excesses.back()) break;
        }
    }
    return key_balance_finish(left, excesses, stealth_offset);
}

// Gives the kernel-offset term of the balance to callers outside this namespace block, with a
// non-canonical offset turned into an error and an absent one into the identity.
types::Result<Point, TxError> offset_point_h(const std::optional<Bytes32>& offset) {
    const std::optional<Point> p = canonical_times_h(offset);
    if (!p) return types::fail(TxError::BadOffset);
    return *p;
}

}  // namespace ledger::tx
