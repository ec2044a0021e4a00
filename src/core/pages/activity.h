// The Activity page: the wallet's history with four running totals, a text
// filter, the notices about sends without a block, and one row per entry.
// The history is read from the published wallet view, once per frame; the
// page never waits on the wallet session. Rows are drawn at one fixed
// height and only those in sight are laid out, so a long history costs the
// visible rows only and the list never jumps.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/app.h"
#include "core/app/payment_job.h"
#include "wallet/wallet_file.h"

namespace core::views {

// Sums in darks; every addition saturates.
struct ActivityTotals {
    std::uint64_t received = 0;
    std::uint64_t mined = 0;
    std::uint64_t sent = 0;
    std::uint64_t fees = 0;

    friend bool operator==(const ActivityTotals&, const ActivityTotals&) = default;
};
// Sends released as failed never spent their coins and count nowhere;
// pending sends count.
ActivityTotals activity_totals(std::span<const wallet::HistoryEntry> history);

// "Received", "Sent", "Mined".
std::string_view direction_word(wallet::Direction d);

// The filter test; `query` is already lower-cased. An empty query matches
// everything; else the lower-cased memo, the lower-cased direction word or
// the stored txid holds it.
bool activity_matches(const wallet::HistoryEntry& entry, std::string_view query);

// Sends without a block the notices speak of, in history order.
struct PendingSends {
    std::vector<const wallet::HistoryEntry*> withheld;  // quarantined, not failed
    // The withheld sends that can be broadcast again: a saved transaction,
    // and not a swap's lock.
    std::vector<const wallet::HistoryEntry*> retryable;
    std::vector<const wallet::HistoryEntry*> stale;     // ordinary, older than STALE_AFTER_S
};
inline constexpr std::uint64_t STALE_AFTER_S = 1800;
PendingSends pending_sends(std::span<const wallet::HistoryEntry> history, std::uint64_t now);
// The stale send with the smallest timestamp, the first on a tie.
const wallet::HistoryEntry* oldest(std::span<const wallet::HistoryEntry* const> sends);

// The column widths of a row for the width it is given.
struct RowWidths {
    float content = 0.0f;
    float amount = 0.0f;
    float text = 0.0f;
};
RowWidths activity_row_widths(float available);
// The one height every row is drawn at: its tallest form (badge line and
// fee line), frame margins and the space after it included.
float activity_row_height(const ui::Ctx& ctx);

void activity_row(ui::Ui& ui, const wallet::HistoryEntry& entry, std::uint64_t now);
// Reports whether "Connection details" was clicked.
bool withheld_notice(ui::Ui& ui);
// Body of "Review withheld payments": one block per retryable send with
// its "Review retry" and, while its confirmation is open (`App.retry_confirm`
// holds its txid), the question and retry_confirm.
void retry_list(App& app, ui::Ui& ui, std::span<const wallet::HistoryEntry* const> retryable);
// "Confirm one retry" and "Cancel". A confirmed retry hands the saved
// transaction to the payment job once; while a job runs or waits, or
// without a node, or while a sync error stands, nothing starts and the
// confirmation stays open.
void retry_confirm(App& app, ui::Ui& ui, const wallet::HistoryEntry& entry);
// The retry's order: no recipient, memo or amount of its own.
PaymentJob retry_order(const App& app, const wallet::HistoryEntry& entry);
void unconfirmed_notice(ui::Ui& ui, std::size_t count, const wallet::HistoryEntry& oldest, std::uint64_t now,
                        Page& page);

}  // namespace core::views
