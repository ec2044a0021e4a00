// The mining controls: the start/stop orb, the CPU-thread slider, the
// reward-sound switch and the row of one reward still locked.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <thread>

#include "core/app/settings.h"
#include "core/fx/motion.h"
#include "core/pages/mining.h"
#include "core/shell/notices.h"
#include "core/theme/palette.h"
#include "core/theme/theme.h"
#include "core/widgets/buttons.h"
#include "core/widgets/format.h"

namespace core {

// Draws the controls that steer mining and carries each change to its setting or to the node. Orb
// and slider sense input, ease their look through springs kept by id, and act on the result: the
// orb flips the node's switch directly, while the slider saves its count and queues it for a
// worker thread sharing ThreadsRequest under a mutex. The sound switch ends in this method, which
// writes to disk before it changes the flag. A failed write therefore leaves the old choice in
// force and sets mining_notice; a successful one clears it.
void App::set_reward_sound(bool on, const storage::FileSeam& seam) {
    auto saved = app::write_setting(data_dir, "reward_sound", on ? "1" : "0", app::Durability::Durable, seam);
    if (!saved) {
        spdlog::warn("cannot save reward sound preference: {}", saved.error().message());
        mining_notice = "The sound setting could not be saved. Check the data folder permissions.";
        return;
    }
    reward_sound = on;
    mining_notice.reset();
}

}  // namespace core

namespace core::views {

namespace {

constexpr float TWO_PI = 2.0f * std::numbers::pi_v<float>;
constexpr int PARTICLES = 140;
constexpr int HALO_GLOWS = 18;
// 72 steps of 5 degrees plus one point that repeats the first, so the fan closes without a gap.
constexpr int RIM_POINTS = 73;
constexpr float ORB_AREA = 285.0f;
// Twice the orb's resting radius of 75, so the sensed square just encloses the circle.
constexpr float ORB_SQUARE = 150.0f;
// While something moves, the orb asks for frames at this spacing rather
// than at the display rate, so the window does not take a core of its own
// beside the miner threads.
constexpr double ORB_FRAME = 1.0 / 30.0;

// The result lies in 0 to 1 for negative x as well, since floor rounds down rather than towards
// zero.
float frac(float x) { return x - std::floor(x); }
// Eases from 0 to 1 with a flat start and end. The curve holds for inputs from 0 to 1, so callers
// clamp first.
float smooth(float x) { return x * x * (3.0f - 2.0f * x); }
std::uint8_t alpha(float k) { return static_cast<std::uint8_t>(std::clamp(k, 0.0f, 255.0f)); }
Color with_alpha(Color c, std::uint8_t a) {
    // Gradient colours are opaque; re-derive them at the wanted alpha.
    return Color::unmultiplied(c.r, c.g, c.b, a);
}

// A square whose corner radius is half its side is a circle, which lets the rectangle painter draw
// the outline.
void stroke_circle(ui::Ui& ui, ImVec2 c, float radius, Color colour, float width) {
    ui::paint_rect(ui, ImRect(c.x - radius, c.y - radius, c.x + radius, c.y + radius), radius, TRANSPARENT, colour,
                   width);
}

// Paints particles spiralling into the orb and a ring of glows around it. Everything follows from
// the index and t, so no particle state is kept between frames, and t = 0 gives a still picture.
void swirl(ui::Ui& ui, ImVec2 c, float radius, float width, float t, float on, double hashrate) {
    // The logarithm keeps large rates from racing: at 999 H/s the factor is 0.1 + 0.08 × 3 = 0.34
    // per second, against 0.1 at rest. The lower bound of 0 keeps its argument at 1 or more.
    const float k = (0.1f + 0.08f * static_cast<float>(std::log10(std::max(hashrate, 0.0) + 1.0))) * t;
    const float r_max = std::min(width * 0.5f, 240.0f);
    for (int i = 0; i < PARTICLES; ++i) {
        const auto fi = static_cast<float>(i);
        const float a = frac(0.7548777f * fi);
        const float b = 0.7f + 0.6f * frac(0.5698403f * fi);
        // f is the particle's progress along its path, 0 at the outer edge and 1 at the orb. The
        // index term spreads the starting points and b gives particles different speeds.
        const float f = frac(0.618034f * fi + b * k);
        const float theta = TWO_PI * 1.35f * f + TWO_PI * a;
        // At f = 0 this is r_max and at f = 1 it is 1.02 × radius, just outside the rim. Squaring
        // f makes the inward pull slow at first and faster near the orb.
        const float r = r_max + f * f * (1.02f * radius - r_max);
        const ImVec2 p(c.x + r * std::cos(theta), c.y + 0.62f * r * std::sin(theta));
        // Fades in over the first 18% of the path and out over the last 12%. Strength is zero at
        // both ends, which hides the jump when f wraps from 1 back to 0.
        const float env =
            smooth(std::min(f / 0.18f, 1.0f)) * (1.0f - smooth(std::min(std::max((f - 0.88f) / 0.12f, 0.0f), 1.0f)));
        const Color g = theme::brand_gradient(frac(fi / static_cast<float>(PARTICLES) + 0.03f * t));
        const float strength = (0.65f * f + 0.35f) * env * on;
        // The soft glow is added past 55% of the path, so the outer particles cost one circle each
        // and no mesh.
        if (f > 0.55f) widgets::paint_mesh(ui, widgets::radial_shape(p, 6.0f, with_alpha(g, alpha(120.0f * strength))));
        ui::paint_circle(ui, p, 0.8f + 1.6f * f, with_alpha(g, alpha(230.0f * strength)));
    }
    for (int j = 0; j < HALO_GLOWS; ++j) {
        const float phi = TWO_PI * static_cast<float>(j) / HALO_GLOWS + 0.9f * t;
        const ImVec2 p(c.x + (radius + 6.0f) * std::cos(phi), c.y + (radius + 6.0f) * std::sin(phi));
        // Dividing by one less than the count makes the last glow reach the end of the gradient.
        const Color g = theme::brand_gradient(static_cast<float>(j) / (HALO_GLOWS - 1));
        widgets::paint_mesh(ui, widgets::radial_shape(p, 0.55f * radius, with_alpha(g, alpha(60.0f * on))));
    }
}

// Paints the disc, its rim and the power symbol, blending from the idle to the running colours as
// `on` goes from 0 to 1.
void body(ui::Ui& ui, ImVec2 c, float radius, float on) {
    const Color top = theme::lerp_color(Color::hex(0x463C65, 232), Color::hex(0x6A43D6), on);
    // The spring behind `on` may overshoot its target. Without this clamp the glyph's channels,
    // which end at exactly 255, would pass the range of a byte.
    const float u = std::clamp(on, 0.0f, 1.0f);
    const Color bottom = Color::rgb(static_cast<std::uint8_t>(std::clamp(68.0f + 13.0f * u, 0.0f, 255.0f)),
                                    static_cast<std::uint8_t>(std::clamp(58.0f - 5.0f * u, 0.0f, 255.0f)),
                                    static_cast<std::uint8_t>(std::clamp(98.0f + 61.0f * u, 0.0f, 255.0f)));
    std::array<ImVec2, RIM_POINTS> rim{};
    std::array<Color, RIM_POINTS> colours{};
    for (std::size_t k = 0; k < rim.size(); ++k) {
        const float a = TWO_PI * static_cast<float>(k) / 72.0f;
        rim[k] = ImVec2(c.x + radius * std::cos(a), c.y + radius * std::sin(a));
        // The colour follows the point's height: 0 at the top of the disc gives `top`, 1 at the
        // bottom gives `bottom`.
        colours[k] =
            theme::lerp_color(top, bottom, std::clamp((rim[k].y - (c.y - radius)) / (2.0f * radius), 0.0f, 1.0f));
    }
    // The fan's centre sits above the middle and has the top colour, so the light area is drawn
    // upwards instead of spreading evenly.
    ui::paint_fan(ui, ImVec2(c.x, c.y - 0.35f * radius), top, rim.data(), colours.data(), RIM_POINTS);
    stroke_circle(ui, c, radius, Color::white(alpha(30.0f + 40.0f * on)), 1.0f);

    const Color glyph =
        Color::rgb(static_cast<std::uint8_t>(212.0f + 43.0f * u), static_cast<std::uint8_t>(201.0f + 54.0f * u),
                   static_cast<std::uint8_t>(228.0f + 27.0f * u));
    const float width = std::max(0.075f * radius, 3.0f);
    if (ui.painter) {
        const std::uint32_t col = ui.fade(glyph).to_draw();
        std::array<ImVec2, 41> arc{};
        for (std::size_t i = 0; i < arc.size(); ++i) {
            // The arc runs from -0.3π to 1.3π, 288 degrees. As y grows downwards, the gap left
            // over is centred on the top, where the vertical stroke passes through it.
            const float a = std::numbers::pi_v<float> * (-0.3f + 1.6f * static_cast<float>(i) / 40.0f);
            arc[i] = ImVec2(c.x + 0.3f * radius * std::cos(a), c.y + 0.3f * radius * std::sin(a));
        }
        ui.painter->AddPolyline(arc.data(), static_cast<int>(arc.size()), col, ImDrawFlags_None, width);
        ui.painter->AddLine(ImVec2(c.x, c.y - 0.375f * radius), ImVec2(c.x, c.y - 0.075f * radius), col, width);
    }
}

// Rings and a glow spreading from the orb while a reward notice is new.
bool reward_pulse(ui::Ui& ui, ImVec2 c, float radius, double e) {
    // Written as a negated range so that NaN is turned away together with times before the reward
    // and after the 1.6 s. The result tells the caller whether more frames are needed.
    if (!(e >= 0.0 && e < 1.6)) return false;
    const auto ef = static_cast<float>(e);
    auto ring = [&](float p, Color colour) {
        if (!(p > 0.0f && p < 1.0f)) return;
        const float q = 1.0f - p;
        // The ring starts fast and slows down: at p = 0.5, q is 0.5 and it has covered 0.875 of
        // the 142.5 units, with alpha 110 and a width of 2.
        stroke_circle(ui, c, radius + 142.5f * (1.0f - q * q * q),
                      Color::unmultiplied(colour.r, colour.g, colour.b, alpha(220.0f * q)), 3.0f * q + 0.5f);
    };
    ring(std::clamp(ef / 1.2f, 0.0f, 1.0f), Color::hex(0xBDA2FF));
    // The second ring starts 0.22 s later and ends at 1.42 s, inside the pulse's 1.6 s, so it is
    // not cut off.
    ring(std::clamp((ef - 0.22f) / 1.2f, 0.0f, 1.0f), Color::hex(0xE79CEF));
    const float glow = (1.2f + ef) * radius;
    if (glow > 0.0f)
        widgets::paint_mesh(ui, widgets::radial_shape(c, glow, Color::white(alpha(60.0f * (1.0f - ef / 1.6f)))));
    return true;
}

// Sensing that stays with a drag: this toolkit version keeps an item alive
// only from its hover test, so a press that leaves the item would be lost.
ui::Response sense(ui::Ui& ui, const ImRect& rect, ImGuiID id) {
    ImGui::KeepAliveID(id);
    return ui.interact(rect, id, ui::Sense::Click);
}

// Queues `count` for the node and starts the worker when none runs; the
// worker drains the queue, so a burst of changes ends on the last one.
void hand_to_node(ThreadsRequest& request, const std::function<types::Result<void, std::string>(std::size_t)>& op,
                  std::size_t count, const std::shared_ptr<app::Waker>& waker) {
    const std::lock_guard<std::mutex> g(request.mu);
    // A newer count overwrites one still waiting. If 4 is being applied while 5, 6 and 7 arrive,
    // the node gets 4 and then 7.
    request.pending = count;
    if (request.running) return;
    request.running = true;
    // A finished worker has let go of the mutex before it ends.
    if (request.worker.joinable()) request.worker.join();
    // The request is captured by reference and must outlive the worker; the operation and the
    // waker are copied, so they stay valid after this call returns.
    request.worker = std::thread([&request, op, waker] {
        for (;;) {
            std::size_t next = 0;
            {
                const std::lock_guard<std::mutex> hold(request.mu);
                if (!request.pending) {
                    // Cleared under the same lock that found the queue empty. A count queued at
                    // that moment is either seen by this worker or finds `running` false and
                    // starts a new one, so none is lost.
                    request.running = false;
                    break;
                }
                next = *request.pending;
                // The slot is emptied before the lock is released, and the node call runs outside
                // it. The GUI thread can then queue another count without waiting for the node.
                request.pending.reset();
            }
            (void)op(next);
            waker->wake();
        }
    });
}

}  // namespace

// An empty function object would throw when called, so its presence is tested first.
bool node_mining(const App& app) { return app.node_ops.mining && app.node_ops.mining(); }

// Senses, animates and paints the orb with its two text lines, and returns the response for the
// page's keyboard order. The `mining_on` passed in serves the whole call, so a click changes the
// words on a later frame.
ui::Response mining_orb(App& app, ui::Ui& ui, bool mining_on) {
    ui::Ctx& ctx = *ui.ctx;
    const bool still = fx::reduce_motion();
    const float width = ui.available_width();
    const ImRect area = ui.allocate(ImVec2(width, ORB_AREA));
    const ImVec2 c = area.GetCenter();
    ImRect square(c.x - ORB_SQUARE / 2, c.y - ORB_SQUARE / 2, c.x + ORB_SQUARE / 2, c.y + ORB_SQUARE / 2);
    // Clipping to the parent's bounds keeps the part of the orb that lies outside them from taking
    // clicks.
    square.ClipWith(ui.max_rect);
    const ImGuiID id = ui::make_id("mining", "orb");
    ui::Response r = sense(ui, square, id);

    // The target is 0.93 while pressed, 1.02 under the pointer and 1 otherwise. Held is tested
    // first because a pressed orb is usually hovered too.
    const float press = fx::spring(ctx, ui::make_id("mining", "orb-press"), r.held ? 0.93f : r.hovered ? 1.02f : 1.0f);
    const float on = fx::spring(ctx, ui::make_id("mining", "orb-on"), mining_on ? 1.0f : 0.0f);
    const float t = still ? 0.0f : static_cast<float>(ctx.now());
    const float radius = 75.0f * press;
    bool moving = false;

    // Tests the eased value, not the switch, so the swirl fades out after mining stops and then
    // ceases to ask for frames.
    if (on > 0.01f) {
        swirl(ui, c, radius, width, t, on, app.hashrate_smoothed);
        moving = true;
    }
    ui::paint_rect(ui, ImRect(c.x - radius + 4.0f, c.y - radius + 14.0f, c.x + radius - 4.0f, c.y + radius + 6.0f),
                   radius + 4.0f, Color::hex(0x251C3A, 140), TRANSPARENT, 0.0f, 28.0f);
    body(ui, c, radius, on);
    // The reward time must be on the same clock as ctx.now(), since their difference is the age of
    // the pulse.
    if (app.last_reward_at && !still && reward_pulse(ui, c, radius, ctx.now() - *app.last_reward_at)) moving = true;
    if (r.focused) stroke_circle(ui, c, radius + 5.0f, Palette::NOTICE, 2.0f);

    const char* action = mining_on ? "Stop mining" : "Start mining";
    if (r.hovered) {
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        ImGui::SetTooltip("%s", action);
    }
    // Under reduce motion nothing moves, so nothing asks for frames.
    if (moving && !still) ctx.repaint_after(ORB_FRAME);
    if (r.clicked && app.node_ops.set_mining) {
        // An atomic store in the node: no lock, no file, no message.
        (void)app.node_ops.set_mining(!mining_on);
        r.changed = true;
    }
    ui::note_widget(ui, r, "checkbox", action, mining_on);

    ui::label(ui, mining_on ? "Mining" : "Start mining",
              ui::Text{20.0f, Palette::TEXT, ui::Family::Proportional, true});
    if (mining_on) {
        const std::string engine = app.gpu_mining ? "GPU" : std::to_string(app.mining_threads) + " CPU threads";
        ui::label(ui, widgets::format_hashrate(app.hashrate_smoothed) + " · " + engine + " · no fee",
                  ui::Text{13.0f, Palette::NOTICE});
    } else {
        ui::label(ui, "Press the button · no fee, the whole reward is yours", ui::Text{13.0f, Palette::MUTED});
    }
    return r;
}

// Works out the count without touching the app: the pointer sets it outright, the arrows then move
// it by one, and the last clamp holds it between 1 and max.
int slider_count(int current, const SliderInput& in, float left, float right, int max) {
    const int span = std::max(max - 1, 1);
    int n = current;
    if (in.pointer_x) {
        // For a track from 100 to 300 and max 8, a pointer at 190 gives 0.45; times 7 that is
        // 3.15, rounded to 3, so the count is 4. An empty track counts as its left end, which
        // avoids dividing by zero.
        const float f = right > left ? std::clamp((*in.pointer_x - left) / (right - left), 0.0f, 1.0f) : 0.0f;
        n = 1 + static_cast<int>(std::lround(f * static_cast<float>(span)));
    }
    if (in.left) --n;
    if (in.right) ++n;
    return std::clamp(n, 1, std::max(max, 1));
}

ui::Response mining_threads_slider(App& app, ui::Ui& ui, int max_threads) {
    ui::Ctx& ctx = *ui.ctx;
    ui::Response sensed;
    max_threads = std::max(max_threads, 1);
    // At least 1, because with a single thread the knob position below would otherwise be 0
    // divided by 0.
    const int span = std::max(max_threads - 1, 1);
    ui::horizontal(ui, [&](ui::Ui& row) {
        const float width = std::clamp(row.available_width() - 150.0f, 160.0f, 420.0f);
        const ImRect strip = row.allocate(ImVec2(width, 28.0f));
        const ImGuiID id = ui::make_id("slider", "mining-threads");
        const ui::Response r = sense(row, strip, id);
        sensed = r;
        const float cy = strip.GetCenter().y;
        // The track is inset by 12 at each end so that the knob stays inside the strip at the
        // lowest and highest counts.
        const float left = strip.GetCenter().x - (width - 24.0f) / 2.0f;
        const float right = strip.GetCenter().x + (width - 24.0f) / 2.0f;

        SliderInput in;
        // The toolkit marks a missing mouse with a position far off to the left, which would read
        // as 1 thread. The click is included so that a press and release within one frame still
        // counts.
        if ((r.held || r.clicked) && ImGui::IsMousePosValid()) in.pointer_x = ctx.pointer().x;
        if (r.focused) {
            in.left = ImGui::IsKeyPressedMap(ImGuiKey_LeftArrow, true);
            in.right = ImGui::IsKeyPressedMap(ImGuiKey_RightArrow, true);
            // The arrows are the slider's own while it has focus: keyboard
            // navigation must not move focus off it on the same press.
            if (in.left || in.right) ImGui::NavMoveRequestCancel();
        }
        const auto current = static_cast<std::int32_t>(static_cast<std::uint32_t>(app.mining_threads));
        // The clamp also applies without input: a stored 12 on a machine with a maximum of 8
        // becomes 8 here, and is then saved and handed to the node below.
        const int n = slider_count(current, in, left, right, max_threads);

        const float pos = fx::spring(ctx, id, static_cast<float>(n - 1) / static_cast<float>(span));
        // The spring may pass its target, so the position is clamped to keep the knob on the
        // track.
        const float x = left + std::clamp(pos, 0.0f, 1.0f) * (right - left);
        ui::paint_rect(row, ImRect(left, cy - 3.0f, right, cy + 3.0f), 3.0f, Palette::SURFACE);
        // At 1 thread the fill has no width once the spring has settled, and is skipped.
        if (x > left) {
            const ImRect fill(left, cy - 3.0f, x, cy + 3.0f);
            // The corner radius is limited to half the width, so a very short fill does not get
            // corners larger than itself.
            ui::paint_gradient_rect(row, fill, std::min(3.0f, fill.GetWidth() / 2.0f), false,
                                    [](float s) { return theme::brand_gradient(0.6f * s); });
        }
        const float knob = r.held ? 12.5f : 11.0f;
        ui::paint_rect(row, ImRect(x - knob, cy + 2.0f - knob, x + knob, cy + 2.0f + knob), knob,
                       Color::premultiplied(0, 0, 0, 90), TRANSPARENT, 0.0f, 8.0f);
        ui::paint_circle(row, ImVec2(x, cy), knob, Color::rgb(255, 255, 255));
        if (r.focused) stroke_circle(row, ImVec2(x, cy), knob + 3.0f, Palette::NOTICE, 2.0f);
        if (r.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        ui::note_widget(row, r, "slider", "mining-threads " + std::to_string(n));
        ui::label(row, std::to_string(n), ui::Text{15.0f, Palette::TEXT, ui::Family::Proportional, true});

        // Runs when the count differs from the stored one, so dragging within one step writes
        // nothing and starts no worker.
        if (static_cast<std::uint32_t>(n) != static_cast<std::uint32_t>(app.mining_threads)) {
            const auto chosen = static_cast<std::size_t>(std::clamp(n, 1, 64));
            // Stored before the save and the hand-over, so the next frame finds no difference and
            // does not repeat them, and the memory label below already shows the new count.
            app.mining_threads = chosen;
            app::save_text(app.data_dir, "mining_threads", std::to_string(chosen));
            if (app.node_ops.set_mining_threads)
                hand_to_node(app.threads_request, app.node_ops.set_mining_threads, chosen, app.waker);
        }
        ui::label(row, std::to_string(app.mining_threads) + " × 32 MiB RAM", ui::Text{12.0f, Palette::MUTED});
    });
    return sensed;
}

void reward_sound_switch(App& app, ui::Ui& ui) {
    ui::horizontal(ui, [&](ui::Ui& row) {
        // The checkbox works on a copy. If saving fails, app.reward_sound keeps its old value and
        // the box shows it again on the next frame.
        bool on = app.reward_sound;
        if (widgets::check(row, on, "Mining reward sound")) app.set_reward_sound(on);
    });
}

void immature_reward_row(ui::Ui& ui, std::uint64_t amount_darks, std::uint64_t blocks_left) {
    ui::horizontal(ui, [&](ui::Ui& row) {
        ui::label(row, grouped_amount(amount_darks), ui::Text{12.5f, Palette::TEXT});
        // Laying out the remaining width from the right puts the block counts flush with the right
        // edge, whatever the length of the amount.
        ui::right_to_left(row, row.available_width(), [&](ui::Ui& rest) {
            ui::label(rest, widgets::format_int(blocks_left) + " blocks left", ui::Text{11.5f, Color::hex(0xFFC85C)});
        });
    });
}

}  // namespace core::views
