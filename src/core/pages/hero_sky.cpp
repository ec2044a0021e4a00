/*
 * Draws the animated backdrop of the hero: a small sky image computed on the CPU and stretched
 * over the rectangle, with falling hex digits on top. dashboard_hero gathers time, pointer, tint
 * and the opening sweep into SkyInputs, upload_sky has sky_pixels fill the image and keeps it in a
 * texture, and glyph_rain follows the same sweep. hero_sweep and upload_sky share one HeroRecord
 * in ctx.memory; each copies it, changes its own fields and puts the whole record back, so their
 * calls must not overlap. With reduced motion the time stays 0 and the texture is reused until an
 * input changes.
 */
#include "core/pages/hero_sky.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "core/fx/motion.h"
#include "core/theme/palette.h"
#include "core/theme/theme.h"

namespace core::views {

namespace {

// Channels are whole 8-bit values after every step, as the look was tuned.
struct Rgb {
    float r = 0.0f, g = 0.0f, b = 0.0f;
};

// Clamped first, so truncation is the floor (and much cheaper than floorf).
inline float cut(float v) { return static_cast<float>(static_cast<int>(std::clamp(v, 0.0f, 255.0f))); }
float clamp01(float x) { return std::clamp(x, 0.0f, 1.0f); }
// Eases 0..1 with flat ends: 0.25 gives about 0.156 and 0.5 stays 0.5. It overshoots outside that
// range, so callers clamp first.
float smooth(float x) { return x * x * (3.0f - 2.0f * x); }

Rgb rgb_of(Color c) { return Rgb{static_cast<float>(c.r), static_cast<float>(c.g), static_cast<float>(c.b)}; }
// Moves each channel the share k of the way to white: 120 with k = 0.25 becomes 153.75, cut to
// 153.
Rgb lighten(Rgb c, float k) {
    return Rgb{cut(c.r + (255.0f - c.r) * k), cut(c.g + (255.0f - c.g) * k), cut(c.b + (255.0f - c.b) * k)};
}
inline Rgb mix(Rgb a, Rgb b, float m) {
    if (m <= 0.0f) return a;  // whole channels stay as they are
    return Rgb{cut(a.r + (b.r - a.r) * m), cut(a.g + (b.g - a.g) * m), cut(a.b + (b.b - a.b) * m)};
}

// Rises quickly and falls slowly over one cycle of phase 0..1.
float envelope(float phase) {
    // The rise ends at phase 0.16 and the fall at 0.86; the rest of the cycle stays at 0. The
    // value is 0.5 at phases 0.08 and 0.51.
    return smooth(clamp01(phase / 0.16f)) * (1.0f - smooth(clamp01((phase - 0.16f) / 0.7f)));
}
// Uses floor, so a negative x also lands in 0..1: -0.25 gives 0.75.
float frac(float x) { return x - std::floor(x); }

// A soft round glow. Its centre is in fractions of the sky's width and height, and strength is the
// mixing share at the centre before masking.
struct Halo {
    Rgb colour;
    float cx = 0.0f, cy = 0.0f, strength = 0.0f;
};
// A wavy band: y0 is its resting height and amp its swing, k1 and k2 set how tightly its two waves
// are packed along the width, w how fast they move, d how thick it is and m its strongest mixing
// share.
struct Ribbon {
    float y0, amp, k1, k2, w, d, m;
};
// The opposite signs of w make the main waves travel in opposite directions, the first to the left
// and the second to the right.
constexpr Ribbon RIBBONS[2] = {
    {0.6f, 0.16f, 5.0f, 11.0f, 0.55f, 0.11f, 0.55f},
    {0.36f, 0.1f, 3.3f, 8.0f, -0.38f, 0.08f, 0.32f},
};

}  // namespace

// Writes opaque RGBA pixels row by row from the top. Terms that depend on one axis are prepared
// first, so the inner loop mostly multiplies and mixes.
void sky_pixels(const SkyInputs& in, SkyImage& out) {
    const float t = in.t;
    const float a = in.aspect;
    // Different periods and offsets keep the pulses apart: at t = 0 the phases are 0, 0.37 and
    // 0.71. The first two push a halo sideways, the third brightens one.
    const float e1 = envelope(frac(t / 6.0f));
    const float e2 = envelope(frac(t / 7.5f + 0.37f));
    const float e3 = envelope(frac(t / 5.2f + 0.71f));
    const Halo haloes[3] = {
        {lighten(rgb_of(Color::hex(0xE79CEF)), 0.25f), 0.78f + 0.1f * std::sin(0.21f * t),
         0.3f + 0.25f * std::sin(0.33f * t), 0.85f + 0.12f * std::sin(0.29f * t)},
        {lighten(rgb_of(Color::hex(0x78DBEC)), 0.25f), 0.3f + 0.3f * e1, 0.58f + 0.16f * std::cos(0.17f * t),
         0.55f + 0.2f * std::cos(0.23f * t)},
        {lighten(rgb_of(Color::hex(0xBDA2FF)), 0.25f), 0.26f + 0.3f * e2, 0.95f + 0.06f * std::sin(0.13f * t),
         0.24f + 0.28f * e3},
    };
    const Rgb tint_colour = rgb_of(Color::hex(0xE79CEF));
    // The sweep's edge is 0.45 wide: columns up to sweep_front show the finished sky, those beyond
    // sweep_front + 0.45 only the dawn colour.
    const float sweep_front = static_cast<float>(in.sweep) - 0.45f;

    // What depends on the column alone, and what on the row alone: the halo
    // weights factor as exp(-du²) · exp(-dv²), so each is taken once.
    struct Column {
        float u = 0.0f, halo_mask = 0.0f, ribbon_mask = 0.0f, sweep_k = 0.0f;
        std::array<float, 2> line{};
        std::array<Rgb, 2> ribbon{};
        std::array<float, 3> halo_w{};
        float light_w = 1.0f;
    };
    struct Row {
        float v = 0.0f, lift = 0.0f;
        Rgb dawn;
        std::array<float, 3> halo_w{};
        float light_w = 1.0f;
    };
    std::array<Column, SKY_WIDTH> cols{};
    std::array<Row, SKY_HEIGHT> rows{};
    for (int x = 0; x < SKY_WIDTH; ++x) {
        Column& c = cols[static_cast<std::size_t>(x)];
        const float u = static_cast<float>(x) / static_cast<float>(SKY_WIDTH - 1);
        c.u = u;
        // Haloes keep 18 % of their strength up to u = 0.3 and reach full strength at 0.72;
        // ribbons start at 0.5 and are full at 0.92. The left side stays calm.
        c.halo_mask = 0.18f + 0.82f * smooth(clamp01((u - 0.3f) / 0.42f));
        c.ribbon_mask = smooth(clamp01((u - 0.5f) / 0.42f));
        c.sweep_k = 1.0f - smooth(clamp01((u - sweep_front) / 0.45f));
        for (std::size_t i = 0; i < 2; ++i) {
            const Ribbon& rb = RIBBONS[i];
            const float centre = rb.y0 + rb.amp * std::sin(rb.k1 * u + rb.w * t);
            c.line[i] = centre + 0.4f * rb.amp * std::sin(-1.4f * rb.w * t + rb.k2 * u);
            // h moves the ribbon between the base colours of the second halo (h = 0) and the first
            // (h = 1), before lightening.
            const float h = clamp01(0.5f + 0.5f * std::sin(4.0f * rb.y0 + 3.2f * u + 0.15f * t));
            const Rgb raw{cut(120.0f + 111.0f * h), cut(219.0f - 63.0f * h), cut(236.0f + 3.0f * h)};
            c.ribbon[i] = lighten(raw, 0.45f);
        }
        for (std::size_t i = 0; i < 3; ++i) {
            // Multiplying by the aspect measures the distance in sky heights, as dv does, so
            // haloes stay round on a wide rectangle.
            const float du = (u - haloes[i].cx) * a;
            c.halo_w[i] = std::exp(-du * du / 0.605f);
        }
        c.light_w = 1.0f;
        if (in.pointer) {
            const float du = (u - in.pointer->x) * a;
            c.light_w = std::exp(-du * du / 0.405f);
        }
    }
    for (int y = 0; y < SKY_HEIGHT; ++y) {
        Row& r = rows[static_cast<std::size_t>(y)];
        const float v = static_cast<float>(y) / static_cast<float>(SKY_HEIGHT - 1);
        r.v = v;
        // Lightens the top row by 30 % and fades to nothing at the bottom; halfway down about 10 %
        // is left.
        r.lift = clamp01(0.3f * std::pow(1.0f - v, 1.6f));
        const float q = std::min(1.0f, 0.7f * v);
        r.dawn = lighten(Rgb{cut(189.0f + 42.0f * q), cut(162.0f - 6.0f * q), cut(255.0f - 16.0f * q)}, 0.72f);
        for (std::size_t i = 0; i < 3; ++i) {
            const float dv = v - haloes[i].cy;
            r.halo_w[i] = std::exp(-dv * dv / 0.605f);
        }
        r.light_w = 1.0f;
        if (in.pointer) {
            const float dv = v - in.pointer->y;
            r.light_w = std::exp(-dv * dv / 0.405f);
        }
    }

    const Rgb white{255.0f, 255.0f, 255.0f};
    std::size_t at = 0;
    for (const Row& row : rows) {
        for (const Column& col : cols) {
            // The order of layers matters, since each mix covers part of the ones before: the
            // sweep hides gradient, haloes, ribbons and tint alike, while the pointer's light lies
            // over everything.
            Rgb p = lighten(rgb_of(theme::brand_gradient(std::min(1.0f, 0.8f * col.u + 0.2f * row.v))), row.lift);
            for (std::size_t i = 0; i < 3; ++i) {
                const float weight = col.halo_w[i] * row.halo_w[i];
                p = mix(p, haloes[i].colour, clamp01(haloes[i].strength * weight * col.halo_mask));
            }
            for (std::size_t i = 0; i < 2; ++i) {
                // z counts ribbon thicknesses from the centre line; at z = 1 the weight has
                // dropped to about 0.37.
                const float z = (row.v - col.line[i]) / RIBBONS[i].d;
                const float weight = std::exp(-z * z);
                p = mix(p, col.ribbon[i], clamp01(RIBBONS[i].m * weight * col.ribbon_mask));
            }
            if (in.tint > 0.02f) p = mix(p, tint_colour, std::min(1.0f, 0.28f * in.tint));
            // sweep_k is the share of the finished sky, so 0 leaves pure dawn and 1 skips the mix.
            if (col.sweep_k < 1.0f) p = mix(row.dawn, p, col.sweep_k);
            if (in.pointer) p = mix(p, white, std::min(1.0f, 0.1f * col.light_w * row.light_w));
            // Each channel has already been cut to 0..255, so these casts cannot overflow.
            out[at++] = static_cast<std::uint8_t>(p.r);
            out[at++] = static_cast<std::uint8_t>(p.g);
            out[at++] = static_cast<std::uint8_t>(p.b);
            out[at++] = 255;
        }
    }
}

// Runs from -0.45 to 1.45 in 1.6 s, eased; after 0.8 s it is 0.5. Less the 0.45 taken off by its
// users, the start hides the whole width and the end shows all of it.
double hero_sweep(ui::Ctx& ctx) {
    // Returns the end value without noting a first draw, so if motion is switched on later, a
    // sweep not yet begun starts then.
    if (fx::reduce_motion()) return 1.45;
    const ImGuiID id = ui::make_id("dashboard", "hero");
    ui::HeroRecord rec;
    if (const ui::HeroRecord* stored = ctx.memory.get<ui::HeroRecord>(id)) rec = *stored;
    if (!rec.first_drawn) {
        rec.first_drawn = ctx.now();
        ctx.memory.put(id, rec);
    }
    const double p = std::clamp((ctx.now() - *rec.first_drawn) / 1.6, 0.0, 1.0);
    // Asks for the next frame only while the sweep is running.
    if (p < 1.0) ctx.request_repaint();
    const double sp = p * p * (3.0 - 2.0 * p);
    return sp * 1.9 - 0.45;
}

namespace {

// Uploads the sky, or leaves the texture as it is when a still sky of the
// same inputs is already in it.
ImTextureID upload_sky(ui::Ctx& ctx, const SkyInputs& in, bool still) {
    const ImGuiID id = ui::make_id("dashboard", "hero");
    ui::HeroRecord rec;
    if (const ui::HeroRecord* stored = ctx.memory.get<ui::HeroRecord>(id)) rec = *stored;
    // -1 marks an absent pointer, as a real one lies in 0..1. Time and sweep are left out because
    // both are constant for a still sky.
    const std::array<float, 4> key = {in.aspect, in.pointer ? in.pointer->x : -1.0f, in.pointer ? in.pointer->y : -1.0f,
                                      in.tint};
    // rec.still is needed as well as the key: after a moving frame the key may match although the
    // texture holds another moment.
    if (rec.texture && still && rec.still && rec.key == key) return rec.texture;
    SkyImage pixels;
    sky_pixels(in, pixels);
    // The texture is created once and then overwritten in place. Without a loader it stays null,
    // and dashboard_hero draws no image.
    if (!rec.texture) {
        if (ctx.load_texture) rec.texture = ctx.load_texture(pixels.data(), SKY_WIDTH, SKY_HEIGHT);
    } else if (ctx.update_texture) {
        ctx.update_texture(rec.texture, pixels.data(), SKY_WIDTH, SKY_HEIGHT);
    }
    rec.still = still;
    rec.key = key;
    ctx.memory.put(id, rec);
    return rec.texture;
}

// Columns of falling hex digits over the right part of the hero, each with
// its own speed and trail, stepping nine times a second.
void glyph_rain(ui::Ui& ui, const ImRect& r, float t, double sweep) {
    const float width = r.GetWidth();
    // Columns are 17 px apart between side margins of 15.4 px: a width of 400 gives 21. A hero too
    // narrow for one returns before the clip rectangle is pushed.
    const auto columns = static_cast<int>(std::floor((width - 30.8f) / 17.0f));
    if (columns <= 0) return;
    // The two extra rows let digits run past the lower edge, where the clip cuts them: a height of
    // 220 gives 18 rows.
    const int rows = static_cast<int>(std::floor((r.GetHeight() - 12.0f) / 13.0f)) + 2;
    const ui::Text base{10.5f, Palette::ACCENT, ui::Family::Monospace};
    const float glyph_w = ui::measure(*ui.ctx, "0", base).x;
    const float front = static_cast<float>(sweep) - 0.45f;
    const auto step = static_cast<std::uint32_t>(std::floor(9.0f * t));
    constexpr char DIGITS[] = "0123456789abcdef";
    if (ui.painter)
        ui.painter->PushClipRect(ImVec2(r.Min.x + 15.4f, r.Min.y + 6.0f), ImVec2(r.Max.x - 15.4f, r.Max.y - 6.0f),
                                 true);
    for (int i = 0; i < columns; ++i) {
        const float x = r.Min.x + 23.4f + 17.0f * static_cast<float>(i);
        const float u = (x - r.Min.x) / width;
        // Digits fade in between u = 0.3 and 0.75, and only where the sweep has already passed.
        const float mask = smooth(clamp01((u - 0.3f) / 0.45f)) * (1.0f - smooth(clamp01((u - front) / 0.45f)));
        if (mask < 0.02f) continue;
        const auto ui32 = static_cast<std::uint32_t>(i);
        // Depends on the column number alone, so speed, starting point and trail length stay the
        // same from frame to frame without being stored.
        const std::uint32_t h = std::rotl(ui32 * 0x9E3779B1u, 3) ^ 0x7F4A7C15u;
        // Four bits of the hash spread the speed over 1.6 to 3.8 rows a second.
        const float speed = static_cast<float>((h >> 4) & 15u) * 2.2f / 15.0f + 1.6f;
        // The head runs from row -3 to rows + 2 and then starts again, so it enters and leaves out
        // of sight. With 18 rows the cycle is 24 rows, 15 s at the slowest speed.
        const auto head = static_cast<int>(
            std::floor(std::fmod(static_cast<float>(h & 255u) + speed * t, static_cast<float>(rows + 6)) - 3.0f));
        const int trail = 5 + static_cast<int>((h >> 12) % 6u);
        for (int j = 0; j < trail; ++j) {
            const int row = head - j;
            if (row < 0 || row >= rows) continue;
            const auto rj = static_cast<std::uint32_t>(row);
            const auto jj = static_cast<std::uint32_t>(j);
            // Dividing the step by j + 1 makes digits change more slowly along the trail: the head
            // may change at each step, the next one at every second step. The mask keeps the index
            // within the 16 digits.
            const std::uint32_t index = (((rj * 2863u) ^ (ui32 * 3645u) ^ ((step / (jj + 1u)) * 2679u)) >> 9) & 15u;
            const float strength = j == 0 ? 120.0f : 68.0f;
            // Fades evenly along the trail: with trail 5, j = 2 and a full mask, 0.6 of 68 gives
            // an alpha of 40.
            const float alpha =
                std::clamp((1.0f - static_cast<float>(j) / static_cast<float>(trail)) * mask * strength, 0.0f, 255.0f);
            const auto a8 = static_cast<std::uint8_t>(alpha);
            if (a8 == 0) continue;
            ui::Text style = base;
            style.colour = j == 0 ? Color::hex(0x6A43D6, a8) : Color::hex(0x7650D8, a8);
            const char glyph[2] = {DIGITS[index], 0};
            ui::paint_text(ui, ImVec2(x - glyph_w * 0.5f, r.Min.y + 6.0f + 13.0f * static_cast<float>(row)), glyph,
                           style);
        }
    }
    // Must pop under the same condition as the push, or the clip stack would go out of balance.
    if (ui.painter) ui.painter->PopClipRect();
}

}  // namespace

// Paints from back to front: shadow, sky, border, digits. tint is the strength of the pink wash in
// sky_pixels, which ignores values up to 0.02.
void dashboard_hero(ui::Ui& ui, const ImRect& rect, float tint) {
    ui::Ctx& ctx = *ui.ctx;
    const bool still = fx::reduce_motion();
    SkyInputs in;
    in.t = still ? 0.0f : static_cast<float>(ctx.now());
    in.sweep = hero_sweep(ctx);
    in.tint = tint;
    // The lower limit of 1 px avoids a division by zero when the rectangle has collapsed.
    in.aspect = rect.GetWidth() / std::max(rect.GetHeight(), 1.0f);
    const ImVec2 at = ctx.pointer();
    // The flag keeps the light on while a widget is held down. The position is stored as a
    // fraction of the rectangle, to match u and v.
    if (rect.Contains(at) && ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem))
        in.pointer = ImVec2((at.x - rect.Min.x) / std::max(rect.GetWidth(), 1.0f),
                            (at.y - rect.Min.y) / std::max(rect.GetHeight(), 1.0f));

    // The shadow is inset by 6 px and dropped by 14: a hero from (0, 0) to (400, 200) casts it
    // from (6, 20) to (394, 208).
    const ImRect shadow(rect.Min.x + 6.0f, rect.Min.y + 14.0f + 6.0f, rect.Max.x - 6.0f, rect.Max.y + 14.0f - 6.0f);
    ui::paint_rect(ui, shadow, 34.0f, Color::hex(0x7650D8, 90), TRANSPARENT, 0.0f, 34.0f);
    const ImTextureID sky = upload_sky(ctx, in, still);
    if (sky && ui.painter)
        ui.painter->AddImageRounded(sky, rect.Min, rect.Max, ImVec2(0, 0), ImVec2(1, 1),
                                    ui.fade(Color::rgb(255, 255, 255)).to_draw(), 28.0f);
    ui::paint_rect(ui, rect, 28.0f, TRANSPARENT, Color::premultiplied(93, 93, 93, 28), 1.0f);
    glyph_rain(ui, rect, in.t, in.sweep);
    // Keeps the animation at about 30 frames a second; a still hero asks for no frames of its own.
    if (!still) ctx.repaint_after(0.033);
}

}  // namespace core::views
