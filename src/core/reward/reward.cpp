/*
 * Turns queued rewards into timed notices and runs a particle burst, both painted on the overlay
 * layer. Rewards::show, called frame by frame, retires an expired notice, takes the oldest one
 * waiting and works out opacity and position from the time since its start, so the only animation
 * state kept is that start time. celebrate appends bits to a Confetti; Confetti::show then moves,
 * ages, removes and paints them. The notice and the confetti share no state: a caller that wants
 * both can act on the reward show returns.
 */
#include "core/reward/reward.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>

#include "core/fx/motion.h"
#include "core/theme/palette.h"
#include "core/widgets/qr.h"
#include "core/widgets/toasts.h"
#include "types/amount.h"

namespace core::reward {

std::string compact_amount(std::uint64_t darks) {
    const std::uint64_t whole = darks / types::DARKS_PER_COIN;
    std::string fraction = std::to_string(darks % types::DARKS_PER_COIN);
    fraction.insert(0, 8 - fraction.size(), '0');
    std::string number = std::to_string(whole) + "." + fraction;
    while (number.back() == '0') number.pop_back();
    // The point stops the zero stripping, so zeros of the whole part survive: "10.00000000"
    // becomes "10." and then "10".
    if (number.back() == '.') number.pop_back();
    return "+" + number + " CORVA";
}

std::string reward_title(std::uint64_t blocks) {
    return blocks == 1 ? "MINING REWARD" : std::to_string(blocks) + " MINING REWARDS";
}

std::optional<Reward> Rewards::show(ui::Ctx& ctx, bool sound, bool quiet) {
    // Quiet leaves the queue untouched, but a notice already started keeps ageing by the clock.
    if (quiet) return std::nullopt;
    const double now = ctx.now();
    if (current && now - current->start >= NOTICE_LIFE) current.reset();
    std::optional<Reward> started;
    if (!current) {
        if (queue.empty()) return std::nullopt;
        // The life counts from the first display, not from the queueing, so a reward that waited
        // still gets its full time.
        current = Current{queue.front(), now};
        queue.pop_front();
        started = current->reward;
        // NOLINTNEXTLINE(concurrency-mt-unsafe) no program changes its environment while it runs.
        if (sound && !std::getenv("CORVANTIS_UI_SHOTS") && start_chime) start_chime();
    }
    const auto e = static_cast<float>(std::max(0.0, started ? 0.0 : now - current->start));
    // Full until 2.35 s, then linear to zero at 2.8 s: at 2.575 s it is 0.5. The 2.8 has to agree
    // with NOTICE_LIFE, or the notice is cut off early or lingers unseen.
    const float fade = std::max(0.0f, std::min(1.0f, (2.8f - e) / 0.45f));
    const float h = std::min(1.0f, e / 0.24f);
    const float u = 1.0f - h;
    // Cubic ease-out over the first 0.24 s: at 0.12 s, u is 0.5 and slide is 0.875. It drives both
    // the opacity and the 8-pixel drop into place.
    const float slide = h >= 1.0f ? 1.0f : 1.0f - u * u * u;
    ctx.repaint_after(0.016);

    ui::Ui layer = widgets::overlay(ctx);
    layer.opacity = fade * slide;
    const std::string title = reward_title(current->reward.blocks);
    const std::string amount = compact_amount(current->reward.amount);
    const ui::Text title_style{10.5f, Palette::NOTICE};
    const ui::Text amount_style{15.0f, Color::rgb(255, 255, 255), ui::Family::Proportional, true};
    const ImVec2 t1 = ui::measure(ctx, title, title_style);
    const ImVec2 t2 = ui::measure(ctx, amount, amount_style);
    const float text_w = std::max(t1.x, t2.x);
    const float content_h = std::max(24.0f, t1.y + ui::ITEM_SPACING + t2.y);
    // 14 of padding on each side, the 24 logo, a 10 gap and the wider text line: text 200 wide
    // gives 262.
    const float width = std::max(190.0f, 28.0f + 24.0f + 10.0f + text_w);
    const ImVec2 screen = ctx.screen_size();
    const ImVec2 top_right(screen.x - 52.0f, 162.0f - 8.0f * (1.0f - slide));
    const ImRect frame(ImVec2(top_right.x - width, top_right.y), ImVec2(top_right.x, top_right.y + content_h + 18.0f));
    ui::paint_rect(layer, frame, 18.0f, Color::unmultiplied(45, 34, 69, 244), Color::premultiplied(170, 150, 196, 140),
                   1.0f);
    const ImVec2 content(frame.Min.x + 14.0f, frame.Min.y + 9.0f);
    layer.cursor = ImVec2(content.x, content.y + (content_h - 24.0f) / 2);
    layer.max_rect = ImRect(layer.cursor, ImVec2(layer.cursor.x + 24.0f, layer.cursor.y + 24.0f));
    widgets::logo(layer, 24.0f);
    const float tx = content.x + 24.0f + 10.0f;
    const float ty = content.y + (content_h - (t1.y + ui::ITEM_SPACING + t2.y)) / 2;
    ui::paint_text(layer, ImVec2(tx, ty), title, title_style);
    ui::paint_text(layer, ImVec2(tx, ty + t1.y + ui::ITEM_SPACING), amount, amount_style);
    return started;
}

}  // namespace core::reward

namespace core::fx {

void celebrate(Confetti& confetti, const ui::Ctx& ctx, std::span<const Color> colours, ImVec2 at) {
    const double now = ctx.now();
    if (confetti.last_celebration && now - *confetti.last_celebration < CELEBRATION_SPACING) return;
    confetti.last_celebration = now;
    // The empty check also protects the modulo by colours.size() in the loop.
    if (reduce_motion() || colours.empty()) return;
    constexpr float two_pi = 2.0f * std::numbers::pi_v<float>;
    for (std::size_t i = 0; i < 70; ++i) {
        // A linear congruential step that wraps at 32 bits. The upper 24 bits scale to a float in
        // [0, 1) without rounding, and the seed carries over, so successive bursts differ.
        confetti.seed = confetti.seed * 1664525u + 1013904223u;
        const float u1 = static_cast<float>(confetti.seed >> 8) * 0x1p-24f;
        confetti.seed = confetti.seed * 1664525u + 1013904223u;
        const float u2 = static_cast<float>(confetti.seed >> 8) * 0x1p-24f;
        const float theta = two_pi * u1;
        const float speed = 180.0f + 420.0f * u2;
        Bit b;
        b.x = at.x;
        b.y = at.y;
        b.vx = std::cos(theta) * speed;
        // Screen y grows downwards, so the subtraction throws the burst upwards before gravity
        // takes over.
        b.vy = std::sin(theta) * speed - 220.0f;
        b.life = 1.0f;
        b.rotation = theta;
        b.spin = (u2 - 0.5f) * 12.0f;
        b.size = 3.0f + 3.0f * u2;
        b.colour = colours[i % colours.size()];
        b.star = i % 3 == 0;
        confetti.bits.push_back(b);
    }
}

void Confetti::show(ui::Ctx& ctx) {
    if (bits.empty()) return;
    // The cap keeps bits from jumping after a long frame; below 30 frames a second the burst runs
    // slower instead.
    const float dt = std::clamp(ctx.dt(), 0.0f, 1.0f / 30.0f);
    for (Bit& b : bits) {
        const float drag = 1.0f - 0.9f * dt;
        b.vx *= drag;
        b.vy = (b.vy + 900.0f * dt) * drag;
        b.x += b.vx * dt;
        b.y += b.vy * dt;
        b.rotation += b.spin * dt;
        b.life -= dt / 1.6f;
    }
    std::erase_if(bits, [](const Bit& b) { return b.life <= 0.0f; });
    ui::Ui layer = widgets::overlay(ctx);
    for (const Bit& b : bits) {
        const auto alpha = static_cast<std::uint8_t>(std::clamp(b.life, 0.0f, 1.0f) * 255.0f);
        const Color c = Color::unmultiplied(b.colour.r, b.colour.g, b.colour.b, alpha);
        const float cs = std::cos(b.rotation), sn = std::sin(b.rotation);
        auto at = [&](float ax, float ay) { return ImVec2(b.x + ax * cs - ay * sn, b.y + ax * sn + ay * cs); };
        if (!b.star) {
            const float hx = 1.3f * b.size, hy = 0.6f * b.size;
            const ImVec2 pts[4] = {at(-hx, -hy), at(hx, -hy), at(hx, hy), at(-hx, hy)};
            const Color cols[4] = {c, c, c, c};
            ui::paint_fan(layer, ImVec2(b.x, b.y), c, pts, cols, 4);
        } else {
            ImVec2 pts[10];
            Color cols[10];
            for (int k = 0; k < 10; ++k) {
                // The angle already includes the rotation, so star points skip the at() helper.
                // Even points lie at 1.7 and odd ones at 0.75 times the size, which makes five
                // tips.
                const float a = b.rotation + static_cast<float>(k) * std::numbers::pi_v<float> / 5.0f;
                const float d = (k % 2 == 0 ? 1.7f : 0.75f) * b.size;
                pts[k] = ImVec2(b.x + std::cos(a) * d, b.y + std::sin(a) * d);
                cols[k] = c;
            }
            ui::paint_fan(layer, ImVec2(b.x, b.y), c, pts, cols, 10);
        }
    }
}

}  // namespace core::fx
