// The Counter: the Receive page's invoice workspace. The merchant adds
// invoices that live in the wallet, hands each payer a request quoting the
// invoice's reference, and watches whether payments quoting it arrived and
// are deep enough to hand the goods over under the confirmation policy.
//
// Every frame takes one till of all invoices from the published wallet
// view (never the session); adding, closing and removing go to the wallet
// on the invoice job (app/counter_job.h), and the list shows their result
// from the view that job publishes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/app.h"
#include "wallet/counter.h"

namespace core::views {

// The frame's till at `now`; empty while the view holds no readable wallet.
std::vector<wallet::TillRow> till_snapshot(const WalletView& view, std::uint64_t now);

// The frame's till from the cell in `counter`: taken again only when the
// view is not the one it was taken from; otherwise the waiting and past-
// the-deadline states are set for `now`, the one thing the clock changes.
const std::vector<wallet::TillRow>& frame_till(CounterUi& counter, const std::shared_ptr<const WalletView>& view,
                                               std::uint64_t now);

// What has been taken in under the policy: the received totals of paid and
// overpaid invoices whose every payment is at least `need` deep below
// `tip` (saturating).
std::uint64_t taken_in(std::span<const wallet::TillRow> rows, std::uint64_t tip, std::uint64_t need);

// The invoice the form builds; the deadline is `hours` from `now` (none for
// 0), held at the largest value when the sum would overflow.
wallet::Invoice form_invoice(std::string_view reference, std::optional<std::uint64_t> amount,
                             std::string_view description, std::uint64_t now, std::uint64_t hours);

// The deadline drop-down's face for a choice in hours.
std::string deadline_face(std::uint64_t hours);
// The deadline line of a row: the time left while the deadline lies
// strictly ahead, else that it passed.
std::string deadline_line(std::uint64_t expires, std::uint64_t now);

// The policy a typed entry asks for, clamped to 1–10,000; none when the
// text is not an unsigned decimal number.
std::optional<std::uint64_t> typed_policy(std::string_view text);
// The policy's step for a drag of `dx` points: 0.25 a point, a tenth of
// that while Shift alone is held.
float policy_drag_step(float dx, bool shift_alone);

// The workspace body; `address` is the wallet's encoded address text as the
// Receive page read it this frame (empty when there is none to hand out).
void counter_card(App& app, ui::Ctx& ctx, ui::Ui& ui, std::string_view address);
// One row's headline: the status badge, reference, amount and description.
void invoice_row(ui::Ui& ui, const wallet::InvoiceStatus& status, const wallet::Invoice& invoice);
// One row's hand-over line, for paid and overpaid invoices only.
void settlement_line_with_policy(ui::Ui& ui, const wallet::InvoiceStatus& status, std::uint64_t tip,
                                 std::uint64_t need);

}  // namespace core::views
