// Per-network consensus constants and the emission schedule.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "crypto/pow.h"
#include "types/amount.h"
#include "types/height.h"
#include "types/network.h"

namespace consensus {

using crypto::pow::PowParams;

struct NetworkParams {
    // The range-proof context handed to the ledger.
    std::string_view tag;
    std::uint16_t initial_difficulty;
    std::uint16_t min_difficulty;
    std::uint16_t m_cost;  // KiB of Argon2id memory; t_cost and p_cost are always 1
    types::Height binding_fork_height;
    types::Height size_fork_height;
};

// Indexed by types::index(NetworkId).
inline constexpr std::array<NetworkParams, 3> NETWORK_PARAMS = {{
    {"corvantis:mainnet:v8", 5'000, 2'000, 32'768, 500'000, 720'000},
    {"corvantis:testnet:v8", 30'000, 1'000, 8'192, 0, 0},
    {"corvantis:devnet:v8", 60, 1, 1'024, 20, 40},
}};

constexpr const NetworkParams& network_params(types::NetworkId network) noexcept {
    return NETWORK_PARAMS[types::index(network)];
}

constexpr PowParams pow_params(types::NetworkId network) noexcept {
    return PowParams{network_params(network).m_cost, 1, 1};
}

inline constexpr std::uint32_t BLOCK_VERSION = 8;
inline constexpr std::uint64_t INITIAL_REWARD_DARKS = 600'000'000;
inline constexpr std::uint64_t HALVING_INTERVAL = 7'500'000;
inline constexpr std::uint64_t MAX_SUPPLY_DARKS = types::MAX_SUPPLY_DARKS;

// What a block at height h mints when `minted` darks exist already: the
// halving schedule, cut to what is left below the cap.
constexpr std::uint64_t emission_subsidy(types::Height h, std::uint64_t minted,
                                         std::uint64_t initial_reward = INITIAL_REWARD_DARKS,
                                         std::uint64_t halving_interval = HALVING_INTERVAL,
                                         std::uint64_t max_supply = MAX_SUPPLY_DARKS) noexcept {
    if (minted >= max_supply) return 0;
    std::uint64_t scheduled = 0;
    if (initial_reward != 0 && halving_interval != 0) {
        const std::uint64_t halvings = h / halving_interval;
        // A shift by 64 or more is undefined, not zero.
        scheduled = halvings >= 64 ? 0 : initial_reward >> halvings;
    }
    const std::uint64_t room = max_supply - minted;
    return scheduled < room ? scheduled : room;
}

}  // namespace consensus
