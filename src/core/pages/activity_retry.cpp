// The retry of withheld payments on the Activity page. A retry never builds
// a payment: it asks the payment job to broadcast the transaction saved
// with the history entry, once, and the job checks the entry again first.
#include <imgui.h>

#include <utility>

#include "core/pages/activity.h"
#include "core/theme/palette.h"
#include "core/widgets/buttons.h"
#include "types/amount.h"

namespace core::views {

PaymentJob retry_order(const App& app, const wallet::HistoryEntry& entry) {
    PaymentJob job;
    job.retry = entry.txid;
    if (app.node) job.node = app.node->inner;
    return job;
}

void retry_list(App& app, ui::Ui& ui, std::span<const wallet::HistoryEntry* const> retryable) {
    ui::label(ui,
              "Retrying broadcasts the original saved transaction once. It creates no new payment and keeps the "
              "inputs reserved. Only retry if you still intend to pay the original recipient.",
              ui::Text{14.0f, Palette::TEXT}, true);
    for (const wallet::HistoryEntry* e : retryable) {
        ImGui::PushID(e->txid.c_str());
        ui::Ui block = ui.child(ui::Dir::TopDown, ui.available_width());
        block.space(10.0f);
        ui::label(block, types::format_amount(e->amount) + " · fee " + types::format_amount(e->fee),
                  ui::Text{14.0f, Palette::TEXT});
        ui::label(block, e->txid, ui::Text{11.0f, Palette::MUTED, ui::Family::Monospace}, true);
        if (!e->memo.empty()) ui::label(block, e->memo, ui::Text{13.0f, Palette::MUTED}, true);
        if (app.retry_confirm != e->txid) {
            // Opening this question closes any other.
            ui::horizontal(block, [&](ui::Ui& row) {
                if (widgets::ghost_button(row, "Review retry").clicked) app.retry_confirm = e->txid;
            });
        } else {
            ui::label(block, "Broadcast this exact saved payment to its original recipient?",
                      ui::Text{14.0f, Palette::TEXT}, true);
            ui::horizontal(block, [&](ui::Ui& row) { retry_confirm(app, row, *e); });
        }
        ui.adopt(block);
        ImGui::PopID();
    }
}

void retry_confirm(App& app, ui::Ui& ui, const wallet::HistoryEntry& entry) {
    const bool can = app.node != nullptr && !app.sync_error;
    if (widgets::primary_button_width(ui, "Confirm one retry", can, false, 0.0f).clicked && can) {
        // A job running or waiting (or a lock queued behind it) keeps the
        // slot: the question stays open for a later confirmation.
        const VaultUi& v = app.vault;
        if (!v.job && !v.pending && !v.lock_pending) {
            app.vault.start_payment(app.wallet, app.sync_hold, retry_order(app, entry), app.waker);
            app.retry_in_flight = app.vault.job != nullptr || app.vault.payment.has_value();
            app.retry_confirm.reset();
        }
    }
    if (widgets::ghost_button(ui, "Cancel").clicked) app.retry_confirm.reset();
}

}  // namespace core::views
