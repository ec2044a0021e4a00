/*
 * Drives the kit through ImGui frames with no renderer attached. create prepares the context,
 * fonts, theme and texture callbacks; frame then copies the stored pointer, button and screen
 * state into ImGui's IO and runs the body inside a root panel. Keys, modifiers and typed text go
 * straight into the IO, so they are set before the frame meant to see them. The recorder is
 * emptied as each frame starts, so results are read between frames.
 */
#include "core/ui/harness.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

#include "core/theme/theme.h"

namespace core::ui {

types::Result<std::unique_ptr<Harness>, UiError> Harness::create(ImVec2 screen) {
    std::unique_ptr<Harness> h(new Harness());
    h->screen_ = screen;
    h->ctx_.imgui = ImGui::CreateContext();
    ImGui::SetCurrentContext(h->ctx_.imgui);
    ImGuiIO& io = h->ctx_.imgui->IO;
    // An identity map, which lets key() use an ImGuiKey value directly as the index into KeysDown.
    for (int k = 0; k < ImGuiKey_COUNT; ++k) io.KeyMap[k] = k;
    // As the window's OpenGL 3 renderer does: one draw list may hold more
    // than 65,536 vertices (the Network page's globe comes close alone).
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    auto fonts = theme::install_fonts(h->ctx_);
    // Returning here destroys the harness, and its destructor frees the ImGui context.
    if (!fonts) return types::fail(fonts.error());
    unsigned char* pixels = nullptr;
    int w = 0, hgt = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &hgt);
    // NOLINTNEXTLINE(performance-no-int-to-ptr) a placeholder handle that nothing dereferences.
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(1)));
    theme::apply(h->ctx_);
    h->ctx_.recorder = &h->recorder_;
    // No renderer: every texture gets the same placeholder handle, and the
    // recorder keeps what was uploaded.
    Harness* raw = h.get();
    // The callbacks hold a plain pointer to the harness that owns them. That stays valid because
    // the harness lives on the heap and cannot be copied.
    h->ctx_.load_texture = [raw](const std::uint8_t* rgba, int width, int height) {
        // NOLINTNEXTLINE(performance-no-int-to-ptr) a placeholder handle that nothing dereferences.
        auto* texture = reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(2));
        raw->note_texture(texture, false, rgba, width, height);
        return texture;
    };
    h->ctx_.update_texture = [raw](ImTextureID texture, const std::uint8_t* rgba, int width, int height) {
        raw->note_texture(texture, true, rgba, width, height);
    };
    return h;
}

Harness::~Harness() {
    if (ctx_.imgui) ImGui::DestroyContext(ctx_.imgui);
}

void Harness::key(int imgui_key, bool down) {
    // KeysDown has 512 entries; an index outside it is ignored.
    if (imgui_key >= 0 && imgui_key < 512) ctx_.imgui->IO.KeysDown[imgui_key] = down;
}

void Harness::ctrl(bool down) { ctx_.imgui->IO.KeyCtrl = down; }

void Harness::shift(bool down) { ctx_.imgui->IO.KeyShift = down; }

void Harness::type(std::string_view utf8) {
    // Copied because a string_view need not end in a null byte, which the ImGui call relies on.
    const std::string text(utf8);
    ctx_.imgui->IO.AddInputCharactersUTF8(text.c_str());
}

void Harness::frame(const std::function<void(Ui&)>& body, double dt) {
    // Several harnesses can exist at once, and ImGui works on whichever context is current.
    ImGui::SetCurrentContext(ctx_.imgui);
    ImGuiIO& io = ctx_.imgui->IO;
    io.DisplaySize = screen_;
    // ImGui requires a positive time step, so zero or a negative dt becomes a microsecond.
    io.DeltaTime = static_cast<float>(dt > 0.0 ? dt : 1e-6);
    io.MousePos = pointer_;
    io.MouseDown[0] = down_;
    recorder_.clear();
    // Resets the repaint request before the body runs, so that wants_repaint afterwards reflects
    // this frame alone.
    begin_frame(ctx_);
    theme::apply(ctx_);
    ImGui::NewFrame();
    {
        // The inner scope ends the panel's window before Render, which needs every Begin closed.
        Panel root(ctx_, "##harness-root", ImRect(ImVec2(0, 0), screen_));
        body(root.ui());
    }
    ImGui::Render();
}

void Harness::frames(int n, const std::function<void(Ui&)>& body, double dt) {
    for (int i = 0; i < n; ++i) frame(body, dt);
}

void Harness::note_texture(ImTextureID texture, bool replaced, const std::uint8_t* rgba, int width, int height) {
    if (!ctx_.recorder) return;
    TextureWrite w{texture, replaced, width, height, {}};
    // A null image or an empty size is still recorded, with no pixels. The sides are widened
    // before multiplying; a 2 by 2 image copies 16 bytes.
    if (rgba && width > 0 && height > 0)
        w.rgba.assign(rgba, rgba + static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    ctx_.recorder->textures.push_back(std::move(w));
}

bool Harness::wants_repaint() const { return std::isfinite(ctx_.repaint_at); }

}  // namespace core::ui
