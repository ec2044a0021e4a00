// Difficulty (a linearly weighted moving average over the last 90 solve
// times, aiming at one block per 15 seconds) and median time past.
//
// Both are pure functions of the recent (timestamp, difficulty) history.
// Every node must reach the same value bit for bit, so the order of the
// integer steps is part of the rule: the average difficulty is floored before
// it is scaled, and the quotient is floored before it is clamped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace consensus {

// (timestamp_unix, difficulty) of one block, oldest first in a history.
struct HistoryPoint {
    std::uint64_t timestamp_unix = 0;
    std::uint64_t difficulty = 0;

    friend bool operator==(const HistoryPoint&, const HistoryPoint&) = default;
};

inline constexpr std::size_t LWMA_WINDOW = 91;  // 90 solve times between 91 blocks
inline constexpr std::int64_t LWMA_N = 90;
inline constexpr std::int64_t TARGET_SPACING = 15;
// T * N(N+1)/2: what the weighted solve time comes to when every block takes T.
inline constexpr std::uint64_t LWMA_K = 61'425;
inline constexpr std::int64_t SOLVE_TIME_MIN = -5 * TARGET_SPACING;
inline constexpr std::int64_t SOLVE_TIME_MAX = 6 * TARGET_SPACING;
// K / 10: caps the rise at about tenfold before the 2x clamp, and keeps the
// divisor positive whatever the timestamps.
inline constexpr std::int64_t WEIGHTED_SOLVE_FLOOR = 6'142;
inline constexpr std::size_t MEDIAN_WINDOW = 11;

// The difficulty the block after `history` must carry. `history` holds the
// last (at most) 91 blocks; with fewer the chain is too young to measure and
// gets max(initial, minimum).
std::uint64_t lwma_next_difficulty(std::span<const HistoryPoint> history, std::uint64_t initial,
                                   std::uint64_t minimum) noexcept;

// The upper median of the timestamps of `history` (at most 11 are read, the
// newest); 0 for none.
std::uint64_t median_timestamp(std::span<const HistoryPoint> history) noexcept;

}  // namespace consensus
