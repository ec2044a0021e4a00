// Typed amounts: whole coins with up to eight decimals, to darks, exactly.
// Nothing is rounded, dropped or guessed; any text that cannot be taken
// exactly is refused with the one change the person has to make.
#pragma once

#include <cstdint>
#include <string_view>

#include "types/result.h"

namespace wallet::amount_input {

enum class AmountError : std::uint8_t {
    Empty,
    Negative,
    LeadingPlus,
    NotDigits,
    TwoPoints,
    TooManyDecimals,
    Zero,
    TooLarge,
};

std::string_view message(AmountError e) noexcept;

// 1 to 9,000,000,000,000,000 darks. "," and "." are both the decimal point.
types::Result<std::uint64_t, AmountError> parse_corva(std::string_view text);

}  // namespace wallet::amount_input
