/*
 * Shows the full-window waiting screen while the node and the wallet catch up, and starts the
 * fast-start download from it. App::scan_wait_panel gathers status, wallet view and stall time
 * into a ReadyInputs, and scan_wait_body draws from that, so the stage and the progress line rest
 * on one reading. The fast-start state lives in a cell shared with a worker; the GUI copies it
 * into fast_start_seen under a lock it never waits for, and draws from the copy. start_fast_start
 * claims the cell before it launches the job.
 */
#include "core/shell/getting_ready.h"

#include <algorithm>
#include <limits>
#include <string>

#include "core/shell/notices.h"
#include "core/shell/router.h"
#include "core/theme/palette.h"
#include "core/ui/panel.h"
#include "core/widgets/buttons.h"
#include "core/widgets/cards.h"
#include "core/widgets/format.h"
#include "core/widgets/qr.h"
#include "core/widgets/rows.h"

namespace core {

using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint8_t SYNC_DEAD_BRANCH = 3;
constexpr float COLUMN_WIDTH = 640.0f;
// Below this height plus the fast-start margin a tip is far enough behind
// for the chain archive to beat block-by-block download.
constexpr std::uint64_t FAST_START_FLOOR = 540'000;
constexpr std::uint64_t FAST_START_MARGIN = 20'000;

// A total of 0 means there is no progress to show; scan_wait_body then puts a waiting text in
// place of the bar.
struct StageLine {
    const char* label = "";
    std::uint64_t done = 0;
    std::uint64_t total = 0;
};

// The first row that applies.
StageLine stage_line(const ReadyInputs& in, types::NetworkId network) {
    const node::StatusSnap* s = in.status;
    // Must come first, as the rows below read through the pointer. Loading comes before the dead
    // branch, so saved blocks are reported on even when the stage is already dead.
    if (s == nullptr) return {"Starting the node"};
    if (s->loading) return {"Verifying saved blocks", s->blocks, s->load_total};
    if (in.stage.dead) return {"This node cannot follow the network's chain"};
    if (s->stalled_on_fork || s->reorg_in_flight)
        return {"Checking the current chain", s->tip_height, s->best_peer_height};
    // Devnet goes on without peers; on other networks having none means still connecting.
    if (s->live_peers > 0 || network == types::NetworkId::Devnet) {
        if (s->blocks_behind > 0) return {"Downloading missing blocks", s->tip_height, s->best_peer_height};
        return {"Checking your wallet history", in.probe.acquired ? in.probe.scanned_to : 0, s->tip_height};
    }
    return {"Connecting to the network"};
}

// A full-width bar filled in ACCENT to done ÷ total (at most full), its
// figures inside it.
void figures_bar(ui::Ui& ui, std::uint64_t done, std::uint64_t total, std::string_view unit) {
    // Guards the division and caps the fill, while the text keeps the real figures: 120 of 100
    // fills the bar and still reads "120 / 100".
    const double f = total == 0 ? 0.0 : std::min(static_cast<double>(done) / static_cast<double>(total), 1.0);
    const ImRect bar = ui.allocate(ImVec2(ui.available_width(), 22.0f));
    ui::paint_rect(ui, bar, 11.0f, Palette::SURFACE);
    if (f > 0.0) {
        const ImRect fill(bar.Min, ImVec2(bar.Min.x + static_cast<float>(bar.GetWidth() * f), bar.Max.y));
        // The corner radius never exceeds half the fill's width, so a sliver 10 wide gets a radius
        // of 5 instead of 11.
        ui::paint_rect(ui, fill, std::min(11.0f, fill.GetWidth() / 2), Palette::ACCENT);
    }
    const std::string text = widgets::format_int(done) + " / " + widgets::format_int(total) + " " + std::string(unit);
    const ui::Text style{12.0f, Palette::TEXT};
    const ImVec2 ts = ui::measure(*ui.ctx, text, style);
    ui::paint_text(ui, ImVec2(bar.GetCenter().x - ts.x / 2, bar.GetCenter().y - ts.y / 2), text, style);
}

bool fast_start_offer(const App& app, const node::StatusSnap* s) {
    if (s == nullptr || !app.fast_start_offered || s->loading) return false;
    // The sum saturates, since a wrapped one would look like a very low tip and bring up the
    // offer. Without a higher peer, a tip at 519,999 reaches 539,999 and qualifies, while 520,000
    // reaches the floor and does not. A peer at a greater height raises that limit.
    const std::uint64_t reach = s->tip_height > std::numeric_limits<std::uint64_t>::max() - FAST_START_MARGIN
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : s->tip_height + FAST_START_MARGIN;
    return reach < std::max(s->best_peer_height, FAST_START_FLOOR);
}

}  // namespace

// A stage is dead in two ways: the node reports the dead-branch state, which also gives a rewind
// depth, or the node stays stalled on a fork for STALL_NOTICE, which gives none. The caller keeps
// stall_since between calls, as the second way depends on it.
ReadyStage ready_stage(std::optional<Clock::time_point>& stall_since, const node::StatusSnap* s,
                       Clock::time_point now) {
    ReadyStage stage;
    if (s != nullptr && s->sync.state == SYNC_DEAD_BRANCH) {
        stage = ReadyStage{true, true, s->fork_rewind};
    }
    // A missing status, the end of the stall or a running reorganisation drops the count, so only
    // an unbroken stall reaches the notice. A dead stage reported by the node is still returned.
    if (s == nullptr || !s->stalled_on_fork || s->reorg_in_flight) {
        stall_since.reset();
        return stage;
    }
    // A clock that went backwards starts the count again.
    if (!stall_since || now < *stall_since) stall_since = now;
    // Skipped when the node already reported the dead branch, which keeps its depth.
    if (!stage.dead && now - *stall_since >= STALL_NOTICE) stage.dead = true;
    return stage;
}

ImRect App::scan_wait_panel(ui::Ctx& ctx, Clock::time_point now) {
    // Asks for about ten frames a second, so progress and the stall time move on without input.
    ctx.repaint_after(0.1);
    // Nothing revealed on the Recovery workspace outlasts a visit here.
    recovery_reveal.clear();
    ReadyInputs in;
    in.status = status ? &*status : nullptr;
    // Holding the pointer keeps this one view alive while both of its fields are read.
    const std::shared_ptr<const WalletView> v = view();
    in.probe = WalletProbe{v->reachable, v->reachable ? v->scanned_to : 0};
    // While the scan is held, scan_wait_body disables "Connection details".
    in.job_free = !scan_held->load();
    in.stage = ready_stage(stall_since, in.status, now);

    const ImVec2 screen = ctx.screen_size();
    ui::Panel panel(ctx, "##getting-ready", ImRect(ImVec2(0, 0), screen), 24.0f);
    // The panel stands for the whole window: nothing behind it takes input.
    ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
    ui::Ui& ui = panel.ui();
    // 12% of the height, at most 100: a height of 600 gives 72, and from about 834 up it stays at
    // 100.
    ui.space(std::min(0.12f * std::max(ui.max_rect.GetHeight(), 0.0f), 100.0f));
    ui.centred = true;
    in.width = std::min(ui.available_width(), COLUMN_WIDTH);
    ui::Ui col = ui.child(ui::Dir::TopDown, in.width);
    col.centred = true;
    scan_wait_body(col, in);
    ui.adopt(col);
    // With nothing drawn, the result is an empty rectangle at the cursor.
    return col.has_content() ? col.used : ImRect(col.cursor, col.cursor);
}

void App::scan_wait_body(ui::Ui& region, const ReadyInputs& in) {
    ui::Ctx& ctx = *region.ctx;
    region.set_width(std::max(in.width, 0.0f));
    region.centred = false;
    widgets::titled_card(region, "CORVANTIS · GETTING READY", [&](ui::Ui& card) {
        // Automatic spacing is off, so the gaps come from the space calls.
        card.spacing.y = 0.0f;

        ui::Ui head = card.child(ui::Dir::TopDown, card.available_width());
        head.spacing.y = 0.0f;
        head.centred = true;
        widgets::logo(head, 64.0f);
        head.space(20.0f);
        ui::label(head, "Your wallet is catching up", ui::Text{26.0f, Palette::TEXT}, true);
        head.space(10.0f);
        ui::label(head,
                  "Everything happens automatically. Your wallet opens when the blockchain and your balance agree.",
                  ui::Text{14.0f, Palette::MUTED}, true);
        head.space(24.0f);
        shell::spinner(head);
        head.space(12.0f);
        card.adopt(head);

        const StageLine line = stage_line(in, network);
        ui::label(card, line.label, ui::Text{16.0f, Palette::TEXT}, true);
        card.space(8.0f);
        // Tested before the bar because the dead stage replaces progress altogether.
        if (in.stage.dead) {
            card.space(10.0f);
            views::dead_branch_notice(*this, card, in.stage.has_depth, in.stage.depth);
        } else if (line.total > 0) {
            figures_bar(card, line.done, line.total, "blocks");
        } else {
            ui::label(card, "Waiting for a verified chain update…", ui::Text{14.0f, Palette::MUTED}, true);
        }
        card.space(18.0f);

        if (in.status != nullptr) {
            ui::label(card,
                      std::to_string(in.status->live_peers) + " connected peers  ·  " +
                          std::string(types::fmt(network)),
                      ui::Text{12.0f, Palette::DISABLED}, true);
        }

        // The worker holds the cell only to store a state; a busy cell
        // shows the last state read.
        {
            // The block ends the lock before any drawing. That matters for the buttons below:
            // start_fast_start tries the same mutex, and trying a std::mutex the thread already
            // holds is undefined behaviour.
            std::unique_lock<std::mutex> g(fast_start->mu, std::try_to_lock);
            if (g.owns_lock()) fast_start_seen = fast_start->state;
        }
        const bool offer = fast_start_offer(*this, in.status);
        // A state other than idle stays visible even when the offer lapses, for instance when the
        // tip rises during a download.
        if (!std::holds_alternative<FastStartIdle>(fast_start_seen) || offer) {
            card.space(16.0f + 24.0f);
            if (std::holds_alternative<FastStartIdle>(fast_start_seen)) {
                ui::label(card, "Fast start", ui::Text{15.0f, Palette::TEXT}, true);
                card.space(4.0f);
                ui::label(card,
                          "Download the whole chain as one large file from the release server instead of fetching "
                          "it block by block. This computer checks the file before using it. Usually minutes instead "
                          "of hours. The release server sees your internet address, as it did when you downloaded "
                          "this app.",
                          ui::Text{12.5f, Palette::MUTED}, true);
                card.space(10.0f);
                if (widgets::primary_button_width(card, "  Fast start  ", true, false, 0.0f).clicked)
                    start_fast_start(ctx);
            } else if (std::holds_alternative<FastStartLookingUp>(fast_start_seen)) {
                ui::label(card, "Fast start: looking up the current chain file…", ui::Text{14.0f, Palette::TEXT}, true);
            } else if (const auto* d = std::get_if<FastStartDownloading>(&fast_start_seen)) {
                ui::label(card, "Fast start: downloading the chain", ui::Text{14.0f, Palette::TEXT}, true);
                card.space(6.0f);
                // Whole decimal megabytes, rounded down: 1,999,999 bytes show as 1. An expected
                // size under a megabyte shows as 0, which leaves the bar empty.
                figures_bar(card, d->received / 1'000'000, d->expected / 1'000'000, "MB");
                card.space(8.0f);
                // Only sets the flag; the download stays on screen until the shared cell holds
                // another state.
                if (widgets::ghost_button(card, "Stop download").clicked) fast_start_cancel->store(true);
            } else if (const auto* c = std::get_if<FastStartChecking>(&fast_start_seen)) {
                ui::label(card, "Fast start: checking the downloaded blocks", ui::Text{14.0f, Palette::TEXT}, true);
                card.space(6.0f);
                figures_bar(card, c->checked, c->total, "blocks");
            } else if (const auto* f = std::get_if<FastStartFinished>(&fast_start_seen)) {
                ui::label(card,
                          "Fast start finished: " + widgets::format_int(f->blocks) +
                              " blocks checked and loaded. The newest blocks now come from the network.",
                          ui::Text{14.0f, Palette::MUTED}, true);
            } else if (const auto* e = std::get_if<FastStartFailed>(&fast_start_seen)) {
                ui::label(card, "Fast start did not finish: " + e->error, ui::Text{14.0f, Palette::DANGER}, true);
                card.space(4.0f);
                ui::label(card, "Nothing was changed. The wallet keeps syncing from the network.",
                          ui::Text{12.5f, Palette::MUTED}, true);
                card.space(8.0f);
                // start_fast_start can overwrite fast_start_seen, which destroys the value e
                // points to, so e must not be used after this call.
                if (offer && widgets::ghost_button(card, "Try again").clicked) start_fast_start(ctx);
            }
        }

        // The address needs the keys, so it is read once from the view and
        // kept; a locked or unreadable wallet shows none.
        const Custody custody = vault.custody;
        if (custody != Custody::Legacy && custody != Custody::Unlocked) {
            ready_address.reset();
        } else if (!ready_address) {
            const std::shared_ptr<const WalletView> v = view();
            // If the view has no address yet, nothing is stored and the next frame looks again.
            if (v->reachable && v->address != NO_WALLET_TEXT) ready_address = v->address;
        }
        if (ready_address) {
            card.space(16.0f + 24.0f);
            widgets::field_label(card, "Your address");
            if (widgets::copyable(card, *ready_address)) toasts.push(ctx, "Address copied", Palette::SUCCESS);
            card.space(4.0f);
            ui::label(card,
                      "You can give it out already. Payments sent to it show up here once the wallet has caught up.",
                      ui::Text{12.0f, Palette::DISABLED}, true);
        }

        card.space(20.0f);
        ui::horizontal(card, [&](ui::Ui& row) {
            ui::right_to_left(row, row.available_width(), [&](ui::Ui& buttons) {
                // Added first in a right-to-left row, so it sits rightmost. It comes before the
                // enabled flag is changed, so a held scan does not disable it.
                if (custody == Custody::Unlocked && widgets::ghost_button(buttons, "Lock wallet").clicked)
                    request_vault(VaultJob::Lock);
                const bool saved = buttons.enabled;
                // Combined with the saved value, so a row that is already disabled is not switched
                // on; the flag is put back after the button.
                buttons.enabled = saved && in.job_free;
                if (widgets::ghost_button(buttons, "Connection details").clicked) {
                    ready_dismissed = true;
                    go_to(Page::Network);
                }
                buttons.enabled = saved;
            });
        });
    });
}

// Returns without effect when the offer flag is off, the cell is busy or a fast start is active;
// only a missing node is told to the user. A busy cell is not waited for, so the click has to be
// repeated.
void App::start_fast_start(const ui::Ctx& ctx) {
    if (!node) {
        toasts.push(ctx, "Node is not running", Palette::DANGER);
        return;
    }
    if (!fast_start_offered) return;
    {
        const std::unique_lock<std::mutex> g(fast_start->mu, std::try_to_lock);
        if (!g.owns_lock() || fast_start_active(fast_start->state)) return;
        // The check and the claim share one lock, so no other state can slip in between them.
        fast_start->state = FastStartLookingUp{};
    }
    // Updates the GUI's own copy too, so the new state shows even if the next read finds the cell
    // busy.
    fast_start_seen = FastStartLookingUp{};
    // Cleared before the job starts, or a stop requested during an earlier download would still be
    // set for the new one.
    fast_start_cancel->store(false);
    start_fast_start_job();
}

}  // namespace core
