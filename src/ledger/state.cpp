/*
 * Applies blocks to the ledger state, undoes them, and checks single transactions against it. A
 * block passes cheap structural rules first, then a walk that lists the costly proof and signature
 * checks, which run on worker threads beside the whole-block sums; balance, coinbase and supply
 * rules follow in order, and only then do the set, the kernel accumulator and the totals move. The
 * error reported is the first in rule order, whatever the thread count. precheck_body can work out
 * the answers that need no state beforehand, and apply_block reuses those that fit. An undo record
 * has to be captured before its block is applied, because rewind restores the entries copied into
 * it.
 */
#include "ledger/state.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <set>

#include "crypto/binding.h"
#include "crypto/kernel.h"
#include "crypto/rangeproof/rangeproof.h"
#include "ledger/workers.h"
#include "types/amount.h"

namespace ledger {
namespace {

using Kind = LedgerError::Kind;
using crypto::Commitment;

// Two forms, so that a rule can return a bare kind or an error that a LedgerError factory has
// filled with numbers or a commitment.
types::Unexpected<LedgerError> fail(Kind kind) { return types::fail(LedgerError::of(kind)); }
types::Unexpected<LedgerError> fail(LedgerError e) { return types::fail(std::move(e)); }

// h < created + maturity, the sum saturating so that a height near the top
// of the range never wraps into "mature".
bool immature(const UtxoEntry& entry, types::Height h, std::uint64_t maturity) noexcept {
    // With a maturity of 10, an output created at height 100 has mature_at 110: a spend at 109 is
    // refused and one at 110 is allowed. If the addition overflows, mature_at becomes UINT64_MAX
    // and every lower height counts as immature.
    std::uint64_t mature_at = 0;
    if (__builtin_add_overflow(entry.height, maturity, &mature_at)) mature_at = UINT64_MAX;
    return h < mature_at;
}

// An overflowing sum counts as over the cap, since the wrapped total could look small. Landing
// exactly on the cap is allowed; one unit more is not.
bool exceeds_cap(std::uint64_t minted, std::uint64_t subsidy) noexcept {
    std::uint64_t total = 0;
    return __builtin_add_overflow(minted, subsidy, &total) || total > types::MAX_SUPPLY_DARKS;
}

// Two fees of 2^63 add up to 0 here. From the binding fork on, apply_block also refuses a body
// whose fees overflow, so for a block it accepts there this value is the true sum.
std::uint64_t fee_sum(const BlockBody& body) noexcept {
    std::uint64_t sum = 0;
    for (const auto& k : body.kernels) sum += k.fee_darks;  // modulo 2^64, as the reward rule takes it
    return sum;
}

// Keeps the order of the body's outputs; the expected excess, the supply sum and the undo record
// all take their list from here.
std::vector<Commitment> output_commitments(const BlockBody& body) {
    std::vector<Commitment> out;
    out.reserve(body.outputs.size());
    for (const auto& o : body.outputs) out.push_back(o.commit);
    return out;
}

// Adds every kernel's excess to a copy of the accumulator. The same as one
// KernelAccumulator::add per kernel, but the running sum is decoded and
// encoded once per block instead of once per kernel.
std::optional<KernelAccumulator> with_excesses(const KernelAccumulator& acc,
                                               std::span<const crypto::TxKernel> kernels) {
    // The caller's accumulator is only read. If its sum or one of the excesses does not decode,
    // the result is empty and nothing of the partial sum gets out.
    auto sum = crypto::Point::decode(acc.sum);
    if (!sum) return std::nullopt;
    for (const auto& k : kernels) {
        const auto point = crypto::Point::decode(k.excess);
        if (!point) return std::nullopt;
        *sum += *point;
    }
    KernelAccumulator next = acc;
    next.sum = sum->encode();
    // Every kernel counts, the coinbase included: a count of 10 and a block of three kernels gives
    // 13.
    next.count += kernels.size();
    return next;
}

// The signature and proof checks of a block, in rule order.
enum class CheckKind : std::uint8_t {
    // A new kind needs a case in kind_of, known_answer and passes, and in the loop of
    // precheck_body that copies the verdicts out. Without one, the first three fall to their last
    // return: the wrong error kind, no known answer, and a check that fails.
    KernelShape,
    KernelSignature,
    OutputDecodes,
    RangeProof,
    SenderSignature,
    InputSignature,
    InputKeySignature,
};

struct Check {
    CheckKind kind;
    std::size_t item;                   // index into the body's kernels, outputs or inputs
    // Borrowed, and null for kernels and outputs. In apply_block it points into the set's entry,
    // in precheck_body into the result's input_keys, so neither may change until the checks have
    // run.
    const crypto::Bytes32* spent_key;  // inputs: the spent output's one-time key
};

Kind kind_of(CheckKind c) noexcept {
    switch (c) {
        case CheckKind::KernelShape: return Kind::InvalidKernel;
        case CheckKind::KernelSignature: return Kind::InvalidKernelSignature;
        case CheckKind::OutputDecodes: return Kind::MalformedOutput;
        case CheckKind::RangeProof: return Kind::InvalidRangeProof;
        case CheckKind::SenderSignature: return Kind::InvalidSenderSignature;
        case CheckKind::InputSignature: return Kind::InvalidInputSignature;
        case CheckKind::InputKeySignature: return Kind::InvalidInputKeySignature;
    }
    // Reached only by a value outside the enum, as each enumerator returns above.
    return Kind::InvalidKernelSignature;
}

// The answer `known` holds for check c; Unknown when it holds none, and for
// an input checked against another key than the one it spends.
std::uint8_t known_answer(const BodyChecks* known, const Check& c) noexcept {
    // Unknown tells run_checks to do the work itself, so running without known answers is the same
    // path with nothing to skip.
    if (known == nullptr) return BodyChecks::Unknown;
    switch (c.kind) {
        case CheckKind::KernelShape: return known->kernel_shape[c.item];
        case CheckKind::KernelSignature: return known->kernel_sig[c.item];
        case CheckKind::OutputDecodes: return known->output_decodes[c.item];
        case CheckKind::RangeProof: return known->range_proof[c.item];
        case CheckKind::SenderSignature: return known->sender_sig[c.item];
        case CheckKind::InputSignature:
        case CheckKind::InputKeySignature: {
            const auto& key = known->input_keys[c.item];
            // The stored signature answers hold only for the key they were verified against. The
            // set's entry decides which key counts now; with no stored key, or another one, the
            // check is run again.
            if (!key || *key != *c.spent_key) return BodyChecks::Unknown;
            return c.kind == CheckKind::InputSignature ? known->input_sig[c.item] : known->input_key_sig[c.item];
        }
    }
    return BodyChecks::Unknown;
}

// Runs one check from scratch. It only reads the body, so several workers can call it at once for
// different checks; ctx matters to range proofs alone.
bool passes(const BlockBody& body, const Check& c, std::string_view ctx) {
    switch (c.kind) {
        case CheckKind::KernelShape: return body.kernels[c.item].check_shape();
        case CheckKind::KernelSignature: return body.kernels[c.item].verify_signature();
        case CheckKind::OutputDecodes: {
            const auto& o = body.outputs[c.item];
            // Both the commitment and the one-time key must be valid points; an output with only
            // one of them readable is malformed.
            return o.commit.decode() && crypto::Point::decode(o.output_pk);
        }
        case CheckKind::RangeProof: {
            const auto& o = body.outputs[c.item];
            return crypto::rangeproof::verify(o.range_proof, o.commit, ctx);
        }
        case CheckKind::SenderSignature: return body.outputs[c.item].verify_sender_sig();
        case CheckKind::InputSignature:
            return tx::Transaction::verify_input_signature(body.inputs[c.item], *c.spent_key);
        case CheckKind::InputKeySignature: return tx::Transaction::verify_input_key(body.inputs[c.item], *c.spent_key);
    }
    return false;
}

// Proofs per batch at most, and signatures per task.
constexpr std::size_t MAX_PROOF_BATCH = 64;
// Covers every listed check that is not a range proof, and the stealth excesses as well. 40 such
// checks become tasks of 16, 16 and 8.
constexpr std::size_t SIGNATURE_CHUNK = 16;

// The answer of every check in `checks`: BodyChecks::Passed, Failed, or
// Unknown for one not run because it comes after a failure. Answers in
// `known` are taken as they are. Range proofs go in batches (one
// multiscalar sum each); a batch that fails is checked again proof by proof
// to find which. Tasks whose checks all come after a failure already found
// are skipped: their answers cannot change the first failure. That first
// failure is the same for every thread count.
//
// `ahead` are the sums of the later whole-block rules, pure functions of
// the body and the set that the caller consumes in rule order afterwards;
// they share the workers, and are dropped once a check has failed.
std::vector<std::uint8_t> run_checks(const BlockBody& body, const std::vector<Check>& checks, std::string_view ctx,
                                     std::size_t threads, std::span<const std::function<void()>> ahead,
                                     const BodyChecks* known) {
    // Both lists hold positions in `checks` and are filled in ascending order. The skipping below
    // depends on that: when the first position of a task lies after a failure, so do all its
    // others.
    std::vector<std::size_t> proofs;
    std::vector<std::size_t> signatures;
    std::vector<std::pair<std::size_t, std::uint8_t>> answered;
    for (std::size_t i = 0; i < checks.size(); ++i) {
        if (const std::uint8_t a = known_answer(known, checks[i]); a != BodyChecks::Unknown) {
            answered.emplace_back(i, a);
            continue;
        }
        (checks[i].kind == CheckKind::RangeProof ? proofs : signatures).push_back(i);
    }
    // A thread count of 0 is taken as 1, which also keeps the division below defined.
    const std::size_t workers = std::max<std::size_t>(threads, 1);
    // Shares the proofs evenly, rounded up, within the limit. 100 proofs on 4 workers give batches
    // of 25; 1000 on 4 would give 250 and are cut to 64, so there are more tasks than workers. No
    // proofs give a batch size of 1 and no task.
    const std::size_t batch = std::clamp<std::size_t>((proofs.size() + workers - 1) / workers, 1, MAX_PROOF_BATCH);
    // Every task is one of `ahead` or a run of positions in one of the two
    // lists; the dearer ones are handed out first.
    struct Task {
        // Null marks a task from `ahead`, with begin as its index there. Otherwise begin and end
        // bound a half-open range of the list, whose elements are in turn positions in `checks`.
        const std::vector<std::size_t>* list;
        std::size_t begin;
        std::size_t end;
    };
    std::vector<Task> tasks;
    for (std::size_t a = 0; a < ahead.size(); ++a) tasks.push_back({nullptr, a, a + 1});
    for (std::size_t b = 0; b < proofs.size(); b += batch)
        tasks.push_back({&proofs, b, std::min(proofs.size(), b + batch)});
    for (std::size_t b = 0; b < signatures.size(); b += SIGNATURE_CHUNK) {
        tasks.push_back({&signatures, b, std::min(signatures.size(), b + SIGNATURE_CHUNK)});
    }

    // 0 = not run, 1 = passed, 2 = failed; each worker writes its own slots.
    std::vector<std::uint8_t> verdict(checks.size(), BodyChecks::Unknown);
    // SIZE_MAX means no failure so far and is greater than any position, so the comparisons need
    // no special case. The value only ever goes down.
    std::atomic<std::size_t> earliest_failure{SIZE_MAX};
    auto record_failure = [&](std::size_t at) {
        verdict[at] = BodyChecks::Failed;
        // A failed exchange reloads `seen`, so the loop ends once this position is stored or a
        // smaller one is already there. If two workers fail at 7 and 3, 3 remains whichever of
        // them comes first.
        std::size_t seen = earliest_failure.load();
        while (at < seen && !earliest_failure.compare_exchange_weak(seen, at)) {
        }
    };
    // Known answers are entered before any task starts, so a known failure already prunes the
    // work. With one at position 5, tasks that begin after 5 and all of `ahead` are skipped, while
    // unanswered checks before 5 still run, as one of them may be the true first failure.
    for (const auto& [at, a] : answered) {
        if (a == BodyChecks::Failed) {
            record_failure(at);
        } else {
            verdict[at] = BodyChecks::Passed;
        }
    }
    auto one_by_one = [&](const Task& t) {
        for (std::size_t k = t.begin; k < t.end; ++k) {
            const std::size_t at = (*t.list)[k];
            // Only positions after the failure may be skipped. Leaving the loop here keeps the
            // remaining slots Unknown, and since the list ascends they all lie after that failure.
            if (at > earliest_failure.load()) return;
            if (!passes(body, checks[at], ctx)) {
                record_failure(at);
                return;
            }
            verdict[at] = BodyChecks::Passed;
        }
    };
    run_tasks(tasks.size(), workers, [&](std::size_t i) {
        const Task& t = tasks[i];
        if (t.list == nullptr) {
            // With no failure recorded this test holds for every `ahead` task, so a run without
            // failures has filled all the sums. After a failure some may still be empty, and the
            // caller must not read them.
            if (earliest_failure.load() == SIZE_MAX) ahead[t.begin]();
            return;
        }
        if ((*t.list)[t.begin] > earliest_failure.load()) return;
        // A lone proof goes straight to the single check, because a failed batch of one would only
        // verify the same proof twice.
        if (t.list == &proofs && t.end - t.begin > 1) {
            std::vector<crypto::rangeproof::BatchItem> items;
            items.reserve(t.end - t.begin);
            for (std::size_t k = t.begin; k < t.end; ++k) {
                const auto& o = body.outputs[checks[proofs[k]].item];
                items.push_back({o.range_proof, &o.commit});
            }
            // A failed batch falls through to one_by_one. With proofs at positions 4, 7 and 10 and
            // a bad one at 7, position 4 ends as passed, 7 as failed, and 10 stays Unknown.
            if (crypto::rangeproof::verify_batch(items, ctx)) {
                for (std::size_t k = t.begin; k < t.end; ++k) verdict[proofs[k]] = BodyChecks::Passed;
                return;
            }
        }
        one_by_one(t);
    });
    return verdict;
}

// The position in `checks` of the first check that fails, or none. A check
// not run comes after a failed one, so the walk meets the failure first.
std::optional<std::size_t> first_failed_check(const BlockBody& body, const std::vector<Check>& checks,
                                              std::string_view ctx, std::size_t threads,
                                              std::span<const std::function<void()>> ahead, const BodyChecks* known) {
    const std::vector<std::uint8_t> verdict = run_checks(body, checks, ctx, threads, ahead, known);
    for (std::size_t i = 0; i < checks.size(); ++i) {
        if (verdict[i] != BodyChecks::Passed) return i;
    }
    return std::nullopt;
}

// The accumulator after a block whose kernel excesses sum to `total`: the
// same as with_excesses, the group sum being the same in any order.
std::optional<KernelAccumulator> with_excess_total(const KernelAccumulator& acc,
                                                   const std::optional<crypto::Point>& total, std::size_t count) {
    auto sum = crypto::Point::decode(acc.sum);
    // An empty total means that some excess of the block did not decode; it gives the same empty
    // result as with_excesses would.
    if (!sum || !total) return std::nullopt;
    KernelAccumulator next = acc;
    next.sum = (*sum + *total).encode();
    // The point sum does not tell how many kernels went into it, so the caller passes the count
    // separately.
    next.count += count;
    return next;
}

// Leaves the accumulator out, so the sum can be taken before the state the block will extend is
// known; with_excess_total joins the two later.
std::optional<crypto::Point> excess_total(std::span<const crypto::TxKernel> kernels) {
    crypto::Point sum;
    for (const auto& k : kernels) {
        const auto point = crypto::Point::decode(k.excess);
        if (!point) return std::nullopt;
        sum += *point;
    }
    return sum;
}

// Whether `known` was worked out for this body at this height under these
// rules; answers for anything else are not used.
bool fits(const BodyChecks& known, const BlockBody& body, types::Height h, bool binding, std::string_view ctx) {
    // The size comparisons are what keep known_answer in range, since it indexes these lists by
    // the body's item numbers. The stealth excesses are compared only when the sums are present,
    // because otherwise apply_block works out its own.
    const std::size_t nk = body.kernels.size();
    const std::size_t no = body.outputs.size();
    const std::size_t ni = body.inputs.size();
    return known.height == h && known.binding == binding && known.ctx == ctx && known.kernel_shape.size() == nk &&
           known.kernel_sig.size() == nk && known.output_decodes.size() == no && known.range_proof.size() == no &&
           known.sender_sig.size() == no && known.input_keys.size() == ni && known.input_sig.size() == ni &&
           known.input_key_sig.size() == ni && (!known.sums || known.stealth_excesses.size() == (binding ? nk : 0));
}

struct Totals {
    // The totals as they would be after the block. They stay apart from the state so that the
    // supply equation can be tested on them before anything is stored.
    std::uint64_t minted;
    std::uint64_t burned;
};

// Fees are burned while blocks mint a subsidy; once the subsidy is 0 the
// coinbase collects them instead and neither total moves.
types::Result<Totals, LedgerError> new_totals(std::uint64_t minted, std::uint64_t burned, std::uint64_t subsidy,
                                              std::uint64_t fees) {
    // With a subsidy of 50 and fees of 3, minted goes from 1000 to 1050 and burned from 20 to 23.
    // With a subsidy of 0 both stay as they are, since the fees only change hands through the
    // coinbase reward.
    if (subsidy == 0) return Totals{minted, burned};
    Totals t{};
    if (__builtin_add_overflow(minted, subsidy, &t.minted) || __builtin_add_overflow(burned, fees, &t.burned)) {
        return fail(Kind::Overflow);
    }
    return t;
}

}  // namespace

// `first` holds what the coinbase claims and `second` what the schedule gives; message() prints
// them in that order, so swapping the arguments would reverse the text.
LedgerError LedgerError::reward_mismatch(std::uint64_t got, std::uint64_t expected) {
    LedgerError e = of(Kind::RewardMismatch);
    e.first = got;
    e.second = expected;
    return e;
}

// The commitment is kept as hex text, so the error stays readable after the block body it came
// from is gone.
LedgerError LedgerError::missing_input(const Commitment& c) {
    LedgerError e = of(Kind::MissingInput);
    e.commitment = c.to_hex();
    return e;
}

LedgerError LedgerError::duplicate_output(const Commitment& c) {
    LedgerError e = of(Kind::DuplicateOutput);
    e.commitment = c.to_hex();
    return e;
}

// `first` is the height the output was created at, `second` the height of the attempted spend.
LedgerError LedgerError::immature_coinbase(std::uint64_t created, std::uint64_t spent_at) {
    LedgerError e = of(Kind::ImmatureCoinbase);
    e.first = created;
    e.second = spent_at;
    return e;
}

LedgerError LedgerError::kernel_locked(std::uint64_t lock_height) {
    LedgerError e = of(Kind::KernelLocked);
    e.first = lock_height;
    return e;
}

LedgerError LedgerError::coinbase_height_mismatch(std::uint64_t bound, std::uint64_t height) {
    LedgerError e = of(Kind::CoinbaseHeightMismatch);
    e.first = bound;
    e.second = height;
    return e;
}

LedgerError LedgerError::coinbase_output_count(std::uint64_t count) {
    LedgerError e = of(Kind::CoinbaseOutputCount);
    e.first = count;
    return e;
}

// Keeps the position beside the nested error, so that message() can say which transaction failed
// and then append that error's own text.
LedgerError LedgerError::in_tx(std::size_t index, tx::TxError error) {
    LedgerError e = of(Kind::Tx);
    e.index = index;
    e.tx_error = error;
    return e;
}

LedgerError LedgerError::supply(SupplyError error) {
    LedgerError e = of(Kind::Supply);
    e.supply_error = error;
    return e;
}

LedgerError LedgerError::binding(tx::TxError error) {
    LedgerError e = of(Kind::Binding);
    e.tx_error = error;
    return e;
}

// Kinds whose text carries numbers, a commitment or a nested error read fields that only their
// factories set. Building such a kind from its bare value would print whatever the fields hold by
// default.
std::string LedgerError::message() const {
    using std::to_string;
    switch (kind) {
        case Kind::EmptyBlock: return "block contains no transactions";
        case Kind::MissingCoinbase: return "first transaction must be the coinbase";
        case Kind::CoinbaseNotFirst: return "coinbase must be the first transaction";
        case Kind::MultipleCoinbase: return "more than one coinbase in block";
        case Kind::CoinbaseInMempool: return "coinbase transaction offered to the mempool";
        case Kind::RewardMismatch:
            return "block reward " + to_string(first) + " does not match consensus schedule " + to_string(second);
        // The figure in this text is fixed, while exceeds_cap tests types::MAX_SUPPLY_DARKS; a
        // change to that constant has to be made here too.
        case Kind::MintExceedsCap: return "minting this block would exceed the 90,000,000 CORVA hard cap";
        case Kind::MissingInput: return "input " + commitment + " does not exist in the UTXO set";
        case Kind::DoubleSpend: return "double spend within block";
        case Kind::DuplicateOutput: return "duplicate output commitment " + commitment;
        case Kind::ImmatureCoinbase:
            return "immature coinbase: created at " + to_string(first) + ", spend attempted at " + to_string(second);
        case Kind::KernelLocked: return "kernel locked until height " + to_string(first);
        case Kind::MalformedKernelExcess: return "malformed kernel excess";
        case Kind::NotCanonical: return "block body is not in canonical order";
        case Kind::SizeLimits: return "block exceeds aggregate size limits";
        case Kind::MalformedOutput: return "malformed output";
        case Kind::InvalidRangeProof: return "invalid range proof";
        case Kind::InvalidKernel: return "invalid kernel";
        case Kind::InvalidKernelSignature: return "invalid kernel signature";
        case Kind::InvalidSenderSignature: return "invalid output sender signature";
        case Kind::InvalidInputSignature: return "invalid input signature";
        case Kind::Unbalanced: return "aggregate block does not balance";
        case Kind::CoinbaseHeightMismatch:
            return "coinbase kernel bound to height " + to_string(first) + ", block is at " + to_string(second);
        case Kind::CoinbaseOutputCount:
            return "block has " + to_string(first) + " coinbase output(s), expected exactly 1";
        case Kind::Overflow: return "arithmetic overflow";
        case Kind::Tx: return "transaction " + to_string(index) + ": " + std::string(tx::message(tx_error));
        case Kind::Supply: return "supply: " + std::string(utxo::message(supply_error));
        case Kind::Binding: return "binding: " + std::string(tx::message(tx_error));
        case Kind::InvalidInputKeySignature: return "invalid input key signature";
        case Kind::CoinbaseNotOpening: return "coinbase output does not open to the coinbase amount";
        case Kind::FeeOutOfRange: return "kernel fee out of range";
    }
    return "unknown ledger error";
}

LedgerState LedgerState::for_network(types::NetworkId network) {
    // One index selects the network's row in all three tables, so each table needs an entry for
    // every network, in the same order. All other fields keep their defaults.
    const std::size_t i = types::index(network);
    LedgerState s;
    s.coinbase_maturity = COINBASE_MATURITY[i];
    s.binding_fork_height = BINDING_FORK_HEIGHT[i];
    s.size_fork_height = SIZE_FORK_HEIGHT[i];
    return s;
}

types::Result<void, LedgerError> LedgerState::apply_block(const BlockBody& given, types::Height h,
                                                          std::uint64_t subsidy, std::string_view ctx) {
    // The shorter overloads only fill in defaults, here the thread count and below the absent
    // known answers, so each call ends in the same rule sequence.
    return apply_block(given, h, subsidy, ctx, check_threads());
}

types::Result<void, LedgerError> LedgerState::apply_block(const BlockBody& given, types::Height h,
                                                          std::uint64_t subsidy, std::string_view ctx,
                                                          std::size_t threads) {
    return apply_block(given, h, subsidy, ctx, threads, nullptr);
}

types::Result<void, LedgerError> LedgerState::apply_block(const BlockBody& given, types::Height h,
                                                          std::uint64_t subsidy, std::string_view ctx,
                                                          std::size_t threads, const BodyChecks* known) {
    const bool binding = h >= binding_fork_height;

    // Below the binding fork a bound body counts as unbound: its binding
    // fields are neither verified nor used. The caller's body is untouched.
    std::optional<BlockBody> legacy;
    // The stripped copy lives as long as the call, because `body`, the listed checks and the sum
    // tasks all refer to it. precheck_body strips in the same way, so its answers describe this
    // same form.
    if (!binding && given.is_bound()) legacy = aggregate::without_binding(given);
    const BlockBody& body = legacy ? *legacy : given;
    // Answers that do not fit are dropped as a whole and are not an error: the block is then
    // checked in full, which costs time but gives the same result.
    if (known != nullptr && !fits(*known, body, h, binding, ctx)) known = nullptr;

    if (body.outputs.empty()) return fail(Kind::EmptyBlock);
    if (body.kernels.empty()) return fail(Kind::MissingCoinbase);
    if (!body.is_canonical()) return fail(Kind::NotCanonical);

    const SizeLimits& limits = size_limits_at(h);
    if (body.inputs.size() > limits.max_inputs || body.outputs.size() > limits.max_outputs ||
        body.kernels.size() > limits.max_kernels) {
        return fail(Kind::SizeLimits);
    }
    // The payload limit starts at the size fork, whereas the count limits above apply at every
    // height with the values size_limits_at gives for it.
    if (h >= size_fork_height) {
        for (const auto& o : body.outputs) {
            if (o.payload.size() > limits.max_payload) return fail(Kind::SizeLimits);
        }
    }

    // Only decides which leaves the set caches; every root names its own
    // version, so this is not undone when a later rule fails.
    utxo.set_leaf_v2(coinbase_leaves_at(h));

    // Points at the last coinbase kernel seen. It is used only after the count below is known to
    // be exactly 1, so it is then set and unambiguous.
    const crypto::TxKernel* coinbase = nullptr;
    std::size_t coinbase_kernels = 0;
    for (const auto& k : body.kernels) {
        if (k.feature == crypto::KernelFeature::Coinbase) {
            ++coinbase_kernels;
            coinbase = &k;
        }
    }
    if (coinbase_kernels != 1) return fail(Kind::MissingCoinbase);

    const std::uint64_t fees = fee_sum(body);
    // With a subsidy of 50 and fees of 3 the coinbase must claim 50; with a subsidy of 0 it must
    // claim the 3. new_totals splits on the same condition, so fees are either burned or paid out,
    // never both.
    const std::uint64_t reward = subsidy > 0 ? subsidy : fees;
    if (coinbase->reward_darks != reward) {
        return fail(LedgerError::reward_mismatch(coinbase->reward_darks, reward));
    }
    // For a coinbase kernel the lock height is not a lower bound but must equal the block's
    // height, so the same kernel cannot serve at another height. The walk below therefore tests
    // locks on plain kernels only.
    if (coinbase->lock_height != h) {
        return fail(LedgerError::coinbase_height_mismatch(coinbase->lock_height, h));
    }
    if (exceeds_cap(minted, subsidy)) return fail(Kind::MintExceedsCap);

    // fee_sum wraps silently, so from the fork on each fee is bounded and the sum is taken again
    // with overflow detection. Past this loop `fees` is the exact sum.
    if (binding) {
        std::uint64_t running = 0;
        for (const auto& k : body.kernels) {
            if (k.fee_darks > types::MAX_SUPPLY_DARKS || __builtin_add_overflow(running, k.fee_darks, &running)) {
                return fail(Kind::FeeOutOfRange);
            }
        }
    }

    // The rules of each kernel, output and input in two passes. The walk
    // applies the cheap ones in order and lists the decodes, signature and
    // proof checks it passes on the way,
    // stopping at the first cheap failure; the listed checks then run on the
    // workers. The error is the one the rule order meets first: a failed
    // check listed before the cheap failure, otherwise the cheap failure.
    std::vector<Check> checks;
    checks.reserve(body.kernels.size() + 2 * body.outputs.size() + 2 * body.inputs.size());
    // Finds double spends during the walk; being ordered, it also yields the ascending list that
    // the set's sum and the removals use later.
    std::set<Commitment> spent;
    const std::optional<LedgerError> walk_error = [&]() -> std::optional<LedgerError> {
        for (std::size_t i = 0; i < body.kernels.size(); ++i) {
            const auto& k = body.kernels[i];
            // Listed before the lock test, so a kernel's own signature outranks its lock. If
            // kernel 0 has a bad signature and kernel 1 is locked, the signature is reported; if
            // kernel 0 is locked, kernel 1 is never listed and the lock is reported.
            checks.push_back({CheckKind::KernelShape, i, nullptr});
            checks.push_back({CheckKind::KernelSignature, i, nullptr});
            if (k.feature == crypto::KernelFeature::Plain && k.lock_height > h) {
                return LedgerError::kernel_locked(k.lock_height);
            }
        }
        std::set<Commitment> seen_outputs;
        for (std::size_t i = 0; i < body.outputs.size(); ++i) {
            const auto& o = body.outputs[i];
            checks.push_back({CheckKind::OutputDecodes, i, nullptr});
            checks.push_back({CheckKind::RangeProof, i, nullptr});
            checks.push_back({CheckKind::SenderSignature, i, nullptr});
            // Tested against the set as it stands before the block. A commitment that this block
            // spends is still in there, so creating it again in the same block is refused as a
            // duplicate.
            if (!seen_outputs.insert(o.commit).second || utxo.contains(o.commit)) {
                return LedgerError::duplicate_output(o.commit);
            }
        }
        for (std::size_t i = 0; i < body.inputs.size(); ++i) {
            const auto& in = body.inputs[i];
            if (!spent.insert(in.commit).second) return LedgerError::of(Kind::DoubleSpend);
            // Looks only at the set before the block, so an input that names an output created in
            // this same block is reported as missing.
            const UtxoEntry* entry = utxo.get(in.commit);
            if (entry == nullptr) return LedgerError::missing_input(in.commit);
            if (entry->is_coinbase && immature(*entry, h, coinbase_maturity)) {
                return LedgerError::immature_coinbase(entry->height, h);
            }
            // Unlike kernels and outputs, an input is listed only after its cheap rules, since its
            // checks need the key from the entry. The pointer holds because the set is not changed
            // before the checks are done.
            checks.push_back({CheckKind::InputSignature, i, &entry->output_pk});
            if (binding) checks.push_back({CheckKind::InputKeySignature, i, &entry->output_pk});
        }
        return std::nullopt;
    }();
    // The sums of the whole-block rules after them do not depend on the
    // checks' answers; they are worked out beside them and taken up below
    // in rule order.
    std::vector<Commitment> input_commits;
    input_commits.reserve(body.inputs.size());
    for (const auto& in : body.inputs) input_commits.push_back(in.commit);
    const std::vector<Commitment> output_commits = output_commitments(body);
    const std::vector<Commitment> spent_ascending(spent.begin(), spent.end());
    std::uint64_t rewards = 0;
    for (const auto& k : body.kernels) rewards += k.reward_darks;  // modulo 2^64
    // The outer optional tells whether the value was worked out at all, the inner result whether
    // the key balance itself could be formed.
    std::optional<types::Result<crypto::Point, tx::TxError>> key_left;
    std::vector<std::optional<crypto::Point>> stealth_excesses(binding ? body.kernels.size() : 0);
    std::optional<crypto::Point> expected;
    std::optional<crypto::Bytes32> kernel_sum;
    std::optional<KernelAccumulator> accumulated;
    std::optional<crypto::Point> supply_sum;
    std::vector<std::function<void()>> ahead;
    // The caller's sums replace all the `ahead` tasks. Only the accumulator and the supply sum
    // depend on the present state, so just these two are completed here, from totals that were
    // taken without it.
    if (!walk_error && known != nullptr && known->sums) {
        key_left = known->key_left;
        stealth_excesses = known->stealth_excesses;
        expected = known->expected;
        kernel_sum = known->kernel_sum;
        accumulated = with_excess_total(kernels, known->excess_total, body.kernels.size());
        // Running sum minus what is spent plus what is created gives the sum after the block. If
        // one of the three is absent, supply_sum stays empty and the supply rule below refuses the
        // block.
        if (const auto before = utxo.commitment_sum(); before && known->spent_total && known->created_total) {
            supply_sum = *before - *known->spent_total + *known->created_total;
        }
    } else if (!walk_error) {
        // After a walk error `ahead` stays empty: the call will return an error in any case, so no
        // sum would be read.
        if (binding) {
            // The key balance's stealth signatures are most of its cost;
            // they go to the workers in chunks.
            ahead.emplace_back([&] { key_left.emplace(tx::key_balance_left(body.inputs, body.outputs)); });
            for (std::size_t at = 0; at < body.kernels.size(); at += SIGNATURE_CHUNK) {
                // `at` is captured by value because the loop moves on before the task runs. Each
                // task writes its own slots of a vector that is already sized: 20 kernels give 0
                // to 15 and 16 to 19.
                ahead.emplace_back([&, at] {
                    for (std::size_t k = at; k < std::min(body.kernels.size(), at + SIGNATURE_CHUNK); ++k) {
                        stealth_excesses[k] = body.kernels[k].verified_stealth_excess();
                    }
                });
            }
        }
        ahead.emplace_back(
            [&] { expected = crypto::kernel::expected_excess(input_commits, output_commits, fees, rewards); });
        ahead.emplace_back([&] {
            kernel_sum = BlockBody::kernel_excess_sum(body.kernels);
            accumulated = with_excesses(kernels, body.kernels);
        });
        ahead.emplace_back([&] { supply_sum = utxo.sum_after(spent_ascending, output_commits); });
    }
    if (const auto failed = first_failed_check(body, checks, ctx, threads, ahead, known)) {
        return fail(LedgerError::of(kind_of(checks[*failed].kind)));
    }
    if (walk_error) return fail(*walk_error);

    if (binding) {
        // NOLINTNEXTLINE(bugprone-unchecked-optional-access) with no failed check every `ahead` task ran.
        if (auto balanced = tx::key_balance_finish(*key_left, stealth_excesses, body.stealth_offset); !balanced) {
            return fail(LedgerError::binding(balanced.error()));
        }
    }
    if (!expected) return fail(Kind::MalformedOutput);

    if (!kernel_sum) return fail(Kind::MalformedKernelExcess);
    // The block balances when its kernel excesses plus this offset point equal the excess expected
    // from the inputs, outputs, fees and rewards. The same point goes into the accumulator further
    // down, so both equations count the same shift.
    const auto offset = tx::offset_point_h(body.kernel_offset);
    if (!offset) return fail(LedgerError::binding(offset.error()));
    const auto kernel_point = crypto::Point::decode(*kernel_sum);
    if (!kernel_point) return fail(Kind::MalformedKernelExcess);
    if (!(*kernel_point + *offset == *expected)) return fail(Kind::Unbalanced);

    const crypto::Output* coinbase_output = nullptr;
    std::uint64_t coinbase_outputs = 0;
    for (const auto& o : body.outputs) {
        if (o.features == crypto::OutputFeature::Coinbase) {
            ++coinbase_outputs;
            coinbase_output = &o;
        }
    }
    // Checked before the opening below, which uses the pointer and needs it to name the only
    // coinbase output.
    if (coinbase_outputs != 1) return fail(LedgerError::coinbase_output_count(coinbase_outputs));

    // The coinbase output must commit to exactly the reward with the blinding
    // of the coinbase excess, so the reward cannot be split into hidden value.
    if (binding) {
        const auto c = coinbase_output->commit.decode();
        if (!c) return fail(Kind::MalformedOutput);
        const auto x = crypto::Point::decode(coinbase->excess);
        // Taking the public reward off the commitment must leave exactly the coinbase excess. With
        // a reward of 5, an output that commits to 7 would leave a value part of 2 and fail.
        if (!x || !(*c - crypto::commit::commit_public_value(reward) == *x)) {
            return fail(Kind::CoinbaseNotOpening);
        }
    }

    std::optional<KernelAccumulator>& next_kernels = accumulated;
    // Adds to the local accumulator through the alias. The state's own `kernels` is untouched
    // until all rules have passed.
    if (!next_kernels || !next_kernels->add_offset(*offset)) return fail(Kind::MalformedKernelExcess);

    const auto totals = new_totals(minted, burned, subsidy, fees);
    if (!totals) return fail(totals.error());

    // The supply check before anything changes costs only this block's own
    // commitments, thanks to the set's running sum.
    const std::optional<crypto::Point>& sum = supply_sum;
    if (!sum) return fail(LedgerError::supply(SupplyError::MalformedCommitment));
    // Uses the accumulator and totals as they would be after the block, so a failure here returns
    // with nothing to undo.
    if (auto holds = utxo::supply_equation_holds(*sum, next_kernels->sum, totals->minted, totals->burned); !holds) {
        return fail(LedgerError::supply(holds.error()));
    }

    // Has to come before the first removal, because it copies the spent entries out of the set;
    // rewind below relies on it.
    auto undo = capture_undo(body);
    if (!undo) return fail(std::move(undo).error());

    // Both branches take out the spent entries and add the created ones; they differ in who
    // supplies the change to the running sum. The walk has already made sure that each spent key
    // is present and each created key is new.
    if (known != nullptr && known->sums && known->spent_total && known->created_total) {
        // The body's sums were taken before the call: the set moves its
        // running sum by them and decodes no key here.
        std::vector<std::pair<Commitment, UtxoEntry>> created;
        created.reserve(body.outputs.size());
        for (const auto& o : body.outputs) {
            created.emplace_back(o.commit, entry_of(o, h));
        }
        utxo.apply_summed(spent_ascending, created, *known->spent_total, *known->created_total);
    } else {
        for (const auto& c : spent_ascending) utxo.remove(c);
        for (const auto& o : body.outputs) {
            utxo.insert(o.commit, entry_of(o, h));
        }
    }
    kernels = *next_kernels;
    minted = totals->minted;
    burned = totals->burned;
    tx_count += body.kernels.size();
    height = h;

    // Tests the set as it now stands, not the sum predicted for it. On failure the undo record
    // puts back entries, accumulator, totals and height, so a refused block leaves no trace in
    // them.
    if (auto holds = utxo::verify_supply_invariant(utxo, kernels.sum, minted, burned); !holds) {
        rewind(*undo);
        return fail(LedgerError::supply(holds.error()));
    }
    return {};
}

// Needs no LedgerState, so it can run while earlier blocks are still being applied. It judges none
// of the cheap rules; apply_block applies those itself even when it is given these answers.
BodyChecks precheck_body(const BlockBody& given, types::Height h, bool binding, std::string_view ctx,
                         std::span<const std::optional<crypto::Bytes32>> input_keys, std::size_t threads) {
    std::optional<BlockBody> legacy;
    if (!binding && given.is_bound()) legacy = aggregate::without_binding(given);
    const BlockBody& body = legacy ? *legacy : given;
    const std::size_t nk = body.kernels.size();
    const std::size_t no = body.outputs.size();
    const std::size_t ni = body.inputs.size();

    BodyChecks out;
    out.height = h;
    out.binding = binding;
    out.ctx = std::string(ctx);
    out.kernel_shape.assign(nk, BodyChecks::Unknown);
    out.kernel_sig.assign(nk, BodyChecks::Unknown);
    out.output_decodes.assign(no, BodyChecks::Unknown);
    out.range_proof.assign(no, BodyChecks::Unknown);
    out.sender_sig.assign(no, BodyChecks::Unknown);
    out.input_keys.assign(ni, std::nullopt);
    // Keys are taken only if there is one slot per input. Otherwise all stay empty, no input check
    // is listed, and apply_block verifies those signatures itself.
    if (input_keys.size() == ni) std::copy(input_keys.begin(), input_keys.end(), out.input_keys.begin());
    out.input_sig.assign(ni, BodyChecks::Unknown);
    out.input_key_sig.assign(ni, BodyChecks::Unknown);

    // The checks in rule order, as apply_block lists them for a body that
    // breaks no cheap rule.
    std::vector<Check> checks;
    checks.reserve(2 * nk + 3 * no + 2 * ni);
    for (std::size_t i = 0; i < nk; ++i) {
        checks.push_back({CheckKind::KernelShape, i, nullptr});
        checks.push_back({CheckKind::KernelSignature, i, nullptr});
    }
    for (std::size_t i = 0; i < no; ++i) {
        checks.push_back({CheckKind::OutputDecodes, i, nullptr});
        checks.push_back({CheckKind::RangeProof, i, nullptr});
        checks.push_back({CheckKind::SenderSignature, i, nullptr});
    }
    for (std::size_t i = 0; i < ni; ++i) {
        const auto& key = out.input_keys[i];
        // An input without a key cannot be checked yet; its answers stay Unknown. The pointers
        // taken below stay valid because input_keys is not resized again.
        if (!key) continue;
        checks.push_back({CheckKind::InputSignature, i, &*key});
        if (binding) checks.push_back({CheckKind::InputKeySignature, i, &*key});
    }

    std::vector<crypto::Commitment> input_commits;
    input_commits.reserve(ni);
    for (const auto& in : body.inputs) input_commits.push_back(in.commit);
    const std::vector<Commitment> output_commits = output_commitments(body);
    std::uint64_t rewards = 0;
    for (const auto& k : body.kernels) rewards += k.reward_darks;  // modulo 2^64
    const std::uint64_t fees = fee_sum(body);
    // Sized before the tasks exist, as the workers write single slots. Without binding it stays
    // empty, which is the size that fits expects.
    if (binding) out.stealth_excesses.assign(nk, std::nullopt);
    std::vector<std::function<void()>> ahead;
    if (binding) {
        ahead.emplace_back([&] { out.key_left.emplace(tx::key_balance_left(body.inputs, body.outputs)); });
        for (std::size_t at = 0; at < nk; at += SIGNATURE_CHUNK) {
            ahead.emplace_back([&, at] {
                for (std::size_t k = at; k < std::min(nk, at + SIGNATURE_CHUNK); ++k) {
                    out.stealth_excesses[k] = body.kernels[k].verified_stealth_excess();
                }
            });
        }
    }
    ahead.emplace_back(
        [&] { out.expected = crypto::kernel::expected_excess(input_commits, output_commits, fees, rewards); });
    ahead.emplace_back([&] {
        out.kernel_sum = BlockBody::kernel_excess_sum(body.kernels);
        out.excess_total = excess_total(body.kernels);
    });
    // Two separate totals instead of a new supply sum, because the set's running sum is not known
    // here; apply_block subtracts one and adds the other.
    ahead.emplace_back([&] {
        out.spent_total = Commitment::sum(input_commits);
        out.created_total = Commitment::sum(output_commits);
    });

    const std::vector<std::uint8_t> verdict = run_checks(body, checks, ctx, threads, ahead, nullptr);
    bool all_passed = true;
    for (std::size_t i = 0; i < checks.size(); ++i) {
        const Check& c = checks[i];
        // Covers only the listed checks. If every one passes while some input had no key, the sums
        // are still marked usable, and that input is checked later by apply_block.
        all_passed = all_passed && verdict[i] == BodyChecks::Passed;
        switch (c.kind) {
            case CheckKind::KernelShape: out.kernel_shape[c.item] = verdict[i]; break;
            case CheckKind::KernelSignature: out.kernel_sig[c.item] = verdict[i]; break;
            case CheckKind::OutputDecodes: out.output_decodes[c.item] = verdict[i]; break;
            case CheckKind::RangeProof: out.range_proof[c.item] = verdict[i]; break;
            case CheckKind::SenderSignature: out.sender_sig[c.item] = verdict[i]; break;
            case CheckKind::InputSignature: out.input_sig[c.item] = verdict[i]; break;
            case CheckKind::InputKeySignature: out.input_key_sig[c.item] = verdict[i]; break;
        }
    }
    // With no failure every `ahead` task ran; otherwise some may not have.
    out.sums = all_passed;
    return out;
}

// Moves the state by structural rules alone. Signatures, range proofs, the balance, the claimed
// reward, coinbase maturity and the supply equation are not examined, so a caller that needs them
// has to use apply_block.
types::Result<void, LedgerError> LedgerState::apply_block_state_only(const BlockBody& body, types::Height h,
                                                                     std::uint64_t subsidy) {
    if (body.outputs.empty() || body.kernels.empty()) return fail(Kind::EmptyBlock);
    std::size_t coinbase_kernels = 0;
    for (const auto& k : body.kernels) {
        if (k.feature == crypto::KernelFeature::Coinbase) ++coinbase_kernels;
    }
    if (coinbase_kernels != 1) return fail(Kind::MissingCoinbase);

    utxo.set_leaf_v2(coinbase_leaves_at(h));

    const std::uint64_t fees = fee_sum(body);
    if (exceeds_cap(minted, subsidy)) return fail(Kind::MintExceedsCap);

    std::set<Commitment> spent;
    for (const auto& in : body.inputs) {
        // The set of spent keys catches a repeated input before the lookup; nothing has been
        // removed yet, so the lookup alone would find the entry twice.
        if (!spent.insert(in.commit).second) return fail(Kind::DoubleSpend);
        if (!utxo.contains(in.commit)) return fail(LedgerError::missing_input(in.commit));
    }
    // The set refuses a commitment it holds already; applying the body past
    // such a refusal would leave the totals counting an output that is not
    // there. Checked before anything changes, like every rule here.
    std::set<Commitment> created;
    for (const auto& o : body.outputs) {
        if (!created.insert(o.commit).second || utxo.contains(o.commit)) {
            return fail(LedgerError::duplicate_output(o.commit));
        }
    }

    auto next_kernels = with_excesses(kernels, body.kernels);
    if (!next_kernels) return fail(Kind::MalformedKernelExcess);
    if (h >= binding_fork_height) {
        const auto offset = tx::offset_point_h(body.kernel_offset);
        if (!offset) return fail(LedgerError::binding(offset.error()));
        if (!next_kernels->add_offset(*offset)) return fail(Kind::MalformedKernelExcess);
    }

    const auto totals = new_totals(minted, burned, subsidy, fees);
    if (!totals) return fail(totals.error());

    // No rule can refuse the block from here on, so entries, accumulator, totals and height move
    // together or not at all.
    for (const auto& c : spent) utxo.remove(c);
    for (const auto& o : body.outputs) {
        utxo.insert(o.commit, entry_of(o, h));
    }
    kernels = *next_kernels;
    minted = totals->minted;
    burned = totals->burned;
    tx_count += body.kernels.size();
    height = h;
    return {};
}

// Must be called on the state just before the block: afterwards the spent entries are gone and the
// lookup reports a missing input.
types::Result<StateUndo, LedgerError> LedgerState::capture_undo(const BlockBody& body) const {
    StateUndo undo;
    undo.spent.reserve(body.inputs.size());
    std::set<Commitment> seen;
    for (const auto& in : body.inputs) {
        if (!seen.insert(in.commit).second) return fail(Kind::DoubleSpend);
        const UtxoEntry* entry = utxo.get(in.commit);
        if (entry == nullptr) return fail(LedgerError::missing_input(in.commit));
        // Copies the whole entry, not only the key, since rewind has to put back its height, its
        // coinbase flag and its output key.
        undo.spent.emplace_back(in.commit, *entry);
    }
    // Commitments are enough for the created outputs, because undoing them only means removing
    // them.
    undo.created = output_commitments(body);
    undo.kernels = kernels;
    undo.minted = minted;
    undo.burned = burned;
    undo.tx_count = tx_count;
    undo.height = height;
    return undo;
}

// Undoes exactly the block the record was captured for, so several blocks must be rewound newest
// first. The totals are overwritten with the saved values, not computed backwards.
void LedgerState::rewind(const StateUndo& undo) {
    for (const auto& c : undo.created) utxo.remove(c);
    for (const auto& [c, entry] : undo.spent) utxo.insert(c, entry);
    kernels = undo.kernels;
    minted = undo.minted;
    burned = undo.burned;
    tx_count = undo.tx_count;
    height = undo.height;
    // Comes after the height is restored, because the leaf version is derived from it; calling it
    // earlier would pick the version of the block being undone.
    utxo.set_leaf_v2(coinbase_leaves_at(height));
}

// Checks a transaction against the present set as if it were to enter a block at height h. Only
// rules that need the state or the height are here, together with the input signatures, whose keys
// come from the set.
types::Result<void, LedgerError> LedgerState::check_tx_state(const tx::Transaction& transaction, types::Height h,
                                                             Locks locks) const {
    for (const auto& k : transaction.kernels) {
        if (k.feature == crypto::KernelFeature::Coinbase) return fail(Kind::CoinbaseInMempool);
    }
    if (h >= size_fork_height) {
        for (const auto& o : transaction.outputs) {
            if (o.payload.size() > SIZE_FORK_LIMITS.max_payload) return fail(Kind::SizeLimits);
        }
    }
    // A block refuses a plain kernel locked above its height; admitting such
    // a transaction would put it into every template until the lock passed.
    for (const auto& k : transaction.kernels) {
        // Only plain kernels are tested, and only when the caller asks for locks to be enforced; a
        // kernel locked until 120 is refused at 119 and passes at 120.
        if (locks == Locks::Enforce && k.feature == crypto::KernelFeature::Plain && k.lock_height > h) {
            return fail(LedgerError::kernel_locked(k.lock_height));
        }
    }

    // Below the fork a transaction that carries full binding still has its input key signatures
    // verified, so a bad one is refused early; without full binding they are demanded only from
    // the fork height on.
    const bool binding = h >= binding_fork_height || transaction.has_full_binding();
    std::set<Commitment> seen;
    for (const auto& in : transaction.inputs) {
        if (!seen.insert(in.commit).second) return fail(Kind::DoubleSpend);
        const UtxoEntry* entry = utxo.get(in.commit);
        if (entry == nullptr) return fail(LedgerError::missing_input(in.commit));
        if (entry->is_coinbase && immature(*entry, h, coinbase_maturity)) {
            return fail(LedgerError::immature_coinbase(entry->height, h));
        }
        if (!tx::Transaction::verify_input_signature(in, entry->output_pk)) {
            return fail(Kind::InvalidInputSignature);
        }
        if (binding && !tx::Transaction::verify_input_key(in, entry->output_pk)) {
            return fail(Kind::InvalidInputKeySignature);
        }
    }
    for (const auto& o : transaction.outputs) {
        // The set still holds the transaction's own inputs, so an output that repeats a commitment
        // it spends is refused as well.
        if (utxo.contains(o.commit)) return fail(LedgerError::duplicate_output(o.commit));
    }
    return {};
}

// Returns the keys in the order of the inputs, as verify_input_signatures expects them. One
// missing input fails the whole call, so a returned list is complete.
types::Result<std::vector<crypto::Bytes32>, LedgerError> LedgerState::input_keys(
    std::span<const tx::Input> inputs) const {
    std::vector<crypto::Bytes32> keys;
    keys.reserve(inputs.size());
    for (const auto& in : inputs) {
        const UtxoEntry* entry = utxo.get(in.commit);
        if (entry == nullptr) return fail(LedgerError::missing_input(in.commit));
        keys.push_back(entry->output_pk);
    }
    return keys;
}

// The version comes from the state's own height, not from the leaves the set caches, so the root
// stays the same after a refused block has switched the cache.
types::Hash256 LedgerState::utxo_root() const { return utxo.root_with(coinbase_leaves_at(height)); }

// Needs no state: the keys are looked up beforehand with input_keys, and the signatures can then
// be verified elsewhere. It stops at the first failure.
types::Result<void, LedgerError> verify_input_signatures(std::span<const tx::Input> inputs,
                                                         std::span<const crypto::Bytes32> keys, bool binding) {
    // The lists are paired by position, so unequal lengths are refused before any key is indexed.
    // Two empty lists pass.
    if (inputs.size() != keys.size()) return fail(Kind::InvalidInputSignature);
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (!tx::Transaction::verify_input_signature(inputs[i], keys[i])) {
            return fail(Kind::InvalidInputSignature);
        }
        if (binding && !tx::Transaction::verify_input_key(inputs[i], keys[i])) {
            return fail(Kind::InvalidInputKeySignature);
        }
    }
    return {};
}

}  // namespace ledger
