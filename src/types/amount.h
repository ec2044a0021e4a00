// Amounts of the coin, counted in darks.
#pragma once

#include <cstdint>
#include <string>

namespace types {

using Amount = std::uint64_t;

inline constexpr Amount DARKS_PER_COIN = 100'000'000;
// The hard cap: 90,000,000 CORVA. A ledger rule, not a limit of the type.
inline constexpr Amount MAX_SUPPLY_DARKS = 9'000'000'000'000'000;

// "<whole>.<eight digits> CORVA", e.g. "1.23456789 CORVA".
std::string format_amount(Amount darks);

}  // namespace types
