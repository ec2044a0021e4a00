// The status-bar icon on Linux: a StatusNotifierItem through
// libayatana-appindicator, with a GTK 3 menu ("Show CORVANTIS Core",
// "Quit") and the 32 × 32 logo.
//
// GTK runs on the GUI thread: pump() dispatches its pending events once a
// frame without blocking. A watcher thread polls the event sources GTK
// waits on and wakes the frame loop when one has something, so a menu
// choice is seen at once even while the window sleeps idle.
//
// An indicator is built whether or not anything shows it; it counts as a
// tray only while a StatusNotifier host is connected (never without a
// session bus, as under Xvfb).
#pragma once

#include <memory>

#include "core/app/waker.h"
#include "core/shell/tray.h"
#include "core/widgets/qr.h"

namespace core::app {

// The tray's icon: the logo scaled to 32 × 32 with a triangle filter.
widgets::Image status_icon_image(const widgets::Image& logo);

class StatusIcon {
public:
    // None when GTK cannot start (no display) or the indicator, its menu
    // or its icon file cannot be made; the caller tries again later.
    static std::unique_ptr<StatusIcon> build(std::shared_ptr<Waker> waker);
    ~StatusIcon();
    StatusIcon(const StatusIcon&) = delete;
    StatusIcon& operator=(const StatusIcon&) = delete;

    // Runs GTK's pending events (bounded) and re-arms the watcher.
    void pump();
    // A host shows the icon.
    bool connected() const;
    // The rules' view: available while connected, one menu event a read.
    // AppIndicator reports no clicks on the icon itself.
    shell::TrayBackend backend();

    struct Impl;

private:
    StatusIcon() = default;
    std::unique_ptr<Impl> impl_;
};

}  // namespace core::app
