// The Vault gate: the full-window screen while the Vault is locked, failed
// or busy. A header strip with the network and the node's progress, then
// the Vault card in a narrow scrolling column.
#include <array>
#include <string>
#include <utility>

#include "core/app/app.h"
#include "core/theme/palette.h"
#include "core/widgets/cards.h"
#include "core/widgets/format.h"

namespace core {

void App::vault_gate(ui::Ctx& ctx, ui::Ui& ui) {
    const Color dim = Color::hex(0xC8BCDB);
    std::string chain = "Reading the chain";
    Color chain_colour = dim;
    if (status && status->tip_height != 0) {
        chain = "Chain height " + widgets::format_int(status->tip_height);
        chain_colour = Color::hex(0x4AE0A8);
    }
    const std::uint64_t peer_count = status ? status->live_peers : 0;
    const std::string peers_text = std::to_string(peer_count) + " peers";
    const std::array<std::pair<std::string_view, Color>, 3> badges = {{
        {chain, chain_colour},
        {peers_text, peer_count != 0 ? Color::hex(0xD4C9E4) : dim},
        {"2.0.1", dim},
    }};
    widgets::screen_header(ui, types::fmt(network), badges);
    ui.space(36.0f);
    widgets::narrow_column(ui, [&](ui::Ui& col) { show_vault_settings(ctx, col); });
}

}  // namespace core
