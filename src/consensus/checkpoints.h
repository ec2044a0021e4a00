// Pinned checkpoints: block ids of one network's chain that this build
// refuses to see replaced. A pin turns "a heavier branch" at that height into
// "a different chain", which no amount of work can make acceptable.
//
// The build carries no pins yet: no chain exists whose ids it could name.
// Every pin check then passes, and everything anchored on the last pin (the
// assume-valid replay, the checkpoint bootstrap) reports itself unavailable.
// Pins belong to their own network; another network's chain at the same
// height is simply a different chain and is never held to them.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "types/height.h"
#include "types/network.h"

namespace consensus {

struct Checkpoint {
    types::Height height = 0;
    std::string_view id;  // 64 lower-case hexadecimal characters, compared as text
};

using Pins = std::span<const Checkpoint>;

// The mainnet pins, lowest height first. When filled, they name the mainnet
// blocks at heights 25,000, 505,000, 530,000 and 540,000.
inline constexpr std::span<const Checkpoint> PINNED_CHECKPOINTS{};

// The pins of this build that hold on `network`.
constexpr Pins pins_for(types::NetworkId network) noexcept {
    return network == types::NetworkId::Mainnet ? PINNED_CHECKPOINTS : Pins{};
}

// The highest pin: the anchor of assume-valid replay and of checkpoint
// snapshots. None when there is no pin to anchor on.
constexpr std::optional<Checkpoint> anchor_pin(Pins pins) noexcept {
    if (pins.empty()) return std::nullopt;
    return pins.back();
}
constexpr std::optional<Checkpoint> anchor_pin(types::NetworkId network) noexcept {
    return anchor_pin(pins_for(network));
}

}  // namespace consensus
