// The screen shown instead of the shell when the wallet files could not be
// opened: it says so and offers nothing, so that nothing replaces them.
#include "core/app/app.h"
#include "core/theme/palette.h"
#include "core/theme/theme.h"
#include "core/ui/panel.h"
#include "core/widgets/cards.h"
#include "core/widgets/rows.h"

namespace core {

void App::wallet_error_screen(ui::Ctx& ctx) {
    if (!wallet_error) return;
    const ImVec2 screen = ctx.screen_size();
    ui::Panel panel(ctx, "##wallet-error", ImRect(ImVec2(0, 0), screen), 28.0f);
    ui::Ui& ui = panel.ui();
    widgets::card(ui, [&](ui::Ui& body) {
        body.spacing.y = 0.0f;
        widgets::kicker(body, "WALLET FILES PRESERVED");
        body.space(10.0f);
        ui::label(body, "Wallet could not be opened",
                  ui::Text{theme::text_size(theme::TextStyle::Heading), Palette::TEXT}, true);
        body.space(16.0f);
        ui::label(body, *wallet_error, ui::Text{14.0f, Palette::DANGER}, true);
        body.space(16.0f);
        ui::label(body,
                  "No replacement wallet was created. Keep the original wallet files and resolve this error before "
                  "restarting.",
                  ui::Text{14.0f, Palette::TEXT}, true);
        body.space(8.0f);
        ui::label(body,
                  "Do not delete a vault directory to bypass this protection. Use a compatible build and preserve the "
                  "original files for recovery.",
                  ui::Text{14.0f, Palette::TEXT}, true);
    });
}

}  // namespace core
