/*
 * Lays out, hit-tests and paints the kit's widgets on top of ImGui's draw lists. A Ui is a cursor
 * moving through a region: allocate hands out rectangles and advances it, child opens a nested
 * region, and adopt charges the parent for what the child used. Widgets pass such a rectangle to
 * interact for input and to the paint functions for drawing. Painting records the call if a
 * recorder is set, then emits geometry if there is a painter, so either can be absent.
 */
#include "core/ui/ui.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace core::ui {

Ui::Ui(Ctx& context, ImDrawList* draw_list, ImRect region, Dir direction)
    : ctx(&context), painter(draw_list), max_rect(region), cursor(region.Min), dir(direction) {
    // In a right-to-left row the cursor marks the right edge of the next item, so it starts at the
    // region's right.
    if (dir == Dir::RightToLeft) cursor.x = region.Max.x;
}

// A top-down Ui offers its full width to every item, while a row offers only what lies between the
// cursor and its far edge. Overrunning a row yields 0, not a negative width.
float Ui::available_width() const {
    switch (dir) {
        case Dir::TopDown: return std::max(0.0f, max_rect.GetWidth());
        case Dir::LeftToRight: return std::max(0.0f, max_rect.Max.x - cursor.x);
        case Dir::RightToLeft: return std::max(0.0f, cursor.x - max_rect.Min.x);
    }
    return 0.0f;
}

// Places one item and moves the cursor past it plus the spacing. Negative sizes count as 0. In a
// row, an item shorter than row_height is centred: a height of 20 in a row of 28 starts 4 lower. A
// taller one starts at the top and hangs below.
ImRect Ui::allocate(ImVec2 size) {
    size.x = std::max(0.0f, size.x);
    size.y = std::max(0.0f, size.y);
    ImVec2 pos;
    const float centre_y = row_height > size.y ? (row_height - size.y) * 0.5f : 0.0f;
    switch (dir) {
        case Dir::TopDown:
            pos.x = centred ? max_rect.Min.x + (max_rect.GetWidth() - size.x) * 0.5f : max_rect.Min.x;
            pos.y = cursor.y;
            cursor.y += size.y + spacing.y;
            break;
        case Dir::LeftToRight:
            pos = ImVec2(cursor.x, max_rect.Min.y + centre_y);
            cursor.x += size.x + spacing.x;
            break;
        case Dir::RightToLeft:
            pos = ImVec2(cursor.x - size.x, max_rect.Min.y + centre_y);
            cursor.x -= size.x + spacing.x;
            break;
    }
    const ImRect r(pos, ImVec2(pos.x + size.x, pos.y + size.y));
    // Only the item itself is added, so the spacing after the last one does not count towards the
    // size adopt reads.
    used.Add(r);
    // The kit bypasses ImGui's own layout, so the window is told how far content reaches; scroll
    // ranges are computed from this.
    if (ImGuiWindow* w = ImGui::GetCurrentWindowRead()) w->DC.CursorMaxPos = ImMax(w->DC.CursorMaxPos, r.Max);
    return r;
}

// Registers the rectangle with ImGui under this id and reports the pointer and keyboard state. The
// rectangle should already have been allocated, since nothing here moves the cursor.
Response Ui::interact(const ImRect& rect, ImGuiID id, Sense sense) {
    Response r;
    r.rect = rect;
    r.id = id;
    if (!enabled) ImGui::BeginDisabled();
    // ItemAdd returns false for a clipped item, which then keeps the Response defaults. Hover-only
    // items are kept out of keyboard navigation.
    const bool visible = ImGui::ItemAdd(rect, id, nullptr, sense == Sense::Hover ? ImGuiItemFlags_NoNav : 0);
    if (visible) {
        if (sense == Sense::Click) {
            r.clicked = ImGui::ButtonBehavior(rect, id, &r.hovered, &r.held, 0);
        } else {
            r.hovered = ImGui::IsItemHovered();
        }
        const ImGuiContext& g = *ctx->imgui;
        // True only while ImGui shows its navigation highlight, so an item reached by mouse does
        // not count as focused.
        r.focused = g.NavId == id && !g.NavDisableHighlight && g.NavWindow == ImGui::GetCurrentWindowRead();
    }
    // Pairs with BeginDisabled above; leaving the function between the two would keep later items
    // disabled.
    if (!enabled) ImGui::EndDisabled();
    if (!enabled) {
        r.clicked = false;
        r.held = false;
    }
    return r;
}

// Moves the cursor without adding the usual spacing and without extending used, so a gap alone
// does not count as content.
void Ui::space(float amount) {
    switch (dir) {
        case Dir::TopDown: cursor.y += amount; break;
        case Dir::LeftToRight: cursor.x += amount; break;
        case Dir::RightToLeft: cursor.x -= amount; break;
    }
}

// Opens a nested region at the cursor and inherits the spacing, opacity and enabled state. The
// parent's cursor stays put until adopt is called, so drawing more in the parent before that would
// overlap the child.
Ui Ui::child(Dir direction, float width, float row_h) const {
    width = std::max(0.0f, width);
    ImVec2 origin;
    switch (dir) {
        case Dir::TopDown:
            origin.x = centred ? max_rect.Min.x + (max_rect.GetWidth() - width) * 0.5f : max_rect.Min.x;
            origin.y = cursor.y;
            break;
        case Dir::LeftToRight: origin = ImVec2(cursor.x, max_rect.Min.y); break;
        case Dir::RightToLeft: origin = ImVec2(cursor.x - width, max_rect.Min.y); break;
    }
    // A column may run to the parent's bottom; the max keeps the region from turning inside out
    // once the cursor has passed it. A row gets just its nominal height.
    const float bottom = direction == Dir::TopDown ? std::max(origin.y, max_rect.Max.y) : origin.y + row_h;
    Ui c(*ctx, painter, ImRect(origin, ImVec2(origin.x + width, bottom)), direction);
    c.row_height = row_h;
    c.spacing = spacing;
    c.opacity = opacity;
    c.enabled = enabled;
    return c;
}

// Charges the parent for a finished child. Width is measured from the side where the child
// started: a right-to-left child whose region ends at 200 and whose leftmost item starts at 120
// takes 80. A column takes at least its full region width, and a row at least its nominal height.
void Ui::adopt(const Ui& c) {
    float w = 0.0f;
    if (c.has_content())
        w = c.dir == Dir::RightToLeft ? c.max_rect.Max.x - c.used.Min.x : c.used.Max.x - c.max_rect.Min.x;
    if (c.dir == Dir::TopDown && c.max_rect.GetWidth() > w) w = c.max_rect.GetWidth();
    const float h = std::max(c.used_height(), c.row_height);
    const float saved_row = row_height;
    row_height = 0.0f;  // the child already sits where it was drawn
    allocate(ImVec2(w, h));
    row_height = saved_row;
}

// The row starts at the standard interaction height, and adopt takes more if an item was taller.
// Items are centred against the starting height, not the final one.
void horizontal(Ui& ui, const std::function<void(Ui&)>& body) {
    Ui row = ui.child(Dir::LeftToRight, ui.available_width(), INTERACT_HEIGHT);
    body(row);
    ui.adopt(row);
}

void right_to_left(Ui& ui, float width, const std::function<void(Ui&)>& body) {
    Ui c = ui.child(Dir::RightToLeft, width, ui.row_height);
    if (ui.dir != Dir::TopDown) {
        // Filling the rest of a row: the child's right edge is the row's.
        c.max_rect.Min.x = ui.cursor.x;
        c.max_rect.Max.x = ui.cursor.x + width;
        c.cursor.x = c.max_rect.Max.x;
    }
    body(c);
    if (ui.dir == Dir::RightToLeft) {
        ui.adopt(c);
    } else {
        // The child takes its whole width so the row ends at the right edge.
        const float h = std::max(c.used_height(), c.row_height);
        // Zeroed for the same reason as in adopt: centring would claim a spot other than where the
        // child was drawn.
        const float saved = ui.row_height;
        ui.row_height = 0.0f;
        ui.allocate(ImVec2(width, h));
        ui.row_height = saved;
    }
}

// Splits the width evenly and gives every column the same top. With a width of 320, spacing 10 and
// n = 3, each is (320 - 20) / 3 = 100 wide, at offsets 0, 110 and 220. The parent is charged once,
// for the tallest column. A count of zero or less draws nothing and takes no space.
void columns(Ui& ui, int n, const std::function<void(int, Ui&)>& body) {
    if (n <= 0) return;
    const float total = ui.available_width();
    const float w = std::max(0.0f, (total - static_cast<float>(n - 1) * ui.spacing.x) / static_cast<float>(n));
    const ImVec2 origin(ui.max_rect.Min.x, ui.cursor.y);
    float height = 0.0f;
    for (int i = 0; i < n; ++i) {
        const float x = origin.x + static_cast<float>(i) * (w + ui.spacing.x);
        Ui col(*ui.ctx, ui.painter, ImRect(ImVec2(x, origin.y), ImVec2(x + w, ui.max_rect.Max.y)), Dir::TopDown);
        col.spacing = ui.spacing;
        col.opacity = ui.opacity;
        col.enabled = ui.enabled;
        body(i, col);
        height = std::max(height, col.used_height());
    }
    ui.allocate(ImVec2(total, height));
}

// Lets a background be painted after the content that determines its size. Content goes to channel
// 1 first; begin_fill switches to channel 0, which close merges underneath. The calls must come in
// that order, on the same draw list.
void ShapeSlot::open(ImDrawList* draw_list) {
    painter = draw_list;
    splitter.Split(painter, 2);
    splitter.SetCurrentChannel(painter, 1);
}

void ShapeSlot::begin_fill() { splitter.SetCurrentChannel(painter, 0); }

void ShapeSlot::close() { splitter.Merge(painter); }

// --- painting ---------------------------------------------------------------

namespace {

std::uint32_t draw_colour(const Ui& ui, Color c) { return ui.fade(c).to_draw(); }

void record_rect(Ui& ui, const ImRect& r, float rounding, Color fill, Color stroke, float stroke_width, float blur) {
    if (ui.ctx->recorder)
        ui.ctx->recorder->rects.push_back(DrawnRect{r, rounding, ui.fade(fill), ui.fade(stroke), stroke_width, blur});
}

// A rectangle whose edge fades over `blur` points: a filled core and a ring
// running from the colour to nothing.
void soft_rect(ImDrawList* dl, const ImRect& r, float rounding, std::uint32_t col, float blur) {
    // The fade straddles the edge, half inside and half outside: a blur of 8 on a 100 wide
    // rectangle gives a solid core of 92 and an outer outline of 108.
    const float half = blur * 0.5f;
    ImRect inner(r.Min.x + half, r.Min.y + half, r.Max.x - half, r.Max.y - half);
    // A blur wider than the rectangle would invert the core, so it collapses to the centre line
    // instead.
    if (inner.Min.x > inner.Max.x) inner.Min.x = inner.Max.x = r.GetCenter().x;
    if (inner.Min.y > inner.Max.y) inner.Min.y = inner.Max.y = r.GetCenter().y;
    const ImRect outer(r.Min.x - half, r.Min.y - half, r.Max.x + half, r.Max.y + half);
    // Both outlines have the same number of points in the same corner order, so in[i] and out[i]
    // face each other across the ring.
    const auto in = rounded_outline(inner, std::max(0.0f, rounding - half));
    const auto out = rounded_outline(outer, rounding + half);
    const int n = static_cast<int>(in.size());
    // Drops the alpha byte but keeps the hue, so the ring fades without darkening.
    const std::uint32_t clear = col & 0x00FFFFFFu;
    const ImVec2 uv = dl->_Data->TexUvWhitePixel;
    // The reservation must equal what is written below. With n = 36 that is 34 core triangles and
    // 36 ring quads, 318 indices in all, over 72 vertices.
    dl->PrimReserve((n - 2) * 3 + n * 6, 2 * n);
    // Read after PrimReserve, which may restart vertex numbering for a large list, and before the
    // first PrimWriteVtx, which advances it.
    const auto base = static_cast<ImDrawIdx>(dl->_VtxCurrentIdx);
    for (int i = 0; i < n; ++i) dl->PrimWriteVtx(in[static_cast<std::size_t>(i)], uv, col);
    for (int i = 0; i < n; ++i) dl->PrimWriteVtx(out[static_cast<std::size_t>(i)], uv, clear);
    // A fan from the first point covers the core because the outline is convex.
    for (int i = 1; i + 1 < n; ++i) {
        dl->PrimWriteIdx(base);
        dl->PrimWriteIdx(static_cast<ImDrawIdx>(base + i));
        dl->PrimWriteIdx(static_cast<ImDrawIdx>(base + i + 1));
    }
    for (int i = 0; i < n; ++i) {
        const int j = (i + 1) % n;
        const auto a = static_cast<ImDrawIdx>(base + i), b = static_cast<ImDrawIdx>(base + j);
        const auto c = static_cast<ImDrawIdx>(base + n + i), d = static_cast<ImDrawIdx>(base + n + j);
        dl->PrimWriteIdx(a);
        dl->PrimWriteIdx(b);
        dl->PrimWriteIdx(d);
        dl->PrimWriteIdx(a);
        dl->PrimWriteIdx(d);
        dl->PrimWriteIdx(c);
    }
}

}  // namespace

// The call is recorded even when nothing will be drawn. Blur softens the fill only; the stroke
// goes on top with a crisp edge. A colour that packs to 0 is skipped to save geometry.
void paint_rect(Ui& ui, const ImRect& r, float rounding, Color fill, Color stroke, float stroke_width, float blur) {
    record_rect(ui, r, rounding, fill, stroke, stroke_width, blur);
    if (!ui.painter) return;
    const std::uint32_t f = draw_colour(ui, fill);
    if (f != 0) {
        if (blur > 0.0f)
            soft_rect(ui.painter, r, rounding, f, blur);
        else
            ui.painter->AddRectFilled(r.Min, r.Max, f, rounding);
    }
    const std::uint32_t s = draw_colour(ui, stroke);
    if (s != 0 && stroke_width > 0.0f) ui.painter->AddRect(r.Min, r.Max, s, rounding, 0, stroke_width);
}

void paint_circle(Ui& ui, ImVec2 centre, float radius, Color fill) {
    if (ui.ctx->recorder) ui.ctx->recorder->circles.push_back(DrawnCircle{centre, radius, ui.fade(fill)});
    if (!ui.painter) return;
    const std::uint32_t f = draw_colour(ui, fill);
    if (f != 0) ui.painter->AddCircleFilled(centre, radius, f, 0);
}

// Draws a closed shape as triangles around a centre, with one colour per outline point. The centre
// must see the whole outline, and fewer than two points are neither drawn nor recorded. The
// recorded mesh holds the centre first, then the outline, without the fringe.
void paint_fan(Ui& ui, ImVec2 centre, Color centre_colour, const ImVec2* points, const Color* colours, int n) {
    if (n < 2) return;
    if (ui.ctx->recorder) {
        DrawnMesh m;
        m.points.push_back(centre);
        m.colours.push_back(ui.fade(centre_colour));
        for (int i = 0; i < n; ++i) {
            m.points.push_back(points[i]);
            m.colours.push_back(ui.fade(colours[i]));
        }
        ui.ctx->recorder->meshes.push_back(std::move(m));
    }
    ImDrawList* dl = ui.painter;
    if (!dl) return;
    const ImVec2 uv = dl->_Data->TexUvWhitePixel;
    // The fan, then a one-point fringe outside the outline that fades to
    // nothing, so the edge is smooth without multisampling.
    dl->PrimReserve(n * 3 + n * 6, 1 + 2 * n);
    // Vertices lie in three runs from here: the centre at base, the outline from base + 1 and the
    // fringe from base + 1 + n. The indices below rely on that order.
    const auto base = static_cast<ImDrawIdx>(dl->_VtxCurrentIdx);
    dl->PrimWriteVtx(centre, uv, draw_colour(ui, centre_colour));
    for (int i = 0; i < n; ++i) dl->PrimWriteVtx(points[i], uv, draw_colour(ui, colours[i]));
    for (int i = 0; i < n; ++i) {
        // Pushes the point one unit away from the centre: an offset of (3, 4) has length 5 and
        // moves by (0.6, 0.8). A point on the centre stays there, which avoids dividing by zero.
        ImVec2 d(points[i].x - centre.x, points[i].y - centre.y);
        const float len = std::sqrt(d.x * d.x + d.y * d.y);
        if (len > 0.0f) d = ImVec2(d.x / len, d.y / len);
        dl->PrimWriteVtx(ImVec2(points[i].x + d.x, points[i].y + d.y), uv, draw_colour(ui, colours[i]) & 0x00FFFFFFu);
    }
    for (int i = 0; i < n; ++i) {
        // Wraps round so the last point joins the first and closes the shape.
        const int j = (i + 1) % n;
        dl->PrimWriteIdx(base);
        dl->PrimWriteIdx(static_cast<ImDrawIdx>(base + 1 + i));
        dl->PrimWriteIdx(static_cast<ImDrawIdx>(base + 1 + j));
        const auto a = static_cast<ImDrawIdx>(base + 1 + i), b = static_cast<ImDrawIdx>(base + 1 + j);
        const auto c = static_cast<ImDrawIdx>(base + 1 + n + i), e = static_cast<ImDrawIdx>(base + 1 + n + j);
        dl->PrimWriteIdx(a);
        dl->PrimWriteIdx(b);
        dl->PrimWriteIdx(e);
        dl->PrimWriteIdx(a);
        dl->PrimWriteIdx(e);
        dl->PrimWriteIdx(c);
    }
}

// Draws caller-supplied triangles. Indices count from the caller's first point and must be below
// n_vertices; base shifts them into the draw list. The recorder keeps points and colours but not
// the indices.
void paint_mesh(Ui& ui, const ImVec2* points, const Color* colours, int n_vertices, const std::uint16_t* indices,
                int n_indices) {
    if (ui.ctx->recorder) {
        DrawnMesh m;
        for (int i = 0; i < n_vertices; ++i) {
            m.points.push_back(points[i]);
            m.colours.push_back(ui.fade(colours[i]));
        }
        ui.ctx->recorder->meshes.push_back(std::move(m));
    }
    ImDrawList* dl = ui.painter;
    if (!dl || n_vertices == 0) return;
    const ImVec2 uv = dl->_Data->TexUvWhitePixel;
    dl->PrimReserve(n_indices, n_vertices);
    const auto base = static_cast<ImDrawIdx>(dl->_VtxCurrentIdx);
    // Fully transparent vertices take the hue of the first visible one, so
    // a fade to nothing does not pass through black in unmultiplied blending.
    std::uint32_t hue = 0;
    // Stops at the first colour with any red, green or blue. If there is none, hue stays 0 and
    // transparent vertices are written as they are.
    for (int i = 0; i < n_vertices && hue == 0; ++i) hue = draw_colour(ui, colours[i]) & 0x00FFFFFFu;
    for (int i = 0; i < n_vertices; ++i) {
        const std::uint32_t c = draw_colour(ui, colours[i]);
        dl->PrimWriteVtx(points[i], uv, c == 0 ? hue : c);
    }
    for (int i = 0; i < n_indices; ++i) dl->PrimWriteIdx(static_cast<ImDrawIdx>(base + indices[i]));
}

// Traces the rectangle clockwise on screen from the left end of the top-left corner, nine points
// per corner. The radius is capped at half the shorter side, so 28 on a 100 by 20 rectangle
// becomes 10. With radius 0 the nine points coincide, and the count stays 36, which soft_rect
// depends on.
std::array<ImVec2, 36> rounded_outline(const ImRect& r, float radius) {
    radius = std::max(0.0f, std::min({radius, r.GetWidth() * 0.5f, r.GetHeight() * 0.5f}));
    const ImVec2 centres[4] = {
        ImVec2(r.Min.x + radius, r.Min.y + radius),  // top-left: 180°–270°
        ImVec2(r.Max.x - radius, r.Min.y + radius),  // top-right: 270°–360°
        ImVec2(r.Max.x - radius, r.Max.y - radius),  // bottom-right: 0°–90°
        ImVec2(r.Min.x + radius, r.Max.y - radius),  // bottom-left: 90°–180°
    };
    std::array<ImVec2, 36> pts{};
    constexpr float pi = std::numbers::pi_v<float>;
    for (std::size_t corner = 0; corner < 4; ++corner) {
        const float start = pi + static_cast<float>(corner) * pi * 0.5f;
        for (std::size_t k = 0; k < 9; ++k) {
            // Eight steps of 11.25 degrees cover the quarter turn with both ends included.
            const float a = start + static_cast<float>(k) / 8.0f * pi * 0.5f;
            pts[corner * 9 + k] =
                ImVec2(centres[corner].x + std::cos(a) * radius, centres[corner].y + std::sin(a) * radius);
        }
    }
    return pts;
}

// Samples colour_at at the 36 outline points and the centre, 37 calls in all, and leaves the
// blending between them to the renderer. The position runs from 0 at the left or top to 1 at the
// opposite side.
void paint_gradient_rect(Ui& ui, const ImRect& r, float radius, bool vertical,
                         const std::function<Color(float)>& colour_at) {
    // Written as negated tests so that NaN sizes are rejected along with empty ones; pos divides
    // by these lengths.
    if (!(r.GetWidth() > 0.0f) || !(r.GetHeight() > 0.0f)) return;
    const auto pts = rounded_outline(r, radius);
    std::array<Color, 36> cols{};
    auto pos = [&](ImVec2 p) { return vertical ? (p.y - r.Min.y) / r.GetHeight() : (p.x - r.Min.x) / r.GetWidth(); };
    // Rounding in the corner arithmetic can land a hair outside the rectangle, hence the clamp.
    for (std::size_t i = 0; i < pts.size(); ++i) cols[i] = colour_at(std::clamp(pos(pts[i]), 0.0f, 1.0f));
    const ImVec2 c = r.GetCenter();
    paint_fan(ui, c, colour_at(std::clamp(pos(c), 0.0f, 1.0f)), pts.data(), cols.data(), static_cast<int>(pts.size()));
}

// --- text -------------------------------------------------------------------

ImFont* font_for(const Ctx& ctx, const Text& style) { return ctx.fonts.pick(style.family, style.strong, style.size); }

// Measures with the same font, size and wrap that paint_text uses, so both must be given equal
// arguments. A wrap of 0 means no wrapping. The height is at least style.size, so empty text still
// takes up a line.
ImVec2 measure(const Ctx& ctx, std::string_view text, const Text& style, float wrap) {
    ImFont* f = font_for(ctx, style);
    if (!f) return ImVec2(0, style.size);
    ImVec2 s = f->CalcTextSizeA(style.size, FLT_MAX, wrap, text.data(), text.data() + text.size());
    if (s.y < style.size) s.y = style.size;
    return s;
}

float glyph_advance(const Ctx& ctx, const Text& style, unsigned int codepoint) {
    ImFont* f = font_for(ctx, style);
    if (!f) return 0.0f;
    const ImFontGlyph* g = f->FindGlyph(static_cast<ImWchar>(codepoint));
    // AdvanceX is in units of the bake, so it is scaled to the requested size: a request for 21
    // served by the 24 bake turns an advance of 12 into 10.5.
    return g ? g->AdvanceX * style.size / f->FontSize : 0.0f;
}

// Empty and fully transparent texts are recorded too, though neither reaches the draw list.
void paint_text(Ui& ui, ImVec2 top_left, std::string_view text, const Text& style, float wrap) {
    if (ui.ctx->recorder)
        ui.ctx->recorder->texts.push_back(DrawnText{std::string(text), top_left, measure(*ui.ctx, text, style, wrap),
                                                    style.size, ui.fade(style.colour)});
    if (!ui.painter || text.empty()) return;
    const std::uint32_t col = draw_colour(ui, style.colour);
    if (col == 0) return;
    ui.painter->AddText(font_for(*ui.ctx, style), style.size, top_left, col, text.data(), text.data() + text.size(),
                        wrap);
}

// Shortens text to the longest prefix that fits with an ellipsis, found by binary search on the
// assumption that longer prefixes are wider. Text that already fits comes back unchanged.
std::string elide(const Ctx& ctx, std::string_view text, const Text& style, float width) {
    if (measure(ctx, text, style).x <= width) return std::string(text);
    std::vector<std::size_t> cuts;
    // Collects the offsets where a UTF-8 character starts, skipping continuation bytes (10xxxxxx),
    // so a cut never splits a character. The three bytes of "aé" give 0 and 1.
    for (std::size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) cuts.push_back(i);
    std::size_t lo = 0, hi = cuts.size();  // cuts[lo] fits (prefix of length cuts[lo]); find the largest
    // With five cuts the first probe is 2; if that fits, 3 is next, and if 3 is too wide the
    // search ends at two characters. cuts[0], the empty prefix, is taken to fit without being
    // measured, so a very narrow width gives the ellipsis alone.
    while (lo + 1 < hi) {
        const std::size_t mid = (lo + hi) / 2;
        std::string s(text.substr(0, cuts[mid]));
        s += "…";
        if (measure(ctx, s, style).x <= width)
            lo = mid;
        else
            hi = mid;
    }
    std::string s(text.substr(0, cuts.empty() ? 0 : cuts[lo]));
    s += "…";
    return s;
}

// Allocates exactly the measured size and paints there. The Response carries only the rectangle,
// as interact is not called, and no widget entry is recorded.
Response label(Ui& ui, std::string_view text, const Text& style, bool wrap) {
    const float w = wrap ? ui.available_width() : 0.0f;
    const ImVec2 size = measure(*ui.ctx, text, style, w);
    Response r;
    r.rect = ui.allocate(size);
    paint_text(ui, r.rect.Min, text, style, w);
    return r;
}

// Copies both strings, so the recorded entry outlives the views passed in. Does nothing while
// recording is off.
void note_widget(Ui& ui, const Response& r, std::string_view kind, std::string_view text, bool selected) {
    if (!ui.ctx->recorder) return;
    ui.ctx->recorder->widgets.push_back(WidgetInfo{r.id, std::string(kind), std::string(text), r.rect, r.hovered,
                                                   r.held, r.clicked, r.focused, selected});
}

}  // namespace core::ui
