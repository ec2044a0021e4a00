// The block strip and the hashrate chart of the mining card.
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/fx/motion.h"
#include "core/pages/mining.h"
#include "core/theme/palette.h"
#include "core/widgets/format.h"

namespace core::views {

namespace {

// OUTLINE, OLDER, NEWEST and SWEEP are RGB without alpha. Callers pass the alpha beside them, or
// leave it out for the solid chart line.
constexpr std::uint32_t OUTLINE = 0xBDA2FF;
constexpr std::uint32_t OLDER = 0x513D8A;
constexpr std::uint32_t NEWEST = 0x7E5AE0;
constexpr std::uint32_t SWEEP = 0x78DBEC;
constexpr int TILES = 8;
constexpr float GAP = 12.0f;

// k·a as an alpha: clamped to 0 … 255 and truncated.
std::uint8_t alpha(float k) { return static_cast<std::uint8_t>(std::clamp(k, 0.0f, 255.0f)); }

// Built on floor rather than a cast, so a negative input also wraps upwards: 2.75 gives 0.75 and
// -0.25 gives 0.75.
float frac(float x) { return x - std::floor(x); }

void line(ui::Ui& ui, ImVec2 a, ImVec2 b, Color colour, float width) {
    if (ui.painter) ui.painter->AddLine(a, b, ui.fade(colour).to_draw(), width);
}

// Text centred on a point.
void centred_text(ui::Ui& ui, ImVec2 centre, std::string_view text, const ui::Text& style) {
    const ImVec2 size = ui::measure(*ui.ctx, text, style);
    ui::paint_text(ui, ImVec2(centre.x - size.x * 0.5f, centre.y - size.y * 0.5f), text, style);
}

// One id for both users of the spring: block_strip writes the kick under it, and fx::spring reads
// it in the same frame.
ImGuiID strip_spring_id() { return ui::make_id("mining", "block-strip"); }

}  // namespace

// Grows with the strip between two stops: 844 px gives (844 - 84) / 7.6 = 100, anything under
// about 449 stays at 48, and anything over 996 stays at 120.
float strip_tile_width(float available) { return std::clamp((available - 84.0f) / 7.6f, 48.0f, 120.0f); }

// The range check comes before the subtraction, which would wrap below block 0. With tip 3, i = 3
// gives block 0 and i = 4 gives nothing.
std::optional<std::uint64_t> strip_tile_number(std::uint64_t tip, int i) {
    if (i < 0 || static_cast<std::uint64_t>(i) > tip) return std::nullopt;
    return tip - static_cast<std::uint64_t>(i);
}

// Positions count tiles, not pixels. From 0.5, a tip going 10 to 11 gives 1.5; going 10 to 500
// counts as 2 and the sum is cut to 2.
float strip_kick(float position, std::uint64_t last, std::uint64_t now) {
    // The signed difference, computed without overflow and kept to ±2.
    float d = 0.0f;
    if (now > last) d = now - last >= 2 ? 2.0f : 1.0f;
    if (now < last) d = last - now >= 2 ? -2.0f : -1.0f;
    return std::clamp(position + d, -2.0f, 2.0f);
}

// A pure function of width and time: the same two inputs give the same digits. At t = 0 the text
// starts "0c8", since 1591 >> 7 is 12 and 3182 >> 7 is 24, whose low four bits are 8.
std::string strip_ticker(float tile_width, float t) {
    // About 7.5 px a character after a 12 px margin, so a 100 px tile gets 11. A narrow tile still
    // gets 3.
    const int n = std::max(static_cast<int>((tile_width - 12.0f) / 7.5f), 3);
    const double scaled = static_cast<double>(t) * 18.0;
    std::uint32_t s = 0;
    // Casting a float beyond the integer's range is undefined, so large times saturate first.
    // Negative times and NaN fail both tests and leave s at 0.
    if (scaled >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
        s = std::numeric_limits<std::uint32_t>::max();
    else if (scaled > 0.0)
        s = static_cast<std::uint32_t>(scaled);
    // Unsigned wrap is intended here. 433 is more than 128, so each step reaches past the seven
    // bits that the shift below throws away.
    s *= 433u;
    std::string out;
    out.reserve(static_cast<std::size_t>(n));
    for (std::uint32_t k = 0; k < static_cast<std::uint32_t>(n); ++k)
        out.push_back("0123456789abcdef"[(((k * 1591u) ^ s) >> 7) & 15u]);
    return out;
}

// Draws right to left in layout but oldest to newest in paint order: first the slot for the next
// block, then up to TILES mined blocks, then the caption. A changed tip kicks a stored spring,
// whose value shifts the tiles until it settles.
void block_strip(App& app, ui::Ui& ui, bool mining_on, std::uint64_t tip) {
    ui::Ctx& ctx = *ui.ctx;
    const bool still = fx::reduce_motion();
    const float t = still ? 0.0f : static_cast<float>(ctx.now());
    const float available = ui.available_width();
    const float w = strip_tile_width(available);
    const float p = w + GAP;
    const ImRect strip = ui.allocate(ImVec2(available, STRIP_HEIGHT));
    const float cy = strip.GetCenter().y;
    // The boxes run from cy - 31 to cy + 19, so their middle is cy - 6. The space left below them
    // holds the caption.
    const float mid = cy - 6.0f;
    const float right = strip.Max.x;

    const ImGuiID spring_id = strip_spring_id();
    // The first call has no earlier tip and therefore no kick. Only the position is changed; the
    // rest of a stored spring state carries over.
    if (app.strip_tip && *app.strip_tip != tip) {
        ui::SpringState s;
        if (const ui::SpringState* stored = ctx.memory.get<ui::SpringState>(spring_id)) s = *stored;
        s.position = strip_kick(s.position, *app.strip_tip, tip);
        ctx.memory.put(spring_id, s);
    }
    // Set after the comparison, so one change of tip kicks once.
    app.strip_tip = tip;
    // Must follow the kick to show it in this frame. When the tip goes 10 to 11, block 10 moves
    // from i = 0 to i = 1, one pitch p to the left; an offset of +p cancels that, so it starts
    // where it stood and slides.
    const float off = std::clamp(fx::spring(ctx, spring_id, 0.0f) * p, -2.0f * p, 2.0f * p);

    if (ui.painter) ui.painter->PushClipRect(strip.Min, strip.Max, true);
    const ImRect slot(right - 2.0f - w, cy - 31.0f, right - 2.0f, cy + 19.0f);
    ui::paint_rect(ui, slot, 12.0f, TRANSPARENT, Color::hex(OUTLINE, mining_on ? 150 : 60), 1.0f);
    if (mining_on && !still) {
        ImRect inner(slot.Min.x + 1.0f, slot.Min.y + 1.0f, slot.Max.x - 1.0f, slot.Max.y - 1.0f);
        inner.ClipWith(strip);
        // This inner clip holds the glow and digits inside the outline. It nests in the strip's
        // clip, so each push needs its own pop under the same conditions.
        if (ui.painter) ui.painter->PushClipRect(inner.Min, inner.Max, true);
        // The glow crosses the slot in 1 / 0.9, about 1.1 seconds, and then starts again at the
        // left edge.
        const float x = slot.Min.x + slot.GetWidth() * frac(0.9f * t);
        widgets::paint_mesh(ui, widgets::radial_shape(ImVec2(x, mid), 45.0f, Color::hex(SWEEP, 90)));
        centred_text(ui, ImVec2(slot.GetCenter().x, mid), strip_ticker(w, t),
                     ui::Text{11.0f, Color::hex(SWEEP, 200), ui::Family::Monospace});
        if (ui.painter) ui.painter->PopClipRect();
        // Asks for about 30 frames a second, and only while the sweep is shown; the still slot
        // needs no redraw of its own.
        ctx.repaint_after(0.033);
    } else {
        centred_text(ui, ImVec2(slot.GetCenter().x, mid), "next", ui::Text{11.0f, Palette::DISABLED});
    }

    // Counts down so that the newest tile and its glow are painted last, over their neighbours.
    for (int i = TILES - 1; i >= 0; --i) {
        const std::optional<std::uint64_t> n = strip_tile_number(tip, i);
        if (!n) continue;
        // At rest tile 0 ends one GAP left of the slot. With right = 800 and w = 100, the slot
        // starts at 698, tile 0 ends at 686 and tile 1 at 574.
        const float tile_right = (right - 2.0f - w - GAP) - static_cast<float>(i) * p + off;
        const float tile_left = tile_right - w;
        if (tile_right < strip.Min.x) continue;
        const float cx = (tile_left + tile_right) * 0.5f;
        // Fades with distance from the right edge: a tile centred halfway across gets 1 - 0.75 *
        // 0.5 = 0.625.
        const float a = std::clamp(1.0f - 0.75f * std::clamp((right - cx) / strip.GetWidth(), 0.0f, 1.0f), 0.15f, 1.0f);
        line(ui, ImVec2(tile_right, mid), ImVec2(tile_right + GAP, mid), Color::hex(OUTLINE, alpha(120.0f * a)), 2.0f);
        const ImRect tile(tile_left, cy - 31.0f, tile_right, cy + 19.0f);
        if (i == 0) {
            widgets::paint_mesh(ui, widgets::radial_shape(ImVec2(cx, mid), 34.0f, Color::hex(OUTLINE, 80)));
            ui::paint_rect(ui, tile, 12.0f, Color::hex(NEWEST, alpha(255.0f * a)),
                           Color::hex(OUTLINE, alpha(160.0f * a)), 1.0f);
        } else {
            ui::paint_rect(ui, tile, 12.0f, Color::hex(OLDER, alpha(255.0f * a)), Color::hex(OUTLINE, alpha(60.0f * a)),
                           1.0f);
        }
        const Color text = Color::hex(0xF6F2FF, alpha(255.0f * a));
        centred_text(ui, ImVec2(cx, mid), "#" + widgets::format_int(*n), ui::Text{w > 90.0f ? 13.0f : 11.0f, text});
    }

    const char* title = mining_on ? "Working on the next block" : "The latest blocks";
    const ui::Text title_style{11.0f, Palette::DISABLED};
    const ImVec2 size = ui::measure(ctx, title, title_style);
    ui::paint_text(ui, ImVec2(strip.Min.x, strip.Max.y - size.y), title, title_style);
    if (ui.painter) ui.painter->PopClipRect();
}

// Runs a Catmull-Rom spline through the samples, six steps to a segment, giving 6 * (n - 1) + 1
// points. Fewer than three samples or no positive peak gives an empty curve.
std::vector<ImVec2> hashrate_curve(std::span<const float> history, const ImRect& rect) {
    std::vector<ImVec2> curve;
    if (history.size() < 3) return curve;
    const float peak = *std::max_element(history.begin(), history.end());
    // Written as a negation so that a NaN peak is refused as well.
    if (!(peak > 0.0f)) return curve;
    // The floor is at most 60 % of the peak, so a steady history does not collapse to a zero
    // range: all samples at 100 give lo = 60, range 40 and a line along the top.
    const double lo = std::min(static_cast<double>(*std::min_element(history.begin(), history.end())), 0.6 * peak);
    const double range = std::max(static_cast<double>(peak) - lo, 1e-9);
    const std::size_t n = history.size();
    const float width = rect.GetWidth();
    const float height = rect.GetHeight();
    const float bottom = rect.Max.y;
    std::vector<ImVec2> pts(n);
    for (std::size_t i = 0; i < n; ++i) {
        pts[i].x = rect.Min.x + width * static_cast<float>(i) / static_cast<float>(n - 1);
        // Screen y grows downwards: lo lands 4 px above the bottom and the peak 6 px below the
        // top.
        pts[i].y =
            (bottom - 4.0f) - (height - 10.0f) * static_cast<float>((static_cast<double>(history[i]) - lo) / range);
    }
    curve.reserve(6 * (n - 1) + 1);
    for (std::size_t i = 0; i + 1 < n; ++i) {
        // The first and last segments lack an outer neighbour, so the end sample stands in for it.
        const ImVec2 p0 = pts[i == 0 ? 0 : i - 1];
        const ImVec2 p1 = pts[i];
        const ImVec2 p2 = pts[i + 1];
        const ImVec2 p3 = pts[std::min(i + 2, n - 1)];
        for (int step = 0; step < 6; ++step) {
            const float t = static_cast<float>(step) / 6.0f;
            const float t2 = t * t;
            const float t3 = t2 * t;
            auto spline = [&](float a, float b, float c, float d) {
                return 0.5f * (2.0f * b + (c - a) * t + (2.0f * a - 5.0f * b + 4.0f * c - d) * t2 +
                               (-a + 3.0f * b - 3.0f * c + d) * t3);
            };
            // The spline can swing past its samples; min keeps a dip from leaving through the
            // bottom edge.
            curve.emplace_back(spline(p0.x, p1.x, p2.x, p3.x), std::min(spline(p0.y, p1.y, p2.y, p3.y), bottom));
        }
    }
    // The steps stop at 5/6 of a segment, so the last sample has to be added by itself.
    curve.push_back(pts[n - 1]);
    return curve;
}

void hashrate_chart(ui::Ui& ui, std::span<const float> history) {
    // Tested before any space is taken, so an idle miner leaves no gap in the card.
    if (history.size() < 3 || !std::any_of(history.begin(), history.end(), [](float v) { return v > 0.0f; })) return;
    ui.space(16.0f);
    const ImRect rect = ui.allocate(ImVec2(ui.available_width(), CHART_HEIGHT));
    const std::vector<ImVec2> curve = hashrate_curve(history, rect);
    if (curve.empty()) return;
    const Color solid = Color::hex(OUTLINE);
    const Color fill = Color::hex(OUTLINE, 70);

    // The fill: each curve point over its foot on the bottom edge, fading
    // to nothing downwards.
    widgets::Mesh mesh;
    mesh.points.reserve(curve.size() * 2);
    mesh.colours.reserve(curve.size() * 2);
    mesh.indices.reserve((curve.size() - 1) * 6);
    for (const ImVec2& pt : curve) {
        mesh.points.push_back(pt);
        mesh.colours.push_back(fill);
        mesh.points.emplace_back(pt.x, rect.Max.y);
        mesh.colours.push_back(TRANSPARENT);
    }
    for (std::size_t k = 0; k + 1 < curve.size(); ++k) {
        // Each curve point owns two vertices, 2k on the line and 2k + 1 at its foot. The 16-bit
        // indices hold for histories of up to 5462 samples.
        const auto v = static_cast<std::uint16_t>(2 * k);
        // Two triangles make the quad between neighbouring points; for k = 0 they are 0, 1, 2 and
        // 1, 3, 2.
        for (const std::uint16_t idx :
             {v, static_cast<std::uint16_t>(v + 1), static_cast<std::uint16_t>(v + 2),
              static_cast<std::uint16_t>(v + 1), static_cast<std::uint16_t>(v + 3), static_cast<std::uint16_t>(v + 2)})
            mesh.indices.push_back(idx);
    }
    widgets::paint_mesh(ui, mesh);
    if (ui.painter)
        ui.painter->AddPolyline(curve.data(), static_cast<int>(curve.size()), ui.fade(solid).to_draw(),
                                ImDrawFlags_None, 2.0f);
    ui::paint_circle(ui, curve.back(), 6.0f, Color::hex(OUTLINE, 60));
    ui::paint_circle(ui, curve.back(), 3.2f, solid);
}

}  // namespace core::views
