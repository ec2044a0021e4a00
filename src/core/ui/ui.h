// A layout region over ImGui with the shape the widget kit needs: top-down
// columns and rows laid out left to right or right to left (a right-to-left
// row is filled from its right edge, each item measured before it is
// placed), child regions, opacity and enabled state carried down, and shape
// slots reserved behind content through draw-list channels.
//
// A `Ui` allocates space itself and tells ImGui about every item it places,
// so hovering, clicks, keyboard focus and scroll extents stay ImGui's.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/theme/color.h"
#include "core/ui/context.h"

namespace core::ui {

inline constexpr float INTERACT_HEIGHT = 38.0f;
inline constexpr float ITEM_SPACING = 10.0f;
inline constexpr float BUTTON_PAD_X = 16.0f;
inline constexpr float BUTTON_PAD_Y = 9.0f;

enum class Dir : std::uint8_t { TopDown, LeftToRight, RightToLeft };
enum class Sense : std::uint8_t { Hover, Click };

struct Response {
    ImRect rect;
    ImGuiID id = 0;
    bool hovered = false;
    bool held = false;
    bool clicked = false;
    bool focused = false;
    bool changed = false;
};

struct Ui {
    Ctx* ctx = nullptr;
    ImDrawList* painter = nullptr;
    ImRect max_rect;  // the region offered; a top-down Ui grows downwards from its top
    ImVec2 cursor;
    ImRect used{FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX};
    Dir dir = Dir::TopDown;
    float row_height = 0.0f;  // horizontal rows centre their items in this height
    ImVec2 spacing{ITEM_SPACING, ITEM_SPACING};
    float opacity = 1.0f;
    bool enabled = true;
    bool centred = false;  // top-down: items centred horizontally

    Ui(Ctx& context, ImDrawList* draw_list, ImRect region, Dir direction = Dir::TopDown);

    bool has_content() const { return used.Min.x <= used.Max.x; }
    // Height of what was placed, from the region's top.
    float used_height() const { return has_content() ? used.Max.y - max_rect.Min.y : 0.0f; }
    float used_width() const { return has_content() ? used.Max.x - used.Min.x : 0.0f; }
    float available_width() const;
    void set_width(float w) { max_rect.Max.x = max_rect.Min.x + (w > 0.0f ? w : 0.0f); }

    // Places a rectangle of that size in the layout and advances.
    ImRect allocate(ImVec2 size);
    // Sensing for a placed rectangle.
    Response interact(const ImRect& rect, ImGuiID id, Sense sense);
    void space(float amount);

    // A child region at the cursor; its size is allocated here afterwards.
    Ui child(Dir direction, float width, float row_h = 0.0f) const;
    void adopt(const Ui& child);

    // Multiplies the region's opacity into a colour for custom drawing.
    Color fade(Color c) const { return opacity >= 1.0f ? c : c.scaled(opacity); }
};

// Runs `body` in a left-to-right row of the interaction height.
void horizontal(Ui& ui, const std::function<void(Ui&)>& body);
// Runs `body` in a right-to-left child filling the rest of the row.
void right_to_left(Ui& ui, float width, const std::function<void(Ui&)>& body);
// Runs `body` in `n` equal columns of one row; column i gets body(i, ui).
void columns(Ui& ui, int n, const std::function<void(int, Ui&)>& body);

// A reserved shape slot: what is painted through it lands behind the content
// drawn between `open` and `fill`.
struct ShapeSlot {
    ImDrawListSplitter splitter;
    ImDrawList* painter = nullptr;
    void open(ImDrawList* draw_list);
    void begin_fill();
    void close();
};

// --- painting -------------------------------------------------------------

// All painting goes through these, so opacity, the recorder and the colour
// conversion apply to everything the kit draws.
void paint_rect(Ui& ui, const ImRect& r, float rounding, Color fill, Color stroke = TRANSPARENT,
                float stroke_width = 0.0f, float blur = 0.0f);
void paint_circle(Ui& ui, ImVec2 centre, float radius, Color fill);
// A convex fan from `centre` through `points` (closed), one colour per point.
void paint_fan(Ui& ui, ImVec2 centre, Color centre_colour, const ImVec2* points, const Color* colours, int n);
// A plain triangle list.
void paint_mesh(Ui& ui, const ImVec2* points, const Color* colours, int n_vertices, const std::uint16_t* indices,
                int n_indices);

// The 36-point outline of a rounded rectangle: four quarter arcs of 9
// points each, clockwise from the top-left corner.
std::array<ImVec2, 36> rounded_outline(const ImRect& r, float radius);
// A gradient-filled rounded rectangle: colour_at(s) per vertex, s its
// horizontal (or vertical) position across r in [0, 1].
void paint_gradient_rect(Ui& ui, const ImRect& r, float radius, bool vertical,
                         const std::function<Color(float)>& colour_at);

// --- text -----------------------------------------------------------------

struct Text {
    float size = 14.0f;
    Color colour;
    Family family = Family::Proportional;
    bool strong = false;
};

ImFont* font_for(const Ctx& ctx, const Text& style);
// Laid-out size; wrap 0 means one line.
ImVec2 measure(const Ctx& ctx, std::string_view text, const Text& style, float wrap = 0.0f);
float glyph_advance(const Ctx& ctx, const Text& style, unsigned int codepoint);
void paint_text(Ui& ui, ImVec2 top_left, std::string_view text, const Text& style, float wrap = 0.0f);
// The longest prefix that fits `width` with "…" appended (the text itself when it fits).
std::string elide(const Ctx& ctx, std::string_view text, const Text& style, float width);

// A label placed in the layout: one line, or wrapped at the available width.
Response label(Ui& ui, std::string_view text, const Text& style, bool wrap = false);

// Tells the recorder about an interactive widget.
void note_widget(Ui& ui, const Response& r, std::string_view kind, std::string_view label, bool selected = false);

}  // namespace core::ui
