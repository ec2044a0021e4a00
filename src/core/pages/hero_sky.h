// The dashboard hero's background: a small procedural sky (gradient,
// drifting haloes, two light ribbons) revealed by a sweep the first time it
// is shown, lit under the pointer and tinted when a payment arrives, with a
// rain of hex glyphs over its right-hand part.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "core/ui/ui.h"

namespace core::views {

inline constexpr int SKY_WIDTH = 160;
inline constexpr int SKY_HEIGHT = 48;
using SkyImage = std::array<std::uint8_t, static_cast<std::size_t>(SKY_WIDTH) * SKY_HEIGHT * 4>;

struct SkyInputs {
    float t = 0.0f;        // seconds; 0 stands everything still
    double sweep = 1.45;   // the intro front, -0.45 (all dawn) to 1.45 (all sky)
    float tint = 0.0f;     // arrival tint strength, 0 to 1
    float aspect = 1.0f;   // the hero's width over its height
    std::optional<ImVec2> pointer;  // over the hero, as fractions of it
};

// The opaque RGBA sky, row-major, top row first.
void sky_pixels(const SkyInputs& in, SkyImage& out);

// The intro front at this frame: from -0.45 on the hero's first drawing of
// the run to 1.45 1.6 s later; 1.45 at once under reduced motion.
double hero_sweep(ui::Ctx& ctx);

// Paints the hero's shadow, sky and glyph rain into `rect`. The sky texture
// is replaced every frame while things move; under reduced motion it is
// built once and kept until its inputs (size, pointer) change.
void dashboard_hero(ui::Ui& ui, const ImRect& rect, float tint);

}  // namespace core::views
