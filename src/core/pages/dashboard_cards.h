// The four cards under the dashboard hero, and the history row the
// activity card draws. The page computes the figures; the cards lay them
// out. Nothing here locks anything: the wallet comes from the published view.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/app/app.h"
#include "core/theme/color.h"
#include "core/ui/ui.h"
#include "wallet/wallet_file.h"

namespace core::views {

// Rows the activity card shows at most.
inline constexpr std::size_t RECENT_ROWS = 6;

void node_card(ui::Ui& ui, std::uint64_t blocks, std::uint64_t live_peers, std::uint64_t mempool,
               std::uint64_t difficulty);

// One ready text and its colour.
struct Figure {
    std::string text;
    Color colour;
};
void hashrate_card(ui::Ui& ui, const Figure& last_block, std::string_view network_hash, const Figure& share,
                   const Figure& next_unlock);

// The newest history rows of the published view, with the shortcuts to the
// Activity and Receive pages (taken from the next frame on).
void recent_activity_card(App& app, ui::Ui& ui);

// What the supply card shows: nothing checked yet (no status), the chain
// still loading, or the figures of a loaded chain.
struct SupplyFigures {
    std::uint64_t minted = 0;
    std::uint64_t burned = 0;
    bool proof_ok = false;
};
enum class SupplyStage : std::uint8_t { Unknown, Loading, Loaded };
void supply_card(ui::Ui& ui, SupplyStage stage, const SupplyFigures& figures);
void supply_proof_row(ui::Ui& ui, bool ok);

}  // namespace core::views
