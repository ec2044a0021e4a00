// The floating navigation panel at the window's left edge: the brand
// block, the seven pages in three sections, a field of twinkling dots in
// the free space, and the network and supply-check rows at the bottom.
//
// It reads App fields and the node's mining flag only; it never takes the
// wallet session's or the node's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <imgui.h>
#include <imgui_internal.h>

#include "core/theme/color.h"
#include "node/status.h"

namespace core::shell {

inline constexpr float SIDEBAR_WIDE = 224.0f;
inline constexpr float SIDEBAR_NARROW = 208.0f;
inline constexpr float SIDEBAR_MIN_HEIGHT = 240.0f;
inline constexpr float SIDEBAR_ROW_HEIGHT = 32.0f;
inline constexpr std::size_t TWINKLE_DOTS = 14;

// The panel's rectangle on a screen of that size: below the title strip
// and a margin of a tenth of the height (40…120), narrower below 1100
// points, never shorter than 240.
ImRect sidebar_rect(ImVec2 screen);

// The supply-check row: what it says, in which colour, and whether its dot
// pulses. Before the first status it waits; while the chain loads it checks.
struct SupplyRow {
    std::string_view text;
    Color colour;
    bool pulse = false;
};
SupplyRow supply_row(const std::optional<node::StatusSnap>& status);

// The selection indicator's span for a spring at `y` that was at `y_prev`
// one frame ago: the trailing edge stretches with the speed (up to 18
// points) and the accent bar fades out at six points a frame.
struct IndicatorSpan {
    float top = 0.0f;
    float bottom = 0.0f;
    float accent_opacity = 1.0f;
};
IndicatorSpan indicator_span(float y, float y_prev, float row_height);

// Dot `i` of the twinkling field at animation time `t`: its place as a
// fraction of the field, its radius and its opacity byte.
struct Twinkle {
    ImVec2 at;
    float radius = 0.0f;
    std::uint8_t alpha = 0;
};
Twinkle twinkle(std::uint32_t i, float t);

}  // namespace core::shell
