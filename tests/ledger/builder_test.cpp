/*
 * Drives build_payment with invented coins and checks both what it refuses and what a finished
 * transaction holds. The success cases read the result from outside: they scan outputs with a
 * wallet's keys, verify input signatures against one-time keys and run the stateless rules under
 * the CTX the payment was built with. Output 0 is the payment and output 1 the change, and the
 * tests index them in that order. One test feeds a received output back in as a coin, so receiving
 * and spending are checked against each other.
 */
#include "ledger/builder.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "crypto/stealth.h"
#include "ledger/tx_fixture.h"

namespace ledger::builder {
namespace {

using testing::CTX;

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// Wallet 2 is paid and wallet 1 takes the change, so output 0 is scanned with wallet 2's keys and
// output 1 with wallet 1's. A test that needs another address or a kernel offset changes the
// returned value.
PaymentParams params(std::uint64_t amount, std::uint64_t fee, std::string_view memo = {}) {
    PaymentParams p;
    p.recipient = testing::wallet(2).address();
    p.change = testing::wallet(1).address();
    p.amount = amount;
    p.fee = fee;
    p.memo = memo;
    p.ctx = CTX;
    return p;
}

std::vector<Spendable> coins(const std::vector<std::uint64_t>& values) {
    std::vector<Spendable> out;
    for (std::uint64_t v : values) out.push_back(testing::made_up_coin(v));
    return out;
}

TEST(BuildError, Messages) {
    // insufficient_funds takes what is there first and what is needed second. The U64_MAX row
    // expects the amount in full and unsigned. The last two rows expect a wrapped TxError to show
    // its own text with no prefix.
    const std::vector<std::pair<BuildError, std::string>> table = {
        {BuildError::of(BuildError::Kind::NoInputs), "no inputs selected"},
        {BuildError::insufficient_funds(5, 7), "insufficient funds: have 5 darks, need 7"},
        {BuildError::insufficient_funds(0, U64_MAX), "insufficient funds: have 0 darks, need 18446744073709551615"},
        {BuildError::of(BuildError::Kind::AmountOverflow), "amount overflow"},
        {BuildError::of(BuildError::Kind::OutputFailed), "could not build output"},
        {BuildError::tx(tx::TxError::TooManyInputs), "too many inputs"},
        {BuildError::tx(tx::TxError::UnbalancedTransaction), "transaction does not balance"},
    };
    for (const auto& [error, text] : table) EXPECT_EQ(error.message(), text);
}

TEST(BuildPayment, RefusalsComeBeforeAnyOutputIsBuilt) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> values;
        PaymentParams params;
        BuildError expected;
    };
    PaymentParams bad_recipient = params(10, 1);
    bad_recipient.recipient.spend.fill(0xff);
    PaymentParams bad_change = params(10, 1);
    // This spoils the scan key where the case above spoils the spend key, so both halves of an
    // address are covered. The coin of 100 covers 10 + 1, so lack of funds cannot be the reason
    // for either refusal.
    bad_change.change.scan.fill(0xff);
    // 513 coins of value 1 cover 10 + 1, so the refusal must come from their count. U64_MAX + 1
    // wraps to 0: unchecked, that need would look payable from 100, and that coin sum would be
    // reported as having no funds. A coin of 6 against 5 + 2 = 7 is one short.
    const std::vector<Case> cases = {
        {"no coins", {}, params(10, 1), BuildError::of(BuildError::Kind::NoInputs)},
        {"513 coins", std::vector<std::uint64_t>(513, 1), params(10, 1), BuildError::tx(tx::TxError::TooManyInputs)},
        {"amount plus fee overflows", {100}, params(U64_MAX, 1), BuildError::of(BuildError::Kind::AmountOverflow)},
        {"coin values overflow", {U64_MAX, 1}, params(10, 1), BuildError::of(BuildError::Kind::AmountOverflow)},
        {"one dark short", {6}, params(5, 2), BuildError::insufficient_funds(6, 7)},
        {"undecodable recipient", {100}, bad_recipient, BuildError::of(BuildError::Kind::OutputFailed)},
        {"undecodable change address", {100}, bad_change, BuildError::of(BuildError::Kind::OutputFailed)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Spendable> in = coins(c.values);
        auto built = build_payment(in, c.params);
        // This has to end the test on failure, because error() below is meaningful only when the
        // build was refused.
        ASSERT_FALSE(built.has_value());
        const BuildError error = built.error();
        EXPECT_EQ(error, c.expected) << error.message();
    }
}

TEST(BuildPayment, PaysTheRecipientAndReturnsTheChange) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> values;
        std::uint64_t amount;
        std::uint64_t fee;
        bool kernel_offset;
    };
    // 700 + 400 - 1000 - 30 leaves 70 in change. 55 - 50 - 5 leaves 0, and a change output is
    // still expected, so the output count is 2 in every row.
    const std::vector<Case> cases = {
        {"two coins with change", {700, 400}, 1000, 30, false},
        {"exact amount leaves a zero change output", {55}, 50, 5, false},
        {"kernel offset", {700, 400}, 1000, 30, true},
    };
    const crypto::WalletKeys recipient = testing::wallet(2);
    const crypto::WalletKeys self = testing::wallet(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Spendable> in = coins(c.values);
        PaymentParams p = params(c.amount, c.fee, "thanks");
        p.use_kernel_offset = c.kernel_offset;
        auto built = build_payment(in, p);
        ASSERT_TRUE(built.has_value()) << built.error().message();
        const tx::Transaction& t = *built;

        EXPECT_EQ(t.version, 2u);
        ASSERT_EQ(t.inputs.size(), in.size());
        ASSERT_EQ(t.outputs.size(), 2u);
        ASSERT_EQ(t.kernels.size(), 1u);
        EXPECT_EQ(t.kernels[0].fee_darks, c.fee);
        EXPECT_TRUE(t.has_full_binding());
        EXPECT_TRUE(t.stealth_offset.has_value());
        EXPECT_EQ(t.kernel_offset.has_value(), c.kernel_offset);

        auto paid = testing::spendable(recipient, t.outputs[0]);
        ASSERT_TRUE(paid.has_value());
        EXPECT_EQ(paid->value, c.amount);
        auto memo = crypto::stealth::scan_candidate(crypto::ViewKey::from_keys(recipient),
                                                    crypto::stealth::ScanCandidate::from_output(t.outputs[0]));
        EXPECT_EQ(memo->memo, "thanks");
        auto change = testing::spendable(self, t.outputs[1]);
        ASSERT_TRUE(change.has_value());
        std::uint64_t total = 0;
        for (std::uint64_t v : c.values) total += v;
        EXPECT_EQ(change->value, total - c.amount - c.fee);
        // The sender must not be able to claim the payment. This also catches a build that sends
        // both outputs to the change address.
        EXPECT_FALSE(testing::spendable(self, t.outputs[0]).has_value());

        // Inputs are expected in the order the coins were given, so input i is checked against the
        // one-time key of coin i.
        for (std::size_t i = 0; i < in.size(); ++i) {
            EXPECT_EQ(t.inputs[i].commit, in[i].commit);
            EXPECT_TRUE(tx::Transaction::verify_input_signature(t.inputs[i], testing::one_time_key(in[i])));
            EXPECT_TRUE(tx::Transaction::verify_input_key(t.inputs[i], testing::one_time_key(in[i])));
        }
        auto rules = t.verify_stateless_rules(CTX, true);
        // The text after << is evaluated only when the check fails, so error() is not read from a
        // successful result.
        EXPECT_TRUE(rules.has_value()) << tx::message(rules.error());
        // With the flag false, a transaction carrying a kernel offset must be refused while the
        // other rows still pass.
        EXPECT_EQ(t.verify_stateless_rules(CTX, false).has_value(), !c.kernel_offset);
    }
}

TEST(BuildPayment, OutputsCanBeSpentAgain) {
    const crypto::WalletKeys recipient = testing::wallet(2);
    const std::vector<Spendable> first_coins = coins({900});
    // The 900 coin pays 600 to wallet 2 and 10 in fee, leaving 290 for wallet 1. Wallet 2 then
    // spends its 600 as 500 plus a fee of 100, so the second payment has zero change.
    auto first = build_payment(first_coins, params(600, 10));
    ASSERT_TRUE(first.has_value());
    auto received = testing::spendable(recipient, first->outputs[0]);
    ASSERT_TRUE(received.has_value());

    std::vector<Spendable> second_coins;
    // The coin is moved out, so received must not be read after this line.
    second_coins.push_back(std::move(*received));
    PaymentParams p = params(500, 100);
    p.recipient = testing::wallet(4).address();
    p.change = recipient.address();
    auto second = build_payment(second_coins, p);
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(second->verify_stateless_rules(CTX, true).has_value());
    // The key comes from the first transaction's output, not from the scanned coin, so this shows
    // that the secret found by scanning really matches the key published there.
    EXPECT_TRUE(tx::Transaction::verify_input_signature(second->inputs[0], first->outputs[0].output_pk));
    EXPECT_TRUE(tx::Transaction::verify_input_key(second->inputs[0], first->outputs[0].output_pk));
}

// A memo that is too long is cut, not refused: of 100 bytes the payee reads back the first 64. The
// change output is scanned as well, because the memo must not be repeated there.
TEST(BuildPayment, OnlyTheFirst64MemoBytesTravel) {
    const std::string long_memo(100, 'q');
    const std::vector<Spendable> in = coins({20});
    auto built = build_payment(in, params(10, 1, long_memo));
    ASSERT_TRUE(built.has_value());
    auto found = crypto::stealth::scan_candidate(crypto::ViewKey::from_keys(testing::wallet(2)),
                                                 crypto::stealth::ScanCandidate::from_output(built->outputs[0]));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->memo, std::string(64, 'q'));
    auto change = crypto::stealth::scan_candidate(crypto::ViewKey::from_keys(testing::wallet(1)),
                                                  crypto::stealth::ScanCandidate::from_output(built->outputs[1]));
    ASSERT_TRUE(change.has_value());
    EXPECT_EQ(change->memo, "");
}

}  // namespace
}  // namespace ledger::builder
