// Short self-expiring notices, stacked in the bottom-right corner, newest
// lowest, each living four seconds. They never take input.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/theme/color.h"
#include "core/ui/ui.h"

namespace core::widgets {

struct Toast {
    std::string text;
    double created = 0.0;  // input time of the push
    Color colour;
};

inline constexpr double TOAST_LIFE = 4.0;

struct Toasts {
    std::vector<Toast> items;  // oldest first

    void push(const ui::Ctx& ctx, std::string_view text, Color colour);
    // Expires and paints; call once per frame after everything else.
    void show(ui::Ctx& ctx);
};

// The layer above every panel and window.
ui::Ui overlay(ui::Ctx& ctx);

}  // namespace core::widgets
