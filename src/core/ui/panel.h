// Fixed windows and scroll areas: where ImGui's own windows carry the kit's
// panels, margin frames and scrolling columns.
#pragma once

#include <functional>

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

// A vertical scroll area of the given height at the cursor; `id` keeps its
// scroll position.
void scroll_area(Ui& ui, ImGuiID id, float height, const std::function<void(Ui&)>& body);

}  // namespace core::ui
