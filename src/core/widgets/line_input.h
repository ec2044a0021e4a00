// A one-line plain text input over a std::string, placed by the layout and
// drawn by the toolkit: the field's width, text style, inner margin and
// hint colour are the caller's. For texts that are no secret (those go
// through SecretText and text_field).
#pragma once

#include <string>
#include <string_view>

#include "core/ui/ui.h"

namespace core::widgets {

struct LineInputStyle {
    ui::Text text;
    ImVec2 margin;
    Color hint;
};

// Longer texts are cut to this many bytes; no input of the desktop takes
// anything near it.
inline constexpr std::size_t LINE_INPUT_BYTES = 512;

ui::Response line_input(ui::Ui& ui, std::string_view key, std::string_view hint, std::string& text, float width,
                        const LineInputStyle& style);

}  // namespace core::widgets
