// Motion primitives: a critically damped spring, the page ease, the rolling
// balance odometer, the large call-to-action button, the radial fade and the
// land points of the peer globe. One switch, REDUCE_MOTION, makes every
// animation jump to its end state.
//
// Animations ask for a repaint only while they move, so an idle window
// stops drawing.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/theme/color.h"
#include "core/ui/ui.h"

namespace core::fx {

// Process-wide: set by the shell from the user's setting, forced on for
// screenshots. Relaxed loads and stores.
inline std::atomic<bool> REDUCE_MOTION{false};

inline bool reduce_motion() { return REDUCE_MOTION.load(std::memory_order_relaxed); }

// The animated value for `id` this frame, easing towards `target`.
float spring(ui::Ctx& ctx, ImGuiID id, float target);

// Progress in [0, 1] of a 0.42 s ease-out that began at input time `start`.
float ease_since(ui::Ctx& ctx, double start);

// The dashboard's large Send (primary) and Receive buttons.
ui::Response hero_button(ui::Ui& ui, std::string_view key, std::string_view label, bool primary);

// The value to show this frame of an integer that eases towards `target`:
// from 0 over 1.9 s the first time `id` is seen, then over 1.25 s from
// whatever was on screen whenever the target changes (quartic ease-out).
// The target itself under reduced motion. Asks for a repaint while more
// than half a unit away.
double tween_u64(ui::Ctx& ctx, ImGuiID id, std::uint64_t target);

// The balance in rolling digits: `value` in smallest units, `decimals` of them.
ui::Response odometer(ui::Ui& ui, std::uint64_t value, std::uint32_t decimals, Color colour);
// The dashboard's balance: `shown` (darks, from tween_u64) in rolling INK
// digits with eight decimals, as wide as the larger of `shown` and `target`.
ui::Response odometer(ui::Ui& ui, double shown, std::uint64_t target);
// The widest advance of '0'…'9' in that text style, never below 0.
float odometer_digit_width(const ui::Ctx& ctx, const ui::Text& style);

struct DigitColumn {
    std::uint32_t exponent = 0;  // place k, counted in smallest units
    double value = 0.0;          // displayed value u, smallest units
    std::uint32_t decimals = 0;
    float baseline = 0.0f;
    float left = 0.0f;
    float width = 0.0f;
    float row_height = 0.0f;
    ui::Text style;
    std::uint8_t alpha = 255;
};
// Paints one digit column: the current digit sliding up and out while the
// next slides in, once everything below it reads 9…9.
void odometer_digit(ui::Ui& ui, const DigitColumn& column);

// The precomputed points on the unit sphere that fall on land, in candidate
// order; built once, shared read-only.
const std::vector<std::array<float, 3>>& land_points();

// Land mask cell (row 0 just below the north pole, column 0 at −180°).
bool land_at(std::size_t row, std::size_t column);

}  // namespace core::fx

namespace core::widgets {

struct Mesh {
    std::vector<ImVec2> points;
    std::vector<Color> colours;
    std::vector<std::uint16_t> indices;
};

// A disc fading from `colour` at the centre to nothing at the rim; with a
// clip rectangle every rim vertex is clamped into it.
Mesh radial_shape(ImVec2 centre, float radius, Color colour, std::optional<ImRect> clip = std::nullopt);
void paint_mesh(ui::Ui& ui, const Mesh& mesh);

}  // namespace core::widgets
