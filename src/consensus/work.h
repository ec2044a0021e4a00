// Cumulative chain work: an unsigned 128-bit count that sticks at its top
// value instead of wrapping, so a chain of absurd difficulties can never
// appear lighter than it is.
#pragma once

#include <string>

namespace consensus {

__extension__ typedef unsigned __int128 Work;

inline constexpr Work WORK_MAX = ~Work{0};

constexpr Work add_work(Work a, Work b) noexcept {
    const Work sum = a + b;
    return sum < a ? WORK_MAX : sum;
}

// Plain decimal, no grouping: "0", "340282366920938463463374607431768211455".
std::string work_to_decimal(Work w);

}  // namespace consensus
