/*
 * Turns figures into titled cards, each drawn by a lambda that refers to the caller's locals and
 * so has to run before widgets::titled_card returns. The activity card fetches its own data, from
 * the published view and the system clock; the node, hashrate and supply cards show what their
 * arguments hold. A click there is noted during drawing and acted on once the card is finished.
 * The supply card derives the circulating amount itself and hands the proof result to
 * supply_proof_row.
 */
#include "core/pages/dashboard_cards.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/pages/activity.h"
#include "core/shell/notices.h"
#include "core/theme/palette.h"
#include "core/theme/theme.h"
#include "core/widgets/buttons.h"
#include "core/widgets/cards.h"
#include "core/widgets/format.h"
#include "core/widgets/rows.h"
#include "types/amount.h"

namespace core::views {

namespace {

const Color AMBER = Color::hex(0xFFC85C);

// A system clock set before 1970 gives 0, where a plain cast would wrap to a huge unsigned time.
std::uint64_t unix_now() {
    const auto s =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

}  // namespace

void node_card(ui::Ui& ui, std::uint64_t blocks, std::uint64_t live_peers, std::uint64_t mempool,
               std::uint64_t difficulty) {
    // Built outside the lambda so that the texts outlive the drawing that refers to them.
    const std::string b = widgets::format_int(blocks);
    const std::string p = std::to_string(live_peers);
    const std::string m = std::to_string(mempool);
    const std::string d = widgets::format_int(difficulty);
    widgets::titled_card(ui, "This node", [&](ui::Ui& c) {
        // With 0 peers the PEERS figure turns amber; a single peer is enough for the success
        // colour.
        widgets::metric_grid(c, {{
                                    {"BLOCKS", b, Palette::TEXT},
                                    {"PEERS", p, live_peers == 0 ? AMBER : Palette::SUCCESS},
                                    {"MEMPOOL", m, Palette::TEXT},
                                    {"DIFFICULTY", d, Palette::TEXT},
                                }});
    });
}

void hashrate_card(ui::Ui& ui, const Figure& last_block, std::string_view network_hash, const Figure& share,
                   const Figure& next_unlock) {
    widgets::titled_card(ui, "Hashrate", [&](ui::Ui& c) {
        widgets::metric_grid(c, {{
                                    {"LAST BLOCK", last_block.text, last_block.colour},
                                    {"NETWORK HASH", network_hash, Palette::TEXT},
                                    {"YOUR SHARE", share.text, share.colour},
                                    {"NEXT UNLOCK", next_unlock.text, next_unlock.colour},
                                }});
        c.space(10.0f);
        // The 15 s is fixed text, so it has to change together with BLOCK_TARGET_SECONDS. By this
        // rule a difficulty of 3,000,000 reads as 200,000 hashes a second.
        ui::label(c,
                  "Network hash is difficulty \xC3\xB7 15 s \xE2\x80\x94 an estimate, not a miner count. Your share is "
                  "this machine against that estimate.",
                  ui::Text{11.0f, Palette::MUTED}, true);
    });
}

void recent_activity_card(App& app, ui::Ui& ui) {
    // The view is immutable and shared: holding it keeps the rows alive
    // without copying them and without any lock.
    const std::shared_ptr<const WalletView> view = app.view();
    // Before any view is published the span is empty, which leads to the same empty state as a
    // wallet without history.
    const std::span<const wallet::HistoryEntry> history =
        view ? view->history() : std::span<const wallet::HistoryEntry>();
    // Rows are taken from the front, so the newest entries must come first in the history. With 40
    // entries 6 are drawn, with 2 only 2.
    const std::size_t n = std::min(RECENT_ROWS, history.size());
    std::optional<Page> go;
    widgets::titled_card(ui, "Recent activity", [&](ui::Ui& c) {
        if (n == 0) {
            widgets::empty_state(c, "Nothing yet",
                                 "Share your address or start mining. Incoming payments appear here.");
            ui::horizontal(c, [&](ui::Ui& row) {
                if (widgets::ghost_button(row, "Receive").clicked) go = Page::Receive;
            });
            return;
        }
        // Read once, so that the rows of one frame measure their age from the same moment.
        const std::uint64_t now = unix_now();
        // The rows must touch, so the vertical spacing is zero while they are drawn. It has to be
        // put back, or the button row below would lose its gap too.
        const ImVec2 spacing = c.spacing;
        c.spacing.y = 0.0f;
        for (std::size_t i = 0; i < n; ++i) activity_row(c, history[i], now);
        c.spacing = spacing;
        c.space(4.0f);
        ui::horizontal(c, [&](ui::Ui& row) {
            if (widgets::ghost_button(row, "View all activity").clicked) go = Page::Activity;
        });
    });
    // The page changes only after the card is complete, so a click never switches pages in the
    // middle of its layout.
    if (go) app.go_to(*go);
}

// The dot and the text take their colour from the same flag. Horizontal spacing is zeroed so that
// the gap between them is just the explicit 4 px.
void supply_proof_row(ui::Ui& ui, bool ok) {
    ui::horizontal(ui, [&](ui::Ui& row) {
        row.spacing.x = 0.0f;
        const ImRect cell = row.allocate(ImVec2(10.0f, 10.0f));
        ui::paint_circle(row, cell.GetCenter(), 4.0f, ok ? Palette::SUCCESS : Palette::DANGER);
        row.space(4.0f);
        ui::label(row, ok ? "Supply proof verified" : "Supply proof FAILED",
                  ui::Text{12.0f, ok ? Palette::SUCCESS : Palette::DANGER});
    });
}

// The figures are read only in the Loaded stage; the other two return early with a dash, so
// callers may pass defaults there.
void supply_card(ui::Ui& ui, SupplyStage stage, const SupplyFigures& figures) {
    widgets::titled_card(ui, "Network supply", [&](ui::Ui& c) {
        const ui::Text big{20.0f, Palette::TEXT, ui::Family::Monospace, true};
        if (stage != SupplyStage::Loaded) {
            // Nothing has been checked before the first status, so nothing
            // may read as zero or as a failed proof.
            ui::Text dash = big;
            // Unknown shows a muted dash alone, while Loading keeps the normal colour and explains
            // why the number is hidden.
            if (stage == SupplyStage::Unknown) dash.colour = Palette::MUTED;
            ui::label(c, "\xE2\x80\x94", dash);
            if (stage == SupplyStage::Loading) {
                c.space(6.0f);
                ui::label(c, "Hidden until the chain file is in memory. Not zero.", ui::Text{11.5f, Palette::MUTED},
                          true);
            }
            return;
        }
        // Unsigned subtraction would wrap if burned exceeded minted, so that case shows 0.
        const std::uint64_t circulating = figures.minted > figures.burned ? figures.minted - figures.burned : 0;
        const double f = static_cast<double>(circulating) / static_cast<double>(types::MAX_SUPPLY_DARKS);
        ui::label(c, grouped_amount(circulating) + " CORVA", big);
        c.space(3.0f);
        // At 100 % the text takes 37 bytes plus the terminator. Its 90,000,000 is a literal, apart
        // from the MAX_SUPPLY_DARKS that f is divided by, so the two must be changed together.
        char issued[64];
        // NOLINTNEXTLINE(cert-err33-c) the text always fits.
        std::snprintf(issued, sizeof issued, "of 90,000,000 max \xC2\xB7 %.4f%% issued", 100.0 * f);
        ui::label(c, issued, ui::Text{11.5f, Palette::MUTED}, true);
        c.space(10.0f);
        // The bar takes the fraction, the text above the percentage: f = 0.25 is printed as
        // 25.0000%.
        widgets::progress(c, "", static_cast<float>(f));
        c.space(14.0f);
        widgets::kv(c, "Mined", widgets::Rich(grouped_amount(figures.minted)).mono().in(Palette::TEXT));
        widgets::kv(c, "Burned in fees", widgets::Rich(grouped_amount(figures.burned)).mono().in(AMBER));
        c.space(12.0f);
        supply_proof_row(c, figures.proof_ok);
        ui::label(c, "Every node re-checks that no coin exists which was never mined.", ui::Text{10.5f, Palette::MUTED},
                  true);
    });
}

}  // namespace core::views
