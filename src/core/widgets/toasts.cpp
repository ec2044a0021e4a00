/*
 * Keeps a list of timed notices and paints them above everything else, stacked upwards from the
 * bottom right corner. Pushing appends a notice with its creation time; showing, called once per
 * frame, drops expired ones and derives fade, slide and position from the age of the rest. No
 * animation state is stored besides that time.
 */
#include "core/widgets/toasts.h"

#include <algorithm>

#include "core/fx/motion.h"
#include "core/theme/palette.h"
#include "core/theme/theme.h"

namespace core::widgets {

ui::Ui overlay(ui::Ctx& ctx) {
    const ImVec2 s = ctx.screen_size();
    // The foreground draw list is painted after all windows, so the layer covers them.
    return ui::Ui(ctx, ImGui::GetForegroundDrawList(), ImRect(ImVec2(0, 0), s));
}

void Toasts::push(const ui::Ctx& ctx, std::string_view text, Color colour) {
    items.push_back(Toast{std::string(text), ctx.now(), colour});
}

void Toasts::show(ui::Ctx& ctx) {
    const double now = ctx.now();
    std::erase_if(items, [now](const Toast& t) { return now - t.created >= TOAST_LIFE; });
    if (items.empty()) return;
    // Keeps frames coming while a toast is left; without them it would neither move nor expire
    // until some other event.
    ctx.request_repaint();

    const ImVec2 screen = ctx.screen_size();
    const float right = screen.x - 24.0f;
    float bottom = screen.y - 24.0f;
    const float top_limit = 24.0f;
    const float max_w = std::clamp(screen.x - 48.0f, 120.0f, 420.0f);
    const ui::Text text_style{14.0f, Palette::TEXT};

    ui::Ui layer = overlay(ctx);
    // Newest first: push appends, so the reverse walk puts the latest toast at the bottom.
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        const Toast& t = *it;
        const auto age = static_cast<float>(now - t.created);
        // Full strength until age 3.4, then a linear fade to 0 at 4.0; at 3.7 the factor is 0.5.
        const float fade = age > 3.4f ? std::clamp((4.0f - age) / 0.6f, 0.0f, 1.0f) : 1.0f;
        float slide = 1.0f;
        if (!fx::reduce_motion()) {
            const float g = std::clamp(age / 0.45f, 0.0f, 1.0f);
            const float u = 1.0f - g;
            // Eases out from 0 to 1 over 0.45. Halfway, g is 0.5 and slide is 1 - 2.1 * 0.125 =
            // 0.7375, which leaves the frame 15.75 points right of its final place. With reduced
            // motion, slide stays 1 and only the fade out remains.
            slide = 1.0f - (1.0f + 2.2f * g) * u * u * u;
        }
        // Set before the toast's first paint call, as the layer is shared by all toasts.
        layer.opacity = fade * std::clamp(slide, 0.0f, 1.0f);

        // Frame: margins 16 left and right, 13 top and bottom; the dot's
        // halo, 24 points of space, then the wrapped text.
        const float wrap = std::max(1.0f, max_w - 32.0f - 24.0f);
        const ImVec2 ts = ui::measure(ctx, t.text, text_style, wrap);
        const ImVec2 size(32.0f + 24.0f + ts.x, 26.0f + ts.y);
        const float x = right + 60.0f * (1.0f - slide);
        const ImRect frame(ImVec2(x - size.x, bottom - size.y), ImVec2(x, bottom));

        ui::paint_rect(layer, ImRect(frame.Min.x, frame.Min.y + 10, frame.Max.x, frame.Max.y + 10), 20.0f,
                       Color::unmultiplied(0, 0, 0, 130), TRANSPARENT, 0.0f, 28.0f);
        ui::paint_rect(layer, frame, 20.0f, theme::lerp_color(Palette::RAISED, t.colour, 0.1f),
                       Color::unmultiplied(t.colour.r, t.colour.g, t.colour.b, 50), 1.0f);
        const ImVec2 content(frame.Min.x + 16.0f, frame.Min.y + 13.0f);
        const ImVec2 centre(content.x + 9.0f, content.y + 9.0f);
        paint_mesh(layer, radial_shape(centre, 14.0f, Color::unmultiplied(t.colour.r, t.colour.g, t.colour.b, 90)));
        ui::paint_circle(layer, centre, 4.5f, t.colour);
        ui::paint_text(layer, ImVec2(content.x + 24.0f, content.y), t.text, text_style, wrap);

        // The next older toast sits 10 points higher. Once its bottom edge would be above the top
        // margin, the rest are left unpainted but stay in the list and keep ageing.
        bottom -= size.y + 10.0f;
        if (bottom < top_limit) break;
    }
}

}  // namespace core::widgets
