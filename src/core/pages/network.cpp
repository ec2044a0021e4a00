/*
 * Lays out the network page and holds its privacy card, along with the text field and port lookup
 * that other cards use. Each frame network() copies the status snapshot once and hands a pointer
 * to it down through nested card callbacks. That pointer may be null, so the cards have to cope
 * with no status. The privacy note comes from the peer view instead, so it can describe an
 * explicit proxy without a snapshot.
 */
#include "core/pages/network.h"

#include <algorithm>
#include <array>
#include <optional>

#include "core/shell/router.h"
#include "core/theme/palette.h"
#include "core/widgets/cards.h"
#include "core/widgets/rows.h"
#include "node/config.h"

namespace core::views {

namespace {

// Longer texts are no address or proxy anyone types.
constexpr std::size_t FIELD_BYTES = 256;

void privacy_card(App& app, const node::StatusSnap* snap, ui::Ctx& ctx, ui::Ui& ui) {
    widgets::kicker(ui, "Network privacy");
    ui.space(10.0f);
    ui::label(ui,
              "Outbound connections can go through Tor. Your ISP then sees only a SOCKS handshake, not which seed "
              "you dial. Destination hostnames are not resolved locally.",
              ui::Text{12.0f, Palette::MUTED}, true);
    ui.space(10.0f);
    // Without a snapshot the meter reads "off", the same as a node that reports no proxy.
    const bool tor = snap != nullptr && snap->tor_proxy;
    widgets::kv(ui, "SOCKS5 / Tor", widgets::Rich(tor ? "on" : "off").in(tor ? Palette::SUCCESS : Palette::DISABLED));
    widgets::kv(ui, "Tx relay", "Dandelion stem / fluff");
    ui.space(8.0f);
    ui::horizontal(ui, [&](ui::Ui& row) { proxy_row(app, ctx, row); });
    ui.space(6.0f);
    ui::label(ui, privacy_note(app), ui::Text{11.0f, Palette::MUTED}, true);
}

}  // namespace

// Reserves the rectangle in the page's own layout, then places an ImGui input exactly over it.
// Style and font are pushed for this one widget and must be popped in matching numbers, here two
// style variables, one colour and one font.
bool line_field(ui::Ui& ui, std::string_view key, std::string& text, std::string_view hint, float width,
                ui::Family family) {
    const ui::Text style{14.0f, Palette::TEXT, family};
    const ImRect rect = ui.allocate(ImVec2(width, style.size + 2 * 8.0f));
    ImGui::SetCursorScreenPos(rect.Min);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(14.0f, 8.0f));
    ImGui::PushStyleVar(ImGuiStyleVar_Alpha, ImGui::GetStyle().Alpha * ui.opacity);
    ImGui::PushStyleColor(ImGuiCol_TextDisabled, ImGui::ColorConvertU32ToFloat4(Palette::DISABLED.to_draw()));
    ImGui::PushFont(ui::font_for(*ui.ctx, style));
    ImGui::SetNextItemWidth(width);
    std::array<char, FIELD_BYTES> buf{};
    // copy() writes no terminator; the zeroed buffer and the byte held back supply it. A text of
    // 300 bytes is cut to 255.
    text.copy(buf.data(), std::min(text.size(), buf.size() - 1));
    // ImGui hides what follows "##" but still hashes it, so the key gives the field its identity
    // without a label.
    const std::string id = "##" + std::string(key);
    const std::string hint_text(hint);
    const bool enter = ImGui::InputTextWithHint(id.c_str(), hint_text.c_str(), buf.data(), buf.size(),
                                                ImGuiInputTextFlags_EnterReturnsTrue);
    // Written back on each call, not just on Enter, so the caller's string follows the typing.
    text = buf.data();
    ImGui::PopFont();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(2);
    ui::Response r;
    r.rect = rect;
    // These queries describe the last ImGui item, so no other item may come between the input and
    // them.
    r.id = ImGui::GetItemID();
    r.hovered = ImGui::IsItemHovered();
    r.held = ImGui::IsItemActive();
    r.focused = ImGui::IsItemFocused();
    ui::note_widget(ui, r, "text_edit", key);
    return enter;
}

// A reported port of 0 counts as none and falls through to the base port plus the network's index.
std::uint16_t listen_port(const App& app) {
    if (app.peers && app.peers->listen_port != 0) return app.peers->listen_port;
    return static_cast<std::uint16_t>(node::kP2pPortBase + types::index(app.network));
}

std::string privacy_note(const App& app) {
    // A proxy the user chose is never bypassed; only the built-in default
    // lets a dial go direct when nothing listens there.
    if (app.peers && app.peers->proxy && app.peers->proxy->explicit_setting) {
        return "Dials go only through " + app.peers->proxy->endpoint +
               "; if it is down they fail, they never fall back to clearnet. Type off to disable.";
    }
    return std::string(PRIVACY_DEFAULT_NOTE);
}

void network(App& app, ui::Ctx& ctx, ui::Ui& ui) {
    // One copy per frame: every block sees the same snapshot.
    const std::optional<node::StatusSnap> copy = app.status;
    // Points into the local copy, so it must not be kept beyond this call.
    const node::StatusSnap* snap = copy ? &*copy : nullptr;
    widgets::card(ui, [&](ui::Ui& c) { peer_panel(snap, app, ctx, c); });
    ui.space(14.0f);
    widgets::card(ui, [&](ui::Ui& c) { privacy_card(app, snap, ctx, c); });
    ui.space(24.0f);
    widgets::paired_cards(
        ui, "row-3101",
        [&](ui::Ui& col) { widgets::titled_card(col, "Chain", [&](ui::Ui& c) { chain_card(app, snap, ctx, c); }); },
        [&](ui::Ui& col) {
            widgets::titled_card(col, "Ledger state", [&](ui::Ui& c) { ledger_state_card(snap, c); });
        });
}

}  // namespace core::views
