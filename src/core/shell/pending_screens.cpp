// Screens the frame loop draws in place of the shell, each a plain body
// that names itself until its own screen is built.
#include "core/app/app.h"
#include "core/theme/palette.h"
#include "core/ui/panel.h"
#include "core/widgets/rows.h"

namespace core {

void App::vault_gate(ui::Ctx&, ui::Ui& ui) {
    widgets::kicker(ui, "Vault");
    if (vault.message) ui::label(ui, *vault.message, ui::Text{14.0f, Palette::DANGER}, true);
}

ImRect App::scan_wait_panel(ui::Ctx& ctx) {
    ui::Panel panel(ctx, "##getting-ready", ImRect(ImVec2(0, 0), ctx.screen_size()), 28.0f);
    widgets::kicker(panel.ui(), "CORVANTIS · GETTING READY");
    return panel.ui().used;
}

void App::setup_screen(ui::Ctx&, ui::Ui& ui) { widgets::kicker(ui, "Set up your wallet"); }

void App::float_sidebar(ui::Ctx&) {}

}  // namespace core
