/*
 * Draws the chain, ledger and proxy parts of the network page from a status snapshot that may be
 * null. Missing figures appear as 0, blank or "unknown", so the rows stay in place while the node
 * has nothing to report. The chain card also starts the comparison with the public seed and, once
 * App holds a result, shows it through chain_check_line.
 */
#include <algorithm>
#include <limits>
#include <string>

#include "core/pages/network.h"
#include "core/theme/palette.h"
#include "core/widgets/buttons.h"
#include "core/widgets/format.h"
#include "core/widgets/rows.h"
#include "types/version.h"

namespace core::views {

namespace {

// Marks a differing tip, set apart from the red of a check that failed to run.
const Color AMBER = Color::hex(0xFFC85C);

// Compares before narrowing, so work beyond 64 bits shows as the largest value rather than as its
// low bits.
std::uint64_t saturated(consensus::Work work) {
    constexpr auto top = std::numeric_limits<std::uint64_t>::max();
    return work > top ? top : static_cast<std::uint64_t>(work);
}

}  // namespace

// The order matters: an error is answered before the tip fields are looked at, and same_tip alone
// decides between the other two lines.
std::pair<std::string, Color> chain_check_line(const app::ChainCheck& check) {
    if (check.error) return {*check.error, Palette::DANGER};
    if (check.same_tip) {
        return {"Same tip as the public seed (height " + widgets::format_int(check.seed_height) + "). Genesis " +
                    widgets::short_hex(check.seed_genesis) + ".",
                Palette::SUCCESS};
    }
    return {"Different tip. Yours " + widgets::short_hex(check.local_tip) + " @ " +
                widgets::format_int(check.local_height) + ". Seed " + widgets::short_hex(check.seed_tip) + " @ " +
                widgets::format_int(check.seed_height) + ".",
            AMBER};
}

void chain_card(App& app, const node::StatusSnap* snap, ui::Ctx& ctx, ui::Ui& ui) {
    widgets::kv(ui, "Network", widgets::Rich(std::string(types::fmt(app.network))).mono());
    widgets::kv(ui, "Protocol version", widgets::Rich(std::to_string(consensus::BLOCK_VERSION)).mono());
    widgets::kv(ui, "Wallet version", widgets::Rich(types::VERSION).mono());
    widgets::kv(ui, "Blocks", widgets::Rich(widgets::format_int(snap != nullptr ? snap->blocks : 0)).mono());
    widgets::kv(ui, "Tip", widgets::Rich(snap != nullptr ? widgets::short_hex(snap->tip_hash) : std::string()).mono());
    // The conditions short-circuit, so the copy control is drawn only when there is a hash to
    // copy.
    if (snap != nullptr && !snap->tip_hash.empty() && widgets::copyable(ui, snap->tip_hash)) {
        app.toasts.push(ctx, "Tip hash copied", Palette::SUCCESS);
    }
    ui.space(10.0f);
    ui::horizontal(ui, [&](ui::Ui& row) {
        // Read once per frame, and only for the label; the button stays clickable during a check.
        const bool busy = app.chain_check_busy->load();
        const ui::Response r = widgets::ghost_button(row, busy ? "  Checking…  " : "  Same chain as the seed?  ");
        if (r.hovered) ImGui::SetTooltip("Ask the public seed to compare chain tips.");
        // A click while a check runs does nothing: the flag refuses it.
        if (r.clicked) app.start_chain_check();
    });
    ui.space(4.0f);
    ui::label(ui,
              "Asks " + app::url_host(app::network_url(app.env)) + std::string(app::NETWORK_PATH) +
                  ". The site sees that you checked — not a private probe.",
              ui::Text{10.5f, Palette::MUTED}, true);
    // The result is drawn from stored state, so it remains on the card in later frames for as long
    // as App keeps it.
    if (app.chain_check) {
        ui.space(8.0f);
        const auto [text, colour] = chain_check_line(*app.chain_check);
        ui::label(ui, text, ui::Text{12.0f, colour}, true);
    }
    widgets::kv(ui, "Total work",
                widgets::Rich(widgets::format_int(snap != nullptr ? saturated(snap->total_work) : 0)).mono());
    widgets::kv(ui, "P2P port", widgets::Rich(std::to_string(listen_port(app))).mono());
    widgets::kv(ui, "Mempool", widgets::Rich(std::to_string(snap != nullptr ? snap->mempool : 0)).mono());
}

void ledger_state_card(const node::StatusSnap* snap, ui::Ui& ui) {
    // Until a loaded snapshot exists nothing is known: a chain still loading
    // has not checked its supply, which is not a failure.
    const bool known = snap != nullptr && !snap->loading;
    widgets::kv(ui, "UTXOs", widgets::Rich(widgets::format_int(snap != nullptr ? snap->utxos : 0)).mono());
    // Kernels need counts_known as well as a snapshot; a plain 0 would read as a real count.
    widgets::kv(
        ui, "Kernels",
        widgets::Rich(snap != nullptr && snap->counts_known ? widgets::format_int(snap->kernels) : "unknown").mono());
    widgets::kv(ui, "UTXO root",
                widgets::Rich(snap != nullptr ? widgets::short_hex(snap->utxo_root) : std::string()).mono());
    // Tested first because it also covers the null snapshot, which the next branch dereferences.
    if (!known) {
        widgets::kv(ui, "Supply invariant", widgets::Rich("—").in(Palette::MUTED));
    } else if (snap->supply_invariant_ok) {
        widgets::kv(ui, "Supply invariant", widgets::Rich("verified").in(Palette::SUCCESS));
    } else {
        widgets::kv(ui, "Supply invariant", widgets::Rich("FAILED").in(Palette::DANGER));
    }
}

// The field edits app.proxy_text directly, but typing alone changes no connection: the text is put
// to use only when Apply is clicked.
void proxy_row(App& app, ui::Ctx& ctx, ui::Ui& ui) {
    line_field(ui, "proxy-input", app.proxy_text, "127.0.0.1:9050", 280.0f, ui::Family::Monospace);
    if (widgets::ghost_button(ui, "Apply").clicked) app.apply_proxy(ctx);
}

}  // namespace core::views
