// The Network page: the peer panel with its globe, the privacy card with
// the proxy row, and the chain and ledger cards. It reads the node through
// the polled status snapshot and peer view only; adding a peer and
// changing the proxy go to the node on one-shot threads (App::add_peer,
// App::apply_proxy).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/app/app.h"
#include "core/theme/color.h"

namespace core::views {

inline constexpr std::string_view PRIVACY_DEFAULT_NOTE =
    "Tor is the default (127.0.0.1:9050). If Tor is down, dials fall back to clearnet and this meter goes off. Type "
    "off to disable. .onion seeds never fall back.";

// "Connected to 1 peer", "… 2 peers", or why there are none.
std::string peer_heading(std::uint64_t live_peers, const node::StatusSnap* snap);
// Peer versions from the address → agent table: the text after each
// agent's last "/", counts summed per version, ascending by bytes:
// "1× 10 · 4× 2". "No handshake versions yet" without any.
std::string versions_line(const std::map<std::string, std::string>& agents);
// The port others reach this node on: the peer view's, else the
// network's default.
std::uint16_t listen_port(const App& app);
// The privacy card's note for the proxy in force.
std::string privacy_note(const App& app);
// The chain card's result line and its colour.
std::pair<std::string, Color> chain_check_line(const app::ChainCheck& check);

void peer_panel(const node::StatusSnap* snap, App& app, ui::Ctx& ctx, ui::Ui& ui);
void peer_status_row(std::uint64_t live_peers, const node::StatusSnap* snap, ui::Ui& ui);
void add_peer_row(App& app, ui::Ctx& ctx, ui::Ui& ui);
void known_peer_row(std::string_view addr, ui::Ui& ui);
void chain_card(App& app, const node::StatusSnap* snap, ui::Ctx& ctx, ui::Ui& ui);
void ledger_state_card(const node::StatusSnap* snap, ui::Ui& ui);
void proxy_row(App& app, ui::Ctx& ctx, ui::Ui& ui);

// A single-line text field over `text` (at most 255 bytes kept); true in
// the frame Enter ended the edit.
bool line_field(ui::Ui& ui, std::string_view key, std::string& text, std::string_view hint, float width,
                ui::Family family);

}  // namespace core::views
