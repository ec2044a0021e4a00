// Typed amounts: exact darks or the one error that says what to change.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "wallet/amount_input.h"

namespace {

using wallet::amount_input::AmountError;
using wallet::amount_input::parse_corva;

// A sign is judged before the rest of the text, so "-abc" is Negative, and a second separator is
// judged before the other characters, so "a.b.c" is TwoPoints.
TEST(AmountInput, TableOfInputs) {
    struct Case {
        std::string text;
        std::variant<std::uint64_t, AmountError> want;
    };
    // One CORVA is 100000000 darks and a comma works as a decimal point, so "1,000" means one
    // CORVA. Bad characters come before the decimal count: "1.12345678x" is NotDigits. Nine
    // decimals are refused even when all are zero. The ceiling is 90000000 CORVA;
    // 184467440737.09551615 is the largest 64-bit count of darks and exceeds it, and the 25-digit
    // number must report TooLarge, not wrap round to a small amount.
    const std::vector<Case> cases = {
        {"", AmountError::Empty},
        {"   ", AmountError::Empty},
        {" 1.5 \t", std::uint64_t{150'000'000}},
        {"\xE3\x80\x80"
         "2\xE3\x80\x80",
         std::uint64_t{200'000'000}},  // ideographic spaces are trimmed
        {"-1", AmountError::Negative},
        {"-0", AmountError::Negative},
        {"-abc", AmountError::Negative},
        {"+1", AmountError::LeadingPlus},
        {"1,5", std::uint64_t{150'000'000}},
        {"1,000", std::uint64_t{100'000'000}},
        {"1,000.5", AmountError::TwoPoints},
        {"1..2", AmountError::TwoPoints},
        {"a.b.c", AmountError::TwoPoints},
        {".", AmountError::NotDigits},
        {",", AmountError::NotDigits},
        {".5", std::uint64_t{50'000'000}},
        {"5.", std::uint64_t{500'000'000}},
        {"1 000", AmountError::NotDigits},
        {"1e5", AmountError::NotDigits},
        {"0x10", AmountError::NotDigits},
        {"\xD9\xA1", AmountError::NotDigits},  // ARABIC-INDIC DIGIT ONE
        {"0.00000001", std::uint64_t{1}},
        {"0.000000001", AmountError::TooManyDecimals},
        {"1.123456789", AmountError::TooManyDecimals},
        {"1.000000000", AmountError::TooManyDecimals},
        {"1.12345678x", AmountError::NotDigits},
        {"0", AmountError::Zero},
        {"0.0", AmountError::Zero},
        {"000", AmountError::Zero},
        {".00000000", AmountError::Zero},
        {"007.50000000", std::uint64_t{750'000'000}},
        {"90000000", std::uint64_t{9'000'000'000'000'000}},
        {"90000000.00000001", AmountError::TooLarge},
        {"184467440737.09551615", AmountError::TooLarge},
        {"1234567890123456789012345", AmountError::TooLarge},
    };
    for (const Case& c : cases) {
        auto got = parse_corva(c.text);
        if (std::holds_alternative<std::uint64_t>(c.want)) {
            ASSERT_TRUE(got) << c.text;
            EXPECT_EQ(*got, std::get<std::uint64_t>(c.want)) << c.text;
        } else {
            ASSERT_FALSE(got) << c.text;
            EXPECT_EQ(got.error(), std::get<AmountError>(c.want)) << c.text;
        }
    }
}

TEST(AmountInput, Texts) {
    EXPECT_EQ(wallet::amount_input::message(AmountError::NotDigits),
              "An amount is digits, with an optional decimal point \xE2\x80\x94 nothing else.");
    // rfind with a start of 0 can match only at the beginning, so this tests the prefix and leaves
    // the rest of the wording open.
    EXPECT_EQ(wallet::amount_input::message(AmountError::TooManyDecimals).rfind("CORVA has 8 decimal places", 0), 0u);
}

}  // namespace
