/*
 * Builds the surfaces and columns of a page: boxes whose background is painted once their content
 * is measured, pairs of cards levelled to one height, and centred scrolling columns. card and
 * paired_cards work together through the shared CARD_DEPTH, CARD_FLOOR and ROW_HEIGHTS: the pair
 * sets a floor, each outermost card obeys it and reports its height, and the tallest is kept in
 * the context's memory. Cards of unequal content therefore become level only on the frame after
 * they were first measured at a given width.
 */
#include "core/widgets/cards.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/fx/motion.h"
#include "core/theme/palette.h"
#include "core/ui/panel.h"
#include "core/widgets/qr.h"
#include "core/widgets/rows.h"

namespace core::widgets {

void card_sheet(ui::Ui& ui, const ImRect& r, bool elevated) {
    if (elevated)
        ui::paint_rect(ui, ImRect(r.Min.x, r.Min.y + 8, r.Max.x, r.Max.y + 8), 28.0f, Color::hex(0x251C3A, 48),
                       TRANSPARENT, 0.0f, 16.0f);
    ui::paint_rect(ui, r, 28.0f, Palette::CARD);
    if (r.GetWidth() > 0.0f && r.GetHeight() > 0.0f) {
        const float radius = std::max(0.0f, std::min({28.0f, r.GetWidth() / 2, r.GetHeight() / 2}));
        // Below the centre the sheen adds at most about 1/255, so it is
        // rasterised over the top half only: a software renderer then fills
        // half the pixels for the same picture.
        if (ui.painter) ui.painter->PushClipRect(r.Min, ImVec2(r.Max.x, r.Min.y + r.GetHeight() * 0.5f + 1.0f), true);
        ui::paint_gradient_rect(ui, r, radius, true, [](float t) {
            // The sheen fades with the cube of the distance: alpha 13 at t = 0, 1 at t = 0.17 (13
            // * 0.125, truncated) and 0 from t = 0.34 on.
            const float f = std::max(0.0f, 1.0f - t / 0.34f);
            return Color::white(static_cast<std::uint8_t>(std::clamp(13.0f * f * f, 0.0f, 255.0f)));
        });
        if (ui.painter) ui.painter->PopClipRect();
    }
    const ImVec2 p = ui.ctx->pointer();
    // Only an elevated sheet glows, so a nested card does not add a second light under the
    // pointer. The radius grows with the width up to 0.75 * 420 = 315.
    if (elevated && !fx::reduce_motion() && r.Contains(p)) {
        const ImRect clip(r.Min.x + 1, r.Min.y + 1, r.Max.x - 1, r.Max.y - 1);
        paint_mesh(ui, radial_shape(p, 0.75f * std::min(r.GetWidth(), 420.0f), Palette::halo(16), clip));
    }
}

void card(ui::Ui& ui, const std::function<void(ui::Ui&)>& body) {
    const float available = ui.available_width();
    // Depth 0 marks an outermost card, the only kind that honours the pair's floor and reports its
    // height. CARD_DEPTH stays raised while body runs, so cards nested in it see 1 or more.
    const std::uint32_t depth = CARD_DEPTH;
    CARD_DEPTH = depth + 1;
    const float floor = depth == 0 ? CARD_FLOOR : 0.0f;

    // The sheet must lie under the content, yet its height is known only after body has run, so
    // its place in the drawing is opened first and filled afterwards. open, begin_fill and close
    // belong together in that order.
    ui::ShapeSlot slot;
    if (ui.painter) slot.open(ui.painter);
    ui::Ui inner = ui.child(ui::Dir::TopDown, available);
    const ImVec2 origin = inner.max_rect.Min;
    // The padding is 22 on each side. The cursor has to follow the moved corner, or the content
    // would start at the unpadded one.
    inner.max_rect.Min = ImVec2(origin.x + 22, origin.y + 22);
    inner.max_rect.Max.x = origin.x + 22 + std::max(available - 44.0f, 0.0f);
    inner.cursor = inner.max_rect.Min;
    body(inner);
    float content = inner.used_height();
    // The floor is an outer height, so the 44 of padding comes off first: a floor of 300 lifts 200
    // of content to 256, and the frame comes out at 300.
    if (floor > 1.0f) content = std::max(content, std::max(floor - 44.0f, 0.0f));
    const float outer = content + 44.0f;
    const ImRect frame(origin, ImVec2(origin.x + available, origin.y + outer));
    if (ui.painter) slot.begin_fill();
    card_sheet(ui, frame, depth == 0);
    if (ui.painter) slot.close();
    ui.allocate(frame.GetSize());
    if (depth == 0) ROW_HEIGHTS.push_back(outer);
    CARD_DEPTH = depth;
}

void titled_card(ui::Ui& ui, std::string_view title, const std::function<void(ui::Ui&)>& body) {
    card(ui, [&](ui::Ui& inner) {
        kicker(inner, title);
        inner.space(10.0f);
        body(inner);
    });
}

// left and right share CARD_FLOOR and ROW_HEIGHTS with this call, so a pair nested inside either
// would overwrite them. The floor goes to every outermost card drawn here, which suits one such
// card on each side.
void paired_cards(ui::Ui& ui, std::string_view pair_key, const std::function<void(ui::Ui&)>& left,
                  const std::function<void(ui::Ui&)>& right) {
    const float available = ui.available_width();
    // At 664, two equal columns with the gap of 24 would be 320 wide each; below that the sides
    // are stacked and no floor is set.
    if (available < 664.0f) {
        left(ui);
        ui.space(24.0f);
        right(ui);
        return;
    }
    // The width is keyed in quarter points, so 700.3 becomes 2801 and tiny changes still match.
    // The clamp and the NaN test keep the cast to int32 defined.
    const double scaled = std::round(static_cast<double>(available) * 4.0);
    std::int32_t key = 0;
    if (!std::isnan(scaled))
        key =
            static_cast<std::int32_t>(std::clamp(scaled, static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                                                 static_cast<double>(std::numeric_limits<std::int32_t>::max())));
    const ImGuiID id = ui::make_id("pair-h", pair_key);
    float floor = 0.0f;
    // A height measured at another width is ignored, because text wraps differently there; the
    // cards then show their natural heights for a frame.
    if (const ui::PairRecord* rec = ui.ctx->memory.get<ui::PairRecord>(id); rec && rec->width_key == key)
        floor = rec->height;
    // Outermost cards outside a pair append their heights too, so the list is emptied before this
    // pair is measured.
    ROW_HEIGHTS.clear();
    CARD_FLOOR = floor;
    const ImVec2 saved = ui.spacing;
    ui.spacing.x = 24.0f;
    ui::columns(ui, 2, [&](int i, ui::Ui& col) { (i == 0 ? left : right)(col); });
    ui.spacing = saved;
    CARD_FLOOR = 0.0f;
    float m = 0.0f;
    for (float h : ROW_HEIGHTS)
        if (!std::isnan(h)) m = std::max(m, h);
    // Reported heights already include the floor, so at one width the record can grow but does not
    // shrink. Differences of up to 1 are not stored.
    if (m > 1.0f && std::fabs(m - floor) > 1.0f) ui.ctx->memory.put(id, ui::PairRecord{key, m});
}

// Unlike paired_cards this keeps the ui's own spacing, stays in two columns at any width and does
// not level the heights.
void two_columns(ui::Ui& ui, const std::function<void(ui::Ui&)>& left, const std::function<void(ui::Ui&)>& right) {
    ui::columns(ui, 2, [&](int i, ui::Ui& col) { (i == 0 ? left : right)(col); });
}

void page_column(ui::Ui& ui, std::string_view page, std::optional<float> max_width, float progress,
                 const std::function<void(ui::Ui&)>& body, ui::ScrollProbe* probe) {
    const float height = std::max(0.0f, ui.max_rect.Max.y - ui.cursor.y);
    ui::scroll_area(
        ui, ui::make_id("page-scroll", page), height,
        [&](ui::Ui& area) {
            const float avail = area.available_width();
            const float w = max_width ? std::min(avail, *max_width) : avail;
            ui::Ui col = area.child(ui::Dir::TopDown, w);
            // A child starts at the left edge, so both edges and the cursor are moved to centre
            // it: 900 available with a maximum of 620 leaves 140 on each side.
            col.max_rect.Min.x = area.max_rect.Min.x + (avail - w) / 2;
            col.max_rect.Max.x = col.max_rect.Min.x + std::max(w, 0.0f);
            col.cursor.x = col.max_rect.Min.x;
        // The layout moves with the rise, so hit-testing matches what shows;
        // the fade goes over every vertex the page drew, so colours painted
        // straight into the draw list fade with the kit's own.
            const bool entering = progress < 1.0f;
            if (entering) col.cursor.y += (1.0f - progress) * 26.0f;
            ImDrawList* painter = area.painter;
            // An index is kept rather than a pointer, as the vertex buffer may be reallocated
            // while body draws.
            const int first = painter ? painter->VtxBuffer.Size : 0;
            body(col);
            if (entering && painter) {
                // The clamp keeps the scaled alpha within its byte, so it cannot spill into the
                // colour channels; an alpha of 200 at progress 0.5 becomes 100.
                const float k = std::clamp(progress, 0.0f, 1.0f);
                for (int i = first; i < painter->VtxBuffer.Size; ++i) {
                    ImU32& c = painter->VtxBuffer[i].col;
                    const auto alpha = static_cast<float>((c >> IM_COL32_A_SHIFT) & 0xFF);
                    c = (c & ~IM_COL32_A_MASK) | (static_cast<ImU32>(std::lround(alpha * k)) << IM_COL32_A_SHIFT);
                }
            }
            // The scroll area learns the content's extent from this; the column was laid out as a
            // separate child.
            area.adopt(col);
        },
        probe);
}

void narrow_column(ui::Ui& ui, const std::function<void(ui::Ui&)>& body) {
    const float height = std::max(0.0f, ui.max_rect.Max.y - ui.cursor.y);
    ui::scroll_area(ui, ImGui::GetID("narrow-column"), height, [&](ui::Ui& area) {
        const float avail = area.available_width();
        const float w = std::min(avail, 620.0f);
        ui::Ui col = area.child(ui::Dir::TopDown, w);
        col.max_rect.Min.x = area.max_rect.Min.x + (avail - w) / 2;
        col.max_rect.Max.x = col.max_rect.Min.x + std::max(w, 0.0f);
        col.cursor.x = col.max_rect.Min.x;
        body(col);
        area.adopt(col);
    });
}

ImRect plate_gutters(ui::Ctx& ctx, const ImRect& screen) {
    // Four empty, frameless panels: left 40 wide, the others of no size.
    const ImRect left(screen.Min, ImVec2(screen.Min.x + 40.0f, screen.Max.y));
    { ui::Panel p(ctx, "##gutter-left", left); }
    { ui::Panel p(ctx, "##gutter-right", ImRect(ImVec2(screen.Max.x, screen.Min.y), screen.Max)); }
    { ui::Panel p(ctx, "##gutter-top", ImRect(ImVec2(left.Max.x, screen.Min.y), ImVec2(screen.Max.x, screen.Min.y))); }
    { ui::Panel p(ctx, "##gutter-bottom", ImRect(ImVec2(left.Max.x, screen.Max.y), screen.Max)); }
    return ImRect(ImVec2(left.Max.x, screen.Min.y), screen.Max);
}

// Works like card with a free margin, but takes no part in depth or floor, so a card drawn inside
// still counts as outermost if no other card surrounds it.
void framed(ui::Ui& ui, ImVec2 margin, float rounding, Color fill, const std::function<void(ui::Ui&)>& body) {
    const float available = ui.available_width();
    ui::ShapeSlot slot;
    if (ui.painter) slot.open(ui.painter);
    ui::Ui inner = ui.child(ui::Dir::TopDown, available);
    const ImVec2 origin = inner.max_rect.Min;
    inner.max_rect.Min = ImVec2(origin.x + margin.x, origin.y + margin.y);
    // The right edge never falls left of the padded left edge: with 20 available and a margin of
    // 16 the inner width is 0, not negative.
    inner.max_rect.Max.x = origin.x + std::max(available - margin.x, margin.x);
    inner.cursor = inner.max_rect.Min;
    body(inner);
    const ImRect frame(origin, ImVec2(origin.x + available, origin.y + inner.used_height() + 2 * margin.y));
    if (ui.painter) slot.begin_fill();
    ui::paint_rect(ui, frame, rounding, fill);
    if (ui.painter) slot.close();
    ui.allocate(frame.GetSize());
}

void status_banner(ui::Ui& ui, Color colour, bool live, std::string_view title,
                   const std::function<void(ui::Ui&)>& body, Color fill) {
    framed(ui, ImVec2(16, 16), 28.0f, fill, [&](ui::Ui& inner) {
        // The outer ui's width is still whole here, because framed allocates its frame only after
        // this body; 32 is the margin of 16 on both sides.
        inner.set_width(std::max(ui.available_width() - 32.0f, 0.0f));
        ui::Ui row = inner.child(ui::Dir::LeftToRight, inner.available_width(), 18.0f);
        row.spacing.x = 0.0f;
        dot(row, colour, live);
        row.space(6.0f);
        ui::label(row, title, ui::Text{14.0f, colour, ui::Family::Proportional, true});
        inner.adopt(row);
        body(inner);
    });
}

void screen_header(ui::Ui& ui, std::string_view badge_text, std::span<const std::pair<std::string_view, Color>> items) {
    framed(ui, ImVec2(24, 12), 28.0f, Color::hex(0x362D4F), [&](ui::Ui& inner) {
        ui::Ui row = inner.child(ui::Dir::LeftToRight, inner.available_width(), 24.0f);
        row.spacing.x = 0.0f;
        logo(row, 18.0f);
        row.space(10.0f);
        // "CORVANTIS" with 1.4 points between letters.
        const ui::Text word{13.0f, Palette::TEXT};
        float w = 0.0f;
        const std::string_view name = "CORVANTIS";
        // This sum and the drawing loop below must use the same advance plus 1.4, or the letters
        // would not fill the allocated rectangle. The gap after the last letter is counted as
        // well.
        for (char c : name) w += ui::glyph_advance(*inner.ctx, word, static_cast<unsigned char>(c)) + 1.4f;
        const ImRect wr = row.allocate(ImVec2(w, 13.0f));
        float x = wr.Min.x;
        for (char c : name) {
            const char s[2] = {c, 0};
            ui::paint_text(row, ImVec2(x, wr.Min.y), s, word);
            x += ui::glyph_advance(*inner.ctx, word, static_cast<unsigned char>(c)) + 1.4f;
        }
        row.space(6.0f);
        badge(row, badge_text, Color::hex(0x78DBEC));
        // The rest of the row, right-aligned, read left to right in list order.
        ui::Ui rest = row.child(ui::Dir::RightToLeft, row.available_width(), 24.0f);
        rest.max_rect.Min.x = row.cursor.x;
        rest.max_rect.Max.x = row.max_rect.Max.x;
        rest.cursor.x = rest.max_rect.Max.x;
        rest.spacing.x = 0.0f;
        // The child fills from the right edge, so the list is walked backwards to leave its last
        // item rightmost. Testing before the decrement ends the unsigned count at 0 and copes with
        // an empty list.
        for (std::size_t i = items.size(); i-- > 0;) {
            rest.space(16.0f);
            ui::label(rest, items[i].first, ui::Text{11.5f, items[i].second});
        }
        row.used.Add(rest.used);
        inner.adopt(row);
    });
}

}  // namespace core::widgets
