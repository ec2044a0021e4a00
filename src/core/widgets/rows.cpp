/*
 * Builds the rows, statistics and small marks that fill cards. Most functions measure their text,
 * reserve space in the caller's layout and paint into it. Rows with a label and a value place the
 * label from the left, then open a second layout over the remaining width that runs from the right
 * edge, and finally merge its used area back into the row. Composite pieces use a child layout
 * that the caller's layout must adopt before anything follows.
 */
#include "core/widgets/rows.h"

#include <algorithm>
#include <cmath>

#include "core/theme/palette.h"
#include "core/theme/theme.h"

namespace core::widgets {
namespace {

// The caller's own size and colour win over the defaults passed in, and a monospace value
// overrides the family.
ui::Text rich_style(const Rich& v, float size, Color colour, ui::Family family = ui::Family::Proportional) {
    ui::Text t{v.size.value_or(size), v.colour.value_or(colour), v.monospace ? ui::Family::Monospace : family,
               v.strong};
    return t;
}

// The rest of a row, filled from its right edge.
ui::Ui rest_of_row(ui::Ui& row, float width, float height) {
    // Starts at the row's cursor, so the label must be placed first or the value would overlap it.
    // The layout is built directly rather than as a child, hence the opacity and enabled state are
    // copied by hand.
    ui::Ui rest(
        *row.ctx, row.painter,
        ImRect(ImVec2(row.cursor.x, row.max_rect.Min.y), ImVec2(row.cursor.x + width, row.max_rect.Min.y + height)),
        ui::Dir::RightToLeft);
    rest.row_height = height;
    rest.opacity = row.opacity;
    rest.enabled = row.enabled;
    return rest;
}

}  // namespace

void kv(ui::Ui& ui, std::string_view key, const Rich& value) {
    // Only rows after the first get the extra 10 points above; the tiny threshold treats a layout
    // with no real height as empty.
    if (ui.has_content() && ui.used_height() > 1.2e-7f) {
        ui.space(9.0f);
        ui.space(1.0f);
    }
    ui.space(9.0f);
    ui::horizontal(ui, [&](ui::Ui& row) {
        ui::label(row, key, ui::Text{13.5f, Palette::MUTED});
        // The value keeps at least 60 points even when a long key has used up the row.
        const float w = std::max(row.available_width(), 60.0f);
        ui::Ui rest = rest_of_row(row, w, row.row_height);
        Rich v = value;
        // Overrides the size set by the caller, so that the value matches its key. The text is
        // then cut to one line of width w, unlike in data_row, where it wraps.
        v.size = 13.5f;
        const ui::Text style = rich_style(v, 13.5f, Palette::TEXT);
        ui::label(rest, elide(*ui.ctx, value.text, style, w), style);
        // The right-hand layout has its own used area; unless it is added here, the row would
        // report only the key's extent.
        row.used.Add(rest.used);
    });
}

void data_row(ui::Ui& ui, std::string_view label, const Rich& value, bool last) {
    ui.space(10.0f);
    ui::Ui row = ui.child(ui::Dir::LeftToRight, ui.available_width(), 0.0f);
    const ui::Text key{14.0f, Palette::MUTED};
    const ImVec2 ks = ui::measure(*ui.ctx, label, key);
    Rich v = value;
    v.size = 14.0f;
    const ui::Text style = rich_style(v, 14.0f, Palette::TEXT);
    // Width left after the label and one gap: in a row of 300 with a label of 80 and spacing of 8,
    // the value wraps at 212. A label wider than the row gives 0, not a negative width.
    const float rest_w = std::max(0.0f, row.available_width() - ks.x - row.spacing.x);
    const ImVec2 vs = ui::measure(*ui.ctx, value.text, style, rest_w);
    // Both texts are measured before either is placed, because the row's height must cover a
    // wrapped value of several lines.
    row.row_height = std::max(ks.y, vs.y);
    ui::label(row, label, key);
    ui::Ui rest = rest_of_row(row, rest_w, row.row_height);
    const ImRect r = rest.allocate(vs);
    // Painted with the same wrap width as it was measured with, so the lines break where the
    // reserved space expects them.
    ui::paint_text(rest, r.Min, value.text, style, rest_w);
    row.used.Add(rest.used);
    ui.adopt(row);
    ui.space(10.0f);
    if (!last) ui.space(1.0f);
}

void summary_row(ui::Ui& ui, std::string_view label, const Rich& value, bool strong) {
    ui::Ui row = ui.child(ui::Dir::LeftToRight, ui.available_width(), 0.0f);
    const ui::Text key{12.0f, strong ? Palette::TEXT : Palette::MUTED};
    Rich mono = value;
    // Values here are monospaced whatever the caller asked for. They are neither wrapped nor
    // elided.
    mono.monospace = true;
    const ui::Text vstyle = rich_style(mono, 12.5f, Palette::TEXT);
    row.row_height = std::max(ui::measure(*ui.ctx, label, key).y, ui::measure(*ui.ctx, value.text, vstyle).y);
    ui::label(row, label, key);
    ui::Ui rest = rest_of_row(row, row.available_width(), row.row_height);
    ui::label(rest, value.text, vstyle);
    row.used.Add(rest.used);
    ui.adopt(row);
}

void kicker(ui::Ui& ui, std::string_view text) {
    ui::label(ui, text, ui::Text{13.0f, Palette::TEXT, ui::Family::Proportional, true});
}

void empty_state(ui::Ui& ui, std::string_view title, std::string_view body) {
    ui.space(12.0f);
    ui::Ui col = ui.child(ui::Dir::TopDown, ui.available_width());
    col.centred = true;
    // Automatic spacing is off, so the 4 points between title and body are the whole gap.
    col.spacing.y = 0.0f;
    ui::label(col, title, ui::Text{15.0f, Palette::TEXT});
    col.space(4.0f);
    ui::label(col, body, ui::Text{13.0f, Palette::MUTED}, true);
    ui.adopt(col);
    ui.space(12.0f);
}

void stat(ui::Ui& ui, std::string_view label, std::string_view value, Color colour) {
    ui::Ui col = ui.child(ui::Dir::TopDown, ui.available_width());
    col.spacing.y = 0.0f;
    ui::label(col, label, ui::Text{12.0f, Palette::MUTED});
    col.space(2.0f);
    ui::label(col, value, ui::Text{17.0f, colour, ui::Family::Monospace, true});
    // Raises short cells to 46 points by extending the used area, which adopt then reads; taller
    // ones keep their height.
    if (col.used_height() < 46.0f) col.used.Max.y = col.max_rect.Min.y + 46.0f;
    ui.adopt(col);
}

int metric_columns(float width) {
    if (width >= 780.0f) return 4;
    if (width >= 280.0f) return 2;
    return 1;
}

void metric_grid(ui::Ui& ui, const std::array<StatCell, 4>& cells) {
    const int n = metric_columns(ui.available_width());
    // The column count is 4, 2 or 1, each a divisor of 4, so the grid has no partly filled row and
    // the index stays below 4. With 2 columns, row 1 and column 1 give cell 3, and the loop ends
    // at row 2.
    for (int row = 0; row * n < 4; ++row) {
        if (row > 0) ui.space(12.0f);
        ui::columns(ui, n, [&](int i, ui::Ui& col) {
            const StatCell& c =
                cells[static_cast<std::size_t>(row) * static_cast<std::size_t>(n) + static_cast<std::size_t>(i)];
            stat(col, c.label, c.value, c.colour);
        });
    }
}

ui::Response badge(ui::Ui& ui, std::string_view text, Color colour) {
    const ui::Text style{11.0f, colour};
    const ImVec2 ts = ui::measure(*ui.ctx, text, style);
    // Leaves 8 points beside the text on each side and 3.5 above and below; the text is centred in
    // that box later.
    const ImRect rect = ui.allocate(ImVec2(ts.x + 16.0f, ts.y + 7.0f));
    const std::string id(text);
    ui::Response r = ui.interact(rect, ImGui::GetID(("badge-" + id).c_str()), ui::Sense::Hover);
    ui::paint_rect(ui, rect, 999.0f, colour.scaled(0.14f), colour.scaled(0.45f), 1.0f);
    ui::paint_text(ui, ImVec2(rect.GetCenter().x - ts.x / 2, rect.GetCenter().y - ts.y / 2), text, style);
    return r;
}

void dot(ui::Ui& ui, Color colour, bool live) {
    const ImRect rect = ui.allocate(ImVec2(10.0f, 10.0f));
    float k = 1.0f;
    if (live) {
        // The pulse depends on the clock, so a live dot asks for another frame each time it is
        // drawn. A dot that is not live asks for none.
        ui.ctx->request_repaint();
        // Maps the sine from -1..1 to 0..1 and then to 0.55..1, so the dot dims but does not
        // vanish. At time 0 the factor is 0.775.
        k = (std::sin(2.0f * static_cast<float>(ui.ctx->now())) * 0.5f + 0.5f) * 0.45f + 0.55f;
    }
    ui::paint_circle(ui, rect.GetCenter(), 4.0f, colour.scaled(k));
}

// Returns true only in the frame of the click, after the value has gone to the clipboard.
bool copyable(ui::Ui& ui, std::string_view value) {
    ui::Ctx& ctx = *ui.ctx;
    const float box = std::max(ui.available_width() - 30.0f, 80.0f);
    const ui::Text copy_style{12.0f, Palette::TEXT};
    const float copy_w = ui::measure(ctx, "Copy", copy_style).x + 2 * ui::BUTTON_PAD_X;
    // Takes off the button, an 8 point gap and 12 points of margin at both ends. A box of 300 with
    // a button of 60 leaves 208 for the value, which wraps inside it.
    const float value_w = std::max(box - copy_w - 8.0f - 24.0f, 40.0f);
    const ui::Text vstyle{theme::text_size(theme::TextStyle::Monospace), Palette::TEXT, ui::Family::Monospace};
    const ImVec2 vs = ui::measure(ctx, value, vstyle, value_w);
    const float copy_h = 12.0f + 2 * 4.0f;
    const float inner_h = std::max(vs.y, copy_h);
    const ImRect frame = ui.allocate(ImVec2(box, inner_h + 20.0f));
    ui::paint_rect(ui, frame, 16.0f, Palette::CONTROL);
    ui::paint_text(ui, ImVec2(frame.Min.x + 12.0f, frame.Min.y + 10.0f), value, vstyle, value_w);
    const ImRect button(frame.Max.x - 12.0f - copy_w, frame.Min.y + 10.0f, frame.Max.x - 12.0f,
                        frame.Min.y + 10.0f + copy_h);
    // The value is mixed into the id, so fields with different values in one scope do not share a
    // button state.
    ui::Response r = ui.interact(button, ui::derive_id(ImGui::GetID("copy"), value), ui::Sense::Click);
    if (r.hovered) {
        ui::paint_rect(ui, button, 10.0f, Palette::CONTROL_HOVER);
        ImGui::SetTooltip("Copy");
    }
    const ImVec2 cs = ui::measure(ctx, "Copy", copy_style);
    ui::paint_text(ui, ImVec2(button.GetCenter().x - cs.x / 2, button.GetCenter().y - cs.y / 2), "Copy", copy_style);
    ui::note_widget(ui, r, "button", "Copy");
    if (r.clicked) {
        // The value may be a secret: the terminated copy is wiped after use.
        std::string text(value);
        ImGui::SetClipboardText(text.c_str());
        // Writing through a volatile pointer keeps the compiler from dropping stores to a string
        // that is about to be destroyed.
        volatile char* p = text.data();
        for (std::size_t i = 0; i < text.size(); ++i) p[i] = 0;
        return true;
    }
    return false;
}

void progress(ui::Ui& ui, std::string_view caption, float fraction) {
    // Clamp would pass NaN through, since its comparisons fail, so NaN is turned into 0 first.
    const float f = std::isnan(fraction) ? 0.0f : std::clamp(fraction, 0.0f, 1.0f);
    const ImRect bar = ui.allocate(ImVec2(ui.available_width(), 8.0f));
    ui::paint_rect(ui, bar, 4.0f, Palette::SURFACE);
    if (f > 0.0f) {
        const ImRect fill(bar.Min, ImVec2(bar.Min.x + bar.GetWidth() * f, bar.Max.y));
        if (fill.GetWidth() > 0.0f && fill.GetHeight() > 0.0f) {
            // A corner radius may not exceed half the fill. On a bar of 200 points, a fraction of
            // 0.01 fills 2 points and gets a radius of 1.
            const float radius = std::max(0.0f, std::min({4.0f, fill.GetWidth() / 2, fill.GetHeight() / 2}));
            ui::paint_gradient_rect(ui, fill, radius, false, [](float s) { return theme::brand_gradient(0.6f * s); });
        }
    }
    if (!caption.empty()) {
        ui.space(4.0f);
        ui::label(ui, caption, ui::Text{11.0f, Palette::MUTED});
    }
}

}  // namespace core::widgets
