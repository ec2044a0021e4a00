/*
 * Hashes strings into widget identifiers, searches what a frame recorded, and picks the baked font
 * that serves a text request.
 */
#include "core/ui/context.h"

namespace core::ui {

// The prefix's hash seeds the key's, so one key can be used under several prefixes, and ImGui's
// window ID stack plays no part.
ImGuiID make_id(std::string_view prefix, std::string_view key) {
    const ImGuiID seed = ImHashData(prefix.data(), prefix.size(), 0u);
    return ImHashData(key.data(), key.size(), seed);
}

ImGuiID derive_id(ImGuiID base, std::string_view salt) { return ImHashData(salt.data(), salt.size(), base); }

void Recorder::clear() {
    rects.clear();
    texts.clear();
    circles.clear();
    meshes.clear();
    widgets.clear();
    textures.clear();
}

// Returns the first match in draw order, or null. The pointer is good only until texts grows or is
// cleared.
const DrawnText* Recorder::find_text(std::string_view text) const {
    for (const DrawnText& t : texts)
        if (t.text == text) return &t;
    return nullptr;
}

std::size_t Recorder::count_text(std::string_view text) const {
    std::size_t n = 0;
    for (const DrawnText& t : texts)
        if (t.text == text) ++n;
    return n;
}

const WidgetInfo* Recorder::find_widget(std::string_view label) const {
    for (const WidgetInfo& w : widgets)
        if (w.label == label) return &w;
    return nullptr;
}

ImFont* Fonts::pick(Family family, bool strong_face, float size) const {
    const std::vector<Bake>* bakes = &regular;
    if (family == Family::Figures && !figures.empty())
        bakes = &figures;
    else if (family == Family::Monospace)
        bakes = strong_face && !mono_strong.empty() ? &mono_strong : &mono;
    else if (strong_face && !strong.empty())
        bakes = &strong;
    if (bakes->empty()) bakes = &regular;
    if (bakes->empty()) return ImGui::GetFont();
    // The smallest bake not much smaller than the request: glyphs are drawn
    // scaled, and scaling down keeps them sharper than scaling up.
    for (const Bake& b : *bakes)
        if (b.size >= size * 0.92f) return b.font;
    return bakes->back().font;
}

void begin_frame(Ctx& ctx) { ctx.repaint_at = std::numeric_limits<double>::infinity(); }

}  // namespace core::ui
