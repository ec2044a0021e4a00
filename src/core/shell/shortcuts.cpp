// The shell's keyboard shortcuts: Ctrl+1 … Ctrl+7 for the pages, Ctrl+K for
// the command palette. A handled press is taken from the toolkit, so the
// widgets of this frame never see it.
#include <imgui.h>

#include "core/app/app.h"

namespace core {

namespace {

// The keyboard backend indexes keys by the window system's key codes, which
// are the ASCII codes for digits and capital letters.
bool take(ImGuiIO& io, int key) {
    if (key < 0 || key >= IM_ARRAYSIZE(io.KeysDown) || !ImGui::IsKeyPressed(key, false)) return false;
    io.KeysDown[key] = false;
    return true;
}

}  // namespace

void App::shortcuts(ui::Ctx& ctx) {
    ImGuiIO& io = ctx.imgui->IO;
    if (!io.KeyCtrl) return;
    std::optional<Page> target;
    for (std::size_t i = 0; i < PAGES.size(); ++i)
        if (take(io, '1' + static_cast<int>(i))) target = PAGES.at(i).page;
    if (target) go_to(*target);
    if (take(io, 'K')) toggle_palette();
}

}  // namespace core
