/*
 * Computes time-based motion, paints a button and a rolling-digit counter with it, and prepares
 * land points on a unit sphere and a radial gradient mesh. spring and tween_u64 keep their state
 * in ctx.memory under an id; like ease_since, they request repaints while still moving, since the
 * frame loop otherwise sleeps. For the counter, tween_u64 yields the shown value, paint_odometer
 * lays out the columns and odometer_digit rolls each one. With reduced motion these helpers return
 * the final value at once.
 */
#include "core/fx/motion.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/theme/palette.h"
#include "core/widgets/format.h"

namespace core::fx {

// Damped spring advanced in two half-steps per call; velocity is updated first and position uses
// the new value. An id seen for the first time starts at rest on its target. A second call with
// the same id in one frame would advance it again.
float spring(ui::Ctx& ctx, ImGuiID id, float target) {
    if (reduce_motion()) {
        ctx.memory.put(id, ui::SpringState{target, 0.0f});
        return target;
    }
    // A long pause between frames counts as at most 1/30 s, which keeps each half-step small
    // enough for the integration to stay stable.
    const float dt = std::clamp(ctx.dt(), 0.0f, 1.0f / 30.0f);
    const float h = dt * 0.5f;
    ui::SpringState s{target, 0.0f};
    if (const ui::SpringState* stored = ctx.memory.get<ui::SpringState>(id)) s = *stored;
    for (int step = 0; step < 2; ++step) {
        s.velocity += h * ((target - s.position) * 190.0f - s.velocity * 19.0f);
        s.position += h * s.velocity;
    }
    if (std::fabs(target - s.position) < 0.05f && std::fabs(s.velocity) < 0.5f) {
        s = ui::SpringState{target, 0.0f};
    } else {
        ctx.request_repaint();
    }
    ctx.memory.put(id, s);
    return s.position;
}

// Cubic ease-out over 0.42 s: at 0.21 s, u is 0.5 and the result is 1 - 0.125 = 0.875. A start in
// the future gives 0.
float ease_since(ui::Ctx& ctx, double start) {
    if (reduce_motion()) return 1.0f;
    const float t = static_cast<float>(std::clamp((ctx.now() - start) / 0.42, 0.0, 1.0));
    if (t < 1.0f) ctx.request_repaint();
    const float u = 1.0f - t;
    return 1.0f - u * u * u;
}

ui::Response hero_button(ui::Ui& ui, std::string_view key, std::string_view label, bool primary) {
    ui::Ctx& ctx = *ui.ctx;
    // The layout size comes from the unscaled text, so the click area stays put while the drawn
    // button shrinks or lifts.
    const ui::Text base{14.5f, Palette::INK};
    const float tw = ui::measure(ctx, label, base).x;
    const ImRect rect = ui.allocate(ImVec2(std::max(tw + 40.0f, 108.0f), 40.0f));
    ui::Response r = ui.interact(rect, ui::make_id("hero-btn-item", key), ui::Sense::Click);
    ui::note_widget(ui, r, "button", label);

    const float lift = r.hovered ? -1.5f : 0.0f;
    const float scale = spring(ctx, ui::make_id("hero-btn", key), r.held ? 0.94f : 1.0f);
    const ImVec2 c = rect.GetCenter();
    const ImVec2 half(rect.GetWidth() * 0.5f * scale, rect.GetHeight() * 0.5f * scale);
    const ImRect drawn(c.x - half.x, c.y - half.y + lift, c.x + half.x, c.y + half.y + lift);

    Color text = Color::rgb(255, 255, 255);
    if (primary) {
        ui::paint_rect(ui, drawn, 14.0f, Palette::INK);
    } else {
        ui::paint_rect(ui, drawn, 14.0f, Color::white(150), Color::hex(0x251C3A, 60), 1.0f);
        text = Palette::INK;
    }
    const ui::Text style{14.5f * scale, text};
    const ImVec2 ts = ui::measure(ctx, label, style);
    ui::paint_text(ui, ImVec2(drawn.GetCenter().x - ts.x * 0.5f, drawn.GetCenter().y - ts.y * 0.5f), label, style);
    if (r.focused) {
        const ImRect focus(drawn.Min.x - 3, drawn.Min.y - 3, drawn.Max.x + 3, drawn.Max.y + 3);
        ui::paint_rect(ui, focus, 16.0f, TRANSPARENT, Palette::INK, 2.0f);
    }
    if (r.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    return r;
}

// Columns take the width of the widest digit, so the number does not shift sideways as digits
// roll.
float odometer_digit_width(const ui::Ctx& ctx, const ui::Text& style) {
    float w = 0.0f;
    for (unsigned int c = '0'; c <= '9'; ++c) w = std::max(w, ui::glyph_advance(ctx, style, c));
    return std::max(w, 0.0f);
}

namespace {

double pow10(std::uint32_t k) { return std::pow(10.0, static_cast<double>(k)); }

Color with_alpha(Color c, std::uint8_t alpha) {
    // The colour's channels at an unmultiplied alpha.
    return Color::unmultiplied(c.r, c.g, c.b, alpha);
}

}  // namespace

// Paints one decimal place of value, the current digit sliding up and the next following from
// below. Place 0 rolls with the fraction of value; a higher place rolls only during the last unit
// before its carry. For value 1299.5 and exponent 2, the remainder 99.5 less 99 gives r = 0.5, so
// the column stands halfway from 2 to 3.
void odometer_digit(ui::Ui& ui, const DigitColumn& col) {
    const double scale = pow10(col.exponent);
    const double u = col.value;
    // Leading zeros stay blank, but the digit just before the decimal point is kept. Returning
    // before the clip push keeps push and pop paired.
    if (col.exponent > col.decimals && scale > u) return;
    double r = 0.0;
    if (col.exponent > 0)
        r = std::clamp(std::fmod(u, scale) - (scale - 1.0), 0.0, 1.0);
    else
        r = u - std::floor(u);
    const auto d = static_cast<unsigned>(std::fmod(std::floor(u / scale), 10.0));
    const unsigned next = (d + 1) % 10;

    if (ui.painter)
        ui.painter->PushClipRect(ImVec2(col.left, col.baseline - col.row_height - 2.0f),
                                 ImVec2(col.left + col.width, col.baseline + 4.0f), true);
    ui::Text style = col.style;
    style.colour = with_alpha(col.style.colour, col.alpha);
    const float h = col.row_height;
    const auto rf = static_cast<float>(r);
    auto paint_digit = [&](unsigned digit, float offset) {
        if (std::fabs(offset) >= h) return;
        const char text[2] = {static_cast<char>('0' + digit), 0};
        const ImVec2 s = ui::measure(*ui.ctx, text, style);
        const float cx = col.left + col.width * 0.5f;
        ui::paint_text(ui, ImVec2(cx - s.x * 0.5f, col.baseline + offset - h), text, style);
    };
    paint_digit(d, -h * rf);
    paint_digit(next, h * (1.0f - rf));
    if (ui.painter) ui.painter->PopClipRect();
}

// Quartic ease-out to target: 1.9 s from zero for a new id, 1.25 s after a change. Halfway through
// the time, 1 - 0.5^4 = 0.9375 of the distance is covered.
double tween_u64(ui::Ctx& ctx, ImGuiID id, std::uint64_t target) {
    const double now = ctx.now();
    auto shown_at = [](const ui::OdometerState& s, double t) {
        const double p = s.duration > 0.0 ? std::clamp((t - s.start) / s.duration, 0.0, 1.0) : 1.0;
        const double q = 1.0 - p;
        return s.from + (static_cast<double>(s.target) - s.from) * (1.0 - q * q * q * q);
    };
    ui::OdometerState st;
    if (const ui::OdometerState* stored = ctx.memory.get<ui::OdometerState>(id)) {
        st = *stored;
        // A change in mid-run starts from the value shown now, so the figure does not jump.
        if (st.target != target) st = ui::OdometerState{shown_at(st, now), target, now, 1.25};
    } else {
        st = ui::OdometerState{0.0, target, now, 1.9};
    }
    const double goal = static_cast<double>(target);
    const double shown = reduce_motion() ? goal : shown_at(st, now);
    if (std::fabs(shown - goal) > 0.5) ctx.request_repaint();
    ctx.memory.put(id, st);
    return shown;
}

namespace {

ui::Response paint_odometer(ui::Ui& ui, ImGuiID id, double shown, std::uint64_t value, std::uint32_t decimals,
                            Color colour) {
    ui::Ctx& ctx = *ui.ctx;
    const double target = static_cast<double>(value);
    const ui::Text big{46.0f, colour, ui::Family::Figures};
    const ui::Text small{21.16f, colour, ui::Family::Figures};
    const float cell_big = odometer_digit_width(ctx, big);
    const float cell_small = odometer_digit_width(ctx, small);
    const float comma = ui::glyph_advance(ctx, big, ',');
    const float point = ui::glyph_advance(ctx, small, '.');
    const double unit = pow10(decimals);
    // The larger of shown and target fixes the number of columns: a rising figure has its final
    // width from the start, and a falling one keeps room for what it still shows.
    const std::string int_text =
        widgets::format_int(static_cast<std::uint64_t>(std::floor(std::max(shown, target) / unit)));

    float width = point + static_cast<float>(decimals) * cell_small;
    std::size_t n_digits = 0;
    for (char c : int_text) {
        if (c == ',')
            width += comma;
        else {
            width += cell_big;
            ++n_digits;
        }
    }
    const ImRect rect = ui.allocate(ImVec2(width, 51.52f));
    ui::Response r = ui.interact(rect, id, ui::Sense::Hover);

    if (ui.painter)
        ui.painter->PushClipRect(ImVec2(rect.Min.x - 2, rect.Min.y), ImVec2(rect.Max.x + 2, rect.Max.y), true);
    const float baseline = rect.Max.y - 5.52f;
    float x = rect.Min.x;
    std::size_t digit_index = 0;
    for (char c : int_text) {
        if (c == ',') {
            // The exponent of the digit right after the separator.
            const auto k = static_cast<std::uint32_t>(decimals + (n_digits - 1 - digit_index));
            // The comma appears once the digit to its left does. With 8 decimals and "1,234", k is
            // 10 at the comma, so shown must reach 10^11, which is 1,000 whole units.
            if (pow10(k + 1) <= shown) ui::paint_text(ui, ImVec2(x, baseline - 46.0f), ",", big);
            x += comma;
            continue;
        }
        const auto k = static_cast<std::uint32_t>(decimals + (n_digits - 1 - digit_index));
        odometer_digit(ui, DigitColumn{k, shown, decimals, baseline, x, cell_big, 46.0f, big, 255});
        x += cell_big;
        ++digit_index;
    }
    ui::Text dot = small;
    dot.colour = with_alpha(colour, 200);
    ui::paint_text(ui, ImVec2(x, baseline - 1.84f - 21.16f), ".", dot);
    x += point;
    for (std::uint32_t i = 0; i < decimals; ++i) {
        const std::uint32_t k = decimals - 1 - i;
        odometer_digit(ui, DigitColumn{k, shown, decimals, baseline, x, cell_small, 21.16f, small, 200});
        x += cell_small;
    }
    if (ui.painter) ui.painter->PopClipRect();
    return r;
}

}  // namespace

ui::Response odometer(ui::Ui& ui, std::uint64_t value, std::uint32_t decimals, Color colour) {
    const ImGuiID id = ui::make_id("odometer", "balance");
    const double shown = tween_u64(*ui.ctx, id, value);
    return paint_odometer(ui, id, shown, value, decimals, colour);
}

// Takes an already animated value from the caller and keeps no tween state; target only helps set
// the number of columns.
ui::Response odometer(ui::Ui& ui, double shown, std::uint64_t target) {
    return paint_odometer(ui, ui::make_id("odometer", "rows"), shown, target, 8, Palette::INK);
}

namespace {

constexpr std::uint8_t LAND_TABLE[] = {
#include "core/fx/land_mask.inc"
};

// Expands run lengths into one byte per cell of a 180 by 360 grid, once. Each row starts with its
// run count; the runs then alternate, beginning with non-land, so 3, 100, 20, 240 would mark
// columns 100 to 119. Excess columns are dropped, and cells beyond the table's end stay zero.
const std::vector<std::uint8_t>& land_mask() {
    static const std::vector<std::uint8_t> mask = [] {
        std::vector<std::uint8_t> m(180 * 360, 0);
        std::size_t at = 0;
        for (std::size_t row = 0; row < 180 && at < sizeof LAND_TABLE; ++row) {
            const std::size_t runs = LAND_TABLE[at++];
            std::size_t col = 0;
            for (std::size_t i = 0; i < runs && at < sizeof LAND_TABLE; ++i) {
                const std::size_t len = LAND_TABLE[at++];
                const std::uint8_t land = i % 2 == 1 ? 1 : 0;
                for (std::size_t j = 0; j < len && col < 360; ++j) m[row * 360 + col++] = land;
            }
        }
        return m;
    }();
    return mask;
}

}  // namespace

bool land_at(std::size_t row, std::size_t column) {
    return row < 180 && column < 360 && land_mask()[row * 360 + column] != 0;
}

// Spreads 11,000 points over a unit sphere along a golden-angle spiral and keeps those on land,
// once per process. Equal steps in y cut the sphere into bands of equal area, which keeps the
// density even.
const std::vector<std::array<float, 3>>& land_points() {
    static const std::vector<std::array<float, 3>> points = [] {
        std::vector<std::array<float, 3>> out;
        constexpr int N = 11'000;
        for (int k = 0; k < N; ++k) {
            const float y = 1.0f - 2.0f * (static_cast<float>(k) + 0.5f) / static_cast<float>(N);
            const float r = std::sqrt(std::max(0.0f, 1.0f - y * y));
            const float theta = static_cast<float>(k) * 2.3999631f;
            const float x = std::cos(theta) * r, z = std::sin(theta) * r;
            // Maps the point to one-degree cells, row 0 at the y = 1 pole: (1, 0, 0) falls in row
            // 90, column 180. The clamp below puts an angle of exactly 360 in column 359.
            const float lon = std::floor(std::atan2(-z, x) * 57.29578f + 180.0f);
            const float lat = std::floor(90.0f - std::asin(y) * 57.29578f);
            const auto col = static_cast<std::size_t>(std::min(std::max(lon, 0.0f), 359.0f));
            const auto row = static_cast<std::size_t>(std::min(std::max(lat, 0.0f), 179.0f));
            if (land_at(row, col)) out.push_back({x, y, z});
        }
        return out;
    }();
    return points;
}

}  // namespace core::fx

namespace core::widgets {

// Fan of 64 triangles around a coloured centre with a transparent rim, so the colour fades outward
// by interpolation. clip clamps the rim points into its rectangle rather than cutting triangles,
// and leaves the centre as given.
Mesh radial_shape(ImVec2 centre, float radius, Color colour, std::optional<ImRect> clip) {
    Mesh m;
    m.points.reserve(65);
    m.colours.reserve(65);
    m.indices.reserve(64 * 3);
    m.points.push_back(centre);
    m.colours.push_back(colour);
    constexpr float two_pi = 2.0f * std::numbers::pi_v<float>;
    for (int i = 0; i < 64; ++i) {
        const float a = static_cast<float>(i) / 64.0f * two_pi;
        ImVec2 p(centre.x + radius * std::cos(a), centre.y + radius * std::sin(a));
        if (clip) {
            p.x = std::clamp(p.x, clip->Min.x, clip->Max.x);
            p.y = std::clamp(p.y, clip->Min.y, clip->Max.y);
        }
        m.points.push_back(p);
        m.colours.push_back(TRANSPARENT);
    }
    for (std::uint16_t i = 1; i <= 64; ++i) {
        m.indices.push_back(0);
        m.indices.push_back(i);
        // The last triangle closes the ring: 0, 64, 1.
        m.indices.push_back(static_cast<std::uint16_t>(i == 64 ? 1 : i + 1));
    }
    return m;
}

void paint_mesh(ui::Ui& ui, const Mesh& mesh) {
    ui::paint_mesh(ui, mesh.points.data(), mesh.colours.data(), static_cast<int>(mesh.points.size()),
                   mesh.indices.data(), static_cast<int>(mesh.indices.size()));
}

}  // namespace core::widgets
