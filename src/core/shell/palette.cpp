/*
 * Builds the command list, narrows it by the typed text, draws it as a front window and carries
 * out the chosen entry. An engaged App::palette_query means the palette is open, and
 * App::palette_selected is the highlighted row. Each frame takes the query out first and puts it
 * back at the end only if nothing was chosen and Escape was not pressed, so closing is simply not
 * restoring it. Keys are read before the rows are drawn, a click on a row then overrides them, and
 * the command runs once the window has ended.
 */
#include "core/shell/palette.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>

#include "core/shell/front.h"
#include "core/theme/palette.h"
#include "core/theme/theme.h"

namespace core::shell {

// Works on Unicode text rather than bytes, so accented letters fold too. The root locale keeps the
// result independent of the user's language; Turkish rules, for one, would turn "I" into a dotless
// letter. The length is clamped because ICU takes it as a signed 32-bit number.
std::string lower_case(std::string_view utf8) {
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(utf8.data(), static_cast<std::int32_t>(std::min<std::size_t>(utf8.size(), INT32_MAX))));
    text.toLower(icu::Locale::getRoot());
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Pages come first, then the three actions. The mining and motion labels name what a choice would
// do now, so the list has to be rebuilt when either state changes; draw_palette does so each
// frame.
std::vector<Command> palette_commands(const App& app, bool mining) {
    std::vector<Command> out;
    out.reserve(PAGES.size() + 3);
    for (const auto& row : PAGES) out.push_back(Command{"Go to " + std::string(row.name), row.page, Quick::None});
    out.push_back(Command{mining ? "Stop mining" : "Start mining", std::nullopt, Quick::ToggleMining});
    out.push_back(Command{"Lock wallet", std::nullopt, Quick::Lock});
    out.push_back(
        Command{app.reduce_motion ? "Turn animations back on" : "Reduce motion", std::nullopt, Quick::ToggleMotion});
    return out;
}

// Keeps the commands whose label contains the query, ignoring case, in their original order: "MIN"
// finds "Start mining". An empty query keeps the whole list.
std::vector<Command> filter_commands(std::vector<Command> commands, std::string_view query) {
    if (query.empty()) return commands;
    const std::string needle = lower_case(query);
    std::erase_if(commands, [&](const Command& c) { return lower_case(c.label).find(needle) == std::string::npos; });
    return commands;
}

// Relies on the numeric order of Page: the value 0 gives "Ctrl+1". Reordering the enum changes the
// hints.
std::string page_hint(Page page) { return "Ctrl+" + std::to_string(static_cast<int>(page) + 1); }

namespace {

constexpr float WIDTH = 540.0f;
constexpr float MARGIN = 10.0f;
constexpr float ENTRY_H = 36.0f;

// Longer queries match nothing anyway.
constexpr std::size_t QUERY_BYTES = 256;

void query_field(ui::Ui& ui, std::string& query) {
    const ui::Text style{17.0f, Palette::TEXT};
    const float h = style.size + 2 * MARGIN;
    const ImRect rect = ui.allocate(ImVec2(500.0f, h));
    ImGui::SetCursorScreenPos(rect.Min);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(MARGIN, MARGIN));
    ImGui::PushStyleColor(ImGuiCol_TextDisabled, ImGui::ColorConvertU32ToFloat4(Palette::DISABLED.to_draw()));
    ImGui::PushFont(ui::font_for(*ui.ctx, style));
    ImGui::SetNextItemWidth(rect.GetWidth());
    // Typing always goes to the query, except while the pointer is down: a
    // focus request then would take the press from the entry under it.
    if (!ImGui::IsMouseDown(ImGuiMouseButton_Left)) ImGui::SetKeyboardFocusHere();
    std::array<char, QUERY_BYTES> buf{};
    // One byte is held back so that the zeroed buffer stays terminated; at most 255 bytes of the
    // query reach the field. The query itself is overwritten only when ImGui reports an edit.
    query.copy(buf.data(), std::min(query.size(), buf.size() - 1));
    if (ImGui::InputTextWithHint("##palette-query", "Go to, or do…", buf.data(), buf.size())) query = buf.data();
    ImGui::PopFont();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar();
    ui::Response r;
    r.rect = rect;
    // ImGui drew this field itself, so the response is put together from its last item. Nothing
    // that submits another item may come between the input and these calls.
    r.id = ImGui::GetItemID();
    r.focused = ImGui::IsItemFocused();
    ui::note_widget(ui, r, "text_edit", "palette query");
}

// The false turns off key repeat: holding an arrow moves the selection by one row only.
bool pressed(ImGuiKey key) { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(key), false); }

void draw_palette(App& app, ui::Ctx& ctx) {
    auto& palette_query = app.palette_query;
    auto& node_ops = app.node_ops;
    auto& status = app.status;
    if (!palette_query) return;
    std::string query = std::move(*palette_query);
    // A moved-from string would still leave the optional engaged, so it is reset explicitly to
    // mark the palette closed.
    palette_query.reset();

    const bool node = static_cast<bool>(node_ops.set_mining);
    const bool mining = node && status && status->mining;
    // Filters by the text as it stood when the frame began; what is typed into the field below
    // takes effect in the next frame.
    const auto commands = filter_commands(palette_commands(app, mining), query);
    std::size_t& sel = app.palette_selected;
    // Typing can shorten the list under the selection: row 7 becomes row 2 when three commands
    // remain. An empty list gives 0, and the bounds tests below then keep Enter from choosing
    // anything.
    sel = commands.empty() ? 0 : std::min(sel, commands.size() - 1);

    std::optional<std::size_t> chosen;
    if (pressed(ImGuiKey_UpArrow) && sel > 0) --sel;
    if (pressed(ImGuiKey_DownArrow) && sel + 1 < commands.size()) ++sel;
    if (pressed(ImGuiKey_Enter) && sel < commands.size()) chosen = sel;
    const bool escape = pressed(ImGuiKey_Escape);

    const ImVec2 screen = ctx.screen_size();
    // Centred 20 units right of the screen's middle: on a width of 1240 the window starts at 370
    // instead of 350.
    const ImVec2 origin((screen.x + 40.0f) / 2 - WIDTH / 2, 110.0f);
    ImGuiWindow* window =
        begin_front("##command-palette", origin, ImVec2(WIDTH, 0.0f), ImGuiWindowFlags_AlwaysAutoResize);

    // The frame behind the content: its height is known only afterwards.
    ui::Ui ui(ctx, window->DrawList, ImRect(origin, ImVec2(origin.x + WIDTH, origin.y + screen.y)));
    ui::ShapeSlot frame;
    frame.open(window->DrawList);
    ui.cursor = ImVec2(origin.x + MARGIN, origin.y + MARGIN);
    ui.max_rect = ImRect(ui.cursor, ImVec2(origin.x + WIDTH - MARGIN, origin.y + screen.y));
    ui.spacing = ImVec2(0, 0);
    query_field(ui, query);
    ui.space(6.0f);
    if (commands.empty()) {
        ui::label(ui, "Nothing matches.", ui::Text{14.0f, Palette::DISABLED});
    }
    for (std::size_t i = 0; i < commands.size(); ++i) {
        const auto& c = commands[i];
        const ImRect rect = ui.allocate(ImVec2(WIDTH - 2 * MARGIN, ENTRY_H));
        ui::Response r = ui.interact(rect, ui::make_id("palette-entry", c.label), ui::Sense::Click);
        // The pointer wins over the arrow keys as long as it rests on a row, since this runs after
        // they were read.
        if (r.hovered) sel = i;
        if (r.clicked) chosen = i;
        const bool selected = i == sel;
        if (selected) {
            const float radius = std::min({10.0f, rect.GetWidth() / 2, rect.GetHeight() / 2});
            ui::paint_gradient_rect(ui, rect, radius, false, [](float s) { return theme::hero_gradient(s * 0.5f); });
        }
        const ui::Text style{14.0f, selected ? Color::rgb(255, 255, 255) : Palette::MUTED};
        const ImVec2 ts = ui::measure(ctx, c.label, style);
        ui::paint_text(ui, ImVec2(rect.Min.x + 14.0f, rect.GetCenter().y - ts.y / 2), c.label, style);
        if (c.page) {
            const std::string hint = page_hint(*c.page);
            const ui::Text hint_style{12.0f, Palette::DISABLED};
            const ImVec2 hs = ui::measure(ctx, hint, hint_style);
            ui::paint_text(ui, ImVec2(rect.Max.x - 14.0f - hs.x, rect.GetCenter().y - hs.y / 2), hint, hint_style);
        }
        ui::note_widget(ui, r, "selectable", c.label, selected);
    }
    frame.begin_fill();
    // The height comes from what the rows used, plus the bottom margin, so this can be computed
    // only after the loop.
    const ImRect box(origin, ImVec2(origin.x + WIDTH, ui.used.Max.y + MARGIN));
    // The shadow, shifted 24 down, has to be painted before the box, which covers its middle.
    ui::paint_rect(ui, ImRect(box.Min.x, box.Min.y + 24.0f, box.Max.x, box.Max.y + 24.0f), 20.0f,
                   Color::unmultiplied(0, 0, 0, 170), TRANSPARENT, 0.0f, 60.0f);
    ui::paint_rect(ui, box, 20.0f, Color::hex(0x3C3258), Color::hex(0x806D9E, 90), 1.0f);
    frame.close();
    // The rows were painted straight into the draw list, so this tells ImGui how large the content
    // is and the window can size itself to it.
    ImGui::Dummy(ImVec2(WIDTH, box.GetHeight()));
    ImGui::End();

    // The active text field keeps its own copy of the query; releasing it lets the next opening
    // start empty.
    if (chosen || escape) ImGui::ClearActiveID();
    if (chosen) {
        const auto& c = commands[*chosen];
        sel = 0;
        if (c.page) {
            app.go_to(*c.page);
        } else if (c.quick == Quick::ToggleMining) {
            // The entry is listed even without a node; choosing it then just closes the palette.
            // The result of the call is dropped on purpose.
            if (node) (void)node_ops.set_mining(!mining);
        } else if (c.quick == Quick::Lock) {
            // Only raises a request; the wallet is not locked from inside this drawing code.
            app.lock_requested = true;
        } else if (c.quick == Quick::ToggleMotion) {
            app.set_reduce_motion(!app.reduce_motion);
        }
        return;
    }
    if (escape) {
        sel = 0;
        return;
    }
    // Reached only when the palette stays open; the returns above leave the query empty, which
    // closes it.
    palette_query = std::move(query);
}

}  // namespace

}  // namespace core::shell

namespace core {

void App::palette_window(ui::Ctx& ctx) { shell::draw_palette(*this, ctx); }

}  // namespace core
