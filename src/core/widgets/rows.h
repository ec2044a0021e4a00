// Small building blocks that fill cards and panels.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/theme/color.h"
#include "core/ui/ui.h"

namespace core::widgets {

// A value with the caller's styling; unset fields take the widget's own.
struct Rich {
    std::string text;
    std::optional<Color> colour;
    std::optional<float> size;
    bool strong = false;
    bool monospace = false;

    Rich(std::string t) : text(std::move(t)) {}  // NOLINT: a plain text is a rich text
    Rich(const char* t) : text(t) {}             // NOLINT
    Rich mono() const {
        Rich r = *this;
        r.monospace = true;
        return r;
    }
    Rich in(Color c) const {
        Rich r = *this;
        r.colour = c;
        return r;
    }
    Rich bold() const {
        Rich r = *this;
        r.strong = true;
        return r;
    }
};

struct StatCell {
    std::string_view label;
    std::string_view value;
    Color colour;
};

void kv(ui::Ui& ui, std::string_view key, const Rich& value);
void data_row(ui::Ui& ui, std::string_view label, const Rich& value, bool last);
void summary_row(ui::Ui& ui, std::string_view label, const Rich& value, bool strong);
void kicker(ui::Ui& ui, std::string_view text);
void empty_state(ui::Ui& ui, std::string_view title, std::string_view body);
void stat(ui::Ui& ui, std::string_view label, std::string_view value, Color colour);
// Columns for a width: 4 from 780, 2 from 280, else 1.
int metric_columns(float width);
void metric_grid(ui::Ui& ui, const std::array<StatCell, 4>& cells);
ui::Response badge(ui::Ui& ui, std::string_view text, Color colour);
void dot(ui::Ui& ui, Color colour, bool live);
bool copyable(ui::Ui& ui, std::string_view value);
void progress(ui::Ui& ui, std::string_view caption, float fraction);

}  // namespace core::widgets
