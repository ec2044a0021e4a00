// The Mining page: the mining card (reward-sound switch, start/stop orb,
// block strip, figures, hashrate chart, CPU and GPU settings), the
// Difficulty and Rewards cards and the list of rewards still locked.
//
// Everything here runs on the GUI thread and reads the wallet only through
// the published view, so no frame ever waits on the session. Node calls
// that take the node lock run on one-shot threads; the mining and GPU
// switches are atomics in the node and are flipped directly.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/app/app.h"
#include "core/ui/ui.h"
#include "core/wallet_state/view.h"

namespace core::views {

// --- figures (pure) ---------------------------------------------------------

// The blocks a coinbase waits: the status's figure, else the network's rule.
std::uint64_t coinbase_maturity(const App& app);
// The tip the page counts from: 0 without a status.
std::uint64_t tip_height(const App& app);
// The subsidy of the next block: the emission rule at the block count with
// what the chain has minted (0 of both without a status), so the cap holds.
std::uint64_t next_subsidy(const App& app);

// What this machine expects per block at `hashrate` (below 1 H/s counts as
// 1; 0, negative or NaN: none).
std::string block_time_text(std::uint64_t difficulty, double hashrate);

// The sum of mined history entries that have a height.
std::uint64_t lifetime_mined(const WalletView& view);

struct Unlocking {
    std::uint64_t value = 0;        // darks
    std::uint64_t blocks_left = 0;  // until it may be spent
    friend bool operator==(const Unlocking&, const Unlocking&) = default;
};
inline constexpr std::size_t UNLOCKING_SHOWN = 8;
// Unspent coinbase outputs not yet spendable at `tip`, fewest blocks left
// first (equal counts in wallet order), at most eight.
std::vector<Unlocking> unlocking(const WalletView& view, std::uint64_t tip, std::uint64_t maturity);

// The online processors, at most 64; 8 when the system will not say.
int max_mining_threads(long online);
int max_mining_threads();

// --- block strip (pure parts) -------------------------------------------------

inline constexpr float STRIP_HEIGHT = 78.0f;
// Tile width for an available width: (W − 84) / 7.6 within 48 … 120.
float strip_tile_width(float available);
// The number on tile i (0 the newest) under `tip`; none below block 0.
std::optional<std::uint64_t> strip_tile_number(std::uint64_t tip, int i);
// The spring position after the tip moved from `last` to `now`.
float strip_kick(float position, std::uint64_t last, std::uint64_t now);
// The next-block ticker of a tile width at input time t.
std::string strip_ticker(float tile_width, float t);

// --- hashrate chart (pure part) -----------------------------------------------

inline constexpr float CHART_HEIGHT = 96.0f;
// The smoothed curve through `history` in `rect`: six points per segment
// and the last sample; empty when the chart is not drawn.
std::vector<ImVec2> hashrate_curve(std::span<const float> history, const ImRect& rect);

// --- thread slider (pure part) ------------------------------------------------

struct SliderInput {
    std::optional<float> pointer_x;  // while dragged or clicked
    bool left = false;               // a left-arrow press while focused
    bool right = false;
};
// The count the slider shows this frame.
int slider_count(int current, const SliderInput& in, float left, float right, int max);

// --- the page and its pieces ----------------------------------------------------

// The mining switch as the node holds it (false without a node).
bool node_mining(const App& app);

void reward_sound_switch(App& app, ui::Ui& ui);
// The orb's and the slider's sensing, for the page's keyboard order.
ui::Response mining_orb(App& app, ui::Ui& ui, bool mining_on);
void block_strip(App& app, ui::Ui& ui, bool mining_on, std::uint64_t tip);
void hashrate_chart(ui::Ui& ui, std::span<const float> history);
ui::Response mining_threads_slider(App& app, ui::Ui& ui, int max_threads);
void immature_reward_row(ui::Ui& ui, std::uint64_t amount_darks, std::uint64_t blocks_left);
void difficulty_card(ui::Ui& ui, std::uint64_t difficulty, double hashrate);
void rewards_card(App& app, ui::Ui& ui);

}  // namespace core::views
