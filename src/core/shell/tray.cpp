/*
 * Decides, once per frame, what tray events and a window close request do to the window.
 * `tray_step` turns them into an outcome, and `tray_frame` applies it and then renews the hold on
 * closes.
 */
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
    // An `Other` menu event leaves `handled` false, so a click is still read in that frame.
    if (!handled && tray.next_click) {
        if (const auto c = tray.next_click()) {
            const bool left_release = c->button == TrayClick::Button::Left && c->kind == TrayClick::Kind::Release;
            if (left_release || c->kind == TrayClick::Kind::DoubleClick) out.bring_forward = true;
        }
    }
    // Runs after the menu, so a Quit in this same frame already turns the close into a real one.
    if (close_requested) {
        if (holds_closes(tray, close_to_tray, quitting))
            out.minimise = true;
        else
            out.close = true;
    }
    return out;
}

// An empty `available` counts as no tray.
bool holds_closes(const TrayBackend& tray, bool close_to_tray, bool quitting) {
    return close_to_tray && !quitting && tray.available && tray.available();
}

void tray_frame(app::Window& window, const TrayBackend& tray, bool close_to_tray, bool& quitting) {
    const TrayOutcome out = tray_step(tray, close_to_tray, quitting, window.take_close_request());
    if (out.bring_forward) window.bring_forward();
    if (out.minimise) window.minimise();
    if (out.close) window.close();
    // Asked again because the step may have just set `quitting`, which ends the hold.
    window.hold_closes(holds_closes(tray, close_to_tray, quitting));
}

}  // namespace core::shell
