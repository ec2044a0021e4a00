/*
 * Runs rescans and pruning changes on detached threads and draws the settings and about cards. A
 * start method creates a shared slot and a thread that holds its own references; the matching take
 * method, polled from the UI side, collects the answer without waiting for a lock. Steps that
 * cannot be undone go through a confirm flag on App, so one frame shows the question and a later
 * one acts on it. The cards read published state and never wait for a job.
 */
#include "core/pages/node_settings.h"

#include <spdlog/spdlog.h>

#include <thread>
#include <utility>

#include "core/pages/rescan_job.h"
#include "core/theme/palette.h"
#include "core/wallet_state/chain_scan.h"
#include "core/widgets/buttons.h"
#include "core/widgets/cards.h"
#include "core/widgets/format.h"
#include "core/widgets/rows.h"
#include "types/amount.h"
#include "types/version.h"

namespace core {

// Checks for a node, claims the running flag, then hands the work to a detached thread. The
// confirm row closes whatever the outcome, so a refused start has to be asked for again.
void App::start_rescan(const ui::Ctx& ctx) {
    rescan_confirm = false;
    if (!node) {
        toasts.push(ctx, views::NO_NODE_TEXT, Palette::DANGER);
        return;
    }
    // exchange tests and sets in one step, so two starts cannot both pass. The node check has to
    // come earlier: returning after this point would leave the flag set with no job behind it.
    if (rescan_running->exchange(true)) {
        toasts.push(ctx, "A rescan is already running", Palette::DANGER);
        return;
    }
    // A fresh slot for each run, so an answer from an earlier job cannot be taken for this one.
    rescan_outcome = std::make_shared<views::RescanOutcome>();
    // std::thread copies its arguments, so the job keeps the slot alive even if App lets go of it
    // first.
    std::thread(views::rescan_job, sync_shared(), node->inner, rescan_outcome, waker).detach();
    toasts.push(ctx, views::RESCAN_STARTED_TEXT, Palette::NOTICE);
}

// Polls for the rescan's answer. If the job holds the lock or has not answered yet, the slot stays
// and a later call tries again.
void App::take_rescan(const ui::Ctx& ctx) {
    if (!rescan_outcome) return;
    std::unique_lock<std::mutex> g(rescan_outcome->mu, std::try_to_lock);
    if (!g.owns_lock()) return;
    std::optional<types::Result<std::uint32_t, std::string>> outcome =
        std::exchange(rescan_outcome->value, std::nullopt);
    // The mutex lives inside the outcome, so it must be released before reset() below can destroy
    // it.
    g.unlock();
    if (!outcome) return;
    rescan_outcome.reset();
    // Only a failure is announced here; a success just clears the slot.
    if (!*outcome) toasts.push(ctx, outcome->error(), Palette::DANGER);
}

// Asks for pruning on or off. With a node, the stored setting stays as it is until take_prune sees
// the answer; without one, the wish is saved at once.
void App::set_prune(const ui::Ctx& ctx, bool on) {
    prune_confirm = false;
    // Switching off cannot bring dropped bodies back, so it is refused once the status reports a
    // pruned chain.
    if (!on && status && status->pruned) {
        toasts.push(ctx, views::PRUNE_REFUSED_TEXT, Palette::DANGER);
        return;
    }
    if (!node) {
        prune = on;
        app::save_flag(data_dir, "prune", on);
        return;
    }
    if (prune_job) return;  // the switch waits for the node's answer
    // Turning pruning on saves the whole chain under the node lock: never
    // on this thread.
    prune_job = std::make_shared<views::PruneSlot>();
    // Written before the thread exists, so take_prune can later tell which way the request went.
    prune_job->on = on;
    // Captures copies of the shared handles and not this, so the thread does not depend on App's
    // lifetime.
    std::thread([handle = node, slot = prune_job, wake = waker, on] {
        // Called outside the slot's lock. The lock then covers only the store, and the UI's
        // try-lock rarely misses.
        auto r = handle->set_pruning(on);
        {
            const std::lock_guard<std::mutex> g(slot->mu);
            slot->value = std::move(r);
        }
        // Comes after the value is stored and the lock released, so a frame woken by it can find
        // the answer.
        wake->wake();
    }).detach();
}

// Collects the node's answer and only then changes the setting. While prune_job exists, set_prune
// sends no second request to the node.
void App::take_prune(const ui::Ctx& ctx) {
    if (!prune_job) return;
    std::unique_lock<std::mutex> g(prune_job->mu, std::try_to_lock);
    if (!g.owns_lock()) return;
    // Copied out because the slot is dropped before the value is needed below.
    const bool on = prune_job->on;
    std::optional<types::Result<void, std::string>> taken = std::exchange(prune_job->value, std::nullopt);
    g.unlock();
    if (!taken) return;
    prune_job.reset();
    const types::Result<void, std::string> answer = std::move(*taken);
    // A refusal changes nothing. A save that failed after the node took the
    // new depth leaves pruning on: the bodies may already be gone, and the
    // node's own saves keep trying.
    const bool refused = !answer && (!on || answer.error() == wallet_state::NODE_POISONED_TEXT);
    if (refused) {
        toasts.push(ctx, answer.error(), Palette::DANGER);
        return;
    }
    prune = on;
    app::save_flag(data_dir, "prune", on);
    if (!answer) {
        toasts.push(ctx, answer.error(), Palette::DANGER);
    } else if (on) {
        toasts.push(ctx, views::PRUNE_ON_TEXT, Palette::NOTICE);
    }
}

}  // namespace core

namespace core::views {

namespace {

const Color CAUTION = Color::hex(0xFFC85C);

void note(ui::Ui& ui, std::string_view text, float size, Color colour) {
    ui::label(ui, text, ui::Text{size, colour}, true);
}

// A primary action and "Cancel" in one row; which was clicked.
enum class Confirm : std::uint8_t { None, Go, Cancel };
// Both buttons are drawn on each call and the result holds for that frame only. Should both report
// a click, Cancel wins because it is tested last.
Confirm confirm_row(ui::Ui& ui, std::string_view go) {
    Confirm c = Confirm::None;
    ui::horizontal(ui, [&](ui::Ui& row) {
        if (widgets::primary_button_width(row, go, true, false, 0.0f).clicked) c = Confirm::Go;
        if (widgets::ghost_button(row, "Cancel").clicked) c = Confirm::Cancel;
    });
    return c;
}

// Shows scan progress and offers the rescan and the resync, each behind its own confirm flag.
void chain_card(App& app, ui::Ctx& ctx, ui::Ui& ui) {
    widgets::titled_card(ui, "Chain & scan", [&](ui::Ui& card) {
        // The published view: no wait on the session in a frame.
        const std::shared_ptr<const WalletView> view = app.view();
        // An unreachable view shows zeros instead of figures that may be out of date.
        const bool reachable = view->reachable;
        widgets::kv(card, "Scanned to block",
                    widgets::Rich(widgets::format_int(reachable ? view->scanned_to : 0)).mono());
        widgets::kv(card, "Known outputs", widgets::Rich(std::to_string(reachable ? view->outputs.size() : 0)).mono());
        card.space(16.0f);
        widgets::field_label(card, "Data folder");
        if (widgets::copyable(card, app.data_dir.string())) app.toasts.push(ctx, "Path copied", Palette::SUCCESS);
        card.space(12.0f);
        const bool pruned = app.status && app.status->pruned;
        if (pruned) {
            card.space(8.0f);
            note(card,
                 "This node is pruned. Bodies start at height " + widgets::format_int(app.status->first_height) +
                     ". Rescan from genesis needs an archive node or a light-client wallet.",
                 11.5f, CAUTION);
            card.space(12.0f);
        } else {
            card.space(12.0f);
        }
        const bool running = app.rescan_running->load();
        // The flag alone does not show the question. If the chain becomes pruned or a rescan
        // starts meanwhile, the card falls back to the disabled button.
        if (app.rescan_confirm && !pruned && !running) {
            note(card,
                 "This replaces the wallet's history with what the chain holds from its birth height. It cannot be "
                 "undone.",
                 11.5f, CAUTION);
            card.space(8.0f);
            const Confirm c = confirm_row(card, "  Rescan now  ");
            // start_rescan clears the confirm flag itself, so only Cancel has to do it here.
            if (c == Confirm::Go) app.start_rescan(ctx);
            if (c == Confirm::Cancel) app.rescan_confirm = false;
        } else {
            // The button gets a child layout of its own, so that disabling it leaves the rest of
            // the card enabled; adopt then counts its space in the card.
            ui::Ui row = card.child(ui::Dir::TopDown, card.available_width());
            row.enabled = !pruned && !running;
            if (widgets::ghost_button(row, running ? "Rescanning…" : "Rescan from genesis").clicked)
                app.rescan_confirm = true;
            card.adopt(row);
        }
        card.space(4.0f);
        note(card,
             "Re-reads the chain and replaces local history; notes/receipts may be lost. Export a backup first. "
             "Blocked while payments or reservations are pending.",
             10.5f, Palette::MUTED);
        card.space(16.0f);
        note(card,
             "Resync the chain file if BLOCKS is frozen on a dead branch. Wallet keys stay. Coinbase mined on the "
             "abandoned tip does not come back.",
             12.0f, Palette::MUTED);
        card.space(8.0f);
        if (app.resync_confirm) {
            note(card,
                 "This backs up the chain file and downloads it again. Wallet keys stay. This can take minutes to "
                 "hours.",
                 11.5f, CAUTION);
            card.space(8.0f);
            const Confirm c = confirm_row(card, "  Resync now  ");
            if (c == Confirm::Go) app.resync_chain(ctx);
            if (c == Confirm::Cancel) app.resync_confirm = false;
        } else if (widgets::ghost_button(card, "Resync chain, keep wallet").clicked) {
            app.resync_confirm = true;
        }
    });
}

void storage_card(App& app, ui::Ctx& ctx, ui::Ui& ui) {
    widgets::titled_card(ui, "Storage", [&](ui::Ui& card) {
        const bool answering = app.prune_job != nullptr;
        // A local copy: the click flips this one, while app.prune waits for the node's answer.
        // Until then the box keeps showing the setting in force.
        bool on = app.prune;
        ui::Ui row = card.child(ui::Dir::TopDown, card.available_width());
        // Locked while a request is out or the question is open, so the switch cannot contradict
        // either.
        row.enabled = !answering && !app.prune_confirm;
        if (widgets::check(row, on, "Prune old blocks — keep UTXO + last 500 bodies")) {
            // Dropping bodies cannot be undone: turning it on asks first.
            if (on)
                app.prune_confirm = true;
            else
                app.set_prune(ctx, false);
        }
        card.adopt(row);
        // A running job takes precedence over the question, so the confirm row cannot appear
        // during one.
        if (answering) {
            card.space(4.0f);
            note(card, "Pruning…", 11.0f, Palette::NOTICE);
        } else if (app.prune_confirm) {
            card.space(4.0f);
            note(card,
                 "This drops every block body but the last 500 for good. Only a resync from a seed brings the full "
                 "history back.",
                 11.5f, CAUTION);
            card.space(8.0f);
            const Confirm c = confirm_row(card, "  Prune now  ");
            if (c == Confirm::Go) app.set_prune(ctx, true);
            if (c == Confirm::Cancel) app.prune_confirm = false;
        }
        card.space(4.0f);
        note(card,
             "Laptop default for a chain that no longer fits in RAM. Seeds stay full archives. After prune you "
             "cannot rescan stealth outputs from genesis on this machine — use a light-client wallet or Resync chain "
             "from a seed.",
             11.0f, Palette::MUTED);
        // Taken from the node's status and not from app.prune, so it shows what the chain file
        // holds rather than what was asked for.
        if (app.status && app.status->pruned) {
            card.space(6.0f);
            widgets::kv(card, "Bodies from", widgets::Rich(widgets::format_int(app.status->first_height)).mono());
        }
    });
}

void reachability_card(App& app, ui::Ctx& ctx, ui::Ui& ui) {
    widgets::titled_card(ui, "Reachability", [&](ui::Ui& card) {
        bool on = app.upnp;
        if (widgets::check(card, on, "Open the P2P port on my router automatically (UPnP)")) {
            // Only stores the choice and saves it to the data folder; nothing here contacts the
            // router.
            app.upnp = on;
            app::save_flag(app.data_dir, "upnp", on);
            app.toasts.push(ctx, on ? UPNP_ON_TEXT : UPNP_OFF_TEXT, Palette::NOTICE);
        }
        card.space(4.0f);
        note(
            card,
            "Off by default. When on, the wallet asks your router to forward the P2P port to this computer, so "
            "other nodes can connect to you and the network depends less on a few seeds. Your router then accepts "
            "connections for CORVANTISCOIN, and your IP address can be passed on to other nodes as a place to connect. "
            "Not used when a proxy (Tor) is set. Takes effect at the next start.",
            11.0f, Palette::MUTED);
        if (app.status) {
            // The router line appears only when the node has something to report, while the count
            // below needs just a status.
            if (app.status->upnp_status) {
                card.space(6.0f);
                widgets::kv(card, "Router", widgets::Rich(*app.status->upnp_status));
            }
            card.space(4.0f);
            widgets::kv(card, "Reachable nodes known",
                        widgets::Rich(widgets::format_int(app.status->reachable_nodes)).mono());
        }
    });
}

}  // namespace

// Stacks the cards in a fixed order. window_card takes no context because it raises no toast.
void node_workspace(App& app, ui::Ctx& ctx, ui::Ui& ui) {
    chain_card(app, ctx, ui);
    ui.space(24.0f);
    storage_card(app, ctx, ui);
    ui.space(24.0f);
    reachability_card(app, ctx, ui);
    ui.space(14.0f);
    window_card(app, ui);
}

void window_card(App& app, ui::Ui& ui) {
    widgets::titled_card(ui, "Window", [&](ui::Ui& card) {
        // The widget edits a copy, so the setting is written to disk only in the frame in which it
        // changes.
        bool tray = app.close_to_tray;
        if (widgets::check(card, tray, "Closing minimises instead of quitting — mining keeps running")) {
            app.close_to_tray = tray;
            app::save_flag(app.data_dir, "close_to_tray", tray);
        }
        card.space(4.0f);
        note(card,
             "The window goes to the taskbar, and clicking it there brings the wallet back. The tray icon does the "
             "same. Without a tray icon, closing the window ends the wallet. Turn this off and closing the window "
             "ends the wallet and stops mining.",
             11.0f, Palette::MUTED);
        card.space(14.0f);
        bool calm = app.reduce_motion;
        // Goes through App's setter, unlike the tray flag, which is stored and saved right here.
        if (widgets::check(card, calm, "Reduce motion")) app.set_reduce_motion(calm);
        card.space(4.0f);
        note(card,
             "Turns off page transitions, springs, rolling numbers and celebrations. Everything still works the "
             "same. Ctrl+K opens a quick search for pages and common actions; Ctrl+1 to Ctrl+7 jump straight to a "
             "page.",
             11.0f, Palette::MUTED);
    });
}

// Draws a table of mostly fixed facts and then a framed warning, whose background has to be sized
// after its text.
void about_workspace(const App& app, ui::Ui& ui) {
    widgets::titled_card(ui, "About", [&](ui::Ui& card) {
        using widgets::Rich;
        widgets::kv(card, "Wallet version", Rich(types::VERSION).mono());
        widgets::kv(card, "Network", Rich(std::string(types::fmt(app.network))).mono());
        // Integer division from the smallest unit to whole coins; a fraction of a coin would be
        // dropped.
        widgets::kv(card, "Max supply",
                    Rich(widgets::format_int(types::MAX_SUPPLY_DARKS / types::DARKS_PER_COIN) + " CORVA").mono());
        widgets::kv(card, "Premine", Rich("0").mono().in(Palette::SUCCESS));
        widgets::kv(card, "Fee model", Rich("100% burned").mono().in(CAUTION));
        widgets::kv(card, "Amount privacy", Rich("Pedersen + Bulletproofs").in(Palette::SUCCESS));
        widgets::kv(card, "Recipient privacy", Rich("one-time keys, unlinkable").in(Palette::SUCCESS));
        widgets::kv(card, "Graph privacy", Rich("obscured by aggregation, not erased").in(CAUTION));
        widgets::kv(card, "Proof of work", Rich("Corvahash-v2 · Argon2id 32 MiB").in(Palette::SUCCESS));
        card.space(12.0f);
        // The frame must lie under the text, but its height is known only once the text is laid
        // out. The slot is therefore opened before the text and filled after it.
        ui::ShapeSlot slot;
        slot.open(card.painter);
        const float margin = 12.0f;
        const float width = card.available_width();
        ui::Ui box = card.child(ui::Dir::TopDown, width);
        const ImVec2 top_left = box.cursor;
        box.cursor = ImVec2(top_left.x + margin, top_left.y + margin);
        // Insets both sides: a 300 px card leaves 276 px for the text, and a card narrower than
        // the two margins gets 0 rather than a negative width.
        box.max_rect =
            ImRect(box.cursor, ImVec2(box.cursor.x + std::max(width - 2 * margin, 0.0f), card.max_rect.Max.y));
        ui::label(box, "Not independently audited.", ui::Text{12.0f, CAUTION, ui::Family::Proportional, true});
        box.space(3.0f);
        note(box,
             "Amounts and addresses are hidden. The transaction graph is still linkable. Do not treat CORVA as money "
             "you can afford to lose.",
             11.0f, Palette::MUTED);
        slot.begin_fill();
        // Adds the same margin below the last text line as above the first, so the frame grows
        // with the wrapped text.
        const ImRect frame(top_left, ImVec2(top_left.x + width, box.used.Max.y + margin));
        ui::paint_rect(card, frame, 16.0f, Color::unmultiplied(0x3A, 0x30, 0x50, 246));
        slot.close();
        // The box was never adopted by the card, so its space is claimed here; without this, later
        // content would overlap the frame.
        card.allocate(frame.GetSize());
    });
    ui.space(20.0f);
}

}  // namespace core::views
