// A screen harness for tests and benchmarks: a renderer-less ImGui context
// with the house fonts and theme that runs frames from scripted input
// (pointer, buttons, keys, time) and records what the kit drew.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "core/error.h"
#include "core/ui/context.h"
#include "core/ui/panel.h"
#include "core/ui/ui.h"
#include "types/result.h"

namespace core::ui {

class Harness {
public:
    static types::Result<std::unique_ptr<Harness>, UiError> create(ImVec2 screen = ImVec2(1280, 820));
    ~Harness();
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    Ctx& ctx() { return ctx_; }
    Recorder& recorder() { return recorder_; }
    void set_screen(ImVec2 size) { screen_ = size; }

    void pointer(ImVec2 at) { pointer_ = at; }
    void press() { down_ = true; }
    void release() { down_ = false; }
    // A key in the toolkit's key map (ImGuiKey_*), down or up.
    void key(int imgui_key, bool down);
    // The Ctrl modifier, held or not.
    void ctrl(bool down);
    // The Shift modifier, held or not.
    void shift(bool down);
    // Text typed before the next frame, as the keyboard would deliver it.
    void type(std::string_view utf8);

    // One frame `dt` seconds after the last: the body runs in a full-screen
    // panel with the house theme; the recorder holds this frame only.
    void frame(const std::function<void(Ui&)>& body, double dt = 1.0 / 60.0);
    void frames(int n, const std::function<void(Ui&)>& body, double dt = 1.0 / 60.0);
    // Whether the last frame asked for another, and when (input time).
    bool wants_repaint() const;
    double now() const { return ctx_.now(); }
    // Frames the body under the recorder-free path, as a benchmark does.
    void set_recording(bool on) { ctx_.recorder = on ? &recorder_ : nullptr; }

private:
    Harness() = default;
    void note_texture(ImTextureID texture, bool replaced, const std::uint8_t* rgba, int width, int height);
    Ctx ctx_;
    Recorder recorder_;
    ImVec2 screen_{1280, 820};
    ImVec2 pointer_{-1, -1};
    bool down_ = false;
};

}  // namespace core::ui
