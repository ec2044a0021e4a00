/*
 * Computes the difficulty the next block must carry and the median of recent timestamps. The two
 * free functions do the arithmetic on a plain history, oldest block first; the Chain methods below
 * gather that history from the chain and pass it on with the network's parameters. Nothing is
 * cached, so each call reads the tip as it stands.
 */
#include "consensus/difficulty.h"

#include <algorithm>
#include <array>

#include "consensus/chain.h"

namespace consensus {

std::uint64_t lwma_next_difficulty(std::span<const HistoryPoint> history, std::uint64_t initial,
                                   std::uint64_t minimum) noexcept {
    // 90 solve times need 91 blocks, so a history of 90 still gets the starting value.
    if (history.size() < LWMA_WINDOW) return std::max(initial, minimum);
    const auto window = history.last(LWMA_WINDOW);

    __extension__ typedef unsigned __int128 u128;
    std::int64_t weighted = 0;
    u128 difficulty_sum = 0;
    // The loop starts at 1 because the oldest block only supplies a timestamp; its difficulty is
    // not summed. Weights run from 1 to 90, so the newest solve time counts most.
    for (std::size_t i = 1; i < LWMA_WINDOW; ++i) {
        // A timestamp may be older than its parent's; the difference is
        // taken modulo 2^64 and read as signed, then clamped.
        const auto solve = static_cast<std::int64_t>(window[i].timestamp_unix - window[i - 1].timestamp_unix);
        weighted += static_cast<std::int64_t>(i) * std::clamp(solve, SOLVE_TIME_MIN, SOLVE_TIME_MAX);
        difficulty_sum += window[i].difficulty;
    }
    weighted = std::max(weighted, WEIGHTED_SOLVE_FLOOR);

    const u128 avg = difficulty_sum / static_cast<u128>(LWMA_N);
    const u128 top = ~u128{0};
    const u128 target = avg > top / LWMA_K ? top : avg * LWMA_K;
    // With every difficulty at 1000, solves of 15 s give 1000 * 61425 / 61425 = 1000, and solves
    // of 30 s give 61425000 / 122850 = 500.
    u128 q = target / static_cast<u128>(weighted);

    const u128 lo = std::max<u128>(avg / 2, 1);
    const u128 hi = 2 * avg;
    // Lower bound first: a window of zero difficulties (never a valid chain)
    // has hi < lo and lands on lo.
    if (q < lo) {
        q = lo;
    } else if (q > hi) {
        q = hi;
    }
    // Twice the average can pass 64 bits, so the value saturates instead of wrapping to a small
    // difficulty.
    const std::uint64_t narrowed = q > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(q);
    return std::max(narrowed, minimum);
}

std::uint64_t median_timestamp(std::span<const HistoryPoint> history) noexcept {
    const auto window = history.last(std::min(history.size(), MEDIAN_WINDOW));
    if (window.empty()) return 0;
    std::array<std::uint64_t, MEDIAN_WINDOW> ts{};
    for (std::size_t i = 0; i < window.size(); ++i) ts[i] = window[i].timestamp_unix;
    const auto end = ts.begin() + static_cast<std::ptrdiff_t>(window.size());
    // Only the filled part is sorted; the zeros behind it would pull the median down in a short
    // history.
    std::sort(ts.begin(), end);
    return ts[window.size() / 2];
}

// Headers win whenever there are some, and blocks are read only when there are none; the two are
// never mixed. A short chain yields fewer than n points.
std::vector<HistoryPoint> Chain::recent_history(std::size_t n) const {
    std::vector<HistoryPoint> out;
    if (!headers.empty()) {
        const std::size_t take = std::min(n, headers.size());
        out.reserve(take);
        for (std::size_t i = headers.size() - take; i < headers.size(); ++i) {
            out.push_back({headers[i].timestamp_unix, headers[i].difficulty});
        }
    } else {
        const std::size_t take = std::min(n, blocks.size());
        out.reserve(take);
        for (std::size_t i = blocks.size() - take; i < blocks.size(); ++i) {
            out.push_back({blocks[i].header.timestamp_unix, blocks[i].header.difficulty});
        }
    }
    return out;
}

std::uint64_t Chain::next_difficulty() const {
    const auto history = recent_history(LWMA_WINDOW);
    return lwma_next_difficulty(history, params().initial_difficulty, params().min_difficulty);
}

std::uint64_t Chain::median_time_past() const { return median_timestamp(recent_history(MEDIAN_WINDOW)); }

}  // namespace consensus
