// The App calls the shell's chrome shares: navigation, the motion
// preference and the palette's open switch.
#include <imgui.h>
#include <imgui_internal.h>
#include <spdlog/spdlog.h>

#include "core/app/app.h"
#include "core/app/settings.h"

namespace core {

void App::go_to(Page target) {
    page = target;
    recovery_reveal.clear();
}

void App::set_reduce_motion(bool on) {
    reduce_motion = on;
    if (auto r = app::write_setting(data_dir, "reduce_motion", on ? "1" : "0", app::Durability::Durable); !r)
        spdlog::warn("cannot save the motion preference: {}", r.error().message());
}

void App::toggle_palette() {
    // The query field keeps its own copy of the text while it is active; let
    // it go so that a reopened palette starts from the empty query.
    if (ImGui::GetCurrentContext() != nullptr) ImGui::ClearActiveID();
    if (palette_query)
        palette_query.reset();
    else
        palette_query.emplace();
    palette_selected = 0;
}

}  // namespace core
