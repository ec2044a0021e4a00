// The chrome above the page body: the top bar (page title and description,
// the node chip, "Lock wallet") and the status island in the title-bar
// strip, which tells the node's state in a few words or, for four seconds,
// the shell's latest announcement.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/app/app.h"
#include "core/theme/color.h"

namespace core::shell {

inline constexpr float TOPBAR_HEIGHT = 132.0f;
inline constexpr float NARROW_WIDTH = 1100.0f;
inline constexpr double ANNOUNCEMENT_LIFE = 4.0;
inline const Color AMBER = Color::hex(0xFFC85C);

// The title for a page number: its name, "Settings" above 5.
std::string_view page_title(std::uint8_t page);
// The one-line description under the title; numbers past the table take
// the last one.
std::string_view page_description(std::uint8_t page);

// The node chip: busy while the node loads, is behind, reorganises, or the
// wallet has not scanned to its tip.
bool chip_busy(const std::optional<node::StatusSnap>& status, std::uint64_t wallet_scanned_to);
Color chip_dot(const std::optional<node::StatusSnap>& status, bool busy, bool node_failed);
std::string chip_label(const std::optional<node::StatusSnap>& status);

struct IslandStatus {
    std::string text;
    Color colour;
};
IslandStatus island_status(const std::optional<node::StatusSnap>& status);

// The announcement the island shows now, if one is younger than 4 s.
std::optional<std::string_view> live_announcement(const App& app, double now);

}  // namespace core::shell
