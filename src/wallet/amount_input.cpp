/*
 * Turns a typed amount into an integer count of darks, and turns each refusal into the sentence
 * shown to the person. parse_corva first settles the shape of the text, then does the arithmetic
 * in integers, so no floating point is involved. The order of its checks decides which error is
 * reported when several would apply.
 */
#include "wallet/amount_input.h"

#include <string>

#include "types/amount.h"
#include "types/utf8.h"

namespace wallet::amount_input {

std::string_view message(AmountError e) noexcept {
    switch (e) {
        case AmountError::Empty: return "Enter an amount in CORVA.";
        case AmountError::Negative: return "An amount cannot be negative.";
        case AmountError::LeadingPlus: return "Write the amount without a leading plus.";
        case AmountError::NotDigits:
            return "An amount is digits, with an optional decimal point \xE2\x80\x94 nothing else.";
        case AmountError::TwoPoints: return "An amount has at most one decimal point.";
        case AmountError::TooManyDecimals:
            return "CORVA has 8 decimal places and this has more. The extra would have to be dropped, and dropping "
                   "part of an amount quietly is not something this wallet does.";
        case AmountError::Zero: return "Enter an amount greater than zero.";
        case AmountError::TooLarge: return "That is more CORVA than will ever exist.";
    }
    // Reached only by a value that is none of the enumerators.
    return "Enter an amount in CORVA.";
}

namespace {

constexpr std::size_t kDecimals = 8;

// True for an empty view, which lets ".5" and "5." through with one side missing.
bool all_digits(std::string_view s) noexcept {
    for (const char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

types::Result<std::uint64_t, AmountError> parse_corva(std::string_view typed) {
    const std::string_view trimmed = types::trim_white_space(typed);
    if (trimmed.empty()) return types::fail(AmountError::Empty);
    std::string text(trimmed);
    // A comma used for grouping therefore counts as a point: "1,234.5" becomes "1.234.5" and is
    // refused as TwoPoints.
    for (char& c : text)
        if (c == ',') c = '.';
    // Signs are tested before the digits, otherwise "-5" would be reported as NotDigits.
    if (text.front() == '-') return types::fail(AmountError::Negative);
    if (text.front() == '+') return types::fail(AmountError::LeadingPlus);

    const std::size_t point = text.find('.');
    const std::string_view all(text);
    // With no point, find gives npos and substr takes the whole text.
    const std::string_view whole = all.substr(0, point);
    const std::string_view fraction = point == std::string_view::npos ? std::string_view() : all.substr(point + 1);
    if (fraction.find('.') != std::string_view::npos) return types::fail(AmountError::TwoPoints);
    // A lone "." would pass all_digits on both sides, so it is refused here.
    if (point != std::string_view::npos && whole.empty() && fraction.empty()) {
        return types::fail(AmountError::NotDigits);
    }
    if (!all_digits(whole) || !all_digits(fraction)) return types::fail(AmountError::NotDigits);
    // Counts digits, not value: nine zeros after the point are refused too.
    if (fraction.size() > kDecimals) return types::fail(AmountError::TooManyDecimals);

    std::uint64_t coins = 0;
    for (const char c : whole) {
        if (__builtin_mul_overflow(coins, std::uint64_t{10}, &coins) ||
            __builtin_add_overflow(coins, static_cast<std::uint64_t>(c - '0'), &coins)) {
            return types::fail(AmountError::TooLarge);
        }
    }
    std::uint64_t darks = 0;
    if (__builtin_mul_overflow(coins, types::DARKS_PER_COIN, &darks)) return types::fail(AmountError::TooLarge);
    std::uint64_t part = 0;
    // Pads the fraction on the right to eight digits, so "1.5" gives part = 50000000 and "1.05"
    // gives 5000000.
    for (std::size_t i = 0; i < kDecimals; ++i) {
        part = part * 10 + (i < fraction.size() ? static_cast<std::uint64_t>(fraction[i] - '0') : 0);
    }
    if (__builtin_add_overflow(darks, part, &darks)) return types::fail(AmountError::TooLarge);
    // Tested on the final sum, so "0", "0." and "0.00000000" all end here.
    if (darks == 0) return types::fail(AmountError::Zero);
    if (darks > types::MAX_SUPPLY_DARKS) return types::fail(AmountError::TooLarge);
    return darks;
}

}  // namespace wallet::amount_input
