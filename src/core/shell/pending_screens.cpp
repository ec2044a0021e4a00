// Screens the frame loop draws in place of the shell, each a plain body
// that names itself until its own screen is built.
#include "core/app/app.h"
#include "core/ui/panel.h"
#include "core/widgets/rows.h"

namespace core {

void App::setup_screen(ui::Ctx&, ui::Ui& ui) { widgets::kicker(ui, "Set up your wallet"); }

}  // namespace core
