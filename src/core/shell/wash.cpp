/*
 * Builds a small gradient image in memory and paints it behind the interface. `paint_background`
 * has `wash_pixels` run only while the context holds no texture, then stretches the stored one
 * over the window on each call.
 */
#include "core/shell/wash.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/app/app.h"

namespace core::shell {

namespace {

// Ends are clamped before mixing and the result loses its fraction: 107 to 67 at 1/63 is 106.37,
// so 106.
double channel(double top, double bottom, double ty) {
    const double a = std::clamp(top, 0.0, 255.0);
    const double b = std::clamp(bottom, 0.0, 255.0);
    return std::trunc(std::clamp(a + (b - a) * ty, 0.0, 255.0));
}

}  // namespace

std::vector<std::uint8_t> wash_pixels() {
    std::vector<std::uint8_t> out;
    out.reserve(std::size_t{WASH_SIZE} * WASH_SIZE * 4);
    for (int y = 0; y < WASH_SIZE; ++y) {
        for (int x = 0; x < WASH_SIZE; ++x) {
            // Dividing by 63, not 64, makes the last column and row reach exactly 1.
            const double tx = std::min(1.0, x / 63.0);
            const double ty = std::min(1.0, y / 63.0);
            std::array<double, 3> c = {channel(107 - 33 * tx, 67 + 35 * tx, ty),
                                       channel(76 + 25 * tx, 48 + 24 * tx, ty), channel(124 + 5 * tx, 115 + tx, ty)};
            // Moves the colour towards the target by weight w. The second call works on the first
            // one's result, so their order matters.
            const auto blend = [&](double w, std::array<double, 3> target) {
                for (std::size_t i = 0; i < 3; ++i) c[i] += (target[i] - c[i]) * w;
            };
            const auto sq = [](double v) { return v * v; };
            // A Gaussian falloff around (0.48, 0.02). At x 30, y 1 the red base of 91 gets a
            // weight near 0.29 and ends at 119.
            blend(std::min(1.0, 0.29 * std::exp(-sq((tx - 0.48) / 0.34) - sq((ty - 0.02) / 0.6))), {189, 162, 255});
            blend(std::min(1.0, 0.17 * std::exp(-sq((tx - 0.3) / 0.24) - sq((ty - 0.55) / 0.23))), {120, 219, 236});
            for (double v : c) out.push_back(static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0)));
            out.push_back(255);
        }
    }
    return out;
}

}  // namespace core::shell

namespace core {

void App::paint_background(ui::Ctx& ctx) {
    // A null handle is tried again on the next call.
    if (!ctx.wash_texture && ctx.load_texture) {
        const auto pixels = shell::wash_pixels();
        ctx.wash_texture = ctx.load_texture(pixels.data(), shell::WASH_SIZE, shell::WASH_SIZE);
    }
    const ImVec2 screen = ctx.screen_size();
    ui::Ui layer(ctx, ImGui::GetBackgroundDrawList(), ImRect(ImVec2(0, 0), screen));
    const ImRect rect(ImVec2(40.0f, 0.0f), screen);
    // Without a texture the outline below is still drawn.
    if (ctx.wash_texture)
        layer.painter->AddImageRounded(ctx.wash_texture, rect.Min, rect.Max, ImVec2(0, 0), ImVec2(1, 1),
                                       IM_COL32(255, 255, 255, 225), 30.0f);
    ui::paint_rect(layer, rect, 30.0f, TRANSPARENT, Color::unmultiplied(128, 109, 158, 90), 1.0f);
}

}  // namespace core
