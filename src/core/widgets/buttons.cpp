/*
 * Each control works in one pass per frame: measure the label, allocate a rectangle from the
 * layout, ask the ui for the response, paint from it, and return it or what was clicked. Spring
 * positions are keyed by widget ids, and workspace_switch keeps its choice in the context's
 * memory. Secret input takes another path: the toolkit edits a SecretText in place through
 * text_field, which records the field's id in ctx.secret_fields, and wipe_secret uses that set to
 * tell whether the toolkit's edit state belongs to a secret field.
 */
#include "core/widgets/buttons.h"

#include <algorithm>
#include <cstring>

#include "core/fx/motion.h"
#include "core/theme/palette.h"
#include "core/theme/theme.h"

namespace core::widgets {

// There is room for 4096 characters of four bytes each plus a terminator, 16385 bytes in all.
// Zeroing makes view() find an empty string from the start.
SecretText::SecretText() : buf_(new char[CAPACITY]) { std::memset(buf_, 0, CAPACITY); }

// The writes are volatile because a compiler may drop plain writes to memory that is about to be
// freed.
SecretText::~SecretText() {
    volatile char* p = buf_;
    for (std::size_t i = 0; i < CAPACITY; ++i) p[i] = 0;
    delete[] buf_;
}

// The length is searched for on each call, as the toolkit writes through data() without reporting
// a new length.
std::string_view SecretText::view() const { return std::string_view(buf_, std::strlen(buf_)); }

void SecretText::clear() {
    volatile char* p = buf_;
    for (std::size_t i = 0; i < CAPACITY; ++i) p[i] = 0;
}

// Clearing first is what terminates the string: at most 16384 bytes are copied, so the last byte
// stays 0. Longer text is cut at that byte count, not at a character boundary. `text` must not
// view this same buffer, which is already blank when the copy runs.
void SecretText::assign(std::string_view text) {
    clear();
    std::memcpy(buf_, text.data(), std::min(text.size(), CAPACITY - 1));
}

namespace {

// Covers Capacity rather than Size, since bytes of an earlier, longer text can remain past the
// elements in use. Size and the allocation stay as they are.
template <class T>
void wipe_vector(ImVector<T>& v) {
    if (v.Data == nullptr) return;
    volatile unsigned char* p = reinterpret_cast<volatile unsigned char*>(v.Data);
    const std::size_t n = static_cast<std::size_t>(v.Capacity) * sizeof(T);
    for (std::size_t i = 0; i < n; ++i) p[i] = 0;
}

}  // namespace

// The caller's buffer is cleared before any early return, so it is blank even without a toolkit
// context or when the edit state belongs to an ordinary field.
void wipe_secret(ui::Ctx& ctx, SecretText& text) {
    text.clear();
    if (ctx.imgui == nullptr) return;
    ImGuiContext& g = *ctx.imgui;
    ImGuiInputTextState& state = g.InputTextState;
    // The toolkit keeps one edit state, for the field last activated; only
    // a secret field's is wiped.
    if (!ctx.secret_fields.contains(state.ID)) return;
    // ClearActiveID works on the toolkit's current context, which need not be ctx.imgui, so that
    // one is made current for the call and the previous one put back. This must run while state.ID
    // still names the field.
    if (g.ActiveId == state.ID && state.ID != 0) {
        ImGuiContext* previous = ImGui::GetCurrentContext();
        ImGui::SetCurrentContext(&g);
        ImGui::ClearActiveID();
        ImGui::SetCurrentContext(previous);
    }
    wipe_vector(state.TextW);
    wipe_vector(state.TextA);
    wipe_vector(state.InitialTextA);
    // The undo record is held by value inside the state, so overwriting its sizeof also reaches
    // the characters it stores.
    volatile unsigned char* undo = reinterpret_cast<volatile unsigned char*>(&state.Stb.undostate);
    for (std::size_t i = 0; i < sizeof(state.Stb.undostate); ++i) undo[i] = 0;
    state.CurLenW = 0;
    state.CurLenA = 0;
    state.ID = 0;
}

namespace {

// A toolkit button placed at the layout's cursor, styled as the quiet ghost.
ui::Response toolkit_button(ui::Ui& ui, std::string_view label, ImVec2 min_size, Color fill, float rounding,
                            float text_size) {
    ui::Ctx& ctx = *ui.ctx;
    const ui::Text style{text_size, Palette::TEXT};
    const ImVec2 ts = ui::measure(ctx, label, style);
    // min_size only ever widens the button: a label that needs more gets its own width plus
    // padding, so a caller's width holds only for labels that fit.
    const ImVec2 size(std::max(min_size.x, ts.x + 2 * ui::BUTTON_PAD_X),
                      std::max(min_size.y, ts.y + 2 * ui::BUTTON_PAD_Y));
    const ImRect rect = ui.allocate(size);
    // The id comes from the label and the toolkit's id stack, so two buttons with the same label
    // at the same place in the stack would share one. The copy supplies the terminator that a
    // string_view does not promise.
    const std::string id_text(label);
    ui::Response r = ui.interact(rect, ImGui::GetID(id_text.c_str()), ui::Sense::Click);
    Color bg = fill;
    if (r.held)
        bg = Palette::CONTROL;
    else if (r.hovered)
        bg = Palette::CONTROL_HOVER;
    ui::paint_rect(ui, rect, rounding, bg);
    ui::Text shown = style;
    if (!ui.enabled) shown.colour = Palette::DISABLED;
    ui::paint_text(ui, ImVec2(rect.GetCenter().x - ts.x * 0.5f, rect.GetCenter().y - ts.y * 0.5f), label, shown);
    if (r.focused) ui::paint_rect(ui, rect, rounding, TRANSPARENT, Palette::NOTICE, 2.0f);
    ui::note_widget(ui, r, "button", label);
    return r;
}

}  // namespace

ui::Response ghost_button(ui::Ui& ui, std::string_view label) {
    return toolkit_button(ui, label, ImVec2(0, ui::INTERACT_HEIGHT), Palette::CONTROL, 16.0f, 14.0f);
}

// Agrees with the width ghost_button allocates as long as the theme's Button size equals the 14
// passed there.
float ghost_button_width(const ui::Ctx& ctx, std::string_view label) {
    return ui::measure(ctx, label, ui::Text{theme::text_size(theme::TextStyle::Button), Palette::TEXT}).x +
           2 * ui::BUTTON_PAD_X;
}

// Layout and hit-testing use `rect`, while the enabled face is painted in `drawn`, which shrinks
// and lifts with the springs. The animation therefore moves neither the neighbours nor the click
// area.
ui::Response primary_button_width(ui::Ui& ui, std::string_view label, bool enabled, bool fixed_width, float width) {
    ui::Ctx& ctx = *ui.ctx;
    const bool on = enabled && ui.enabled;
    const ui::Text style{14.0f, on ? Palette::INK : Palette::DISABLED};
    const ImVec2 ts = ui::measure(ctx, label, style);
    // The label gets 22 on each side, capped by the space left, but the cap does not go below 72.
    // A label 100 wide gives 144 in a wide layout, 120 when 120 is left and 72 when only 50 is
    // left.
    const float w = fixed_width ? width : std::min(ts.x + 44.0f, std::max(ui.available_width(), 72.0f));
    const ImRect rect = ui.allocate(ImVec2(w, 38.0f));
    // The ui's flag is swapped just for the interact call, so that it sees this button's state;
    // left lowered, it would disable the widgets that follow.
    const bool saved = ui.enabled;
    ui.enabled = on;
    const std::string id_text(label);
    ui::Response r = ui.interact(rect, ImGui::GetID(id_text.c_str()), ui::Sense::Click);
    ui.enabled = saved;
    ui::note_widget(ui, r, "button", label);

    const ImGuiID base = r.id;
    // Press and hover have ids of their own and move independently. When the button is off their
    // targets are 1 and 0, so one disabled in mid-press settles back to rest.
    const float press = fx::spring(ctx, ui::derive_id(base, "press"), on && r.held ? 0.95f : 1.0f);
    const float hover = fx::spring(ctx, ui::derive_id(base, "hover"), on && r.hovered ? 1.0f : 0.0f);
    const ImVec2 c(rect.GetCenter().x, rect.GetCenter().y - 1.5f * hover);
    const ImVec2 half(press * rect.GetWidth() * 0.5f, press * rect.GetHeight() * 0.5f);
    const ImRect drawn(c.x - half.x, c.y - half.y, c.x + half.x, c.y + half.y);
    if (on) {
        // The halo is pushed 6 to 9 down, so it shows mainly beneath the face. Its alpha runs from
        // 70 at rest to 130 at full hover, and the clamp keeps the cast to a byte in range should
        // the spring leave 0..1.
        const float dy = 6.0f + 3.0f * hover;
        const ImRect halo(drawn.Min.x + 4, drawn.Min.y + 4 + dy, drawn.Max.x - 4, drawn.Max.y - 4 + dy);
        const auto alpha = static_cast<std::uint8_t>(std::clamp(70.0f + 60.0f * hover, 0.0f, 255.0f));
        ui::paint_rect(ui, halo, 20.0f, Palette::halo(alpha), TRANSPARENT, 0.0f, 18.0f + 8.0f * hover);
        const float radius = std::max(0.0f, std::min({16.0f, drawn.GetWidth() / 2, drawn.GetHeight() / 2}));
        ui::paint_gradient_rect(ui, drawn, radius, false, [hover](float s) {
            return theme::lerp_color(theme::brand_gradient(0.7f * s), Color::rgb(255, 255, 255), 0.07f * hover);
        });
    } else {
        ui::paint_rect(ui, rect, 16.0f, Color::hex(0x443A62));
    }
    if (r.focused) {
        const ImRect focus(drawn.Min.x - 3, drawn.Min.y - 3, drawn.Max.x + 3, drawn.Max.y + 3);
        ui::paint_rect(ui, focus, 16.0f, TRANSPARENT, Palette::NOTICE, 2.0f);
    }
    if (!label.empty())
        ui::paint_text(ui, ImVec2(drawn.GetCenter().x - ts.x * 0.5f, drawn.GetCenter().y - ts.y * 0.5f), label, style);
    if (on && r.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    return r;
}

// The shared width comes from the widest label, capped by an equal share of the row less its gaps.
// Three labels with 400 available and a gap of 8 get at most (400 - 16) / 3 = 128, even if the
// widest asks for 100 + 44 = 144. The share stops at 72, so a very narrow row overflows.
std::optional<std::size_t> button_row(ui::Ui& ui, std::span<const std::string_view> labels, bool first_enabled) {
    if (labels.empty()) return std::nullopt;
    float widest = 0.0f;
    for (std::string_view l : labels)
        widest = std::max(widest, ui::measure(*ui.ctx, l, ui::Text{14.0f, Palette::TEXT}).x);
    const auto n = static_cast<float>(labels.size());
    const float w = std::min(widest + 44.0f, std::max(72.0f, (ui.available_width() - (n - 1) * ui.spacing.x) / n));
    std::optional<std::size_t> clicked;
    ui::horizontal(ui, [&](ui::Ui& row) {
        for (std::size_t i = 0; i < labels.size(); ++i) {
            const ui::Response r =
                i == 0 ? primary_button_width(row, labels[i], first_enabled, true, w)
                       : toolkit_button(row, labels[i], ImVec2(w, 38.0f), Palette::CONTROL, 16.0f, 14.0f);
            // The loop goes on after a click so that the remaining buttons are still laid out and
            // drawn this frame.
            if (r.clicked) clicked = i;
        }
    });
    return clicked;
}

void field_label(ui::Ui& ui, std::string_view label, std::optional<std::string_view> trailing) {
    ui::Ui row = ui.child(ui::Dir::LeftToRight, ui.available_width(), 0.0f);
    ui::label(row, label, ui::Text{12.5f, Palette::MUTED});
    if (trailing) {
        const float h = row.used_height();
        // The trailing text gets a child reaching from the label's end to the row's right edge,
        // with its cursor on that edge. Its used area is added to the row by hand, since `ui`
        // adopts only the row.
        ui::Ui rest = row.child(ui::Dir::RightToLeft, row.available_width(), h);
        rest.max_rect.Min.x = row.cursor.x;
        rest.max_rect.Max.x = row.max_rect.Max.x;
        rest.cursor.x = rest.max_rect.Max.x;
        ui::label(rest, *trailing, ui::Text{12.5f, Palette::MUTED});
        row.used.Add(rest.used);
    }
    ui.adopt(row);
    ui.space(5.0f);
}

namespace {

// Runs inside InputTextWithHint after an edit; UserData points at text_field's local `limit`,
// which is alive for the whole call.
struct FieldLimit {
    static int on_edit(ImGuiInputTextCallbackData* data) {
        // At most the field's limit in characters: cut at the character boundary.
        const std::size_t limit = *static_cast<const std::size_t*>(data->UserData);
        std::size_t chars = 0;
        for (int i = 0; i < data->BufTextLen; ++i) {
            // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted. With a
            // limit of 2, the bytes 61 C3 A9 62 count at 61 and C3, skip A9 and are cut from 62
            // on. The cut is at the end of the text, so typing into the middle of a full field
            // pushes its last characters out.
            if ((static_cast<unsigned char>(data->Buf[i]) & 0xC0) != 0x80) {
                if (chars == limit) {
                    data->DeleteChars(i, data->BufTextLen - i);
                    break;
                }
                ++chars;
            }
        }
        return 0;
    }
};

}  // namespace

ui::Response text_field(ui::Ui& ui, std::string_view key, std::string_view label, std::string_view hint,
                        SecretText& text, std::size_t max_chars) {
    std::size_t limit = std::min(max_chars, SecretText::MAX_CHARS);
    field_label(ui, label);
    const float w = ui.available_width();
    // This is the font size plus the vertical frame padding pushed below, so the toolkit's frame
    // fills the allocated rectangle; the numbers change together.
    const float h = 14.0f + 2 * 9.0f;
    const ImRect rect = ui.allocate(ImVec2(w, h));
    ImGui::SetCursorScreenPos(rect.Min);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(12, 9));
    ImGui::PushStyleVar(ImGuiStyleVar_Alpha, ImGui::GetStyle().Alpha * ui.opacity);
    ImGui::PushStyleColor(ImGuiCol_TextDisabled, ImGui::ColorConvertU32ToFloat4(Palette::DISABLED.to_draw()));
    ImGui::PushFont(ui::font_for(*ui.ctx, ui::Text{14.0f, Palette::TEXT}));
    ImGui::SetNextItemWidth(w);
    if (!ui.enabled) ImGui::BeginDisabled();
    // The ## prefix keeps the key from being drawn while it still forms the id, so it is the keys
    // of fields that must differ, not their labels.
    const std::string id = "##" + std::string(key);
    const std::string hint_text(hint);
    const bool changed = ImGui::InputTextWithHint(id.c_str(), hint_text.c_str(), text.data(), text.capacity(),
                                                  ImGuiInputTextFlags_Password | ImGuiInputTextFlags_NoUndoRedo |
                                                      ImGuiInputTextFlags_CallbackEdit,
                                                  &FieldLimit::on_edit, &limit);
    if (!ui.enabled) ImGui::EndDisabled();
    ImGui::PopFont();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(2);
    ui::Response r;
    r.rect = rect;
    // These queries describe the last submitted item, so no other item may come between the input
    // and them.
    r.id = ImGui::GetItemID();
    r.hovered = ImGui::IsItemHovered();
    r.held = ImGui::IsItemActive();
    r.focused = ImGui::IsItemFocused();
    r.changed = changed;
    // Without this entry wipe_secret would take the edit state for an ordinary field's and leave
    // it alone.
    ui.ctx->secret_fields.insert(r.id);
    ui::note_widget(ui, r, "text_edit", label);
    ui.space(10.0f);
    return r;
}

// The whole row takes the click, label included. `value` flips after painting, so the switch
// starts to move on the next frame, while the caller already has the new value.
bool check(ui::Ui& ui, bool& value, std::string_view label) {
    ui::Ctx& ctx = *ui.ctx;
    const ui::Text style{13.5f, ui.enabled ? Palette::TEXT : Palette::DISABLED};
    const float wrap = std::max(ui.available_width() - 44.0f - 14.0f, 40.0f);
    const ImVec2 ts = ui::measure(ctx, label, style, wrap);
    const float h = std::max(ts.y, 26.0f);
    const ImRect rect = ui.allocate(ImVec2(ui.available_width(), h));
    const std::string id_text(label);
    ui::Response r = ui.interact(rect, ImGui::GetID(id_text.c_str()), ui::Sense::Click);

    const ImRect track(rect.Max.x - 44.0f, rect.Min.y + (h - 26.0f) / 2, rect.Max.x,
                       rect.Min.y + (h - 26.0f) / 2 + 26.0f);
    const float s = fx::spring(ctx, ui::derive_id(r.id, "knob"), value ? 1.0f : 0.0f);
    Color fill = Palette::SURFACE;
    if (ui.enabled)
        fill = theme::lerp_color(r.hovered ? Palette::HOVER : Palette::SURFACE, Palette::SUCCESS,
                                 std::clamp(s, 0.0f, 1.0f));
    ui::paint_rect(ui, track, 13.0f, fill, value ? TRANSPARENT : Color::hex(0xF6F2FF, 30), 1.0f);
    // The knob's centre travels from 13 to 31 across the 44 wide track, leaving 2.5 beyond the
    // knob at either end. While held it widens to a half width of 13 and reaches the track's edge.
    const float half_w = r.held ? 13.0f : 10.5f;
    const ImVec2 kc(track.Min.x + 13.0f + 18.0f * s, track.GetCenter().y);
    const ImRect knob(kc.x - half_w, kc.y - 10.5f, kc.x + half_w, kc.y + 10.5f);
    ui::paint_rect(ui, ImRect(knob.Min.x, knob.Min.y + 2, knob.Max.x, knob.Max.y + 2), 10.5f,
                   Color::premultiplied(0, 0, 0, 70), TRANSPARENT, 0.0f, 6.0f);
    ui::paint_rect(ui, knob, 10.5f, ui.enabled ? Color::rgb(255, 255, 255) : Palette::DISABLED);
    if (r.focused)
        ui::paint_rect(ui, ImRect(track.Min.x - 3, track.Min.y - 3, track.Max.x + 3, track.Max.y + 3), 16.0f,
                       TRANSPARENT, Palette::NOTICE, 2.0f);
    ui::paint_text(ui, ImVec2(rect.Min.x, rect.GetCenter().y - ts.y / 2), label, style, wrap);
    if (ui.enabled && r.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    if (r.clicked) {
        value = !value;
        r.changed = true;
    }
    ui::note_widget(ui, r, "checkbox", label, value);
    return r.clicked;
}

// The selection belongs to the caller: a click goes out as an index, for the selected option too,
// and the knob slides once that index comes back in as `selected`.
std::optional<std::size_t> segmented(ui::Ui& ui, std::string_view key, std::span<const std::string_view> options,
                                     std::size_t selected) {
    if (options.empty()) return std::nullopt;
    ui::Ctx& ctx = *ui.ctx;
    float widest = 0.0f;
    for (std::string_view o : options) widest = std::max(widest, ui::measure(ctx, o, ui::Text{12.5f, Palette::TEXT}).x);
    const auto n = static_cast<float>(options.size());
    // The 8 is a padding of 4 at both ends. With 308 available, three options get at most 100
    // each, so a widest label of 80, which asks for 114, yields cells of 100.
    const float seg = std::min(widest + 34.0f, std::max((ui.available_width() - 8.0f) / n, 56.0f));
    const ImRect area = ui.allocate(ImVec2(n * seg + 8.0f, 38.0f));
    const ImGuiID base = ui::make_id("segmented-knob", key);
    ui.interact(area, base, ui::Sense::Hover);
    ui::paint_rect(ui, area, 16.0f, Palette::CARD);
    const std::size_t last = options.size() - 1;
    // The spring runs over the offset from the first cell. An index past the end counts as the
    // last option, here and in the loop.
    const float offset = fx::spring(ctx, base, static_cast<float>(std::min(selected, last)) * seg);
    const ImRect knob(area.Min.x + 4 + offset, area.Min.y + 4, area.Min.x + 4 + offset + seg, area.Max.y - 4);
    ui::paint_rect(ui, ImRect(knob.Min.x, knob.Min.y + 2, knob.Max.x, knob.Max.y + 2), 12.0f, Color::hex(0x251C3A, 90),
                   TRANSPARENT, 0.0f, 8.0f);
    ui::paint_rect(ui, knob, 12.0f, Palette::CONTROL, Palette::halo(40), 1.0f);
    std::optional<std::size_t> clicked;
    for (std::size_t i = 0; i < options.size(); ++i) {
        const float x = area.Min.x + 4 + static_cast<float>(i) * seg;
        const ImRect cell(x, knob.Min.y, x + seg, knob.Max.y);
        const ui::Response r =
            ui.interact(cell, ui::derive_id(ui::make_id("segmented", key), std::to_string(i)), ui::Sense::Click);
        const bool is_selected = i == std::min(selected, last);
        if (r.hovered && !is_selected) {
            ui::paint_rect(ui, cell, 12.0f, Palette::CONTROL_HOVER);
            ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        }
        if (r.focused) ui::paint_rect(ui, cell, 12.0f, TRANSPARENT, Palette::NOTICE, 2.0f);
        const ui::Text style{12.5f, is_selected ? Palette::TEXT : Palette::MUTED};
        const ImVec2 ts = ui::measure(ctx, options[i], style);
        ui::paint_text(ui, ImVec2(cell.GetCenter().x - ts.x / 2, cell.GetCenter().y - ts.y / 2), options[i], style);
        ui::note_widget(ui, r, "selectable", options[i], is_selected);
        if (r.clicked) clicked = i;
    }
    return clicked;
}

}  // namespace core::widgets

namespace core::views {

// The stored index is clamped to the options offered now and written back on each call, so a
// stored 5 with three options becomes 2 for good. A click is already in the returned value, so the
// page can switch in the same frame. With no options it stores and returns 0.
std::size_t workspace_switch(ui::Ui& ui, std::string_view page_key, std::span<const std::string_view> options) {
    const ImGuiID id = ui::make_id("page-workspace", page_key);
    std::uint32_t index = 0;
    if (const std::uint32_t* stored = ui.ctx->memory.get<std::uint32_t>(id)) index = *stored;
    std::size_t sel = options.empty() ? 0 : std::min<std::size_t>(index, options.size() - 1);
    if (auto c = widgets::segmented(ui, page_key, options, sel)) sel = *c;
    ui.ctx->memory.put(id, static_cast<std::uint32_t>(sel));
    ui.space(16.0f);
    return sel;
}

}  // namespace core::views
