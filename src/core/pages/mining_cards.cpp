// The Mining page's figures and its Difficulty and Rewards cards.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "consensus/params.h"
#include "core/pages/mining.h"
#include "core/shell/notices.h"
#include "core/theme/palette.h"
#include "core/widgets/cards.h"
#include "core/widgets/format.h"
#include "core/widgets/rows.h"
#include "ledger/state.h"

namespace core::views {

namespace {

// Turns the node's status and the published wallet view into the page's figures, and paints the
// Difficulty and Rewards cards from them. The figures are worked out anew on each call, with no
// state kept here, and those that read the status have a fallback, so a frame can be drawn before
// one exists. rewards_card combines maturity, tip and subsidy; difficulty_card gets its numbers
// from the caller and words them through block_time_text. Sums of amounts and heights stop at the
// largest 64-bit value instead of wrapping round to a small one.
const Color AMBER = Color::hex(0xFFC85C);

std::string one_decimal(double v, const char* unit) {
    char buf[64];
    (void)std::snprintf(buf, sizeof buf, "%.1f %s", v, unit);
    return buf;
}

}  // namespace

std::uint64_t coinbase_maturity(const App& app) {
    if (app.status) return app.status->coinbase_maturity;
    // The network's value is the index into the table; at() throws for a value outside it rather
    // than reading past the end.
    return ledger::COINBASE_MATURITY.at(static_cast<std::size_t>(app.network));
}

std::uint64_t tip_height(const App& app) { return app.status ? app.status->tip_height : 0; }

std::uint64_t next_subsidy(const App& app) {
    const std::uint64_t blocks = app.status ? app.status->blocks : 0;
    const std::uint64_t minted = app.status ? app.status->minted : 0;
    return consensus::emission_subsidy(blocks, minted);
}

std::string block_time_text(std::uint64_t difficulty, double hashrate) {
    // NaN fails the comparison, so it lands with 0 and negative rates.
    if (!(hashrate > 0.0)) return "Start mining to estimate your block time";
    // A difficulty of 9,000 at 100 H/s gives 90 s, shown as 1.5 min. Raising the rate to at least
    // 1 H/s keeps a tiny smoothed rate from blowing up the quotient.
    const double s = static_cast<double>(difficulty) / std::max(hashrate, 1.0);
    if (s < 60.0) {
        char buf[64];
        (void)std::snprintf(buf, sizeof buf, "%.0f s", s);
        return std::string("≈ one block every ") + buf;
    }
    if (s < 3'600.0) return "≈ one block every " + one_decimal(s / 60.0, "min");
    // The hour form runs up to 25 hours (90,000 s), so an estimate slightly over a day still gets
    // a figure before the general sentence takes over.
    if (s < 90'000.0) return "≈ one block every " + one_decimal(s / 3'600.0, "h");
    return "Block time beyond a day at this hashrate";
}

std::uint64_t lifetime_mined(const WalletView& view) {
    std::uint64_t total = 0;
    for (const wallet::HistoryEntry& e : view.history()) {
        if (e.direction != wallet::Direction::Mined || !e.height) continue;
        // The room left is compared before adding, because the sum itself could wrap. Once the
        // total reaches the maximum it stays there for later non-zero amounts.
        total = e.amount > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                             : total + e.amount;
    }
    return total;
}

std::vector<Unlocking> unlocking(const WalletView& view, std::uint64_t tip, std::uint64_t maturity) {
    std::vector<Unlocking> out;
    for (const ViewOutput& o : view.outputs) {
        if (o.spent || !o.coinbase) continue;
        // Height plus maturity, held at the maximum when the addition would overflow. A wrapped
        // result would be a small height and make a locked output look spendable.
        const std::uint64_t unlock = o.height > std::numeric_limits<std::uint64_t>::max() - maturity
                                         ? std::numeric_limits<std::uint64_t>::max()
                                         : o.height + maturity;
        // With height 100, maturity 60 and tip 130 the output unlocks at 160 and has 30 blocks
        // left. At tip 160 it drops out, and the test also keeps the unsigned subtraction from
        // going below zero.
        if (unlock > tip) out.push_back(Unlocking{o.value, unlock - tip});
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const Unlocking& a, const Unlocking& b) { return a.blocks_left < b.blocks_left; });
    // Cutting after the sort keeps the outputs that unlock soonest; cutting earlier would keep
    // whichever came first in the wallet.
    if (out.size() > UNLOCKING_SHOWN) out.resize(UNLOCKING_SHOWN);
    return out;
}

int max_mining_threads(long online) {
    // sysconf returns -1 when it cannot tell, which arrives here as a negative count.
    if (online <= 0) return 8;
    // The minimum is taken as long, so the value is at most 64 before it is narrowed to int.
    return static_cast<int>(std::min(online, 64L));
}

int max_mining_threads() { return max_mining_threads(sysconf(_SC_NPROCESSORS_ONLN)); }

void difficulty_card(ui::Ui& ui, std::uint64_t difficulty, double hashrate) {
    widgets::card(ui, [&](ui::Ui& c) {
        widgets::kicker(c, "Difficulty");
        c.space(10.0f);
        ui::label(c, widgets::format_int(difficulty),
                  ui::Text{22.0f, Palette::TEXT, ui::Family::Monospace, /*strong=*/true});
        c.space(6.0f);
        ui::label(c,
                  "Retargeted every block using a linearly-weighted moving average over the last 90 blocks, aiming "
                  "at 15 second intervals.",
                  ui::Text{11.5f, Palette::MUTED}, true);
        c.space(10.0f);
        ui::label(c, block_time_text(difficulty, hashrate), ui::Text{12.0f, Palette::NOTICE}, true);
    });
}

void rewards_card(App& app, ui::Ui& ui) {
    const std::uint64_t maturity = coinbase_maturity(app);
    // The published view answers with the session's balance rule; a
    // locked or busy wallet publishes no outputs, so it reads 0.
    const std::shared_ptr<const WalletView> view = app.view();
    // The reachable test comes first so that an unreachable wallet shows 0 without the balance
    // rule being run on its view.
    const std::uint64_t immature = view->reachable ? balances(*view, tip_height(app), maturity).immature : 0;
    const std::uint64_t subsidy = next_subsidy(app);
    widgets::card(ui, [&](ui::Ui& c) {
        widgets::kicker(c, "Rewards");
        c.space(10.0f);
        widgets::kv(c, "Block subsidy", widgets::Rich(grouped_amount(subsidy) + " CORVA").mono());
        widgets::kv(c, "Immature", widgets::Rich(grouped_amount(immature)).mono().in(AMBER));
        widgets::kv(c, "Maturity", widgets::Rich(std::to_string(maturity) + " blocks").mono());
        c.space(8.0f);
        ui::label(c,
                  "Mining pays only the block subsidy. Transaction fees are burned, so nobody profits from congestion.",
                  ui::Text{11.5f, Palette::MUTED}, true);
    });
}

}  // namespace core::views
