// The status-bar icon's rules: its menu ("Show CORVANTIS Core", "Quit"),
// its clicks and the close-to-tray rule. The platform's icon sits behind
// `TrayBackend`, so the rules run the same over a fake in tests.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "core/app/window.h"

namespace core::shell {

enum class TrayMenu : std::uint8_t { Show, Quit, Other };

struct TrayClick {
    enum class Button : std::uint8_t { Left, Right, Middle };
    enum class Kind : std::uint8_t { Press, Release, DoubleClick, Enter, Move, Leave };
    Button button = Button::Left;
    Kind kind = Kind::Release;
};

// The platform's icon. `available` says whether an icon is shown at all:
// with no status-notifier host (no session bus, or a desktop without one)
// there is no tray, whatever was built. Each event reader takes at most one
// event and never blocks; an empty reader has none.
struct TrayBackend {
    std::function<bool()> available;
    std::function<std::optional<TrayMenu>()> next_menu;
    std::function<std::optional<TrayClick>()> next_click;
};

// What the frame does to the window after the tray's rules.
struct TrayOutcome {
    bool bring_forward = false;  // un-minimise, show, focus, in that order
    bool close = false;          // let the window close (or ask it to)
    bool minimise = false;       // a cancelled close minimises instead
};

// One frame of the rules: at most one menu event, else at most one icon
// event, then the close-to-tray rule for a close the window asked for.
// "Quit" sets `quitting`, and a close while quitting is never cancelled.
// Close-to-tray holds only while a tray exists: without one the user could
// never quit.
TrayOutcome tray_step(const TrayBackend& tray, bool close_to_tray, bool& quitting, bool close_requested);

// Whether a close from the window system is to be held for the tray rule:
// close-to-tray on, a tray shown, and no "Quit" or stop signal.
bool holds_closes(const TrayBackend& tray, bool close_to_tray, bool quitting);

// One frame of the rules applied to the window: the close it asked for,
// the outcome, and whether the next close is held.
void tray_frame(app::Window& window, const TrayBackend& tray, bool close_to_tray, bool& quitting);

}  // namespace core::shell
