/*
 * Projects points of a unit sphere onto the screen by plain trigonometry: each is turned by an
 * angle, tilted and flattened without perspective, and the depth left over decides what is hidden.
 * peer_globe hands the shared land list to peer_globe_over, which first advances the stored spin,
 * because every projection of the frame uses the angle it yields. It then paints back to front, so
 * later layers cover earlier ones. Only the spin is kept between frames; stars, lights and
 * travelling dots are recomputed from their index and the time.
 */
#include "core/fx/peer_globe.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>
#include <vector>

#include "core/fx/motion.h"
#include "core/theme/palette.h"
#include "core/theme/theme.h"

namespace core::fx {

namespace {

constexpr float PI = std::numbers::pi_v<float>;
constexpr float DEG = 0.017453292f;
// Cosine and sine of one tilt angle, about 0.38 rad. Change them together: the projection is a
// pure rotation only while their squares add up to 1.
constexpr float COS_TILT = 0.9286646f;
constexpr float SIN_TILT = 0.37092048f;

const Color VIOLET = Color::hex(0xBDA2FF);
const Color CYAN = Color::hex(0x78DBEC);
const Color PINK = Color::hex(0xE79CEF);

// Replaces the colour's own alpha instead of scaling it. The cast to eight bits would wrap, so
// callers clamp computed values to 0–255 first.
Color with_alpha(Color c, int alpha) { return Color::unmultiplied(c.r, c.g, c.b, static_cast<std::uint8_t>(alpha)); }

// y points to the north pole. Longitude runs towards negative z, which keeps east on the right of
// the screen: at angle 0, longitude −90° faces the viewer and longitude 0° lies at the right edge,
// x = 1.
Vec3 on_sphere(float lat_deg, float lon_deg) {
    const float phi = lat_deg * DEG, lam = lon_deg * DEG;
    return {std::cos(phi) * std::cos(lam), std::sin(phi), -std::cos(phi) * std::sin(lam)};
}

float fraction(float v) { return v - std::floor(v); }

void halo(ui::Ui& ui, ImVec2 at, float radius, Color colour, const ImRect& clip) {
    if (radius > 0.0f) widgets::paint_mesh(ui, widgets::radial_shape(at, radius, colour, clip));
}
void segment(ui::Ui& ui, ImVec2 a, ImVec2 b, float width, Color colour) {
    ui.painter->AddLine(a, b, ui.fade(colour).to_draw(), width);
}
void ring(ui::Ui& ui, ImVec2 at, float radius, float width, Color colour) {
    ui.painter->AddCircle(at, radius, ui.fade(colour).to_draw(), 0, width);
}

// A graticule line: segments whose two ends both face the viewer.
template <class PointAt>
void graticule(ui::Ui& ui, int points, PointAt point_at, float angle, const GlobeFrame& f, Color colour) {
    // Each point is projected once and carried over as the next segment's start, so `points`
    // points give at most points − 1 segments.
    Projected prev = project(point_at(0), angle, f);
    for (int k = 1; k < points; ++k) {
        const Projected cur = project(point_at(k), angle, f);
        if (prev.depth > 0.0f && cur.depth > 0.0f) segment(ui, prev.screen, cur.screen, 1.0f, colour);
        prev = cur;
    }
}

}  // namespace

GlobeFrame globe_frame(const ImRect& region, float available_width) {
    GlobeFrame f;
    f.centre = ImVec2(region.GetCenter().x, region.GetCenter().y + 4.0f);
    // A width of 400 gives radius 128 and dot factor 1.6. From a width of about 499 the radius
    // stays at 159.6 and the factor at about 2.
    f.radius = std::min(0.32f * available_width, 159.6f);
    f.dot_factor = std::clamp(0.0125f * f.radius, 0.9f, 2.6f);
    return f;
}

// After a stall of 2 s the spin advances by only 0.05 s, so the globe does not leap.
float globe_dt(float dt) { return std::clamp(dt, 0.0f, 0.05f); }

GlobeSpin spin_step(GlobeSpin spin, bool dragging, float drag_dx, float dt) {
    dt = globe_dt(dt);
    float turn = 0.0f;
    if (dragging) {
        turn = drag_dx * 0.008f;
        // Ten points in 1/60 s turn the globe by 0.08 rad and leave a speed of 4.8 rad/s. The
        // floor prevents a division by zero when dt is 0. Holding the pointer still sets the speed
        // to 0, so a release after a pause does not coast.
        spin.speed = turn / std::max(dt, 1.0f / 120.0f);
    } else {
        turn = spin.speed * dt;
        // At 60 frames a second this keeps 96% of the speed per frame; at the longest step, 0.05
        // s, it keeps 88%. The speed therefore shrinks without changing sign.
        spin.speed *= std::max(0.0f, 1.0f - 2.4f * dt);
    }
    spin.yaw += turn;
    return spin;
}

// Turns about the vertical axis first, then tilts towards the viewer. The north pole (0, 1, 0)
// comes out at depth 0.37 and up 0.93 for any angle.
Projected project(const Vec3& p, float angle, const GlobeFrame& f) {
    const float ca = std::cos(angle), sa = std::sin(angle);
    const float x1 = p[0] * ca - p[2] * sa;
    const float z1 = p[2] * ca + p[0] * sa;
    Projected out;
    out.depth = z1 * COS_TILT + p[1] * SIN_TILT;
    out.up = p[1] * COS_TILT - z1 * SIN_TILT;
    out.x = x1;
    // Screen y grows downwards, hence the minus. Points farther than 1 from the centre may land
    // outside the radius, as the orbit and the lifted arcs do.
    out.screen = ImVec2(f.centre.x + f.radius * x1, f.centre.y - f.radius * out.up);
    return out;
}

bool visible(const Projected& p, const GlobeFrame& f) {
    if (p.depth > 0.0f) return true;
    const float dx = p.screen.x - f.centre.x, dy = p.screen.y - f.centre.y;
    return dx * dx + dy * dy > f.radius * f.radius;
}

// The same n gives the same point in each frame; a land list of another length moves this node and
// the lights. Zero would be a division by zero.
std::size_t home_index(std::size_t n) { return 340628425u % n; }

std::size_t light_index(std::uint32_t i, std::size_t n) {
    // Unsigned arithmetic wraps at 32 bits by definition, so the scatter is repeatable. Two lights
    // can still share a land point, or fall on the home point.
    const std::uint32_t g = std::rotl(i * 2654435761u + 1810039509u, 13) ^ 2654435769u;
    return g % n;
}

std::array<Vec3, GLOBE_ARC_STEPS + 1> arc_points(const Vec3& h, const Vec3& p) {
    // Rounding can push the dot product of two unit vectors just past 1, where acos returns NaN.
    const float d = std::clamp(h[0] * p[0] + h[1] * p[1] + h[2] * p[2], -1.0f, 1.0f);
    const float omega = std::acos(d);
    // Longer arcs rise higher: 0.08 for coincident ends, 0.19 for ends 90° apart, and close to
    // 0.30 for nearly opposite ones.
    const float lift = omega / PI * 0.22f + 0.08f;
    const float s = std::sin(omega);
    std::array<Vec3, GLOBE_ARC_STEPS + 1> out{};
    for (int k = 0; k <= GLOBE_ARC_STEPS; ++k) {
        const float u = static_cast<float>(k) / GLOBE_ARC_STEPS;
        Vec3 q = h;
        // Coincident ends (a light on the home point) would divide by zero.
        if (s >= 0.0001f) {
            // Spherical interpolation: the weights run from (1, 0) at h to (0, 1) at p and space
            // the points evenly by angle.
            const float a = std::sin((1.0f - u) * omega) / s, b = std::sin(u * omega) / s;
            q = {a * h[0] + b * p[0], a * h[1] + b * p[1], a * h[2] + b * p[2]};
        }
        // The sine is 0 at both ends and 1 halfway, so the arc starts and lands on the surface and
        // peaks in the middle.
        const float scale = 1.0f + lift * std::sin(PI * u);
        out[static_cast<std::size_t>(k)] = {q[0] * scale, q[1] * scale, q[2] * scale};
    }
    return out;
}

void peer_globe(ui::Ui& ui, const ImRect& region, const ui::Response& response, std::uint64_t peers,
                std::uint64_t reachable) {
    peer_globe_over(ui, region, response, peers, reachable, land_points());
}

void peer_globe_over(ui::Ui& ui, const ImRect& region, const ui::Response& response, std::uint64_t peers,
                     std::uint64_t reachable, const std::vector<Vec3>& land) {
    ui::Ctx& ctx = *ui.ctx;
    const bool still = reduce_motion();
    // The globe moves all the time, so it asks for about 30 frames a second. Under reduced motion
    // t stays 0, which freezes the slow turn, twinkle and satellite, while dragging still works.
    if (!still) ctx.repaint_after(0.033);
    const float t = still ? 0.0f : static_cast<float>(ctx.now());
    const float dt = ctx.dt();

    // Spin, kept as a (yaw, speed) pair in the toolkit's memory.
    const ImGuiID spin_id = ui::make_id("peer-globe", "spin");
    GlobeSpin spin;
    // SpringState serves as plain storage here: position holds the yaw and velocity the speed.
    // With nothing kept yet, the spin starts at zero.
    if (const auto* kept = ctx.memory.get<ui::SpringState>(spin_id)) spin = {kept->position, kept->velocity};
    spin = spin_step(spin, response.held, response.held ? ctx.imgui->IO.MouseDelta.x : 0.0f, dt);
    if (std::fabs(spin.speed) > 0.001f) ctx.request_repaint();
    ctx.memory.put(spin_id, ui::SpringState{spin.yaw, spin.speed});
    // GLFW 3.3 has no grab cursors: the hand stands for both.
    if (response.hovered || response.held) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);

    const GlobeFrame f = globe_frame(region, ui.available_width());
    // The idle turn of 0.1 rad/s, a full round in about 63 s, is added to the yaw and not stored
    // in it.
    const float angle = 0.1f * t + spin.yaw;
    const ImVec2 c = f.centre;
    const float r = f.radius;
    // Must be matched by the PopClipRect at the end; an early return in between would leave the
    // clip in force.
    ui.painter->PushClipRect(region.Min, region.Max, true);

    // 1. Stars, away from the disc.
    for (std::uint32_t i = 0; i < 60; ++i) {
        const std::uint32_t s = i * 2246822519u;
        const std::uint32_t rot = std::rotl(s, 9);
        const std::uint32_t h = rot ^ 625341585u;
        // The low 16 bits of the hash place the star across and the high 16 bits down, as
        // fractions of the region, so the stars follow a resize.
        const ImVec2 at(region.Min.x + static_cast<float>(h & 65535u) / 65535.0f * region.GetWidth(),
                        region.Min.y + static_cast<float>(h >> 16) / 65535.0f * region.GetHeight());
        const float dx = at.x - c.x, dy = at.y - c.y;
        if (dx * dx + dy * dy < 1.15f * r * 1.15f * r) continue;
        const float twinkle = std::sin(static_cast<float>(i) + (static_cast<float>(h & 7u) * 0.15f + 0.6f) * t);
        // Maps the sine from [−1, 1] to [0.35, 1], so a star's alpha swings between 42 and 120 and
        // never goes out.
        const float b = std::clamp((twinkle * 0.5f + 0.5f) * 0.65f + 0.35f, 0.0f, 1.0f) * 120.0f;
        const auto alpha = static_cast<std::uint8_t>(std::clamp(b, 0.0f, 255.0f));
        const std::uint8_t g = srgb_from_linear(static_cast<float>(alpha) / 255.0f);
        ui::paint_circle(ui, at, static_cast<float>((rot >> 5) & 3u) * 0.35f + 0.6f,
                         Color::premultiplied(g, g, g, alpha));
    }
    // 2–3. Halos.
    halo(ui, c, 1.55f * r, with_alpha(Palette::ACCENT, 80), region);
    halo(ui, c, 1.18f * r, with_alpha(VIOLET, 60), region);
    // 4. The shaded disc, lit from the upper left.
    {
        std::array<ImVec2, 96> rim{};
        std::array<Color, 96> shade{};
        for (int k = 0; k < 96; ++k) {
            const float th = static_cast<float>(k) / 96.0f * 2.0f * PI;
            rim[static_cast<std::size_t>(k)] = ImVec2(c.x + r * std::cos(th), c.y + r * std::sin(th));
            const float l =
                std::min(1.0f, std::max(0.0f, 0.5513802f * std::sin(th) + 0.45112923f * std::cos(th)) * 0.8f);
            shade[static_cast<std::size_t>(k)] =
                Color::rgb(static_cast<std::uint8_t>(54.0f + 52.0f * l), static_cast<std::uint8_t>(37.0f + 30.0f * l),
                           static_cast<std::uint8_t>(97.0f + 117.0f * l));
        }
        ui::paint_fan(ui, c, Color::hex(0x51359F), rim.data(), shade.data(), 96);
    }
    // 5. Highlight.
    halo(ui, ImVec2(c.x - 0.3f * r, c.y - 0.34f * r), 0.62f * r, with_alpha(VIOLET, 46), region);
    // 6–7. Parallels and meridians.
    for (const float lat : {-60.0f, -30.0f, 0.0f, 30.0f, 60.0f}) {
        // 73 points 5° apart run from 0° to 360°, so the last one closes the circle.
        graticule(
            ui, 73, [lat](int k) { return on_sphere(lat, 5.0f * static_cast<float>(k)); }, angle, f,
            with_alpha(Palette::NOTICE, 26));
    }
    for (int m = 0; m < 12; ++m) {
        const float lon = 30.0f * static_cast<float>(m);
        // 37 points run from pole to pole, so each meridian is a half circle and twelve of them,
        // 30° apart, cover the globe.
        graticule(
            ui, 37, [lon](int k) { return on_sphere(-90.0f + 5.0f * static_cast<float>(k), lon); }, angle, f,
            with_alpha(Palette::NOTICE, 22));
    }
    // 8. Land dots, lit and faded towards the limb.
    for (const Vec3& p : land) {
        const Projected q = project(p, angle, f);
        // Drops dots at the very edge as well as those behind, and keeps the base of the power
        // below positive.
        if (q.depth <= 0.02f) continue;
        // Dot product with a unit light direction in view space. The light stays fixed to the
        // viewer while the land turns beneath it.
        const float l = std::max(0.0f, 0.7017566f * q.depth + 0.5513802f * q.up - 0.45112923f * q.x);
        const float s = std::min(1.0f, l);
        const float e = std::pow(q.depth, 0.6f);
        const Color base = Color::rgb(static_cast<std::uint8_t>(std::clamp(118.0f + 71.0f * s, 0.0f, 255.0f)),
                                      static_cast<std::uint8_t>(std::clamp(80.0f + 82.0f * s, 0.0f, 255.0f)),
                                      static_cast<std::uint8_t>(std::clamp(216.0f + 39.0f * s, 0.0f, 255.0f)));
        const Color mixed = theme::lerp_color(base, CYAN, 0.35f * l * l);
        // A dot at the centre of the disc has depth 1 and l 0.70, which gives alpha 223; towards
        // the edge it sinks towards 60.
        const float alpha = std::clamp((0.55f * l + 0.45f) * 195.0f * e + 60.0f, 0.0f, 255.0f);
        ui::paint_circle(ui, q.screen, (0.3f * e + 0.7f) * f.dot_factor, with_alpha(mixed, static_cast<int>(alpha)));
    }
    // 9. Outline.
    ring(ui, c, r, 1.2f, with_alpha(VIOLET, 120));
    // 10–11. Orbit and satellite.
    auto orbit = [](float th) { return Vec3{1.32f * std::cos(th), 0.35f * std::sin(th), 1.32f * std::sin(th)}; };
    {
        Projected prev = project(orbit(0.0f), angle, f);
        for (int k = 1; k <= 96; ++k) {
            const Projected cur = project(orbit(static_cast<float>(k) / 96.0f * 2.0f * PI), angle, f);
            if (visible(prev, f)) segment(ui, prev.screen, cur.screen, 1.0f, with_alpha(Palette::NOTICE, 30));
            prev = cur;
        }
        const Projected sat = project(orbit(0.55f * t), angle, f);
        if (visible(sat, f)) {
            halo(ui, sat.screen, 10.0f, with_alpha(CYAN, 150), region);
            ui::paint_circle(ui, sat.screen, 2.2f, Color::white(255));
        }
    }
    // 12–14. Peers, this node and the caption: only over land points.
    if (!land.empty()) {
        // home_index and light_index take the remainder by n, so the check for an empty list must
        // come first.
        const std::size_t n = land.size();
        const Vec3& home = land[home_index(n)];
        const std::uint64_t lights = std::min(peers, GLOBE_MAX_LIGHTS);
        for (std::uint32_t i = 0; i < lights; ++i) {
            const Vec3& p = land[light_index(i, n)];
            // The first `reachable` lights are pink: with 60 peers, 10 of them reachable, 48
            // lights are drawn, 10 pink and 38 cyan.
            const Color colour = i < reachable ? PINK : CYAN;
            const auto arc = arc_points(home, p);
            std::array<Projected, GLOBE_ARC_STEPS + 1> shown{};
            for (std::size_t k = 0; k < arc.size(); ++k) shown[k] = project(arc[k], angle, f);
            for (std::size_t k = 1; k < shown.size(); ++k) {
                if (visible(shown[k - 1], f) && visible(shown[k], f))
                    segment(ui, shown[k - 1].screen, shown[k].screen, 1.1f, with_alpha(colour, 70));
            }
            if (!still) {
                // Each trip takes about 2.2 s, and the 0.37 offset per light keeps the dots from
                // leaving home together.
                const float head = fraction(static_cast<float>(i) * 0.37f + 0.45f * t);
                struct Dot {
                    float lag, halo_r, white_r;
                    int alpha;
                };
                for (const Dot d :
                     {Dot{0.0f, 8.0f, 1.8f, 200}, Dot{0.04f, 4.4f, 0.99f, 110}, Dot{0.08f, 2.0f, 0.45f, 50}}) {
                    // While the head has gone less than a dot's lag, the clamp holds that dot at
                    // home. The index then picks one of the points already projected, so u = 0.5
                    // shows point 20.
                    const float u = std::clamp(head - d.lag, 0.0f, 1.0f);
                    const auto k = std::min<std::size_t>(GLOBE_ARC_STEPS,
                                                         static_cast<std::size_t>(std::floor(u * GLOBE_ARC_STEPS)));
                    if (!visible(shown[k], f)) continue;
                    halo(ui, shown[k].screen, d.halo_r, with_alpha(colour, d.alpha), region);
                    ui::paint_circle(ui, shown[k].screen, d.white_r, Color::white(255));
                }
            }
            const Projected at = project(p, angle, f);
            if (at.depth > 0.0f) {
                // The ring grows from radius 3 to 12 while its alpha falls from 160 to 0, every
                // 1.25 s. With t at 0 each ring stands at its own phase.
                const float w = fraction(static_cast<float>(i) * 0.21f + 0.8f * t);
                ring(ui, at.screen, 3.0f + 9.0f * w, 1.0f,
                     with_alpha(colour, static_cast<int>(std::clamp((1.0f - w) * 160.0f, 0.0f, 255.0f))));
                ui::paint_circle(ui, at.screen, 2.8f, colour);
            }
        }
        // Drawn after the lights so that no arc or peer dot covers this node.
        const Projected h = project(home, angle, f);
        if (h.depth > 0.0f) {
            halo(ui, h.screen, 22.0f, Color::white(110), region);
            ui::paint_circle(ui, h.screen, 4.2f, Color::white(255));
            const ui::Text style{12.0f, Palette::TEXT};
            const ImVec2 size = ui::measure(ctx, "This node", style);
            ui::paint_text(ui, ImVec2(h.screen.x + 10.0f, h.screen.y - 10.0f - size.y), "This node", style);
        }
        const ui::Text caption{11.0f, Palette::DISABLED};
        const ImVec2 size = ui::measure(ctx, GLOBE_CAPTION, caption);
        ui::paint_text(ui, ImVec2(region.GetCenter().x - size.x / 2, region.Max.y - 6.0f - size.y), GLOBE_CAPTION,
                       caption);
    }
    ui.painter->PopClipRect();
}

}  // namespace core::fx
