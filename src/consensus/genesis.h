// The genesis document: the values every chain of a network starts from, and
// the hash that the first block links to.
//
// The document's bytes are the hash input, so they are written here by hand,
// member by member, rather than by a general JSON writer whose spacing or
// escaping could one day change and silently fork every network.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "types/hash256.h"
#include "types/network.h"

namespace consensus {

inline constexpr std::string_view CHAIN_NAME = "corvantis";
inline constexpr std::string_view COIN_NAME = "CORVANTISCOIN";
inline constexpr std::string_view TICKER = "CORVA";

struct GenesisConfig {
    std::string chain_name;
    std::string coin_name;
    std::string ticker;
    // Premined outputs. A fair launch has none, and this code base makes no other.
    std::vector<std::string> allocations;
    std::uint32_t protocol_version = 0;
    std::uint64_t max_supply_corva = 0;
    std::uint64_t initial_reward_corva = 0;
    std::uint64_t halving_interval = 0;
    types::NetworkId network = types::NetworkId::Mainnet;

    // The fair-launch values of a network.
    static GenesisConfig fair(types::NetworkId network);

    friend bool operator==(const GenesisConfig&, const GenesisConfig&) = default;
};

// The compact JSON document: {"network":"devnet","chain_name":"corvantis",...}
// with the nine members in their fixed order and no white space.
std::string genesis_document(const GenesisConfig& config);

// hash_multi("corvantis:genesis:v2"; document).
types::Hash256 genesis_hash_of(std::string_view document);

}  // namespace consensus
