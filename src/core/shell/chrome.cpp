/*
 * Draws the top bar and the status island from the node status, the wallet view and the latest
 * announcement. Small functions first turn that state into texts and colours without drawing;
 * App::topbar and App::island then lay them out. The two judge the node separately: the chip also
 * counts the wallet's scan, the island does not, so the island can say "Synced" while the chip's
 * dot is still muted.
 */
#include "core/shell/chrome.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/fx/motion.h"
#include "core/shell/front.h"
#include "core/theme/palette.h"
#include "core/widgets/buttons.h"
#include "core/widgets/format.h"
#include "core/widgets/rows.h"
#include "core/widgets/toasts.h"

namespace core::shell {

namespace {

// Indexed by page number, so the order must follow the page numbering; the last entry also serves
// higher numbers.
constexpr std::array<std::string_view, 7> DESCRIPTIONS = {
    "Your balance, recent activity and network health at a glance.",
    "Choose a recipient, enter an amount and review the total before sending.",
    "Your address, and the invoices you are waiting to be paid.",
    "Payments, mining rewards, confirmation status and receipts.",
    "Manage CPU usage and follow your mining performance.",
    "Check connectivity, synchronization and network privacy.",
    "Manage backups, privacy and wallet maintenance.",
};

}  // namespace

std::string_view page_title(std::uint8_t page) { return page > 5 ? "Settings" : PAGES.at(page).name; }

std::string_view page_description(std::uint8_t page) {
    return DESCRIPTIONS.at(std::min<std::size_t>(page, DESCRIPTIONS.size() - 1));
}

bool chip_busy(const std::optional<node::StatusSnap>& status, std::uint64_t wallet_scanned_to) {
    if (!status) return false;
    if (status->loading) return true;
    if (status->blocks_behind != 0 || status->reorg_in_flight) return true;
    // Tests for inequality, not for less: a wallet scanned past the current tip, as after the
    // chain got shorter, is busy too.
    return wallet_scanned_to != status->tip_height;
}

// A failed node wins over everything, even a missing status. chip_busy returns false without a
// status, so that case needs its own test here to stay muted rather than turn green.
Color chip_dot(const std::optional<node::StatusSnap>& status, bool busy, bool node_failed) {
    if (node_failed) return Palette::DANGER;
    if (!status || busy) return Palette::MUTED;
    return Palette::SUCCESS;
}

std::string chip_label(const std::optional<node::StatusSnap>& status) {
    if (!status) return "Node starting";
    return widgets::format_int(status->blocks) + " blocks";
}

// The order decides the text: a node with no peers says so even when it is also behind, and
// "Synced" needs a loaded chain, a live peer, no missing blocks and sync state 0.
IslandStatus island_status(const std::optional<node::StatusSnap>& status) {
    if (!status) return {"Node starting", Palette::MUTED};
    if (status->loading) return {"Loading the chain", AMBER};
    const std::string block = widgets::format_int(status->blocks);
    if (status->live_peers == 0) return {"No peers · block " + block, AMBER};
    if (status->blocks_behind != 0 || status->sync.state != 0) return {"Syncing · block " + block, Palette::NOTICE};
    return {"Synced · block " + block + " · " + std::to_string(status->live_peers) + " peers", Palette::SUCCESS};
}

std::optional<std::string_view> live_announcement(const App& app, double now) {
    // The announcement is not cleared here, only ignored from exactly 4 s on. The returned view
    // can point into app.announcement, so use it before that is replaced.
    if (!app.announcement || now - app.announcement->second >= ANNOUNCEMENT_LIFE) return std::nullopt;
    return app.announcement->first;
}

}  // namespace core::shell

namespace core {

void App::topbar(ui::Ctx& ctx) {
    const ImVec2 screen = ctx.screen_size();
    const float left = screen.x >= shell::NARROW_WIDTH ? 218.0f : 202.0f;
    ImGuiWindow* window = shell::begin_front("##topbar", ImVec2(0, 0), ImVec2(screen.x, shell::TOPBAR_HEIGHT));
    ui::Ui base(ctx, window->DrawList, ImRect(ImVec2(0, 0), ImVec2(screen.x, shell::TOPBAR_HEIGHT)));
    // Lined up with the scrolling page column below, which keeps room for
    // its scroll bar.
    const float width = std::max(0.0f, screen.x - left - 24.0f - ImGui::GetStyle().ScrollbarSize);
    const ImRect card(ImVec2(left, 38.0f), ImVec2(left + width, shell::TOPBAR_HEIGHT - 8.0f));
    ui::paint_rect(base, card, 28.0f, Color::unmultiplied(0x3E, 0x34, 0x5A, 205));
    const ImRect content(ImVec2(card.Min.x + 22.0f, card.Min.y + 12.0f),
                         ImVec2(card.Max.x - 22.0f, card.Max.y - 12.0f));

    const auto number = static_cast<std::uint8_t>(page);
    // Leaves 255 for the chip and button while the text column keeps at least 220: content 1000
    // wide splits into 745 and 255, content 400 wide into 220 and 180.
    const float column_w = std::max(content.GetWidth() - 255.0f, 220.0f);
    ui::Ui column(ctx, base.painter, ImRect(content.Min, ImVec2(content.Min.x + column_w, content.Min.y + 54.0f)));
    column.cursor.y -= 4.0f;
    column.spacing = ImVec2(0.0f, 0.0f);
    ui::label(column, shell::page_title(number), ui::Text{28.0f, Palette::TEXT, ui::Family::Proportional, true});
    const ui::Text desc_style{13.0f, Palette::MUTED};
    const std::string_view description = shell::page_description(number);
    const ui::Response desc = ui::label(column, ui::elide(ctx, description, desc_style, column_w), desc_style);
    if (desc.hovered) {
        // "%s" needs a terminated string, which a string_view does not promise, hence the copy.
        const std::string full(description);
        ImGui::SetTooltip("%s", full.c_str());
    }

    // Items are added from the right edge inwards, so the screen reads dot, block count, then the
    // lock button.
    ui::Ui right(ctx, base.painter, ImRect(ImVec2(content.Min.x + column_w, content.Min.y), content.Max),
                 ui::Dir::RightToLeft);
    right.row_height = content.GetHeight();
    if (vault.custody == Custody::Unlocked) {
        const ui::Response lock_button = widgets::ghost_button(right, "Lock wallet");
        if (lock_button.hovered) ImGui::SetTooltip("Lock immediately · Ctrl+L");
        // Only raises a flag; the bar itself does not change the custody.
        if (lock_button.clicked) lock_requested = true;
        right.space(4.0f);
    }
    // The scan height comes from the published view: the GUI thread never
    // waits on the wallet session.
    const bool busy = shell::chip_busy(status, view()->scanned_to);
    ui::label(right, shell::chip_label(status), ui::Text{12.5f, Palette::MUTED});
    right.space(2.0f);
    widgets::dot(right, shell::chip_dot(status, busy, node_error.has_value()), false);
    ImGui::End();
}

void App::island(ui::Ctx& ctx) {
    const double now = ctx.now();
    const auto announced = shell::live_announcement(*this, now);
    const shell::IslandStatus state = shell::island_status(status);
    // The spring may overshoot, and the clamp bounds how far the pill follows it. At 0 the pill is
    // 28 high and at least 180 wide, at 1 it is 38 and 240; the text size ignores values below 0.
    const float d = std::clamp(fx::spring(ctx, ui::make_id("shell", "island"), announced ? 1.0f : 0.0f), -0.1f, 1.15f);
    const std::string_view text = announced ? *announced : std::string_view(state.text);
    const ui::Text style{12.5f + 1.5f * std::max(d, 0.0f), Color::rgb(255, 255, 255)};
    const ImVec2 ts = ui::measure(ctx, text, style);
    // The 44 is the 28 before the status text, where the dot sits, plus 16 after it.
    const float w = std::max(ts.x + 44.0f, 180.0f + 60.0f * d);
    const float h = 28.0f + 10.0f * d;
    const ImVec2 screen = ctx.screen_size();
    const ImVec2 centre(screen.x / 2 + 20.0f, 19.0f + 4.0f * d);
    const ImRect pill(ImVec2(centre.x - w / 2, centre.y - h / 2), ImVec2(centre.x + w / 2, centre.y + h / 2));

    ui::Ui layer = widgets::overlay(ctx);
    ui::paint_rect(layer, ImRect(pill.Min.x, pill.Min.y + 6.0f, pill.Max.x, pill.Max.y + 6.0f), h / 2,
                   Color::unmultiplied(0, 0, 0, 110), TRANSPARENT, 0.0f, 18.0f);
    ui::paint_rect(layer, pill, h / 2, Color::hex(0x0C0914));
    // An announcement is centred and has no dot, so the pulse and its repaint request are skipped.
    if (announced) {
        ui::paint_text(layer, ImVec2(centre.x - ts.x / 2, centre.y - ts.y / 2), text, style);
        return;
    }
    std::uint8_t p = 78;
    if (!reduce_motion) {
        // Swings between 78 and 120, about 1.2 s from one low to the next. The fixed value under
        // reduced motion equals the low end.
        const double pulse = 120.0 * (0.65 + 0.35 * std::abs(std::sin(2.6 * now)));
        p = static_cast<std::uint8_t>(std::clamp(pulse, 0.0, 255.0));
        ctx.repaint_after(0.08);
    }
    const ImVec2 dot_at(pill.Min.x + 16.0f, centre.y);
    const Color c = state.colour;
    widgets::paint_mesh(layer, widgets::radial_shape(dot_at, 9.0f, Color::unmultiplied(c.r, c.g, c.b, p)));
    ui::paint_circle(layer, dot_at, 3.5f, c);
    ui::paint_text(layer, ImVec2(pill.Min.x + 28.0f, centre.y - ts.y / 2), text, style);
}

}  // namespace core
