// The display tests' driver: an App's frame loop in a real window under the
// test display, and the window manager's side through xdotool (clicks at a
// widget's recorded place, held keys, typed text), each run while frames go
// on so the toolkit sees it.
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "core/app/app.h"
#include "core/app/window.h"
#include "core/ui/panel.h"
#include "xdotool.h"

namespace core::test {

struct WindowDriver {
    using Clock = std::chrono::steady_clock;

    // Why display tests cannot run here (no display, or one of `tools`
    // missing); empty when they can.
    static std::string missing(std::initializer_list<std::string_view> tools = {"xdotool"}) {
        if (!std::getenv("DISPLAY")) return "no display";
        for (std::string_view t : tools)
            if (capture("command -v " + std::string(t)).empty()) return "no " + std::string(t);
        return {};
    }

    // Opens the main window of `net`, its draws recorded; the window
    // system's refusal otherwise.
    std::string open(types::NetworkId net) {
        auto w = app::Window::open(app::main_window_options(net));
        if (!w) return w.error().message();
        window = std::move(*w);
        window->ctx().recorder = &drawn;
        title = app::main_window_title(net);
        return {};
    }
    ~WindowDriver() {
        if (window) window->ctx().recorder = nullptr;
    }
    WindowDriver() = default;
    WindowDriver(const WindowDriver&) = delete;
    WindowDriver& operator=(const WindowDriver&) = delete;

    ui::Ctx& ctx() { return window->ctx(); }

    // One frame of `app` (set by the test), paced as the window paces
    // them. With `assume_focus` the App is told it has the focus whatever
    // the window manager did with it.
    void frame() {
        window->wait_for_frame();
        drawn.clear();
        const bool focus = assume_focus || window->focused();
        window->draw([&](ui::Ctx& c) {
            if (before_update) before_update();
            app->update(c, FrameInput{Clock::now(), focus, window->minimised()});
        });
    }
    // Frames until `done`, for at most `limit`.
    template <class F>
    bool frames_until(F done, std::chrono::seconds limit = std::chrono::seconds(30)) {
        const auto end = Clock::now() + limit;
        while (!done() && Clock::now() < end) frame();
        return done();
    }
    bool shows(std::string_view text) const { return drawn.find_text(text) != nullptr; }

    // The window's X id, looked for while frames are drawn as it maps.
    const std::string& id() {
        const auto end = Clock::now() + std::chrono::seconds(10);
        while (id_.empty() && Clock::now() < end) {
            id_ = capture("xdotool search --name '" + title + "' 2>/dev/null");
            if (const auto nl = id_.find('\n'); nl != std::string::npos) id_.resize(nl);
            frame();
        }
        return id_;
    }

    // Runs `command` while the frames go on (the window answers the X
    // server's selection requests from its event loop), then a few more
    // frames; its output.
    std::string while_drawing(const std::string& command) {
        auto done = std::async(std::launch::async, [command] { return capture(command); });
        frames_until([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        for (int i = 0; i < 5; ++i) frame();
        return done.get();
    }
    void xdo(const std::string& actions) { while_drawing("xdotool " + actions + " 2>/dev/null"); }
    void activate() { xdo("windowactivate --sync " + id()); }
    // The toolkit sees a key only while it is down at a frame, so a press
    // is held for a while rather than tapped.
    void press(const std::string& keys) {
        xdo("windowactivate --sync " + id() + " keydown " + keys + " sleep 0.25 keyup " + keys);
    }
    void key(const std::string& name) { xdo("windowactivate --sync " + id() + " key --window " + id() + " " + name); }
    void type(const std::string& text, int delay_ms = 120) {
        xdo("windowactivate --sync " + id() + " type --delay " + std::to_string(delay_ms) + " '" + text + "'");
    }
    // Clicks the widget drawn with `label`, wheeling the page down first
    // while it is below the window's bottom edge; false if it is not drawn.
    bool click(std::string_view label) {
        frame();
        const app::WindowOptions size;
        const float bottom = static_cast<float>(size.height) - 20.0f;
        for (int i = 0; i < 40; ++i) {
            const ui::WidgetInfo* w = drawn.find_widget(label);
            if (!w || w->rect.Max.y < bottom) break;
            xdo("mousemove --window " + id() + " " + std::to_string(size.width / 2) + " " +
                std::to_string(size.height / 2) + " click 5");
        }
        const ui::WidgetInfo* w = drawn.find_widget(label);
        if (w == nullptr) return false;
        click_at(w->rect.GetCenter());
        return true;
    }
    void click_at(ImVec2 at) {
        xdo("windowactivate --sync " + id() + " mousemove --window " + id() + " " +
            std::to_string(static_cast<int>(at.x)) + " " + std::to_string(static_cast<int>(at.y)) +
            " sleep 0.2 click 1");
    }

    std::unique_ptr<app::Window> window;
    ui::Recorder drawn;
    App* app = nullptr;
    bool assume_focus = false;
    // Runs inside each frame before the App's update.
    std::function<void()> before_update;
    std::string title;

private:
    std::string id_;
};

}  // namespace core::test
