/*
 * Draws the peer part of the network page from one node status snapshot, from the connection
 * heading and globe down to the handshake versions. peer_panel lays out the sections in order and
 * hands each the same live count, so the dot, the figures and the texts agree within a frame. The
 * snapshot may be null, which reads as no peers and zero figures. The typed address and the
 * pending add live in App, and a new peer goes out through App::add_peer; the drawing code keeps
 * nothing between frames.
 */
#include <algorithm>
#include <map>
#include <optional>
#include <string>

#include "core/fx/peer_globe.h"
#include "core/pages/network.h"
#include "core/shell/notices.h"
#include "core/theme/palette.h"
#include "core/widgets/format.h"
#include "core/widgets/rows.h"
#include "node/status.h"
#include "types/utf8.h"

namespace core::views {

namespace {

const Color AMBER = Color::hex(0xFFC85C);
constexpr std::size_t KNOWN_PEERS_SHOWN = 12;

// The circle is 8 px wide in a 10 px slot, which leaves 1 px free on each side.
void filled_dot(ui::Ui& ui, Color colour) {
    const ImRect slot = ui.allocate(ImVec2(10.0f, 10.0f));
    ui::paint_circle(ui, slot.GetCenter(), 4.0f, colour);
}

// The rounded Connect button; it says what it waits for meanwhile.
ui::Response pill_button(ui::Ui& ui, std::string_view label, bool enabled) {
    const ui::Text style{14.0f, enabled ? Palette::TEXT : Palette::DISABLED};
    const ImVec2 ts = ui::measure(*ui.ctx, label, style);
    // The height has a floor of 34 px: text 14 px high would need 30 and gets 34, text 20 px high
    // gets 36.
    const ImRect rect = ui.allocate(ImVec2(ts.x + 2 * ui::BUTTON_PAD_X, std::max(34.0f, ts.y + 2 * 8.0f)));
    const bool saved = ui.enabled;
    // The button's own state is combined with that of the surrounding ui for this one call and
    // restored right after. A button in a disabled ui therefore stays disabled even when the
    // caller passes true.
    ui.enabled = saved && enabled;
    // The id does not depend on the label, so it stays the same widget when the text changes from
    // Connect to Resolving. A second pill in the same ui would share this id.
    ui::Response r = ui.interact(rect, ui::make_id("peer-connect", "button"), ui::Sense::Click);
    ui.enabled = saved;
    ui::note_widget(ui, r, "button", label);
    ui::paint_rect(ui, rect, 999.0f, Color::hex(0x463C65, 232));
    ui::paint_text(ui, ImVec2(rect.GetCenter().x - ts.x / 2, rect.GetCenter().y - ts.y / 2), label, style);
    return r;
}

}  // namespace

// Live peers win over the loading state, so a node that still loads but has one peer reads
// "Connected to 1 peer". A null snapshot counts as disconnected.
std::string peer_heading(std::uint64_t live_peers, const node::StatusSnap* snap) {
    if (live_peers > 0) return "Connected to " + std::to_string(live_peers) + " peer" + (live_peers == 1 ? "" : "s");
    if (snap != nullptr && snap->loading) return "No peers — chain still loading";
    return "No peers — disconnected";
}

// Adds up the counts of agents that share the text after their last slash: "x/1.0" twice and
// "y/1.0" once give "3× 1.0". An agent without a slash is kept whole. The map orders versions as
// text, so "1.10" comes before "1.9".
std::string versions_line(const std::map<std::string, std::string>& agents) {
    std::map<std::string, std::uint64_t> by_version;
    for (const auto& [agent, count] : node::peer_version_counts(agents)) {
        const std::size_t slash = agent.rfind('/');
        by_version[slash == std::string::npos ? agent : agent.substr(slash + 1)] += count;
    }
    if (by_version.empty()) return "No handshake versions yet";
    std::string out;
    for (const auto& [version, count] : by_version) {
        if (!out.empty()) out += " · ";
        out += std::to_string(count) + "× " + version;
    }
    return out;
}

void peer_status_row(std::uint64_t live_peers, const node::StatusSnap* snap, ui::Ui& ui) {
    ui::horizontal(ui, [&](ui::Ui& row) {
        filled_dot(row, live_peers > 0 ? Palette::SUCCESS : AMBER);
        // The row puts its own spacing between items, so that is subtracted to leave 6 px in all.
        row.space(6.0f - row.spacing.x);
        ui::label(row, peer_heading(live_peers, snap), ui::Text{20.0f, Palette::TEXT, ui::Family::Proportional, true});
    });
}

void add_peer_row(App& app, ui::Ctx& ctx, ui::Ui& ui) {
    ui::horizontal(ui, [&](ui::Ui& row) {
        // A non-null peer_adding marks an add in progress. It is read before the widgets are
        // drawn, and while it is set neither Enter nor a click can start a second one.
        const bool busy = app.peer_adding != nullptr;
        const bool enter = line_field(row, "peer-input", app.peer_input, "host:port", 280.0f, ui::Family::Proportional);
        const bool filled = !types::trim_white_space(app.peer_input).empty();
        const bool clicked = pill_button(row, busy ? "Resolving…" : "Connect", filled && !busy).clicked;
        if ((enter || clicked) && !busy) app.add_peer(ctx);
    });
}

void known_peer_row(std::string_view addr, ui::Ui& ui) {
    // A list row, not a control: only as high as its text.
    ui::Ui row = ui.child(ui::Dir::LeftToRight, ui.available_width(), 16.0f);
    filled_dot(row, Palette::SUCCESS);
    row.space(4.0f - row.spacing.x);
    ui::label(row, addr, ui::Text{12.0f, Palette::TEXT, ui::Family::Monospace});
    ui.adopt(row);
}

void peer_panel(const node::StatusSnap* snap, App& app, ui::Ctx& ctx, ui::Ui& ui) {
    ui.set_width(ui.available_width());
    // With no snapshot the count is zero, and the rest of the panel still draws with amber and
    // muted values.
    const std::uint64_t live = snap != nullptr ? snap->live_peers : 0;
    peer_status_row(live, snap, ui);
    ui.space(4.0f);
    const float width = ui.available_width();
    const ImRect region = ui.allocate(ImVec2(width, fx::GLOBE_HEIGHT));
    // The region is reserved and its pointer response taken first, because the globe needs both as
    // inputs to draw.
    const ui::Response drag = ui.interact(region, ui::make_id("peer-globe", "region"), ui::Sense::Click);
    fx::peer_globe(ui, region, drag, live, snap != nullptr ? snap->reachable_nodes : 0);
    ui.space(10.0f);

    const bool tor = snap != nullptr && snap->tor_proxy;
    const std::string peers_text = std::to_string(live);
    const std::string tip_text = widgets::format_int(snap != nullptr ? snap->tip_height : 0);
    const std::uint16_t port = listen_port(app);
    // Used by the LISTEN figure and by the forwarding hint below, so both name the same port.
    const std::string port_text = std::to_string(port);
    widgets::metric_grid(ui, {{
                                 {"PEERS", peers_text, live > 0 ? Palette::SUCCESS : AMBER},
                                 {"TIP", tip_text, Palette::TEXT},
                                 {"TOR", tor ? "on" : "off", tor ? Palette::SUCCESS : Palette::DISABLED},
                                 {"LISTEN", port_text, Palette::MUTED},
                             }});
    if (const std::optional<std::string> reason = peers_zero_reason(app, live, snap != nullptr ? snap->blocks : 0)) {
        ui.space(8.0f);
        ui::label(ui, *reason, ui::Text{12.0f, Palette::MUTED}, true);
    }

    ui.space(10.0f);
    ui::label(ui, "Add a peer", ui::Text{12.0f, Palette::MUTED});
    ui.space(5.0f);
    add_peer_row(app, ctx, ui);
    ui.space(6.0f);
    ui::label(ui,
              "Live sockets: " + std::to_string(live) + ". Others reach you on port " + port_text +
                  ". Forward it to accept incoming connections. Outbound to a seed is enough to stay on the tip — you "
                  "do not have to be dialable. Transactions leave this node as a Dandelion stem (one random hop), not "
                  "a broadcast.",
              ui::Text{11.0f, Palette::MUTED}, true);

    // Both the heading and the list are left out when there is no peer view or it has no targets.
    if (app.peers && !app.peers->dial_targets.empty()) {
        ui.space(14.0f);
        ui::label(ui, "Known peers", ui::Text{12.0f, Palette::MUTED});
        ui.space(6.0f);
        // The peer view keeps them ascending by bytes already.
        const auto& targets = app.peers->dial_targets;
        // The tighter spacing is for the address rows only; without the restore the sections below
        // would be packed at 4 px too.
        const ImVec2 spacing = ui.spacing;
        ui.spacing.y = 4.0f;
        // The bound keeps short lists in range: 3 targets draw 3 rows, 40 draw the first 12.
        for (std::size_t i = 0; i < std::min(targets.size(), KNOWN_PEERS_SHOWN); ++i) known_peer_row(targets[i], ui);
        ui.spacing = spacing;
    }

    ui.space(14.0f);
    ui::label(ui, "Peer versions", ui::Text{12.0f, Palette::MUTED});
    ui.space(4.0f);
    // Stands in for the map of a missing snapshot, which makes the line read "No handshake
    // versions yet".
    const std::map<std::string, std::string> none;
    // The colour follows the live count and not the map, so versions still held with no live peer
    // appear dimmed.
    ui::label(ui, versions_line(snap != nullptr ? snap->peer_versions : none),
              ui::Text{12.0f, live > 0 ? Palette::TEXT : Palette::DISABLED}, true);
    ui::label(ui, "Self-reported in the handshake — not verified. Only the wire version is enforced.",
              ui::Text{10.5f, Palette::MUTED}, true);
}

}  // namespace core::views
