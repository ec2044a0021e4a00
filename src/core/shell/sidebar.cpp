/*
 * Lays out and paints the floating navigation panel. float_sidebar opens its window and paints the
 * frame, then sidebar fills it from the top with the brand block, the page rows and the drifting
 * dots, and from the bottom with the supply and network rows. One clock value drives the
 * animations and is held at 0 under reduced motion. The springs and the indicator's last position
 * live in the toolkit's memory between frames, while the geometry helpers are plain functions of
 * their arguments.
 */
#include "core/shell/sidebar.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cmath>
#include <string>

#include "consensus/params.h"
#include "core/app/app.h"
#include "core/fx/motion.h"
#include "core/shell/front.h"
#include "core/theme/palette.h"
#include "core/theme/theme.h"
#include "core/widgets/qr.h"
#include "core/widgets/rows.h"
#include "types/version.h"

namespace core::shell {

namespace {

const Color ROW_FILL = Color::hex(0x463C65, 240);
const Color INDICATOR_FILL = Color::hex(0x463C65, 232);

float fract(float x) { return x - std::floor(x); }

// Strokes of one icon box: points are relative to the box origin.
struct Pen {
    // May be null: the stroke methods then draw nothing, so icon needs no test before calling
    // them.
    ImDrawList* dl = nullptr;
    ImVec2 o;
    std::uint32_t colour = 0;

    ImVec2 at(float x, float y) const { return ImVec2(o.x + x, o.y + y); }
    void line(ImVec2 a, ImVec2 b) const {
        if (dl) dl->AddLine(at(a.x, a.y), at(b.x, b.y), colour, 1.6f);
    }
    template <std::size_t N>
    void path(const std::array<ImVec2, N>& pts, ImVec2 shift = ImVec2(0, 0)) const {
        if (!dl) return;
        std::array<ImVec2, N> abs{};
        for (std::size_t i = 0; i < N; ++i) abs[i] = at(pts[i].x + shift.x, pts[i].y + shift.y);
        // The polyline is left open, so a closed figure has to repeat its first point, as the
        // small box in the Dashboard icon does.
        dl->AddPolyline(abs.data(), static_cast<int>(N), colour, ImDrawFlags_None, 1.6f);
    }
    void ring(ImVec2 c, float r) const {
        if (dl) dl->AddCircle(at(c.x, c.y), r, colour, 0, 1.6f);
    }
    void outline(ImVec2 a, ImVec2 b, float r) const {
        if (dl) dl->AddRect(at(a.x, a.y), at(b.x, b.y), colour, r, 0, 1.6f);
    }
};

// Clamped first because converting a float outside the byte's range is undefined.
std::uint8_t alpha_byte(float a) { return static_cast<std::uint8_t>(std::clamp(a, 0.0f, 255.0f)); }

// The page's icon in colour `c`; `m` is the row's spring, `t` the
// animation time, `mining` whether the node mines.
void icon(ui::Ui& ui, Page page, ImVec2 origin, Color c, float m, float t, bool mining) {
    const Pen pen{ui.painter, origin, ui.fade(c).to_draw()};
    // The row's spring can overshoot to 1.2. Shapes that may swing a little further use m; glows
    // and travel that must stop at full strength use this capped value.
    const float a = std::min(m, 1.0f);
    const auto fill = [&](std::uint8_t alpha) { return Color::hex(0xBDA2FF, alpha); };
    switch (page) {
        case Page::Dashboard: {
            pen.outline(ImVec2(2, 4), ImVec2(20, 18), 3.0f);
            ui::paint_rect(ui, ImRect(pen.at(15, 10), pen.at(20, 14)), 1.0f, fill(alpha_byte(200.0f * m)));
            pen.path(std::array{ImVec2(15, 10), ImVec2(20, 10), ImVec2(20, 14), ImVec2(15, 14), ImVec2(15, 10)});
            break;
        }
        case Page::Send:
        case Page::Receive: {
            // At m = 1 the arrow's offset swings between 1.0 and 2.2 points; at m = 0 it rests.
            // Send moves up and to the right, Receive down and to the left.
            const float d = m * (1.6f + 0.6f * std::sin(4.0f * t));
            if (page == Page::Send) {
                const ImVec2 shift(d, -d);
                pen.path(std::array{ImVec2(4, 18), ImVec2(18, 4), ImVec2(9, 4)}, shift);
                pen.path(std::array{ImVec2(18, 4), ImVec2(18, 13)}, shift);
            } else {
                const ImVec2 shift(-d, d);
                pen.path(std::array{ImVec2(18, 4), ImVec2(4, 18), ImVec2(13, 18)}, shift);
                pen.path(std::array{ImVec2(4, 18), ImVec2(4, 9)}, shift);
            }
            break;
        }
        case Page::Activity: {
            const std::array zig{ImVec2(2, 16), ImVec2(7, 10), ImVec2(11, 13), ImVec2(19, 5)};
            pen.path(zig);
            if (a > 0.02f) {
                // Places a dot along the three segments of the zigzag: the whole part of p picks
                // the segment and the fraction the point on it. At t = 1, p is 2.1, so the dot is
                // a tenth of the way along the last segment, at (11.8, 12.2). The cap of 2.999
                // keeps u + 1 inside the array even if rounding brings p to 3.
                const float p = std::min(3.0f * fract(0.7f * t), 2.999f);
                const auto u = static_cast<std::size_t>(p);
                const float f = p - static_cast<float>(u);
                const ImVec2 at = pen.at(zig.at(u).x + (zig.at(u + 1).x - zig.at(u).x) * f,
                                         zig.at(u).y + (zig.at(u + 1).y - zig.at(u).y) * f);
                widgets::paint_mesh(ui, widgets::radial_shape(at, 7.0f, fill(alpha_byte(150.0f * a))));
                ui::paint_circle(ui, at, 1.6f, Color::white(alpha_byte(255.0f * a)));
            }
            break;
        }
        case Page::Mining: {
            float k = std::min(m, 1.0f);
            // While the node mines the icon stays at least 70 percent active, even with the row
            // neither hovered nor selected.
            if (mining) k = std::max(k, 0.7f);
            pen.outline(ImVec2(5, 5), ImVec2(17, 17), 2.0f);
            constexpr std::array<float, 3> places{7.0f, 11.0f, 15.0f};
            for (std::size_t i = 0; i < places.size(); ++i) {
                // Pins grow by 0 to 1.4 points at full strength. The lag of 1.3 radians from one
                // pin to the next makes the growth run along a side as a ripple.
                const float e = 1.4f * k * (0.5f + 0.5f * std::sin(6.0f * t - 1.3f * static_cast<float>(i)));
                const float q = places.at(i);
                pen.line(ImVec2(q, 5), ImVec2(q, 2 - e));
                pen.line(ImVec2(q, 17), ImVec2(q, 20 + e));
                pen.line(ImVec2(5, q), ImVec2(2 - e, q));
                pen.line(ImVec2(17, q), ImVec2(20 + e, q));
            }
            if (k > 0.02f)
                ui::paint_rect(ui, ImRect(pen.at(7.5f, 7.5f), pen.at(14.5f, 14.5f)), 1.0f,
                               fill(alpha_byte(k * (150.0f + 80.0f * std::abs(std::sin(5.0f * t))))));
            break;
        }
        case Page::Network: {
            const std::array nodes{ImVec2(11, 3), ImVec2(3, 18), ImVec2(19, 18)};
            constexpr std::array<float, 3> phase{0.0f, 2.1f, 4.2f};
            for (std::size_t i = 0; i < nodes.size(); ++i) {
                const float w = 0.5f + 0.5f * std::sin(3.0f * t - phase.at(i));
                // Cubing narrows the pulse: a wave at half height gives only an eighth of the
                // glow. With phases about a third of a turn apart, the nodes light up one after
                // another.
                const float glow = a * w * w * w;
                if (glow > 0.02f)
                    ui::paint_circle(ui, pen.at(nodes.at(i).x, nodes.at(i).y), 2.5f, fill(alpha_byte(230.0f * glow)));
                pen.ring(nodes.at(i), 2.5f);
            }
            pen.line(ImVec2(10, 6), ImVec2(4, 15));
            pen.line(ImVec2(12, 6), ImVec2(18, 15));
            pen.line(ImVec2(6, 18), ImVec2(16, 18));
            break;
        }
        case Page::Settings: {
            const float s = 3.0f * a * std::sin(2.2f * t);
            const std::array<std::pair<float, float>, 3> sliders{{
                {5.0f, 8.0f + s},
                {11.0f, 15.0f + 3.0f * a * std::sin(2.2f * t + 2.0f)},
                {17.0f, 6.0f + 3.0f * a * std::sin(2.2f * t + 4.0f)},
            }};
            // Each track is drawn in two pieces that stop 2 points from the knob's centre, the
            // radius of its ring, so no line crosses the ring. The knobs swing up to 3 points
            // round their resting places.
            for (const auto& [y, knob] : sliders) {
                pen.line(ImVec2(2, y), ImVec2(knob - 2, y));
                pen.line(ImVec2(knob + 2, y), ImVec2(20, y));
                pen.ring(ImVec2(knob, y), 2.0f);
            }
            break;
        }
    }
}

// Heading shown above a page's row, if any.
std::optional<std::string_view> heading_above(Page page) {
    // A heading is tied to the page that opens its group, so a change in the order of PAGES
    // carries the headings along with those pages.
    switch (page) {
        case Page::Dashboard: return "Wallet";
        case Page::Mining: return "Tools";
        case Page::Settings: return "Preferences";
        default: return std::nullopt;
    }
}

Color network_colour(types::NetworkId n) {
    switch (n) {
        case types::NetworkId::Mainnet: return Palette::SUCCESS;
        case types::NetworkId::Testnet: return Color::hex(0xFFC85C);
        case types::NetworkId::Devnet: return Palette::NOTICE;
    }
    return Palette::NOTICE;
}

constexpr std::string_view SUPPLY_TIP =
    "Σ UTXO − Σ excess = (minted − burned)·G\n\n"
    "Every node recomputes this over the whole UTXO set and refuses a block that breaks it. "
    "One coin minted out of nowhere and the equation stops balancing.";

}  // namespace

ImRect sidebar_rect(ImVec2 screen) {
    // The margin is a tenth of the window's height, held between 40 and 120. A height of 800 gives
    // a margin of 80, a top of 118 and a panel height of 602, unless SIDEBAR_MIN_HEIGHT is larger;
    // in a low window that minimum wins over the bottom margin.
    const float m = std::clamp(0.1f * screen.y, 40.0f, 120.0f);
    const float top = 38.0f + m;
    const float width = screen.x >= 1100.0f ? SIDEBAR_WIDE : SIDEBAR_NARROW;
    const float height = std::max(screen.y - top - m, SIDEBAR_MIN_HEIGHT);
    return ImRect(ImVec2(6.0f, top), ImVec2(6.0f + width, top + height));
}

SupplyRow supply_row(const std::optional<node::StatusSnap>& status) {
    if (!status) return {"Waiting for node", Palette::MUTED, false};
    // Tested before the supply result, so neither verdict shows while the node is still loading.
    if (status->loading) return {"Checking supply…", Palette::MUTED, true};
    if (status->supply_invariant_ok) return {"Supply verified", Palette::SUCCESS, false};
    return {"Supply not verified", Palette::DANGER, false};
}

IndicatorSpan indicator_span(float y, float y_prev, float row_height) {
    const float delta = y - y_prev;
    // The distance moved since the last frame sets the stretch, which is added on the side the
    // indicator comes from. Moving down by 5 points puts the top 8 points higher and leaves the
    // bottom in place, with the accent at about 0.17. The stretch stops growing at 18 points, and
    // the accent is gone from 6 points a frame.
    const float stretch = std::min(1.6f * std::abs(delta), 18.0f);
    IndicatorSpan s;
    if (delta > 0.0f) {
        s.top = y - stretch;
        s.bottom = y + row_height;
    } else {
        s.top = y;
        s.bottom = y + row_height + stretch;
    }
    s.accent_opacity = 1.0f - std::min(std::abs(delta) / 6.0f, 1.0f);
    return s;
}

Twinkle twinkle(std::uint32_t i, float t) {
    // Mixes the dot's index into scattered bits, so a dot keeps its place, size and speed from
    // frame to frame with nothing stored. For i = 0, r is 0x68E31DA4: the low half gives x =
    // 0.116, the high half y = 0.410, the radius is 1.2 and the speed 1.18. At t = 0 its alpha is
    // 55, within a range of 20 to 90.
    const std::uint32_t k = i * 0x9E3779B1u;
    const std::uint32_t r = std::rotl(k, 5) ^ 0x68E31DA4u;
    Twinkle d;
    d.at = ImVec2(static_cast<float>(r & 0xFFFFu) / 65535.0f, static_cast<float>(r >> 16) / 65535.0f);
    d.radius = 0.6f + 0.3f * static_cast<float>((r >> 9) & 3u);
    const float speed = 0.7f + 0.12f * static_cast<float>(r & 7u);
    const float a = 20.0f + 70.0f * (0.5f + 0.5f * std::sin(static_cast<float>(i) + speed * t));
    d.alpha = static_cast<std::uint8_t>(std::clamp(a, 0.0f, 255.0f));
    return d;
}

}  // namespace core::shell

namespace core {

void App::float_sidebar(ui::Ctx& ctx) {
    const ImRect panel = shell::sidebar_rect(ctx.screen_size());
    ImGuiWindow* window = shell::begin_front("##sidebar", panel.Min, panel.GetSize());
    ui::Ui frame(ctx, window->DrawList, panel);
    ui::paint_rect(frame, panel, 28.0f, Color::hex(0x362D4F), Color::hex(0x806D9E, 70), 1.0f);
    ui::Ui content(
        ctx, window->DrawList,
        ImRect(ImVec2(panel.Min.x + 14.0f, panel.Min.y + 18.0f), ImVec2(panel.Max.x - 14.0f, panel.Max.y - 18.0f)));
    sidebar(content);
    // ImGui needs this End for the window opened above, so an early return added before it would
    // leave the window stack unbalanced.
    ImGui::End();
}

void App::sidebar(ui::Ui& ui) {
    ui::Ctx& ctx = *ui.ctx;
    const bool still = fx::reduce_motion();
    // With t fixed at 0 the sine waves below stand at one phase, so the panel keeps its look but
    // does not move.
    const float t = still ? 0.0f : static_cast<float>(ctx.now());
    // Relaxed order is enough, as the flag only picks what is drawn and no other data is read on
    // the strength of it.
    const bool mining = node && node->mining && node->mining->load(std::memory_order_relaxed);

    const float y0 = ui.max_rect.Min.y;
    const float y1 = ui.max_rect.Max.y;
    // Keeps the bottom 30 percent, at most 122 points, for the status rows. A content height of
    // 500 would give 150 and is cut to 122; a height of 300 keeps 90.
    const float boundary = std::max(y1 - std::min(0.3f * (y1 - y0), 122.0f), y0);
    ui::Ui nav(ctx, ui.painter, ImRect(ui.max_rect.Min, ImVec2(ui.max_rect.Max.x, boundary)));
    nav.spacing = ImVec2(0.0f, 2.0f);

    // Brand block: the logo over its breathing halo, the wordmark with its
    // passing shimmer, the product line and the version.
    {
        ui::Ui row = nav.child(ui::Dir::LeftToRight, nav.available_width(), 36.0f);
        row.spacing = ImVec2(0.0f, 0.0f);
        row.space(2.0f);
        const float b = 0.55f + 0.45f * std::sin(1.1f * t);
        // Taken before the logo moves the cursor: 16 is half the logo's width and 18 half the
        // row's height. The halo is painted at this point first, so the logo covers its middle.
        const ImVec2 logo_centre(row.cursor.x + 16.0f, row.max_rect.Min.y + 18.0f);
        widgets::paint_mesh(row, widgets::radial_shape(logo_centre, 26.0f + 6.0f * b,
                                                       Color::hex(0xBDA2FF, shell::alpha_byte(40.0f + 50.0f * b))));
        widgets::logo(row, 32.0f);
        row.space(9.0f);
        ui::Ui words = row.child(ui::Dir::TopDown, row.available_width());
        words.spacing = ImVec2(0.0f, 0.0f);
        words.space(2.0f);
        const ui::Response mark =
            ui::label(words, "CORVANTIS", ui::Text{17.0f, Palette::TEXT, ui::Family::Proportional, true});
        ui::Ui line = words.child(ui::Dir::LeftToRight, words.available_width());
        line.spacing = ImVec2(6.0f, 0.0f);
        ui::label(line, "CORE WALLET", ui::Text{9.5f, Palette::NOTICE});
        ui::label(line, types::VERSION, ui::Text{9.5f, Palette::MUTED});
        // Adopted from the inside out, so that each block has its full extent by the time its
        // parent takes it in.
        words.adopt(line);
        row.adopt(words);
        nav.adopt(row);

        // Seconds into a seven-second cycle. During the first 1.2 the highlight crosses from 20
        // points left of the wordmark to 20 points right of it. Under reduced motion it stays at
        // the left start, where its radius of 16 does not reach the clip, so nothing shows.
        const float f = 7.0f * shell::fract(t / 7.0f);
        if (f < 1.2f) {
            const ImRect r = mark.rect;
            const ImVec2 centre(r.Min.x - 20.0f + (r.GetWidth() + 40.0f) * (f / 1.2f), r.GetCenter().y);
            const ImRect clip(r.Min.x - 2.0f, r.Min.y - 2.0f, r.Max.x + 2.0f, r.Max.y + 2.0f);
            if (ui.painter) ui.painter->PushClipRect(clip.Min, clip.Max, true);
            widgets::paint_mesh(nav, widgets::radial_shape(centre, 16.0f, Color::white(70), clip));
            if (ui.painter) ui.painter->PopClipRect();
        }
    }

    nav.space(12.0f);
    ui::ShapeSlot slot;
    // Reserves the layer beneath the rows before any is painted. The indicator's target is known
    // only after the loop, and it is then drawn into this earlier place.
    slot.open(ui.painter);

    std::optional<ImRect> selected_row;
    for (const PageRow& entry : PAGES) {
        if (const auto heading = shell::heading_above(entry.page)) {
            nav.space(6.0f);
            ui::label(nav, *heading, ui::Text{11.5f, Palette::MUTED});
            nav.space(2.0f);
        }
        const auto number = std::to_string(static_cast<int>(entry.page));
        const ImRect r = nav.allocate(ImVec2(nav.available_width(), shell::SIDEBAR_ROW_HEIGHT));
        const ui::Response res = nav.interact(r, ui::make_id("nav-row", number), ui::Sense::Click);
        const bool selected = entry.page == page;
        ui::note_widget(nav, res, "selectable", entry.name, selected);
        if (selected) selected_row = r;
        const Color c = selected ? Palette::TEXT : Palette::MUTED;
        if (res.hovered && !selected) {
            ui::paint_rect(nav, r, 16.0f, shell::ROW_FILL);
            ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        }
        // A hovered row aims for 1, the selected row for 0.35 and the rest for 0. As 0.35 lies
        // above the repaint threshold below, the selected row's icon keeps moving for as long as
        // its page is open.
        const float s = fx::spring(ctx, ui::make_id("nav-item", number), res.hovered ? 1.0f : selected ? 0.35f : 0.0f);
        if (s > 0.05f && !still) ctx.repaint_after(0.033);
        const float m = std::clamp(s, 0.0f, 1.2f);
        const float mid = r.GetCenter().y;
        shell::icon(nav, entry.page, ImVec2(r.Min.x + 15.0f, mid - 11.0f), c, m, t, mining);

        const ui::Text style{14.0f, c};
        const ImVec2 ts = ui::measure(ctx, entry.name, style);
        // The unclamped spring pushes the label about 3 points to the right on hover, with a
        // slight overshoot.
        ui::paint_text(nav, ImVec2(r.Min.x + 46.0f + 3.0f * s, mid - ts.y / 2), entry.name, style);

        if (entry.page == Page::Mining && mining) {
            // Left edges of the three bars, measured from the row's right edge; bars 3 points wide
            // leave gaps of 2. They share a bottom edge and vary from 4 to 12 points in height, at
            // different speeds so that they do not rise together.
            const std::array<float, 3> lefts{22.0f, 17.0f, 12.0f};
            const std::array<float, 3> heights{
                4.0f + 8.0f * (0.5f + 0.5f * std::sin(5.0f * t)),
                4.0f + 8.0f * (0.5f + 0.5f * std::sin(6.0f * t + 1.7f)),
                4.0f + 8.0f * (0.5f + 0.5f * std::sin(7.0f * t + 3.4f)),
            };
            for (std::size_t i = 0; i < 3; ++i) {
                const float x = r.Max.x - lefts.at(i);
                const ImRect bar(x, mid + 6.0f - heights.at(i), x + 3.0f, mid + 6.0f);
                ui::paint_rect(nav, bar, 1.5f, theme::brand_gradient(0.5f * static_cast<float>(i)));
            }
            if (!still) ctx.repaint_after(0.040);
        }
        if (res.focused) ui::paint_rect(nav, r, 16.0f, TRANSPARENT, Palette::NOTICE, 2.0f);
        if (res.clicked) go_to(entry.page);
    }

    // The dots fill the free space between the last row and the status rows.
    const float dots_top = nav.cursor.y + 18.0f;
    const float dots_bottom = boundary - 12.0f;
    // With 30 points or less to spare the dots are left out, along with the repaints they ask for.
    if (dots_bottom - dots_top > 30.0f) {
        const ImRect field(ui.max_rect.Min.x + 8.0f, dots_top, ui.max_rect.Max.x - 8.0f, dots_bottom);
        for (std::uint32_t i = 0; i < shell::TWINKLE_DOTS; ++i) {
            const shell::Twinkle d = shell::twinkle(i, t);
            const ImVec2 at(field.Min.x + d.at.x * field.GetWidth(), field.Min.y + d.at.y * field.GetHeight());
            ui::paint_circle(nav, at, d.radius, Color::white(d.alpha));
        }
        // The halo and the shimmer request no frames where they are painted, so this steady
        // repaint also keeps them moving.
        if (!still) ctx.repaint_after(0.080);
    }

    // The indicator under the selected row: it springs from row to row,
    // stretched along its trailing edge while it moves.
    slot.begin_fill();
    if (selected_row) {
        const ImGuiID spring_id = ui::make_id("sidebar", "indicator");
        const ImGuiID prev_id = ui::make_id("sidebar", "indicator-prev");
        const float y = fx::spring(ctx, spring_id, selected_row->Min.y);
        const ui::SpringState* prev = ctx.memory.get<ui::SpringState>(prev_id);
        // On the first frame there is no stored position, so the movement is 0 and the indicator
        // appears at rest instead of stretched.
        const float y_prev = prev ? prev->position : y;
        // Stored only after the old value has been read. SpringState serves here as a plain holder
        // for the position, with its velocity unused.
        ctx.memory.put(prev_id, ui::SpringState{y, 0.0f});
        const shell::IndicatorSpan span = shell::indicator_span(y, y_prev, selected_row->GetHeight());
        const float xl = selected_row->Min.x;
        const float xr = selected_row->Max.x;
        // The dark underlay is painted before the fill and reaches 2 points below it, so it shows
        // as a shadow along the lower edge.
        ui::paint_rect(nav, ImRect(xl + 2.0f, span.top + 6.0f, xr - 2.0f, span.bottom + 2.0f), 18.0f,
                       Color::hex(0x251C3A, 110), TRANSPARENT, 0.0f, 12.0f);
        ui::paint_rect(nav, ImRect(xl, span.top, xr, span.bottom), 16.0f, shell::INDICATOR_FILL);

        const float bar_h = std::max(0.52f * (span.bottom - span.top), 10.0f);
        const ImVec2 centre(xl + 4.0f, (span.top + span.bottom) / 2);
        const ImRect bar(centre.x - 1.5f, centre.y - bar_h / 2, centre.x + 1.5f, centre.y + bar_h / 2);
        const auto rim = ui::rounded_outline(bar, std::min({1.5f, bar.GetWidth() / 2, bar.GetHeight() / 2}));
        // Must have room for every point rounded_outline returns, since at() throws beyond the
        // end. Each rim point takes its gradient colour from its height in the bar, 0 at the top
        // and 1 at the bottom, with 0.5 at the centre.
        std::array<Color, 36> colours{};
        for (std::size_t i = 0; i < rim.size(); ++i)
            colours.at(i) = theme::brand_gradient((rim.at(i).y - bar.Min.y) / bar_h).scaled(span.accent_opacity);
        ui::paint_fan(nav, centre, theme::brand_gradient(0.5f).scaled(span.accent_opacity), rim.data(), colours.data(),
                      static_cast<int>(rim.size()));
    }
    slot.close();

    // Status rows, laid from the bottom up.
    const shell::SupplyRow supply = shell::supply_row(status);
    const ui::Text supply_style{11.5f, supply.colour};
    const float supply_h = std::max(10.0f, ui::measure(ctx, supply.text, supply_style).y);
    // Worked out upward from the bottom edge: a text height of 14 puts this row at y1 - 16 and the
    // network row below at y1 - 45.
    const float supply_top = y1 - 2.0f - supply_h;
    ui::Ui srow(ctx, ui.painter,
                ImRect(ImVec2(ui.max_rect.Min.x, supply_top), ImVec2(ui.max_rect.Max.x, supply_top + supply_h)),
                ui::Dir::LeftToRight);
    srow.row_height = supply_h;
    srow.spacing = ImVec2(0.0f, 0.0f);
    // Under reduced motion the dot stands still, like every other animation.
    widgets::dot(srow, supply.colour, supply.pulse && !still);
    srow.space(6.0f);
    ui::label(srow, supply.text, supply_style);
    // Ends at the cursor, so the tooltip answers to the dot and its text and not to the empty rest
    // of the row.
    const ImRect supply_rect(srow.max_rect.Min, ImVec2(srow.cursor.x, srow.max_rect.Max.y));
    if (srow.interact(supply_rect, ui::make_id("sidebar", "supply"), ui::Sense::Hover).hovered) {
        // Copied into a string because a string_view does not promise a closing null byte, which
        // %s needs. The fixed format keeps the text itself from being read as one.
        const std::string tip(shell::SUPPLY_TIP);
        ImGui::SetTooltip("%s", tip.c_str());
    }

    std::string name(types::fmt(network));
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char can hold.
    for (char& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const ui::Text proto_style{10.0f, Palette::DISABLED};
    const float net_h = 20.0f;
    const float net_top = supply_top - 9.0f - net_h;
    ui::Ui nrow(ctx, ui.painter, ImRect(ImVec2(ui.max_rect.Min.x, net_top), ImVec2(ui.max_rect.Max.x, net_top + net_h)),
                ui::Dir::LeftToRight);
    nrow.row_height = net_h;
    nrow.spacing = ImVec2(6.0f, 0.0f);
    widgets::badge(nrow, name, shell::network_colour(network));
    ui::label(nrow, "protocol v" + std::to_string(consensus::BLOCK_VERSION), proto_style);
}

}  // namespace core
