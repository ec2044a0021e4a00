/*
 * Reserves a field in the widget layout, then has Dear ImGui draw and edit it at that spot through
 * a temporary buffer. The style pushes must precede the input call, and each needs its pop after
 * it.
 */
#include "core/widgets/line_input.h"

#include <imgui.h>

#include <algorithm>
#include <array>

namespace core::widgets {

ui::Response line_input(ui::Ui& ui, std::string_view key, std::string_view hint, std::string& text, float width,
                        const LineInputStyle& style) {
    const ImRect rect = ui.allocate(ImVec2(width, style.text.size + 2 * style.margin.y));
    ImGui::SetCursorScreenPos(rect.Min);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, style.margin);
    ImGui::PushStyleColor(ImGuiCol_TextDisabled, ImGui::ColorConvertU32ToFloat4(style.hint.to_draw()));
    ImGui::PushFont(ui::font_for(*ui.ctx, style.text));
    ImGui::SetNextItemWidth(rect.GetWidth());
    // Zero-filled because string copy adds no terminator; at most 511 bytes of the text go in.
    std::array<char, LINE_INPUT_BYTES> buf{};
    text.copy(buf.data(), std::min(text.size(), buf.size() - 1));
    // ImGui shows nothing after ## in a label but still hashes it into the id.
    const std::string id = "##" + std::string(key);
    const std::string hint_text(hint);
    if (ImGui::InputTextWithHint(id.c_str(), hint_text.c_str(), buf.data(), buf.size())) text = buf.data();
    // The stack copy held what was typed; it goes with the call.
    std::fill(buf.begin(), buf.end(), '\0');
    ImGui::PopFont();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar();
    ui::Response r;
    r.rect = rect;
    // Both queries refer to the last submitted item, so no other item may come in between.
    r.id = ImGui::GetItemID();
    r.focused = ImGui::IsItemFocused();
    ui::note_widget(ui, r, "text_edit", hint);
    return r;
}

}  // namespace core::widgets
