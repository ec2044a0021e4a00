/*
 * Pins which transactions the rules accept, which error each fault produces and which bytes go
 * into a transaction id. The shape tests run on cheap synthetic transactions without proofs, while
 * the later tests share a set of real payments and coinbases that is built once. Those shared
 * objects are const, so a test copies what it needs, alters one or two fields of the copy and
 * compares the exact error or id. Where a case carries two faults, the expected error also fixes
 * the order of the checks.
 */
#include "ledger/tx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "crypto/binding.h"
#include "crypto/generators.h"
#include "crypto/hash.h"
#include "crypto/kernel.h"
#include "crypto/tags.h"
#include "ledger/tx_fixture.h"

namespace ledger::tx {
namespace {

using crypto::Bytes32;
using crypto::Commitment;
using crypto::KernelFeature;
using crypto::OutputFeature;
using crypto::Point;
using crypto::Scalar;
using crypto::TxKernel;
using testing::bad_point;
using testing::CTX;
using testing::non_canonical_scalar;

// Largest kernel fee the rules accept, repeated here as a literal: fee_at_cap passes with exactly
// this fee and fee_above_cap fails with one more, so a changed limit in the rules shows up as a
// failing case.
constexpr std::uint64_t CAP = 9'000'000'000'000'000ull;

// Distinct decodable encodings, cheap enough for transactions of hundreds
// of elements.
Bytes32 point_bytes(std::uint64_t i) { return Point::mul_base(Scalar::from_u64(i + 1)).encode(); }

// A transaction that passes the shape rules but carries no valid signature
// or proof: the shape rules look at neither.
Transaction shaped(std::size_t n_inputs, std::size_t n_outputs, std::size_t n_kernels) {
    Transaction tx;
    tx.version = 2;
    // Each kind of value draws from its own index range: output commitments from 0, output keys
    // from 50,000, input commitments from 100,000 and kernel excesses from 200,000. With at most
    // 600 elements of a kind the ranges never meet, so a duplicate exists only where a case makes
    // one.
    for (std::size_t i = 0; i < n_inputs; ++i)
        tx.inputs.push_back(Input{Commitment{point_bytes(100'000 + i)}, {}, {}, {}});
    for (std::size_t i = 0; i < n_outputs; ++i) {
        crypto::Output o;
        o.commit = Commitment{point_bytes(i)};
        o.output_pk = point_bytes(50'000 + i);
        tx.outputs.push_back(o);
    }
    for (std::size_t i = 0; i < n_kernels; ++i) {
        TxKernel k;
        // Kernel i carries fee i. A case that turns a later kernel into a coinbase one has to
        // clear the fee as well, because a fee on a coinbase kernel is a BadKernel fault of its
        // own.
        k.fee_darks = i;
        k.excess = point_bytes(200'000 + i);
        tx.kernels.push_back(k);
    }
    return tx;
}

TxError shape_error(const Transaction& tx) {
    auto r = tx.check_shape();
    EXPECT_FALSE(r.has_value());
    // EXPECT_FALSE records a failure but does not leave the helper, so a transaction that passes
    // still needs a return value, and error() must not be read from a success. No shape case
    // expects MissingBinding, so the caller's comparison fails too.
    return r ? TxError::MissingBinding : r.error();
}

TEST(TxError, MessagesAreFixed) {
    const std::vector<std::pair<TxError, std::string_view>> table = {
        {TxError::MissingBinding, "binding fields missing"},
        {TxError::BadInputKey, "malformed input key"},
        {TxError::BadInputKeySignature, "invalid input key signature"},
        {TxError::BadStealthExcess, "missing or invalid stealth excess"},
        {TxError::KeyImbalance, "key balance does not hold"},
        {TxError::BadOffset, "malformed offset"},
        {TxError::FeeOutOfRange, "kernel fee out of range"},
        {TxError::KernelOffsetBeforeFork, "kernel offset before the binding fork"},
        {TxError::CoinbaseOutputInTransaction, "coinbase-flagged output outside a coinbase"},
        {TxError::TooManyInputs, "too many inputs"},
        {TxError::TooManyOutputs, "too many outputs"},
        {TxError::NoOutputs, "transaction has no outputs"},
        {TxError::BadKernelCount, "invalid kernel count"},
        {TxError::DuplicateInput, "duplicate input within transaction"},
        {TxError::DuplicateOutput, "duplicate output commitment"},
        {TxError::MalformedCommitment, "malformed commitment"},
        {TxError::MalformedOutputKey, "malformed one-time output key"},
        {TxError::MultipleCoinbaseKernels, "more than one coinbase kernel"},
        {TxError::CoinbaseWithInputs, "coinbase must not spend inputs"},
        {TxError::BadKernel, "malformed kernel"},
        {TxError::BadRangeProof, "invalid range proof"},
        {TxError::BadKernelSignature, "invalid kernel excess signature"},
        {TxError::UnbalancedTransaction, "transaction does not balance"},
        {TxError::BadInputSignature, "invalid input signature"},
        {TxError::BadOutputSignature, "invalid output sender signature"},
    };
    ASSERT_EQ(table.size(), 25u);
    for (std::size_t i = 0; i < table.size(); ++i) {
        // The numeric values are pinned along with the texts: MissingBinding is 0 and
        // BadOutputSignature is 24. Inserting an error in the middle shifts the ones after it and
        // fails here.
        EXPECT_EQ(static_cast<std::size_t>(table[i].first), i);
        EXPECT_EQ(message(table[i].first), table[i].second);
    }
}

TEST(CheckShape, BoundariesPass) {
    struct Case {
        const char* name;
        Transaction tx;
    };
    std::vector<Case> cases;
    // The largest accepted counts, 512 inputs, 512 outputs and 64 kernels, sit one below the 513,
    // 513 and 65 that FirstViolationWins expects to be refused.
    cases.push_back({"512 inputs and 512 outputs", shaped(512, 512, 1)});
    cases.push_back({"64 kernels", shaped(1, 1, 64)});
    cases.push_back({"no inputs", shaped(0, 1, 1)});
    {
        Transaction tx = shaped(2, 2, 1);
        // Commitments have to be unique among the inputs and among the outputs, but the two sides
        // are not compared with each other.
        tx.outputs[1].commit = tx.inputs[0].commit;
        cases.push_back({"output commitment equal to an input's", tx});
    }
    {
        Transaction tx = shaped(0, 2, 1);
        tx.kernels[0] = TxKernel{KernelFeature::Coinbase, 0, 50, 0, point_bytes(7), {}, {}, {}};
        // The coinbase kernel is what permits these flags; the same flag beside a plain kernel is
        // CoinbaseOutputInTransaction.
        for (auto& o : tx.outputs) o.features = OutputFeature::Coinbase;
        cases.push_back({"coinbase kernel with coinbase outputs", tx});
    }
    {
        Transaction tx = shaped(1, 1, 1);
        // An undecodable ephemeral key passes here and is caught only by verify_stateless_rules,
        // which reports MalformedOutputKey.
        tx.outputs[0].ephemeral_pk = bad_point();
        tx.kernels[0].stealth_excess = bad_point();
        cases.push_back({"ephemeral keys and stealth fields are not shape", tx});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.tx.check_shape().has_value());
    }
}

TEST(CheckShape, FirstViolationWins) {
    struct Case {
        const char* name;
        // A function rather than a finished transaction, so the large ones are built only when
        // their case runs and are dropped right after.
        std::function<Transaction()> make;
        TxError expected;
    };
    // Cases with two faults show what is reported first: input count before output count, output
    // count before kernel count, kernel count before the demand for an output, and a duplicate
    // input before malformed output commitments.
    const std::vector<Case> cases = {
        {"513 inputs", [] { return shaped(513, 1, 1); }, TxError::TooManyInputs},
        {"600 inputs and 600 outputs", [] { return shaped(600, 600, 1); }, TxError::TooManyInputs},
        {"513 outputs", [] { return shaped(1, 513, 1); }, TxError::TooManyOutputs},
        {"513 outputs and no kernels", [] { return shaped(1, 513, 0); }, TxError::TooManyOutputs},
        {"no kernels", [] { return shaped(1, 1, 0); }, TxError::BadKernelCount},
        {"65 kernels", [] { return shaped(1, 1, 65); }, TxError::BadKernelCount},
        {"no kernels and no outputs", [] { return shaped(1, 0, 0); }, TxError::BadKernelCount},
        {"no outputs", [] { return shaped(1, 0, 1); }, TxError::NoOutputs},
        {"duplicate input even when every output is malformed",
         [] {
             Transaction tx = shaped(3, 2, 1);
             tx.inputs[2].commit = tx.inputs[0].commit;
             // Both outputs receive the same bad bytes, so a duplicate input, a duplicate output
             // and a malformed commitment compete here, and the input side wins.
             for (auto& o : tx.outputs) o.commit.bytes = bad_point();
             return tx;
         },
         TxError::DuplicateInput},
        {"undecodable input commitments are not judged here",
         [] {
             Transaction tx = shaped(2, 2, 1);
             // Shape compares input commitments only as bytes. This one would come to light in the
             // balance step of the full rules, as MalformedCommitment.
             tx.inputs[0].commit.bytes = bad_point();
             tx.outputs[1].commit = tx.outputs[0].commit;
             return tx;
         },
         TxError::DuplicateOutput},
        {"duplicate output",
         [] {
             Transaction tx = shaped(1, 3, 1);
             tx.outputs[2].commit = tx.outputs[0].commit;
             return tx;
         },
         TxError::DuplicateOutput},
        {"malformed commitment before a later duplicate",
         [] {
             Transaction tx = shaped(1, 4, 1);
             tx.outputs[1].commit.bytes = bad_point();
             // A duplicate is noticed at its second appearance, here index 3, so the undecodable
             // commitment at index 1 is reached first.
             tx.outputs[3].commit = tx.outputs[0].commit;
             return tx;
         },
         TxError::MalformedCommitment},
        {"duplicate of an earlier malformed commitment is found at the malformed one",
         [] {
             Transaction tx = shaped(1, 3, 1);
             // The malformed part is the one-time key of output 0. Checking ends there, before the
             // repeated commitment at index 2 is seen.
             tx.outputs[0].output_pk = bad_point();
             tx.outputs[2].commit = tx.outputs[0].commit;
             return tx;
         },
         TxError::MalformedOutputKey},
        {"malformed one-time key",
         [] {
             Transaction tx = shaped(1, 2, 1);
             tx.outputs[1].output_pk = bad_point();
             return tx;
         },
         TxError::MalformedOutputKey},
        {"output checks run output by output",
         [] {
             Transaction tx = shaped(1, 3, 1);
             tx.outputs[0].output_pk = bad_point();
             // Checking every commitment before any key would report MalformedCommitment. The
             // expected error requires output 0 to be finished, key included, before output 1 is
             // looked at.
             tx.outputs[1].commit.bytes = bad_point();
             return tx;
         },
         TxError::MalformedOutputKey},
        {"two coinbase kernels even with inputs",
         [] {
             Transaction tx = shaped(1, 1, 2);
             for (auto& k : tx.kernels) {
                 k.feature = KernelFeature::Coinbase;
                 k.fee_darks = 0;
             }
             return tx;
         },
         TxError::MultipleCoinbaseKernels},
        {"coinbase kernel with inputs",
         [] {
             Transaction tx = shaped(1, 1, 2);
             tx.kernels[1].feature = KernelFeature::Coinbase;
             tx.kernels[1].fee_darks = 0;
             return tx;
         },
         TxError::CoinbaseWithInputs},
        {"coinbase output without a coinbase kernel",
         [] {
             Transaction tx = shaped(0, 2, 1);
             tx.outputs[1].features = OutputFeature::Coinbase;
             return tx;
         },
         TxError::CoinbaseOutputInTransaction},
        {"coinbase output checked before kernel shape",
         [] {
             Transaction tx = shaped(1, 1, 1);
             tx.outputs[0].features = OutputFeature::Coinbase;
             // On its own, a reward on a plain kernel is BadKernel, so the expected error puts the
             // check of output flags ahead of the check of kernel fields.
             tx.kernels[0].reward_darks = 1;
             return tx;
         },
         TxError::CoinbaseOutputInTransaction},
        {"fee on a coinbase kernel",
         [] {
             Transaction tx = shaped(0, 1, 1);
             tx.kernels[0].feature = KernelFeature::Coinbase;
             tx.kernels[0].fee_darks = 1;
             return tx;
         },
         TxError::BadKernel},
        {"reward on a plain kernel",
         [] {
             Transaction tx = shaped(1, 1, 2);
             tx.kernels[1].reward_darks = 1;
             return tx;
         },
         TxError::BadKernel},
        {"undecodable excess",
         [] {
             Transaction tx = shaped(1, 1, 3);
             // The fault sits in the last of three kernels, so a check that stopped after the
             // first would miss it.
             tx.kernels[2].excess = bad_point();
             return tx;
         },
         TxError::BadKernel},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shape_error(c.make()), c.expected);
    }
}

// The stateless rules over a real payment. Building proves two range
// proofs, so one payment per kind is built once and copied per case.
struct Payments {
    // Inputs of 700 + 400 = 1100 cover the amount 1000 and the fee 50, which leaves 50 as change.
    testing::Payment bound = testing::make_payment({700, 400}, 1000, 50);
    // Same values, but with a kernel offset, which is accepted only while the binding flag is set;
    // with the flag clear it is KernelOffsetBeforeFork.
    testing::Payment with_offset = testing::make_payment({700, 400}, 1000, 50, true);
    // Proofs are tied to the context string, so this payment passes under OTHER_CTX and fails as
    // BadRangeProof under CTX.
    testing::Payment other_network = testing::make_payment({60}, 10, 5, false, testing::OTHER_CTX);
    // The input equals amount plus fee exactly, so nothing is left as change and the fee can sit
    // right on the limit.
    testing::Payment fee_at_cap = testing::make_payment({CAP + 10}, 10, CAP);
    // The builder has to accept this fee, since make_payment aborts when building fails; it is the
    // verification rules that refuse it.
    testing::Payment fee_above_cap = testing::make_payment({CAP + 11}, 10, CAP + 1);
    testing::Coinbase coinbase = testing::make_coinbase(testing::wallet(3), 5000, 10);
    // Has neither stealth fields on its kernel nor a stealth offset, so it passes only with the
    // binding flag clear.
    testing::Coinbase unbound_coinbase = testing::make_coinbase(testing::wallet(3), 5000, 10, false);
};

const Payments& payments() {
    // Built on the first call and kept until the process ends, so tests that never call this pay
    // nothing for the proofs, and references into it stay valid inside the case tables.
    static const Payments p;
    return p;
}

TEST(StatelessRules, ValidTransactionsPass) {
    const Payments& p = payments();
    struct Case {
        const char* name;
        const Transaction& tx;
        // Handed to verify_stateless_rules. When set, binding fields are demanded and a kernel
        // offset is allowed; when clear, missing fields are tolerated and a kernel offset is
        // refused.
        bool binding;
    };
    const std::vector<Case> cases = {
        {"bound payment, binding flag set", p.bound.tx, true},
        {"bound payment, binding flag clear", p.bound.tx, false},
        {"kernel offset from the fork on", p.with_offset.tx, true},
        {"fee exactly at the cap", p.fee_at_cap.tx, true},
        {"bound coinbase", p.coinbase.tx, true},
        {"unbound coinbase before the fork", p.unbound_coinbase.tx, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = c.tx.verify_stateless_rules(CTX, c.binding);
        EXPECT_TRUE(r.has_value()) << message(r ? TxError::MissingBinding : r.error());
    }
    // Passing under its own context shows that the payment itself is sound and that only the
    // network differs when the same transaction is refused under CTX.
    EXPECT_TRUE(p.other_network.tx.verify_stateless_rules(testing::OTHER_CTX, true).has_value());
}

TEST(StatelessRules, FirstViolationWins) {
    const Payments& p = payments();
    struct Case {
        const char* name;
        const Transaction& base;
        bool binding;
        std::function<void(Transaction&)> change;
        TxError expected;
    };
    // For cases whose base already breaks a rule under the chosen flag or context and needs no
    // further change.
    auto none = [](Transaction&) {};
    // Input signatures do not appear in this table because checking them takes the key of the
    // spent coin, which InputSignatures supplies. In the balance group, the replaced input
    // commitment keeps the value 400 of the coin it stands for and changes only the blind: the
    // amounts still agree, and the transaction is nevertheless unbalanced.
    const std::vector<Case> cases = {
        {"shape before everything", p.bound.tx, true,
         [](Transaction& t) {
             t.kernels.clear();
             // Taken alone, the missing input key would give MissingBinding; with the kernels gone
             // as well, the shape error has to come first.
             t.inputs[0].input_key.reset();
         },
         TxError::BadKernelCount},
        {"fee one dark above the cap", p.fee_above_cap.tx, true, none, TxError::FeeOutOfRange},
        {"fee range before binding", p.fee_above_cap.tx, true, [](Transaction& t) { t.inputs[0].key_sig.reset(); },
         TxError::FeeOutOfRange},
        // Binding flag set: every field demanded, inputs first.
        {"input without input key", p.bound.tx, true, [](Transaction& t) { t.inputs[1].input_key.reset(); },
         TxError::MissingBinding},
        {"input without key signature", p.bound.tx, true, [](Transaction& t) { t.inputs[0].key_sig.reset(); },
         TxError::MissingBinding},
        {"kernel without stealth signature", p.bound.tx, true, [](Transaction& t) { t.kernels[0].stealth_sig.reset(); },
         TxError::MissingBinding},
        {"unbound coinbase after the fork", p.unbound_coinbase.tx, true, none, TxError::MissingBinding},
        {"stealth signature checked before input keys", p.bound.tx, true,
         [](Transaction& t) {
             t.kernels[0].stealth_sig->s[0] ^= 0x01;
             // Alone this gives BadInputKey, as the next case shows, so the kernel's stealth
             // signature must be verified before input keys are decoded.
             t.inputs[0].input_key = bad_point();
         },
         TxError::BadStealthExcess},
        {"undecodable input key", p.bound.tx, true, [](Transaction& t) { t.inputs[1].input_key = bad_point(); },
         TxError::BadInputKey},
        {"undecodable ephemeral key", p.bound.tx, true, [](Transaction& t) { t.outputs[1].ephemeral_pk = bad_point(); },
         TxError::MalformedOutputKey},
        {"non-canonical stealth offset", p.bound.tx, true,
         [](Transaction& t) { t.stealth_offset = non_canonical_scalar(); }, TxError::BadOffset},
        {"other stealth offset", p.bound.tx, true,
         [](Transaction& t) { t.stealth_offset = crypto::binding::random_scalar().bytes(); }, TxError::KeyImbalance},
        {"missing stealth offset", p.bound.tx, true, [](Transaction& t) { t.stealth_offset.reset(); },
         TxError::KeyImbalance},
        {"input key of another input", p.bound.tx, true,
         [](Transaction& t) { t.inputs[0].input_key = t.inputs[1].input_key; }, TxError::KeyImbalance},
        // Binding flag clear.
        {"kernel offset before the fork", p.with_offset.tx, false, none, TxError::KernelOffsetBeforeFork},
        {"fully bound transaction is held to its key balance", p.bound.tx, false,
         [](Transaction& t) { t.stealth_offset = crypto::binding::random_scalar().bytes(); }, TxError::KeyImbalance},
        // Proofs and signatures, output by output.
        {"proof made for another network", p.other_network.tx, true, none, TxError::BadRangeProof},
        {"damaged range proof", p.bound.tx, true, [](Transaction& t) { t.outputs[1].range_proof[400] ^= 0x01; },
         TxError::BadRangeProof},
        {"truncated range proof", p.bound.tx, true, [](Transaction& t) { t.outputs[0].range_proof.resize(671); },
         TxError::BadRangeProof},
        {"damaged payload", p.bound.tx, true, [](Transaction& t) { t.outputs[0].payload[5] ^= 0x01; },
         TxError::BadOutputSignature},
        {"sender signature before the next output's proof", p.bound.tx, true,
         [](Transaction& t) {
             t.outputs[0].sender_sig.s[0] ^= 0x01;
             // Verifying all range proofs before any sender signature would give BadRangeProof
             // here. The expected error requires output 0 to be completed first, signature
             // included.
             t.outputs[1].range_proof[400] ^= 0x01;
         },
         TxError::BadOutputSignature},
        {"damaged excess signature", p.bound.tx, true, [](Transaction& t) { t.kernels[0].excess_sig.s[2] ^= 0x01; },
         TxError::BadKernelSignature},
        // Balance.
        {"undecodable input commitment", p.bound.tx, true,
         [](Transaction& t) { t.inputs[1].commit.bytes = bad_point(); }, TxError::MalformedCommitment},
        {"input commitment of another coin", p.bound.tx, true,
         [](Transaction& t) { t.inputs[1].commit = crypto::Commitment::create(400, Scalar::random()); },
         TxError::UnbalancedTransaction},
        {"dropped kernel offset", p.with_offset.tx, true, [](Transaction& t) { t.kernel_offset.reset(); },
         TxError::UnbalancedTransaction},
        {"other kernel offset", p.with_offset.tx, true,
         [](Transaction& t) { t.kernel_offset = crypto::binding::random_scalar().bytes(); },
         TxError::UnbalancedTransaction},
        {"non-canonical kernel offset", p.with_offset.tx, true,
         [](Transaction& t) { t.kernel_offset = non_canonical_scalar(); }, TxError::BadOffset},
        {"added kernel offset", p.bound.tx, true,
         [](Transaction& t) { t.kernel_offset = crypto::binding::random_scalar().bytes(); },
         TxError::UnbalancedTransaction},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The copy keeps the shared payment intact for the cases and tests that follow.
        Transaction tx = c.base;
        c.change(tx);
        auto r = tx.verify_stateless_rules(CTX, c.binding);
        // Must be an ASSERT, because the next statement reads error(). A case that wrongly passes
        // therefore ends the whole test, and the cases after it do not run.
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.expected) << "got \"" << message(r.error()) << "\"";
    }
}

TEST(StatelessRules, PartialBindingBeforeTheForkIsNotJudged) {
    Transaction tx = payments().bound.tx;
    // One missing key signature makes the binding partial. With the flag clear that turns off the
    // key checks for the whole transaction, so the wrong offset and the undecodable input key
    // below go unnoticed.
    tx.inputs[0].key_sig.reset();
    tx.stealth_offset = crypto::binding::random_scalar().bytes();  // the key balance no longer holds
    tx.inputs[1].input_key = bad_point();
    // Guards the premise: a fully bound transaction is held to its key balance even with the flag
    // clear, and the next expectation would then fail for another reason.
    ASSERT_FALSE(tx.has_full_binding());
    EXPECT_TRUE(tx.verify_stateless_rules(CTX, false).has_value());
    EXPECT_EQ(tx.verify_stateless_rules(CTX, true).error(), TxError::MissingBinding);
    // Its id still takes the bound form.
    EXPECT_NE(tx.txid(), tx.legacy_txid());
}

TEST(StatelessRules, WithoutBindingFieldsBeforeTheFork) {
    Transaction tx = payments().bound.tx;
    for (auto& in : tx.inputs) {
        in.input_key.reset();
        in.key_sig.reset();
    }
    for (auto& k : tx.kernels) {
        k.stealth_excess.reset();
        k.stealth_sig.reset();
    }
    // The offset has to go as well, because a stealth offset alone is enough to keep txid() in the
    // bound form.
    tx.stealth_offset.reset();
    // Still valid after the removal, so the range proofs, the sender and excess signatures and the
    // commitment balance do not depend on the binding fields.
    EXPECT_TRUE(tx.verify_stateless_rules(CTX, false).has_value());
    EXPECT_EQ(tx.verify_stateless_rules(CTX, true).error(), TxError::MissingBinding);
    EXPECT_EQ(tx.txid(), tx.legacy_txid());
    // Equal to the legacy id of the untouched payment, which shows that the legacy form takes in
    // none of the fields removed above.
    EXPECT_EQ(tx.legacy_txid(), payments().bound.tx.legacy_txid());
}

TEST(KeyBalance, OverBareLists) {
    const Transaction& tx = payments().bound.tx;
    EXPECT_TRUE(key_balance(tx.inputs, tx.outputs, tx.kernels, tx.stealth_offset).has_value());
    std::vector<Input> no_keys = tx.inputs;
    // Only the key is removed and its signature stays, yet the answer is MissingBinding: the sum
    // over inputs cannot be formed without every input key.
    no_keys[1].input_key.reset();
    EXPECT_EQ(key_balance(no_keys, tx.outputs, tx.kernels, tx.stealth_offset).error(), TxError::MissingBinding);
    std::vector<TxKernel> no_stealth = tx.kernels;
    // Called directly, key_balance reports the missing stealth signature as BadStealthExcess.
    // Through verify_stateless_rules with the flag set, the same gap is found earlier and reported
    // as MissingBinding.
    no_stealth[0].stealth_sig.reset();
    EXPECT_EQ(key_balance(tx.inputs, tx.outputs, no_stealth, tx.stealth_offset).error(), TxError::BadStealthExcess);
    EXPECT_EQ(key_balance(tx.inputs, tx.outputs, tx.kernels, non_canonical_scalar()).error(), TxError::BadOffset);
    // Nothing at all balances: 0 = 0·G.
    EXPECT_TRUE(key_balance({}, {}, {}, std::nullopt).has_value());
}

TEST(OffsetPointH, AbsentCanonicalAndNot) {
    auto absent = offset_point_h(std::nullopt);
    ASSERT_TRUE(absent.has_value());
    // The identity adds nothing to a sum of points, so a transaction without an offset balances as
    // if the offset were zero.
    EXPECT_TRUE(absent->is_identity());
    const Scalar s = Scalar::random();
    auto present = offset_point_h(s.bytes());
    ASSERT_TRUE(present.has_value());
    // The offset is carried on H, the generator that also carries the blinds, so it shifts the
    // blinding side of the balance and leaves the amounts alone.
    EXPECT_TRUE(*present == crypto::H() * s);
    EXPECT_EQ(offset_point_h(non_canonical_scalar()).error(), TxError::BadOffset);
    // The order itself is the smallest value out of range, so this catches a comparison that is
    // off by one, which the all-0xff value would not reveal.
    Bytes32 order = crypto::GROUP_ORDER_BYTES;
    EXPECT_EQ(offset_point_h(order).error(), TxError::BadOffset);
}

TEST(InputSignatures, AgainstTheSpentKey) {
    const testing::Payment& p = payments().bound;
    for (std::size_t i = 0; i < p.tx.inputs.size(); ++i) {
        SCOPED_TRACE(i);
        const Input& in = p.tx.inputs[i];
        const Bytes32 key = testing::one_time_key(p.coins[i]);
        // 1 - i picks the other of exactly two inputs. With a third input the index would wrap
        // around, so the shared payment has to keep two coins.
        const Bytes32 other = testing::one_time_key(p.coins[1 - i]);
        // The two checks cover different parts of the input: the first its ordinary signature, the
        // second its input key together with the key signature. Both need the one-time key of the
        // coin being spent.
        EXPECT_TRUE(Transaction::verify_input_signature(in, key));
        EXPECT_TRUE(Transaction::verify_input_key(in, key));
        EXPECT_FALSE(Transaction::verify_input_signature(in, other));
        EXPECT_FALSE(Transaction::verify_input_key(in, other));
        EXPECT_FALSE(Transaction::verify_input_signature(in, bad_point()));
        EXPECT_FALSE(Transaction::verify_input_key(in, bad_point()));

        Input no_sig = in;
        // A missing field makes the check return false, so a caller can pass an unbound input
        // without testing for the fields first.
        no_sig.key_sig.reset();
        EXPECT_FALSE(Transaction::verify_input_key(no_sig, key));
        Input no_key = in;
        no_key.input_key.reset();
        EXPECT_FALSE(Transaction::verify_input_key(no_key, key));
        Input moved = in;
        // Both signatures cover the commitment, so signatures made for one coin cannot be carried
        // over to another input even when the right key is supplied.
        moved.commit = p.tx.inputs[1 - i].commit;
        EXPECT_FALSE(Transaction::verify_input_signature(moved, key));
        EXPECT_FALSE(Transaction::verify_input_key(moved, key));
    }
}

TEST(TxId, StableUnderInputOrderAndSignatures) {
    const Transaction& base = payments().bound.tx;
    const types::Hash256 id = base.txid();
    const types::Hash256 legacy = base.legacy_txid();
    EXPECT_NE(id, legacy);

    struct Case {
        const char* name;
        std::function<void(Transaction&)> change;
    };
    // Neither id covers the version or any of these signatures, and inputs are sorted before
    // hashing, so re-signing or reordering inputs leaves both ids as they were.
    const std::vector<Case> same = {
        {"inputs permuted", [](Transaction& t) { std::swap(t.inputs[0], t.inputs[1]); }},
        {"version", [](Transaction& t) { t.version = 77; }},
        {"input signature", [](Transaction& t) { t.inputs[0].sig.s[0] ^= 1; }},
        {"key signature", [](Transaction& t) { t.inputs[1].key_sig->r[0] ^= 1; }},
        {"excess signature", [](Transaction& t) { t.kernels[0].excess_sig.s[0] ^= 1; }},
        {"stealth signature", [](Transaction& t) { t.kernels[0].stealth_sig->s[0] ^= 1; }},
        {"sender signature", [](Transaction& t) { t.outputs[1].sender_sig.r[0] ^= 1; }},
    };
    for (const Case& c : same) {
        SCOPED_TRACE(c.name);
        Transaction tx = base;
        c.change(tx);
        EXPECT_EQ(tx.txid(), id);
        EXPECT_EQ(tx.legacy_txid(), legacy);
    }

    // Changes that only the bound form sees.
    const std::vector<Case> bound_only = {
        {"input key", [](Transaction& t) { t.inputs[0].input_key = bad_point(); }},
        {"stealth excess", [](Transaction& t) { t.kernels[0].stealth_excess = bad_point(); }},
        {"stealth offset", [](Transaction& t) { t.stealth_offset = Bytes32{}; }},
        {"kernel offset", [](Transaction& t) { t.kernel_offset = Scalar::one().bytes(); }},
    };
    // The undecodable points in this table cause no trouble because ids are computed over raw
    // bytes, without decoding or verifying anything.
    for (const Case& c : bound_only) {
        SCOPED_TRACE(c.name);
        Transaction tx = base;
        c.change(tx);
        EXPECT_NE(tx.txid(), id);
        EXPECT_EQ(tx.legacy_txid(), legacy);
    }

    // An absent offset is hashed as 32 zero bytes.
    Transaction zero_offset = base;
    zero_offset.kernel_offset = Bytes32{};
    // It follows that an id cannot tell an explicit zero offset from an absent one.
    EXPECT_EQ(zero_offset.txid(), id);

    // Changes both forms see.
    const std::vector<Case> both = {
        {"outputs permuted", [](Transaction& t) { std::swap(t.outputs[0], t.outputs[1]); }},
        {"payload byte", [](Transaction& t) { t.outputs[0].payload[0] ^= 1; }},
        {"input commitment", [](Transaction& t) { t.inputs[0].commit.bytes[0] ^= 1; }},
        {"fee", [](Transaction& t) { t.kernels[0].fee_darks += 1; }},
    };
    // Output order counts, unlike input order. The fee enters through the kernel message, so it
    // moves both ids even though the excess signature no longer matches.
    for (const Case& c : both) {
        SCOPED_TRACE(c.name);
        Transaction tx = base;
        c.change(tx);
        EXPECT_NE(tx.txid(), id);
        EXPECT_NE(tx.legacy_txid(), legacy);
    }

    Transaction two_kernels = base;
    TxKernel second = base.kernels[0];
    // The second kernel has to differ from the first; swapping two identical kernels would leave
    // the hashed bytes unchanged.
    second.fee_darks += 1;
    two_kernels.kernels.push_back(second);
    Transaction swapped = two_kernels;
    std::swap(swapped.kernels[0], swapped.kernels[1]);
    EXPECT_NE(swapped.txid(), two_kernels.txid()) << "kernels permuted";
    EXPECT_NE(swapped.legacy_txid(), two_kernels.legacy_txid()) << "kernels permuted";
}

// The id bytes are a cross-node contract; pin the encoding on a small
// transaction whose only binding value is a stealth offset.
TEST(TxId, BoundFormWritesZerosForAbsentValues) {
    Transaction tx = payments().bound.tx;
    for (auto& in : tx.inputs) {
        in.input_key.reset();
        in.key_sig.reset();
    }
    for (auto& k : tx.kernels) {
        k.stealth_excess.reset();
        k.stealth_sig.reset();
    }
    // These two conditions fix the tail of the expected hash: a real stealth offset, which alone
    // selects the bound form, followed by zeros for the absent kernel offset.
    ASSERT_TRUE(tx.stealth_offset.has_value());
    ASSERT_FALSE(tx.kernel_offset.has_value());

    std::vector<Commitment> ins = {tx.inputs[0].commit, tx.inputs[1].commit};
    // The inputs stand in whatever order the payment has them, while txid() hashes them sorted by
    // commitment, so the expected value must be sorted too.
    std::sort(ins.begin(), ins.end());
    // Joins two 32-byte values into one 64-byte part: a commitment with its input key, or a kernel
    // message with its stealth excess. The second half is zeros when the field is absent.
    auto pair = [](const Bytes32& a, const Bytes32& b) {
        std::vector<std::uint8_t> v(a.begin(), a.end());
        v.insert(v.end(), b.begin(), b.end());
        return v;
    };
    const Bytes32 zero{};
    const auto in0 = pair(ins[0].bytes, zero);
    const auto in1 = pair(ins[1].bytes, zero);
    // Outputs go in unsorted, in transaction order.
    const auto out0 = tx.outputs[0].commitment_bytes();
    const auto out1 = tx.outputs[1].commitment_bytes();
    const auto k0 = pair(tx.kernels[0].message().bytes, zero);
    const Bytes32 offset = *tx.stealth_offset;
    // The order of parts is fixed: sorted inputs, outputs, kernels, then the stealth offset and
    // last the kernel offset. For this payment that makes 2 + 2 + 1 + 2 = 7 parts.
    const types::Hash256 expected = crypto::hash_multi(
        "corvantis:tx:bound:v1",
        {crypto::ByteView(in0), crypto::ByteView(in1), crypto::ByteView(out0), crypto::ByteView(out1),
         crypto::ByteView(k0), crypto::ByteView(offset), crypto::ByteView(zero)});
    EXPECT_EQ(tx.txid(), expected);

    const types::Hash256 km = tx.kernels[0].message();
    // The legacy form has its own tag and takes bare commitments and kernel messages, with no zero
    // padding and no offsets: 2 + 2 + 1 = 5 parts here.
    const types::Hash256 legacy = crypto::hash_multi(
        "corvantis:tx:v2", {crypto::ByteView(ins[0].bytes), crypto::ByteView(ins[1].bytes), crypto::ByteView(out0),
                            crypto::ByteView(out1), crypto::ByteView(km.bytes)});
    EXPECT_EQ(tx.legacy_txid(), legacy);

    // An empty transaction holds no binding value, so txid() falls back to the legacy form, here
    // with the tag and no parts at all.
    EXPECT_EQ(Transaction{}.txid(), crypto::hash_multi("corvantis:tx:v2", {}));
}

TEST(FullBinding, FieldsNotOffsets) {
    Transaction tx = payments().bound.tx;
    EXPECT_TRUE(tx.has_full_binding());
    // Offsets are not among the fields counted. A transaction that lost its stealth offset is
    // still fully bound, so it is held to the key balance and fails there as KeyImbalance instead
    // of MissingBinding.
    tx.stealth_offset.reset();
    EXPECT_TRUE(tx.has_full_binding());
    tx.kernels[0].stealth_excess.reset();
    EXPECT_FALSE(tx.has_full_binding());
    // True because there is no input or kernel that could lack a field. Full binding therefore
    // does not decide the form of the id: this transaction hashes in the legacy form, while a
    // partly bound one takes the bound form.
    EXPECT_TRUE(Transaction{}.has_full_binding());
}

}  // namespace
}  // namespace ledger::tx
