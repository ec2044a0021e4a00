#include "core/shell/tray.h"

namespace core::shell {

TrayOutcome tray_step(const TrayBackend& tray, bool close_to_tray, bool& quitting, bool close_requested) {
    TrayOutcome out;
    bool handled = false;
    if (tray.next_menu) {
        if (const auto m = tray.next_menu()) {
            if (*m == TrayMenu::Show) {
                out.bring_forward = true;
                handled = true;
            } else if (*m == TrayMenu::Quit) {
                quitting = true;
                out.close = true;
                handled = true;
            }
        }
    }
    if (!handled && tray.next_click) {
        if (const auto c = tray.next_click()) {
            const bool left_release = c->button == TrayClick::Button::Left && c->kind == TrayClick::Kind::Release;
            if (left_release || c->kind == TrayClick::Kind::DoubleClick) out.bring_forward = true;
        }
    }
    if (close_requested && !quitting) {
        const bool tray_exists = tray.available && tray.available();
        if (close_to_tray && tray_exists)
            out.minimise = true;
        else
            out.close = true;
    } else if (close_requested) {
        out.close = true;
    }
    return out;
}

}  // namespace core::shell
