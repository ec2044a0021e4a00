/*
 * Draws what stands inside the page column for the current page. page_body picks the scroll key
 * and the width limit, then hands page_router to the column as a callback, which puts the node
 * error box above the page's own view. The box's buttons only set flags on App; legacy_banner
 * reads those flags again on the next pass, so a click changes the box on a later frame.
 */
#include "core/shell/router.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include "core/theme/palette.h"
#include "core/widgets/buttons.h"
#include "core/widgets/cards.h"
#include "core/widgets/rows.h"

namespace core::shell {

void spinner(ui::Ui& ui, SpinnerSize size) {
    const ImRect rect = ui.allocate(ImVec2(size.box, size.box));
    const ImVec2 c = rect.GetCenter();
    const double turn = std::fmod(ui.ctx->now(), 1.0);
    for (int i = 0; i < 8; ++i) {
        const double a = 2.0 * std::numbers::pi * i / 8.0;
        // How far dot i trails the bright head, as a share of a turn. The added 1 keeps the
        // argument positive, since fmod keeps its sign. At turn 0.25, dot 2 has lag 0 and alpha
        // 255, dot 1 behind it has 0.125 and 230, and dot 3 just ahead has 0.875 and 84.
        const double lag = std::fmod(turn - i / 8.0 + 1.0, 1.0);
        const auto alpha = static_cast<std::uint8_t>(60.0 + 195.0 * (1.0 - lag));
        ui::paint_circle(ui,
                         ImVec2(c.x + size.ring * static_cast<float>(std::cos(a)),
                                c.y + size.ring * static_cast<float>(std::sin(a))),
                         size.dot, Color::white(alpha));
    }
    ui.ctx->repaint_after(1.0 / 30.0);
}

namespace {

void node_error_box(App& app, ui::Ui& ui, float width, const std::string& error) {
    const float margin = 14.0f;
    // Holds a place in the draw order for the background. Its height is known only once the text
    // and buttons are laid out, so it is painted last but must lie beneath them.
    ui::ShapeSlot slot;
    slot.open(ui.painter);
    ui::Ui box = ui.child(ui::Dir::TopDown, width);
    const ImVec2 top_left = box.cursor;
    box.cursor = ImVec2(top_left.x + margin, top_left.y + margin);
    // The text starts 14 points in and ends 10 points short of the right edge: for a width of 600
    // it runs from 14 to 590. The floor of 0 keeps a width under 24 from turning the rectangle
    // inside out.
    box.max_rect = ImRect(box.cursor, ImVec2(box.cursor.x + std::max(width - 24.0f, 0.0f), ui.max_rect.Max.y));
    ui::label(box, "Node error: " + error, ui::Text{14.0f, Palette::DANGER}, true);
    switch (legacy_banner(app)) {
        case LegacyBanner::Hidden: break;
        case LegacyBanner::Running:
            box.space(10.0f);
            ui::label(box, LEGACY_PRUNED_TEXT, ui::Text{14.0f, Palette::TEXT}, true);
            spinner(box);
            ui::label(box, "Creating verified genesis and backup…", ui::Text{14.0f, Palette::TEXT});
            break;
        case LegacyBanner::Confirming: {
            box.space(10.0f);
            ui::label(box, LEGACY_PRUNED_TEXT, ui::Text{14.0f, Palette::TEXT}, true);
            ui::label(box, "The original chain will be backed up; it will not be deleted. Continue?",
                      ui::Text{14.0f, Color::hex(0xFFC85C)}, true);
            ui::horizontal(box, [&](ui::Ui& row) {
                if (widgets::primary_button_width(row, "Back up chain and resync", true, false, 0.0f).clicked)
                    app.legacy_recovery_requested = true;
                if (widgets::ghost_button(row, "Cancel").clicked) app.legacy_confirm = false;
            });
            break;
        }
        case LegacyBanner::Offering:
            box.space(10.0f);
            ui::label(box, LEGACY_PRUNED_TEXT, ui::Text{14.0f, Palette::TEXT}, true);
            if (widgets::ghost_button(box, "Recover legacy pruned chain (keep wallet)").clicked)
                app.legacy_confirm = true;
            break;
    }
    slot.begin_fill();
    const ImRect frame(top_left, ImVec2(top_left.x + width, box.used.Max.y + margin));
    ui::paint_rect(ui, frame, 28.0f, Color::unmultiplied(0x3A, 0x2E, 0x51, 0xF6));
    slot.close();
    ui.allocate(frame.GetSize());
    ui.space(12.0f);
}

}  // namespace

// Running is tested before Confirming because the confirm button leaves legacy_confirm set.
// legacy_recovery_running is dereferenced without a test, so it must be set whenever
// legacy_recovery_pending is.
LegacyBanner legacy_banner(const App& app) {
    if (!app.legacy_recovery_pending) return LegacyBanner::Hidden;
    if (app.legacy_recovery_running->load()) return LegacyBanner::Running;
    if (app.legacy_confirm) return LegacyBanner::Confirming;
    return LegacyBanner::Offering;
}

}  // namespace core::shell

namespace core {

std::optional<float> page_max_width(Page page) {
    if (page == Page::Send || page == Page::Settings) return 720.0f;
    return std::nullopt;
}

void App::page_body(ui::Ctx& ctx, ui::Ui& ui, float progress) {
    // Each page keeps its own scroll position.
    const std::string key = std::to_string(static_cast<int>(page));
    // A screenshot run holds the page at its offset and reads back the view.
    ui::ScrollProbe probe;
    const bool shooting = ui_shots && ui_shots->current;
    if (shooting) probe.offset = ui_shots->requested_offset;
    widgets::page_column(
        ui, key, page_max_width(page), progress, [&](ui::Ui& col) { page_router(ctx, col); },
        shooting ? &probe : nullptr);
    // Written only after the column has run, since that fills the probe. ui_shots::step reads it
    // later to decide whether the page needs another part.
    if (shooting) ui_shots->capture = ui_shots::CaptureArea{probe.view, probe.content_height, probe.scrolled};
}

void App::page_router(ui::Ctx& ctx, ui::Ui& ui) {
    const float width = ui.available_width();
    if (node_error) shell::node_error_box(*this, ui, width, *node_error);
    ui.set_width(std::max(ui.available_width(), 0.0f));
    switch (page) {
        case Page::Dashboard: views::dashboard(*this, ui); break;
        case Page::Send: views::send(*this, ctx, ui); break;
        case Page::Receive: views::receive(*this, ctx, ui); break;
        case Page::Activity: views::activity(*this, ctx, ui); break;
        case Page::Mining: views::mining(*this, ctx, ui); break;
        case Page::Network: views::network(*this, ctx, ui); break;
        case Page::Settings: views::settings(*this, ctx, ui); break;
    }
}

}  // namespace core
