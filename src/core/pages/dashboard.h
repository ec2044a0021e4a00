// The home page: the chain-loading panel, the dead-branch notice, the backup
// reminder, the hero with the spendable balance and the Send and Receive
// buttons, the status lines and the four cards.
//
// It reads the wallet only from the published view and the node only from
// the polled status, so a job holding the wallet session or the node lock
// never stalls a frame; while a job runs the view keeps its last values.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/app/app.h"
#include "core/pages/dashboard_cards.h"
#include "core/ui/ui.h"
#include "core/wallet_state/view.h"
#include "node/status.h"
#include "types/network.h"

namespace core::views {

// Seconds per block the network aims for.
inline constexpr double BLOCK_TARGET_SECONDS = 15.0;
inline constexpr std::string_view BACKUP_TITLE = "Write down the 24 words";

// The page, drawn by the router for Page::Dashboard.
void dashboard(App& app, ui::Ui& ui);

// --- texts ------------------------------------------------------------------

// "a minute" below 90 s, whole minutes below 5400 s, else tenths of hours.
std::string eta_duration(double seconds);
// The loading estimate, "about {} left", or none before 200 blocks and 20 s
// since the estimate began. `elapsed` in seconds.
std::optional<std::string> load_eta_line(std::uint64_t progressed, double elapsed, std::uint64_t blocks_left);
// "{:.0} s" below a minute, "{:.1} min" below an hour, else "{:.1} h".
std::string block_time(double seconds);
// The mining estimate line, or none without a hash rate or a difficulty.
std::optional<std::string> mining_estimate(double hashrate, std::uint64_t difficulty);
// The last block's age and its colour (amber from 61 s on); "—" without a
// loaded status.
Figure last_block_figure(const std::optional<node::StatusSnap>& status, std::uint64_t now);

// --- wallet figures (from the view) -----------------------------------------

// The status's coinbase maturity, or the network's own before any status.
std::uint64_t coinbase_maturity(const std::optional<node::StatusSnap>& status, types::NetworkId network);
// Outputs neither spent nor used by a pending send.
std::size_t free_outputs(const WalletView& view);
struct Maturing {
    std::uint64_t value = 0;
    std::uint64_t blocks_left = 0;
};
// The unspent mined output closest to unlocking above `tip` (the first in
// wallet order on a tie), or none.
std::optional<Maturing> soonest_maturing(const WalletView& view, std::uint64_t tip, std::uint64_t maturity);
// "{} unlocking  ·  {} pending  ·  {} outputs", the first two only when not 0.
std::string hero_subline(const Balances& balances, std::size_t free);

// --- pieces of the page -----------------------------------------------------

void dashboard_loading_title(ui::Ui& ui);
void dashboard_kicker_row(types::NetworkId network, ui::Ui& ui);
// Send chooses Page::Send, Receive Page::Receive (the later one wins).
void dashboard_hero_buttons(std::optional<Page>& choice, ui::Ui& ui);
void dashboard_status_row(std::uint64_t live_peers, const WalletView& view,
                          const std::optional<node::StatusSnap>& status, ui::Ui& ui);
// The spendable balance as a rolling odometer, its exact amount as tooltip.
void dashboard_balance_row(std::uint64_t spendable, ui::Ui& ui);

}  // namespace core::views
