/*
 * Draws the front page from two sources, the node's last status and the published wallet view, and
 * copes with the absence of either. Small functions first turn them into texts and figures, with a
 * dash or an empty result when there is nothing sound to show; the drawing pieces then only place
 * them. dashboard runs from top to bottom: notices, the hero with balance and buttons, status and
 * scan lines, mining, and the paired cards. A click in the hero or the backup banner is noted
 * while drawing and followed once that piece is complete.
 */
#include "core/pages/dashboard.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "core/fx/motion.h"
#include "core/pages/hero_sky.h"
#include "core/shell/notices.h"
#include "core/theme/palette.h"
#include "core/widgets/buttons.h"
#include "core/widgets/cards.h"
#include "core/widgets/format.h"
#include "core/widgets/rows.h"
#include "ledger/state.h"
#include "types/amount.h"

namespace core::views {

namespace {

const Color AMBER = Color::hex(0xFFC85C);
constexpr std::string_view MIDDOT = " \xC2\xB7 ";
constexpr std::string_view DASH = "\xE2\x80\x94";

// Formats into a fixed buffer. The arguments go through C varargs, so their types have to fit the
// format exactly.
template <class... Args>
std::string printed(const char* format, Args... args) {
    char buf[160];
    const int n = std::snprintf(buf, sizeof buf, format, args...);
    if (n < 0) return {};
    // snprintf returns the length it wanted, not the length it wrote. A text of 200 characters is
    // cut to the 159 that fit before the terminator.
    return std::string(buf, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1));
}

// Holds the sum at the largest value. soonest_maturing relies on it: a wrapped unlock height would
// look long past.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A system clock set before 1970 gives 0, where a plain conversion would give a huge time.
std::uint64_t unix_now() {
    const auto s =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

// A label with extra space between its letters; the recorder sees the word.
void spaced_label(ui::Ui& ui, std::string_view text, const ui::Text& style, float extra) {
    ui::Ctx& ctx = *ui.ctx;
    float w = 0.0f;
    // Must use the same advance plus extra as the drawing loop, or the reserved room and the
    // letters drift apart. Each byte is drawn as a letter of its own, so the text has to be ASCII.
    for (char c : text) w += ui::glyph_advance(ctx, style, static_cast<unsigned char>(c)) + extra;
    const float h = ui::measure(ctx, text, style).y;
    const ImRect r = ui.allocate(ImVec2(w, h));
    ui::Recorder* recorder = ctx.recorder;
    if (recorder)
        recorder->texts.push_back(
            ui::DrawnText{std::string(text), r.Min, r.GetSize(), style.size, ui.fade(style.colour)});
    // Switched off while the letters are painted, so they are not recorded one by one after the
    // whole word. It has to be put back before returning.
    ctx.recorder = nullptr;
    float x = r.Min.x;
    for (char c : text) {
        const char s[2] = {c, 0};
        ui::paint_text(ui, ImVec2(x, r.Min.y), s, style);
        x += ui::glyph_advance(ctx, style, static_cast<unsigned char>(c)) + extra;
    }
    ctx.recorder = recorder;
}

// The loading panel's estimate from where it began.
void load_estimate(App& app, ui::Ui& ui, const node::StatusSnap& s) {
    // A steady clock, so changing the system time during a load does not upset the rate.
    const auto now = std::chrono::steady_clock::now();
    std::uint64_t progressed = 0;
    double elapsed = 0.0;
    if (!app.load_eta_start) {
        // The first call only notes time and height, and no estimate appears yet. The rate counts
        // blocks from this point on, not those read before the panel was first shown.
        app.load_eta_start = std::make_pair(now, s.blocks);
    } else {
        progressed = s.blocks > app.load_eta_start->second ? s.blocks - app.load_eta_start->second : 0;
        elapsed = std::max(0.0, std::chrono::duration<double>(now - app.load_eta_start->first).count());
    }
    // The subtraction needs blocks below load_total; loading_panel checks that before calling.
    if (auto line = load_eta_line(progressed, elapsed, s.load_total - s.blocks)) {
        ui::label(ui, *line, ui::Text{12.0f, Palette::MUTED}, true);
        ui.space(6.0f);
    }
}

// Shows how far the chain file has been read. With a known total there is a bar and, later, an
// estimate; otherwise just the count of blocks.
void loading_panel(App& app, ui::Ui& ui, const node::StatusSnap& s) {
    widgets::framed(ui, ImVec2(16.0f, 16.0f), 28.0f, Color::hex(0x372D52, 0xF6), [&](ui::Ui& p) {
        dashboard_loading_title(p);
        p.space(10.0f);
        if (s.load_total > 0) {
            // Held at 1 should more blocks be read than the total said. 250 of 1,000 give 0.25 and
            // "25%". The enclosing test rules out a division by zero.
            const float f = std::min(1.0f, static_cast<float>(s.blocks) / static_cast<float>(s.load_total));
            widgets::progress(p,
                              widgets::format_int(s.blocks) + " of " + widgets::format_int(s.load_total) +
                                  printed(" blocks \xC2\xB7 %.0f%%", 100.0 * static_cast<double>(f)),
                              f);
            p.space(8.0f);
            if (s.blocks < s.load_total) load_estimate(app, p, s);
        } else {
            ui::label(p, widgets::format_int(s.blocks) + " blocks read", ui::Text{12.5f, Palette::MUTED}, true);
            p.space(6.0f);
        }
        ui::label(p,
                  "Every proof of work in the file is being re-derived. This is not a network sync and nothing is "
                  "being downloaded \xE2\x80\x94 peers stay closed so this node does not advertise genesis. Your "
                  "coins are already on disk.",
                  ui::Text{12.0f, Palette::MUTED}, true);
    });
    ui.space(14.0f);
}

void backup_reminder(App& app, ui::Ui& ui) {
    // Set inside the nested drawing callbacks and acted on only after the banner is finished, so
    // the page does not change halfway through it.
    bool open = false;
    widgets::status_banner(
        ui, AMBER, false, BACKUP_TITLE,
        [&](ui::Ui& b) {
            b.space(6.0f);
            ui::label(b,
                      "Settings \xE2\x86\x92 Recovery shows the same 24 words the phone and browser wallets use. "
                      "Anyone who sees them can spend. Keep an offline copy in a safe place.",
                      ui::Text{13.0f, Palette::TEXT}, true);
            b.space(10.0f);
            ui::horizontal(b, [&](ui::Ui& row) { open = widgets::ghost_button(row, "Open Backup").clicked; });
        },
        Color::hex(0x3A3050, 0xF6));
    if (open) {
        // The Recovery workspace, its words hidden (every navigation hides them).
        ui.ctx->memory.put(ui::make_id("page-workspace", "settings"), std::uint32_t{1});
        app.go_to(Page::Settings);
    }
    ui.space(14.0f);
}

// How strongly an arriving payment tints the sky: fading over 1.15 s.
float arrival_tint(const App& app, ui::Ctx& ctx) {
    // No tint before a first payment, nor when motion is reduced.
    if (!app.last_received_at || fx::reduce_motion()) return 0.0f;
    const double dt = ctx.now() - *app.last_received_at;
    // A negative age, from an arrival stamped later than this frame's time, counts as no tint.
    if (dt >= 1.15 || dt < 0.0) return 0.0f;
    // Reached only during the fade, so repaints are requested while there is something to animate
    // and then stop.
    ctx.request_repaint();
    // Starts at 1 and falls slightly faster than a straight line at first: halfway, at 0.575 s, it
    // is 0.5 to the power 1.25, about 0.42.
    return static_cast<float>(std::pow(std::clamp(1.0 - dt / 1.15, 0.0, 1.0), 1.25));
}

}  // namespace

// --- texts ------------------------------------------------------------------

std::string eta_duration(double seconds) {
    // The limit of 90 seconds means the next branch starts at "2 minutes", so no singular is
    // needed. From 5,400 seconds on the text reads "1.5 hours" and up.
    if (seconds < 90.0) return "a minute";
    if (seconds < 5400.0) return std::to_string(static_cast<std::uint64_t>(std::round(seconds / 60.0))) + " minutes";
    return printed("%.1f hours", seconds / 3600.0);
}

std::optional<std::string> load_eta_line(std::uint64_t progressed, double elapsed, std::uint64_t blocks_left) {
    // Too few blocks or too short a time would make the rate jump about, so the line waits for 200
    // blocks and 20 seconds.
    if (progressed < 200 || elapsed < 20.0) return std::nullopt;
    const double rate = static_cast<double>(progressed) / elapsed;
    // Written as a negation so that a rate that is not a number is turned away too.
    if (!(rate > 0.0)) return std::nullopt;
    // With 1,000 blocks in 50 seconds the rate is 20 a second; 36,000 blocks left then take 1,800
    // seconds, "about 30 minutes left".
    return "about " + eta_duration(static_cast<double>(blocks_left) / rate) + " left";
}

// Picks the unit by size: 45 gives "45 s", 90 gives "1.5 min" and 5,400 gives "1.5 h".
std::string block_time(double seconds) {
    if (seconds < 60.0) return printed("%.0f s", seconds);
    if (seconds < 3600.0) return printed("%.1f min", seconds / 60.0);
    return printed("%.1f h", seconds / 3600.0);
}

// Gives no line for a rate or difficulty of zero, since neither allows an estimate.
std::optional<std::string> mining_estimate(double hashrate, std::uint64_t difficulty) {
    if (!(hashrate > 0.0) || difficulty == 0) return std::nullopt;
    // Difficulty is taken as the hashes a block needs on average, so 120,000 at 100 a second is
    // 1,200 seconds, "20.0 min". Rates below one a second are counted as one.
    const double t = static_cast<double>(difficulty) / std::max(hashrate, 1.0);
    // The cut lies at 25 hours, so the sentence about more than a day is true whenever it is used.
    if (t >= 90000.0) return "A block at this hashrate is more than a day away.";
    return "Your hashrate \xC3\x97 this difficulty \xE2\x89\x88 one block every " + block_time(t);
}

Figure last_block_figure(const std::optional<node::StatusSnap>& status, std::uint64_t now) {
    if (!status || status->loading || status->tip_timestamp == 0) return {std::string(DASH), Palette::MUTED};
    // A block stamped ahead of this computer's clock counts as age 0; the unsigned subtraction
    // would otherwise wrap. The figure turns amber from 61 seconds on.
    const std::uint64_t age = now > status->tip_timestamp ? now - status->tip_timestamp : 0;
    return {widgets::ago(status->tip_timestamp, now), age < 61 ? Palette::TEXT : AMBER};
}

// --- wallet figures ---------------------------------------------------------

std::uint64_t coinbase_maturity(const std::optional<node::StatusSnap>& status, types::NetworkId network) {
    // The node's own value wins. Without a status the table is read by network, with the index
    // held at the last entry so that it cannot run past the end.
    if (status) return status->coinbase_maturity;
    return ledger::COINBASE_MATURITY[std::min<std::size_t>(static_cast<std::size_t>(network),
                                                           ledger::COINBASE_MATURITY.size() - 1)];
}

// Tests only for spent and pending, so coinbase outputs that are still locked are counted too.
std::size_t free_outputs(const WalletView& view) {
    return static_cast<std::size_t>(std::count_if(view.outputs.begin(), view.outputs.end(),
                                                  [](const ViewOutput& o) { return !o.spent && !o.pending; }));
}

// Finds the unspent coinbase output that unlocks next and reports its value alone, not a sum.
// Between outputs that unlock together the first one in the view is kept.
std::optional<Maturing> soonest_maturing(const WalletView& view, std::uint64_t tip, std::uint64_t maturity) {
    std::optional<Maturing> best;
    for (const ViewOutput& o : view.outputs) {
        if (o.spent || !o.coinbase) continue;
        const std::uint64_t unlock = add_saturating(o.height, maturity);
        // Already unlocked, and the test keeps the subtraction below from wrapping. An output at
        // height 100 with a maturity of 60 unlocks at 160, which leaves 10 blocks at tip 150.
        if (unlock <= tip) continue;
        const std::uint64_t left = unlock - tip;
        if (!best || left < best->blocks_left) best = Maturing{o.value, left};
    }
    return best;
}

// The number of outputs always ends the line, so each part before it can simply append the
// separator without checking what follows.
std::string hero_subline(const Balances& balances, std::size_t free) {
    constexpr std::string_view JOIN = "  \xC2\xB7  ";
    std::string out;
    if (balances.immature > 0) out += corva_compact(balances.immature) + " unlocking" + std::string(JOIN);
    if (balances.pending > 0) out += corva_compact(balances.pending) + " pending" + std::string(JOIN);
    return out + std::to_string(free) + (free == 1 ? " output" : " outputs");
}

// --- pieces -----------------------------------------------------------------

void dashboard_loading_title(ui::Ui& ui) {
    ui::Ui row = ui.child(ui::Dir::LeftToRight, ui.available_width(), 18.0f);
    row.spacing.x = 0.0f;
    widgets::dot(row, Palette::ACCENT, true);
    row.space(6.0f);
    ui::label(row, "Loading the chain from disk", ui::Text{14.0f, Palette::ACCENT, ui::Family::Proportional, true});
    ui.adopt(row);
}

void dashboard_kicker_row(types::NetworkId network, ui::Ui& ui) {
    ui::Ui row = ui.child(ui::Dir::LeftToRight, ui.available_width(), 18.0f);
    row.spacing.x = 0.0f;
    spaced_label(row, "SPENDABLE", ui::Text{11.0f, Palette::INK, ui::Family::Proportional, true}, 1.2f);
    row.space(6.0f);
    std::string name(types::fmt(network));
    // The letters are passed as unsigned char because toupper is undefined for negative values
    // other than EOF.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    const ui::Text pill_text{10.0f, Color::rgb(255, 255, 255)};
    const ImVec2 ts = ui::measure(*ui.ctx, name, pill_text);
    // The size is the text plus 7 points on the left and right and 3 above and below; the text is
    // then centred in it.
    const ImRect pill = row.allocate(ImVec2(ts.x + 14.0f, ts.y + 6.0f));
    ui::paint_rect(row, pill, 999.0f, Color::hex(0x251C3A, 210));
    ui::paint_text(row, ImVec2(pill.GetCenter().x - ts.x * 0.5f, pill.GetCenter().y - ts.y * 0.5f), name, pill_text);
    ui.adopt(row);
}

// Notes the page asked for and leaves choice untouched when nothing is clicked. The caller does
// the navigation.
void dashboard_hero_buttons(std::optional<Page>& choice, ui::Ui& ui) {
    ui::Ui row = ui.child(ui::Dir::LeftToRight, ui.available_width(), 40.0f);
    row.spacing.x = 10.0f;
    if (fx::hero_button(row, "send", "Send", true).clicked) choice = Page::Send;
    if (fx::hero_button(row, "receive", "Receive", false).clicked) choice = Page::Receive;
    ui.adopt(row);
}

void dashboard_status_row(std::uint64_t live_peers, const WalletView& view,
                          const std::optional<node::StatusSnap>& status, ui::Ui& ui) {
    const std::uint64_t scanned = view.scanned_to;
    const node::StatusSnap* snap = status ? &*status : nullptr;
    std::string text;
    Color colour = Palette::MUTED;
    bool pulse = false;
    // The order of the tests matters. Peers stay closed during a load, so without this one coming
    // first a loading node would be reported as having no peers.
    if (snap && snap->loading) {
        text = "Loading chain \xC2\xB7 local block " + widgets::format_int(snap->blocks);
        colour = AMBER;
        pulse = true;
    } else if (live_peers == 0 || !snap) {
        text = "No peers \xC2\xB7 local block " + widgets::format_int(scanned);
        colour = AMBER;
    } else if (snap->sync.state != 0 || scanned != snap->tip_height) {
        text = "Connected \xC2\xB7 updating automatically";
    } else {
        text = "In sync \xC2\xB7 block " + widgets::format_int(scanned);
        colour = Palette::SUCCESS;
    }
    ui::Ui row = ui.child(ui::Dir::LeftToRight, ui.available_width(), 18.0f);
    row.spacing.x = 0.0f;
    row.space(6.0f);
    widgets::dot(row, colour, pulse);
    row.space(2.0f);
    ui::label(row, text, ui::Text{11.5f, Palette::MUTED});
    ui.adopt(row);
}

void dashboard_balance_row(std::uint64_t spendable, ui::Ui& ui) {
    ui::Ui row = ui.child(ui::Dir::LeftToRight, ui.available_width(), 51.52f);
    row.spacing.x = 0.0f;
    // The number runs towards the new balance over several frames; the fixed id ties those frames
    // to one animation.
    const double shown = fx::tween_u64(*ui.ctx, ui::make_id("dashboard", "balance"), spendable);
    const ui::Response r = fx::odometer(row, shown, spendable);
    if (r.hovered) {
        // The exact amount, never the running one.
        const std::string exact = types::format_amount(spendable);
        ImGui::SetTooltip("%s", exact.c_str());
        ui::note_widget(row, r, "tooltip", exact);
    }
    row.space(10.0f);
    ui::label(row, "CORVA", ui::Text{16.0f, Palette::INK, ui::Family::Proportional, true});
    ui.adopt(row);
}

// --- the page ---------------------------------------------------------------

void dashboard(App& app, ui::Ui& ui) {
    ui::Ctx& ctx = *ui.ctx;
    const std::optional<node::StatusSnap>& status = app.status;
    const node::StatusSnap* snap = status ? &*status : nullptr;
    // Holding the pointer keeps this view alive for the whole frame, even if another one is
    // published meanwhile.
    const std::shared_ptr<const WalletView> held = app.view();
    // With no view published an empty one is read in its place, so the code below needs no further
    // null tests.
    const WalletView empty;
    const WalletView& view = held ? *held : empty;

    const bool loading = snap && snap->loading;
    // Without a status these figures fall back to 0, which the later steps show as dashes or leave
    // out.
    const std::uint64_t tip = snap ? snap->tip_height : 0;
    const std::uint64_t maturity = coinbase_maturity(status, app.network);
    const std::uint64_t live_peers = snap ? snap->live_peers : 0;
    const std::uint64_t blocks = snap ? snap->blocks : 0;
    const std::uint64_t difficulty = snap ? snap->difficulty : 0;
    const Balances totals = balances(view, tip, maturity);

    if (snap && snap->loading) loading_panel(app, ui, *snap);
    if (snap && snap->sync.state == 3) {
        dead_branch_notice(app, ui, true, snap->fork_rewind);
        ui.space(14.0f);
    }
    if (!app.backup_acked) backup_reminder(app, ui);

    const float tint = arrival_tint(app, ctx);
    const ImRect hero = ui.allocate(ImVec2(ui.available_width(), 256.0f));
    // Painted before the content, so that the texts and buttons lie on top of the sky.
    dashboard_hero(ui, hero, tint);
    std::optional<Page> choice;
    {
        // A separate layout over the room already reserved, inset by 26 and 22 points. It starts
        // fresh, so opacity and enabled state are carried over by hand.
        ui::Ui content(ctx, ui.painter,
                       ImRect(hero.Min.x + 26.0f, hero.Min.y + 22.0f, hero.Max.x - 26.0f, hero.Max.y - 22.0f));
        content.opacity = ui.opacity;
        content.enabled = ui.enabled;
        dashboard_kicker_row(app.network, content);
        content.space(8.0f);
        dashboard_balance_row(totals.spendable, content);
        content.space(8.0f);
        ui::label(content, hero_subline(totals, free_outputs(view)), ui::Text{12.5f, Palette::INK});
        content.space(18.0f);
        dashboard_hero_buttons(choice, content);
    }
    // Navigation waits until the hero has been drawn in full.
    if (choice) app.go_to(*choice);
    ui.space(16.0f);

    dashboard_status_row(live_peers, view, status, ui);
    if (auto reason = peers_zero_reason(app, live_peers, blocks)) {
        ui.space(8.0f);
        ui::label(ui, *reason, ui::Text{11.5f, Palette::MUTED}, true);
    }
    // Being behind the tip is part of the test, so the difference is at least 1 and cannot wrap.
    if (snap && !loading && view.scanned_to < tip) {
        const std::uint64_t behind = tip - view.scanned_to;
        ui.space(8.0f);
        ui::label(ui,
                  "Wallet scan " + widgets::format_int(view.scanned_to) + " / " + widgets::format_int(tip) +
                      " \xE2\x80\x94 coins in the last " + widgets::format_int(behind) +
                      (behind == 1 ? " block" : " blocks") + " are still being looked for.",
                  ui::Text{11.5f, Palette::NOTICE}, true);
    }
    // Mining as the node's calls and its last status report it.
    const bool node_present = static_cast<bool>(app.node_ops.set_mining);
    // Requires the call that controls mining as well as a status that reports it, so an old status
    // alone does not show the page as mining.
    const bool mining = node_present && snap && snap->mining;
    const double hashrate = static_cast<double>(app.hashrate_smoothed);
    if (mining && snap) {
        if (auto line = mining_estimate(hashrate, difficulty)) {
            ui.space(6.0f);
            ui::label(ui, *line, ui::Text{11.5f, Palette::NOTICE}, true);
        }
        if (!snap->mining_hold.empty()) {
            ui.space(6.0f);
            ui::label(ui, "Not mining right now \xE2\x80\x94 " + snap->mining_hold, ui::Text{11.5f, AMBER}, true);
        }
    }
    if (totals.immature > 0) {
        ui.space(8.0f);
        ui::label(ui,
                  "Mining rewards unlock after " + std::to_string(maturity) +
                      " blocks. They are yours already \xE2\x80\x94 just not spendable yet.",
                  ui::Text{11.5f, Palette::MUTED}, true);
    }
    ui.space(24.0f);

    const Figure last_block = last_block_figure(status, unix_now());
    // Turns the difficulty into hashes a second by spreading it over the target time of one block.
    // It is 0 during a load, which leaves dashes for both the network rate and the share.
    const double network_hash = loading ? 0.0 : static_cast<double>(difficulty) / BLOCK_TARGET_SECONDS;
    const std::string network_text = network_hash > 0.0 ? widgets::format_hashrate(network_hash) : std::string(DASH);
    Figure share{std::string(DASH), Palette::MUTED};
    // A rate of 500 against a network of 20,000 shows "2.50%".
    if (mining && network_hash > 0.0 && hashrate > 0.0)
        share = Figure{printed("%.2f%%", hashrate * 100.0 / network_hash), Palette::NOTICE};
    Figure next_unlock{std::string(DASH), Palette::MUTED};
    // The wait is an estimate: blocks left times the target time, not the pace of recent blocks.
    if (auto m = soonest_maturing(view, tip, maturity))
        next_unlock = Figure{corva_compact(m->value) + std::string(MIDDOT) +
                                 block_time(static_cast<double>(m->blocks_left) * BLOCK_TARGET_SECONDS),
                             AMBER};

    // The callbacks capture by reference, so the figures they show are all settled before this
    // call.
    widgets::paired_cards(
        ui, "dashboard-node-hashrate",
        [&](ui::Ui& c) { node_card(c, blocks, live_peers, snap ? snap->mempool : 0, difficulty); },
        [&](ui::Ui& c) { hashrate_card(c, last_block, network_text, share, next_unlock); });
    ui.space(24.0f);
    // Tells the card whether its figures mean anything: unknown without a status, loading while
    // the chain is read, and loaded after that.
    SupplyStage stage = SupplyStage::Unknown;
    SupplyFigures supply;
    if (snap) {
        stage = snap->loading ? SupplyStage::Loading : SupplyStage::Loaded;
        supply = SupplyFigures{snap->minted, snap->burned_fees, snap->supply_invariant_ok};
    }
    widgets::paired_cards(
        ui, "dashboard-row2", [&](ui::Ui& c) { recent_activity_card(app, c); },
        [&](ui::Ui& c) { supply_card(c, stage, supply); });
}

}  // namespace core::views
