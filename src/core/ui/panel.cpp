/*
 * Opens ImGui windows and child windows, and hands the body a Ui laid out inside them that draws
 * into that window's list.
 */
#include "core/ui/panel.h"

#include <algorithm>

namespace core::ui {

// The Ui starts with no painter, as the window has no draw list until Begin, and is replaced at
// the end. With a margin of 18, a 1280 by 820 rect leaves (18, 18) to (1262, 802).
Panel::Panel(Ctx& ctx, const char* name, const ImRect& rect, float margin) : ui_(ctx, nullptr, rect) {
    ImGui::SetNextWindowPos(rect.Min);
    ImGui::SetNextWindowSize(rect.GetSize());
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(margin, margin));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::Begin(name, nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoBringToFrontOnFocus |
                     ImGuiWindowFlags_NoScrollWithMouse);
    // Begin has already stored both values in the window; popping now keeps them from reaching
    // windows opened by the body.
    ImGui::PopStyleVar(2);
    ImGuiWindow* w = ImGui::GetCurrentWindow();
    const ImVec2 origin = w->DC.CursorPos;
    ui_ = Ui(ctx, w->DrawList, ImRect(origin, ImVec2(rect.Max.x - margin, rect.Max.y - margin)));
}

Panel::~Panel() { ImGui::End(); }

void scroll_area(Ui& ui, ImGuiID id, float height, const std::function<void(Ui&)>& body, ScrollProbe* probe) {
    const float width = ui.available_width();
    ImGui::SetCursorScreenPos(ui.cursor);
    // A negative x leaves the horizontal scroll alone.
    if (probe && probe->offset) ImGui::SetNextWindowScroll(ImVec2(-1.0f, *probe->offset));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::BeginChild(id, ImVec2(width, height), false, ImGuiWindowFlags_NoBackground);
    ImGui::PopStyleVar();
    ImGuiWindow* w = ImGui::GetCurrentWindow();
    // The bar takes its width from the content, so nothing is laid out beneath it.
    const float bar = w->ScrollbarY ? ImGui::GetStyle().ScrollbarSize : 0.0f;
    const ImVec2 origin = w->DC.CursorPos;
    Ui inner(*ui.ctx, w->DrawList, ImRect(origin, ImVec2(origin.x + width - bar, origin.y + height)));
    inner.opacity = ui.opacity;
    inner.enabled = ui.enabled;
    body(inner);
    if (probe) {
        probe->view = ImRect(w->Pos, ImVec2(w->Pos.x + w->Size.x, w->Pos.y + w->Size.y));
        // CursorMaxPos is pushed down by Ui::allocate, so this is known only after the body has
        // run.
        probe->content_height = std::max(w->DC.CursorMaxPos.y - w->DC.CursorStartPos.y, 0.0f);
        probe->scrolled = w->Scroll.y;
    }
    ImGui::EndChild();
    // Claims the area's fixed height in the outer Ui, however tall the content was.
    ui.allocate(ImVec2(width, height));
}

}  // namespace core::ui
