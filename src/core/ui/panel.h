// Fixed windows and scroll areas: where ImGui's own windows carry the kit's
// panels, margin frames and scrolling columns.
#pragma once

#include <functional>
#include <optional>

#include "core/ui/context.h"
#include "core/ui/ui.h"

namespace core::ui {

// A fixed, undecorated window covering `rect`; the kit's panels and margin
// frames. Its Ui starts at the window's top-left.
class Panel {
public:
    Panel(Ctx& ctx, const char* name, const ImRect& rect, float margin = 0.0f);
    ~Panel();
    Panel(const Panel&) = delete;
    Panel& operator=(const Panel&) = delete;
    Ui& ui() { return ui_; }

private:
    Ui ui_;
};

// Forcing a scroll area's offset for a frame and reading back what it
// showed (the screenshot run's view of a page).
struct ScrollProbe {
    std::optional<float> offset;  // in: the offset to show this frame
    ImRect view;                  // out: the visible rectangle
    float content_height = 0.0f;  // out: the height of this frame's content
    float scrolled = 0.0f;        // out: the offset in force
};

// A vertical scroll area of the given height at the cursor; `id` keeps its
// scroll position.
void scroll_area(Ui& ui, ImGuiID id, float height, const std::function<void(Ui&)>& body, ScrollProbe* probe = nullptr);

}  // namespace core::ui
