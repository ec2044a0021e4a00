// The window runner: one GLFW window with an OpenGL 3 context, Dear ImGui's
// GLFW and OpenGL 3 backends, and a frame loop that never spins — it sleeps
// until input arrives or the earliest animation deadline passes, draws at
// most about 60 frames a second while something moves, and not at all while
// idle.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/waker.h"
#include "core/error.h"
#include "core/theme/color.h"
#include "core/ui/context.h"
#include "core/widgets/qr.h"
#include "types/network.h"
#include "types/result.h"
#include "types/version.h"

struct GLFWwindow;

namespace core::app {

inline constexpr std::string_view COIN_NAME = "CORVANTISCOIN";
inline constexpr std::string_view VERSION = types::VERSION;

struct WindowOptions {
    std::string app_id = "corvantis-core";
    std::string title;
    int width = 1280;
    int height = 820;
    int min_width = 1160;
    int min_height = 820;
    bool resizable = true;
    bool transparent = true;
    const widgets::Image* icon = nullptr;
    // What each frame is cleared to; the main window is transparent.
    Color clear = TRANSPARENT;
    // Scripted time: every frame advances the input clock by this step.
    std::optional<double> fixed_step;
};

// "CORVANTISCOIN Core 2.0.1 — mainnet".
std::string main_window_title(types::NetworkId network);
// The main window of the table: 1280 × 820, at least 1160 × 820, resizable,
// transparent, with the application icon.
WindowOptions main_window_options(types::NetworkId network);

// The least time between two frames while something moves.
inline constexpr double MIN_FRAME_INTERVAL = 1.0 / 60.0;

class Window {
public:
    static types::Result<std::unique_ptr<Window>, UiError> open(const WindowOptions& options);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    ui::Ctx& ctx() { return ctx_; }
    bool closing() const;
    void close();

    // Ends the current or next wait for a frame; callable from any thread.
    void wake() { waker_->wake(); }
    // The waker to hand to background threads; it stays valid after the
    // window is gone and then does nothing.
    const std::shared_ptr<Waker>& waker() const { return waker_; }
    // Keyboard focus and minimised state, as the window system last
    // reported them.
    bool focused() const { return focused_; }
    bool minimised() const { return minimised_; }

    // Closes the window system asks for (the title bar's button, Alt+F4).
    // While held, such a close is cancelled and only noted, for the frame
    // to decide on (close to the tray); otherwise it closes the window.
    // close() itself is never held.
    void hold_closes(bool on) { hold_closes_ = on; }
    // Whether the window system asked for a close since the last call.
    bool take_close_request();
    void minimise();
    // Un-minimises, shows and focuses the window, in that order.
    void bring_forward();

    // Sleeps until a frame is due: input arrived, the frame asked for a
    // repaint, or the window needs one more frame to settle after input.
    void wait_for_frame();
    // Draws one frame; `after_draw` sees the finished back buffer before it
    // is shown (screenshots read it there).
    void draw(const std::function<void(ui::Ctx&)>& body, const std::function<void()>& after_draw = {});
    // The back buffer as a PNG file.
    types::Result<void, UiError> screenshot(const std::string& path) const;
    // The back buffer as RGBA rows, top row first.
    types::Result<widgets::Image, UiError> capture() const;
    std::uint64_t frames() const { return frames_; }

private:
    Window() = default;
    static void on_event(GLFWwindow* w);
    GLFWwindow* window_ = nullptr;
    ui::Ctx ctx_;
    std::optional<double> fixed_step_;
    Color clear_;
    std::shared_ptr<Waker> waker_;
    bool focused_ = false;
    bool minimised_ = false;
    bool hold_closes_ = false;
    bool close_requested_ = false;
    bool input_ = true;     // input arrived since the last frame
    bool settle_ = false;   // the last frame followed input: draw once more
    double last_frame_ = 0.0;
    std::uint64_t frames_ = 0;
    std::vector<unsigned int> textures_;
    friend struct WindowCallbacks;
};

// Runs frames until the window closes; `after_draw` as for Window::draw.
void run(Window& window, const std::function<void(ui::Ctx&)>& body, const std::function<void()>& after_draw = {});

// Reads `--network` the way the start-up does: the first "--network" with a
// following argument or "--network=…"; "mainnet", "testnet", else devnet;
// mainnet when absent.
types::NetworkId network_from_args(const std::vector<std::string>& args);
// The value of the first "--name VALUE" (with a following argument) or
// "--name=VALUE".
std::optional<std::string> option_value(const std::vector<std::string>& args, std::string_view name);
// Every value of an option in command-line order: "NAME VALUE" when the
// next argument is empty or does not begin with "-" (it is still looked at
// as an argument itself), and "NAME=VALUE" (possibly empty).
std::vector<std::string> args_all(const std::vector<std::string>& args, std::string_view name);

}  // namespace core::app
