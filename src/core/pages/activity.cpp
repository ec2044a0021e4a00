/*
 * Draws the wallet's history for one frame and holds the plain calculations behind it: totals,
 * filter test, sorting-out of pending sends and column widths. activity takes one shared view,
 * makes sure it is in order, and hands the same span to the totals, the notices and the filter.
 * What these pass on are pointers into that span, so the view or its sorted copy has to live until
 * the frame is drawn. Row height is measured from the same text styles the rows are painted with,
 * and row_list relies on that to place rows it does not lay out.
 */
#include "core/pages/activity.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>

#include "core/pages/network.h"
#include "core/pages/proof_cards.h"
#include "core/shell/notices.h"
#include "core/shell/palette.h"
#include "core/shell/router.h"
#include "core/theme/palette.h"
#include "core/theme/theme.h"
#include "core/wallet_state/chain_scan.h"
#include "core/widgets/buttons.h"
#include "core/widgets/cards.h"
#include "core/widgets/format.h"
#include "core/widgets/rows.h"
#include "wallet/wallet.h"

namespace core::views {

namespace {

using wallet::Direction;
using wallet::HistoryEntry;

constexpr Color WARNING = Color::hex(0xFFC85C);

constexpr float ROW_MARGIN_X = 12.0f;
constexpr float ROW_MARGIN_Y = 9.0f;
// Counted in activity_row_height and again in the space activity_row allocates. The two must stay
// equal, or rows drift away from the places row_list works out for them.
constexpr float ROW_GAP_AFTER = 2.0f;
// Used both as the list's own spacing and as part of the row pitch, so a change here moves drawn
// and skipped rows alike.
constexpr float LIST_SPACING = 4.0f;
constexpr float RECEIPT_COLUMN = 88.0f;  // the "Receipt" button beside a row

struct DirectionStyle {
    std::string_view word;
    std::string_view glyph;
    std::string_view sign;
    Color colour;
};

// Received leaves the switch by break and shares the final return, so the function has a result
// for a value outside the three as well.
DirectionStyle style_of(Direction d) {
    switch (d) {
        case Direction::Sent: return {"Sent", "-", "-", Palette::DANGER};
        case Direction::Mined: return {"Mined", "*", "+", Palette::NOTICE};
        case Direction::Received: break;
    }
    return {"Received", "+", "+", Palette::SUCCESS};
}

// The direction words as the filter compares them.
std::string_view lower_word(Direction d) {
    // These words mirror the ones in style_of. If one is renamed there, rename it here too, or the
    // filter will no longer find the word the row shows.
    switch (d) {
        case Direction::Sent: return "sent";
        case Direction::Mined: return "mined";
        case Direction::Received: break;
    }
    return "received";
}

// The test subtracts instead of adding, because max - a cannot wrap while a + b can. With a two
// below the maximum and b = 5, 5 > 2 holds and the result is the maximum.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A timestamp ahead of the clock counts as age 0. The bare unsigned subtraction would wrap to a
// huge number and make a brand-new send look stale in pending_sends.
std::uint64_t age(std::uint64_t timestamp, std::uint64_t now) { return timestamp > now ? 0 : now - timestamp; }

// A clock set before 1970 gives a negative count, which is turned into 0 rather than cast to a
// huge unsigned value.
std::uint64_t unix_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// These styles serve both measuring and painting. Keep it so: a size changed only where the text
// is painted would leave row_inner_height, and with it the list's pitch, at the old value.
const ui::Text WORD_STYLE{13.0f, Palette::TEXT, ui::Family::Proportional, true};
const ui::Text BADGE_TEXT_STYLE{11.0f, Palette::MUTED};
const ui::Text SECOND_LINE_STYLE{11.0f, Palette::MUTED};
const ui::Text AMOUNT_STYLE{13.5f, Palette::TEXT, ui::Family::Monospace};
const ui::Text FEE_STYLE{10.0f, Palette::MUTED};

// The tallest of the direction word, a badge (its text plus 7) and a minimum of 10. The badge is
// counted even for rows without one, so that confirmed and pending rows come out equally high.
float first_line_height(const ui::Ctx& ctx) {
    const float badge = ui::measure(ctx, "pending", BADGE_TEXT_STYLE).y + 7.0f;
    return std::max({ui::measure(ctx, "Received", WORD_STYLE).y, badge, 10.0f});
}

// Height inside the frame: the taller of the text and the amount columns in
// their tallest forms.
float row_inner_height(const ui::Ctx& ctx) {
    // The 2.0 between the two lines is the vertical spacing activity_row sets on its line; change
    // both together.
    const float text = first_line_height(ctx) + 2.0f + ui::measure(ctx, "block 1", SECOND_LINE_STYLE).y;
    const float amount =
        ui::measure(ctx, "+0.00000000", AMOUNT_STYLE).y + 2.0f + ui::measure(ctx, "fee 0.00000000", FEE_STYLE).y;
    return std::max(text, amount);
}

// A line placed at the right edge of a top-down column.
void right_aligned(ui::Ui& col, std::string_view text, const ui::Text& style) {
    // The column's whole width is allocated, not just the text's, so r.Max.x is the column's right
    // edge and the text starts its own width to the left of it.
    const ImVec2 size = ui::measure(*col.ctx, text, style);
    const ImRect r = col.allocate(ImVec2(col.available_width(), size.y));
    ui::paint_text(col, ImVec2(r.Max.x - size.x, r.Min.y), text, style);
}

// The first case that fits wins. A failed send shows its release even when it has a memo, and a
// memo hides the block number and age, so a confirmed payment with the memo "rent" reads just
// "rent".
std::string second_line(const HistoryEntry& e, std::uint64_t now) {
    if (e.failed) return "Released after chain verification · " + widgets::ago(e.timestamp, now);
    if (!e.memo.empty()) return e.memo;
    if (e.height) return "block " + std::to_string(*e.height) + " · " + widgets::ago(e.timestamp, now);
    return "not in a block yet · " + widgets::ago(e.timestamp, now);
}

// A header that opens and closes on a click; its open state is kept per
// label, so a header whose label changes starts closed again.
bool disclosure(ui::Ui& ui, std::string_view label) {
    // The id comes from the label alone, so two headers with the same label would share one open
    // state.
    const ImGuiID id = ui::make_id("activity-disclosure", label);
    const std::uint32_t* stored = ui.ctx->memory.get<std::uint32_t>(id);
    bool open = stored != nullptr && *stored != 0;
    const ui::Text style{13.0f, Palette::TEXT, ui::Family::Proportional, true};
    const std::string text = std::string(open ? "v  " : ">  ") + std::string(label);
    const ImVec2 size = ui::measure(*ui.ctx, text, style);
    const ImRect rect = ui.allocate(ImVec2(ui.available_width(), size.y + 12.0f));
    ui::Response r = ui.interact(rect, id, ui::Sense::Click);
    if (r.hovered) ui::paint_rect(ui, rect, 12.0f, Palette::HOVER);
    ui::paint_text(ui, ImVec2(rect.Min.x + 8.0f, rect.Min.y + 6.0f), text, style);
    ui::note_widget(ui, r, "collapsing", label, open);
    // The arrow above is painted with the state before the click, while the caller gets the state
    // after it. The body therefore opens in the click's own frame and the arrow turns on the next
    // one.
    if (r.clicked) open = !open;
    ui.ctx->memory.put(id, static_cast<std::uint32_t>(open ? 1 : 0));
    return open;
}

void totals_card(ui::Ui& ui, const ActivityTotals& t) {
    const std::string received = corva_compact(t.received);
    const std::string mined = corva_compact(t.mined);
    const std::string sent = corva_compact(t.sent);
    const std::string fees = corva_compact(t.fees);
    widgets::card(ui, [&](ui::Ui& c) {
        widgets::metric_grid(c, {{
                                    {"RECEIVED · CORVA", received, Palette::SUCCESS},
                                    {"MINED · CORVA", mined, Palette::NOTICE},
                                    {"SENT · CORVA", sent, Palette::TEXT},
                                    {"FEES · CORVA", fees, WARNING},
                                }});
    });
}

void filter_row(App& app, ui::Ui& ui, std::size_t entries) {
    widgets::field_label(ui, "Find a transaction");
    ui::horizontal(ui, [&](ui::Ui& row) {
        // Leaves 120 for the entry count but never goes below 180: a row of 600 gives a field of
        // 480, a row of 250 gives 180 and not 130.
        const float width = std::max(row.available_width() - 120.0f, 180.0f);
        line_field(row, "activity-filter", app.activity_filter, "Filter by memo, direction or txid", width,
                   ui::Family::Proportional);
        ui::right_to_left(row, row.available_width(), [&](ui::Ui& rest) {
            // The count is of the whole history as activity passes it, not of the rows that match
            // the filter.
            ui::label(rest, widgets::format_int(entries) + " entries", ui::Text{11.5f, Palette::MUTED});
        });
    });
}

void notices(App& app, ui::Ui& ui, std::span<const HistoryEntry> history, std::uint64_t now) {
    // The lists hold pointers into history, good only while its storage stands; they are used up
    // within this call.
    const PendingSends pending = pending_sends(history, now);
    if (!pending.withheld.empty()) {
        // The number is part of the label and so of the header's stored state: going from 3 saved
        // payments to 2 shows a new, closed header.
        const std::string label =
            widgets::format_int(pending.withheld.size()) + " saved payment(s) awaiting confirmation";
        bool details = false;
        if (disclosure(ui, label)) details = withheld_notice(ui);
        ui.space(8.0f);
        // The page change waits until the notice has been laid out, so this frame is finished with
        // the page it began with.
        if (details) app.go_to(Page::Network);
    }
    // Retryable sends are a subset of the withheld ones, so this header appears only below the one
    // above. Its label is fixed, and it stays open when the number of payments changes.
    if (!pending.retryable.empty() && disclosure(ui, "Review withheld payments"))
        retry_list(app, ui, pending.retryable);
    // oldest returns null for an empty list; the emptiness test in front is what makes the
    // dereference valid. app.page goes in by reference for the notice's button to write.
    if (!pending.stale.empty()) unconfirmed_notice(ui, pending.stale.size(), *oldest(pending.stale), now, app.page);
}

// Only the rows that meet the visible band are laid out; the others are
// room of the same fixed pitch, so the list's height and every row's place
// stay as if all were drawn.
void row_list(App& app, ui::Ui& ui, std::span<const HistoryEntry* const> rows, std::uint64_t now) {
    ui.spacing.y = LIST_SPACING;
    const float available = ui.available_width();
    const float width = std::max(available, 240.0f);
    // Rows with a button give up RECEIPT_COLUMN of their width, with a floor of 240: 700 available
    // gives 612 beside a button and 700 without, while 300 gives 240 and 300.
    const float receipt_width = std::max(available - RECEIPT_COLUMN, 240.0f);
    const float pitch = activity_row_height(*ui.ctx) + LIST_SPACING;
    const auto n = rows.size();
    std::size_t first = 0;
    // Without a painter there is no clip rectangle to compare with, so the range stays at all
    // rows.
    std::size_t last = n;
    if (ui.painter != nullptr) {
        const float top = ui.cursor.y;
        // Clip edges in units of rows. With a pitch of 50 and a band from 120 to 330 below the
        // list's top, from is 2.4 and to is 6.6; rounding outwards gives first = 2 and last = 7,
        // so rows 2 to 6 are drawn, the cut ones included.
        const float from = (ui.painter->GetClipRectMin().y - top) / pitch;
        const float to = (ui.painter->GetClipRectMax().y - top) / pitch;
        first = from <= 0.0f ? 0 : std::min(n, static_cast<std::size_t>(std::floor(from)));
        last = to <= 0.0f ? 0 : std::min(n, static_cast<std::size_t>(std::ceil(to)));
        // Keeps the range from running backwards if the clip rectangle is inverted. Otherwise the
        // two skips would together reserve more than n rows.
        last = std::max(first, last);
    }
    const auto skip = [&](std::size_t count) {
        // A block of count rows has count - 1 gaps inside it; the gap after it is the Ui's
        // ordinary spacing. At a pitch of 50, three rows take 3 * 50 - 4 = 146. Zero rows must
        // allocate nothing, since the height would be negative.
        if (count > 0) ui.allocate(ImVec2(width, static_cast<float>(count) * pitch - LIST_SPACING));
    };
    skip(first);
    for (std::size_t i = first; i < last; ++i) {
        const HistoryEntry& e = *rows[i];
        // Received and mined rows can be proved; a send has no opening to show.
        const bool receiptable = e.direction != Direction::Sent;
        // The button has the same label in every row, so the row's index keeps the ImGui ids
        // apart. It is the index among the filtered rows, not a lasting identity of the entry.
        ImGui::PushID(static_cast<int>(i));
        ui::Ui line = ui.child(ui::Dir::LeftToRight, width);
        // The height of the painted frame: the row's height less the gap that follows it.
        line.row_height = activity_row_height(*ui.ctx) - ROW_GAP_AFTER;
        ui::Ui area = line.child(ui::Dir::TopDown, receiptable ? receipt_width : width);
        activity_row(area, e, now);
        line.adopt(area);
        // e points into the frame's history, so the receipt has to be asked for here, while that
        // history is held.
        if (receiptable && widgets::ghost_button(line, "Receipt").clicked) make_receipt(app, e);
        ui.adopt(line);
        ImGui::PopID();
    }
    skip(n - last);
}

}  // namespace

ActivityTotals activity_totals(std::span<const HistoryEntry> history) {
    ActivityTotals t;
    for (const HistoryEntry& e : history) {
        if (e.failed) continue;
        switch (e.direction) {
            case Direction::Received: t.received = add_saturating(t.received, e.amount); break;
            case Direction::Mined: t.mined = add_saturating(t.mined, e.amount); break;
            // Amount and fee are summed apart: a send of 500 with a fee of 10 adds 500 to sent and
            // 10 to fees. The fee field of received and mined entries is not counted.
            case Direction::Sent:
                t.sent = add_saturating(t.sent, e.amount);
                t.fees = add_saturating(t.fees, e.fee);
                break;
        }
    }
    return t;
}

std::string_view direction_word(Direction d) { return style_of(d).word; }

bool activity_matches(const HistoryEntry& entry, std::string_view query) {
    if (query.empty()) return true;
    if (entry.txid.find(query) != std::string::npos) return true;
    // Part of a word is enough, so "min" finds every mined entry.
    if (lower_word(entry.direction).find(query) != std::string_view::npos) return true;
    // The query is not empty at this point, so an empty memo cannot hold it.
    if (entry.memo.empty()) return false;
    // Lower-casing ASCII text gives ASCII text, so a plain ASCII memo is
    // searched in place; anything else goes through the full Unicode rules.
    const bool ascii =
        std::all_of(entry.memo.begin(), entry.memo.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii) return shell::lower_case(entry.memo).find(query) != std::string::npos;
    // Maps A to Z only and ignores the locale. Just the memo's side is lowered: memo "Rent May"
    // matches "t m", but a query still holding a capital would find nothing here.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::search(entry.memo.begin(), entry.memo.end(), query.begin(), query.end(),
                       [&](char m, char q) { return lower(m) == q; }) != entry.memo.end();
}

PendingSends pending_sends(std::span<const HistoryEntry> history, std::uint64_t now) {
    PendingSends p;
    for (const HistoryEntry& e : history) {
        // height is an optional and is tested for presence, so an entry in block 0 counts as
        // confirmed too.
        if (e.direction != Direction::Sent || e.height || e.failed) continue;
        // Quarantine is decided first, so a withheld send never appears among the stale ones
        // however old it is. For the others the age limit is exclusive: 1800 seconds is not yet
        // stale, 1801 is.
        if (e.quarantined) {
            p.withheld.push_back(&e);
            if (e.memo != wallet_state::SWAP_LOCK_MEMO && e.raw) p.retryable.push_back(&e);
        } else if (age(e.timestamp, now) > STALE_AFTER_S) {
            p.stale.push_back(&e);
        }
    }
    return p;
}

// Returns null when there are no sends. The strict comparison keeps the earlier element when two
// timestamps are equal.
const HistoryEntry* oldest(std::span<const HistoryEntry* const> sends) {
    const HistoryEntry* best = nullptr;
    for (const HistoryEntry* e : sends)
        if (best == nullptr || e->timestamp < best->timestamp) best = e;
    return best;
}

RowWidths activity_row_widths(float available) {
    RowWidths w;
    w.content = std::max(available - 2 * ROW_MARGIN_X, 80.0f);
    // The amount takes 34 percent of the content, held between 84 and 150. For 600 available,
    // content is 576, 195.84 is cut to 150, and the text gets 576 - 18 - 150 - 16 = 392. The 18 is
    // the glyph column and the 16 the two gaps of 8 that activity_row sets.
    w.amount = std::min(150.0f, std::max(84.0f, 0.34f * w.content));
    w.text = std::max(40.0f, w.content - 18.0f - w.amount - 16.0f);
    return w;
}

float activity_row_height(const ui::Ctx& ctx) { return row_inner_height(ctx) + 2 * ROW_MARGIN_Y + ROW_GAP_AFTER; }

// Lays the contents out in a Ui of their own over a frame of fixed size, then allocates that frame
// in the parent at the end. The parent's cursor stays put until then, so contents that vary cannot
// change the row's height.
void activity_row(ui::Ui& ui, const HistoryEntry& entry, std::uint64_t now) {
    const DirectionStyle s = style_of(entry.direction);
    const RowWidths w = activity_row_widths(ui.available_width());
    const float inner = row_inner_height(*ui.ctx);
    const ImVec2 top_left = ui.cursor;
    const ImRect frame(top_left,
                       ImVec2(top_left.x + w.content + 2 * ROW_MARGIN_X, top_left.y + inner + 2 * ROW_MARGIN_Y));

    // Opened before any text is painted, so that the background, filled in at the end, lies
    // beneath the text.
    ui::ShapeSlot slot;
    slot.open(ui.painter);
    ui::Ui line(*ui.ctx, ui.painter,
                ImRect(ImVec2(frame.Min.x + ROW_MARGIN_X, frame.Min.y + ROW_MARGIN_Y),
                       ImVec2(frame.Max.x - ROW_MARGIN_X, frame.Max.y - ROW_MARGIN_Y)),
                ui::Dir::LeftToRight);
    line.spacing = ImVec2(8.0f, 2.0f);
    // This Ui is constructed directly and not through child, so the parent's opacity and enabled
    // state are carried over by hand.
    line.opacity = ui.opacity;
    line.enabled = ui.enabled;

    ui::Ui glyph = line.child(ui::Dir::TopDown, 18.0f);
    ui::label(glyph, s.glyph, ui::Text{15.0f, s.colour});
    line.adopt(glyph);

    ui::Ui text = line.child(ui::Dir::TopDown, w.text);
    // The line gets its full height even without a badge, which keeps the second line at the same
    // place in every row.
    ui::Ui first = text.child(ui::Dir::LeftToRight, w.text, first_line_height(*ui.ctx));
    ui::label(first, s.word, WORD_STYLE);
    // Failure is tested before the missing block; a failed send without a height would otherwise
    // be marked pending.
    if (entry.failed) {
        widgets::badge(first, "not completed", Palette::MUTED);
    } else if (!entry.height) {
        widgets::dot(first, WARNING, true);
        // A negative space takes back part of the normal spacing after the dot: at a spacing of 8
        // it is -6, which leaves a gap of 2.
        first.space(2.0f - first.spacing.x);
        widgets::badge(first, "pending", WARNING);
    }
    text.adopt(first);
    // One line at the column's width, so every row keeps the fixed height.
    ui::label(text, ui::elide(*ui.ctx, second_line(entry, now), SECOND_LINE_STYLE, w.text), SECOND_LINE_STYLE);
    line.adopt(text);

    ui::Ui amount = line.child(ui::Dir::TopDown, w.amount);
    right_aligned(amount, std::string(s.sign) + grouped_amount(entry.amount),
                  ui::Text{AMOUNT_STYLE.size, s.colour, ui::Family::Monospace});
    // A zero fee is left out, but its line is still part of the row's height through
    // row_inner_height.
    if (entry.fee != 0) right_aligned(amount, "fee " + grouped_amount(entry.fee), FEE_STYLE);
    line.adopt(amount);

    slot.begin_fill();
    const Color tint = theme::lerp_color(Palette::RAISED, s.colour, 0.02f);
    ui::paint_rect(ui, frame, 16.0f, Color::unmultiplied(tint.r, tint.g, tint.b, 246));
    slot.close();
    ui.allocate(ImVec2(frame.GetWidth(), frame.GetHeight() + ROW_GAP_AFTER));
}

bool withheld_notice(ui::Ui& ui) {
    ui::label(ui,
              "These saved payments remain reserved. Wallet history updates automatically. A retry below sends the "
              "original transaction once and never creates another payment.",
              ui::Text{14.0f, Palette::TEXT}, true);
    return widgets::ghost_button(ui, "Connection details").clicked;
}

// Expects a count of at least 1 and the oldest of those sends. The box's height depends on how its
// text wraps, so the contents are laid out first and the background is filled into the earlier
// slot once the lower edge is known.
void unconfirmed_notice(ui::Ui& ui, std::size_t count, const HistoryEntry& oldest_send, std::uint64_t now, Page& page) {
    const float width = ui.available_width();
    ui::ShapeSlot slot;
    slot.open(ui.painter);
    ui::Ui box = ui.child(ui::Dir::TopDown, width);
    const ImVec2 top_left = box.cursor;
    // The right edge is kept from falling left of the left one: a width of 20 would give 6, and 14
    // is used instead.
    box.max_rect = ImRect(ImVec2(top_left.x + 14.0f, top_left.y + 12.0f),
                          ImVec2(top_left.x + std::max(width - 14.0f, 14.0f), ui.max_rect.Max.y));
    box.cursor = box.max_rect.Min;
    box.spacing.y = 0.0f;
    ui::Ui head = box.child(ui::Dir::LeftToRight, box.available_width(), 18.0f);
    head.spacing.x = 6.0f;
    widgets::dot(head, WARNING, true);
    ui::label(head,
              count == 1 ? std::string("One payment is still awaiting confirmation")
                         : widgets::format_int(count) + " payments are still awaiting confirmation",
              ui::Text{13.0f, Palette::TEXT, ui::Family::Proportional, true});
    box.adopt(head);
    box.space(4.0f);
    ui::label(box,
              "Sent " + widgets::ago(oldest_send.timestamp, now) +
                  " and not yet confirmed in this wallet's scanned chain. Check synchronization and the recipient "
                  "before taking action. The original payment may still confirm; sending a replacement can pay "
                  "twice. Its inputs remain reserved.",
              ui::Text{11.5f, Palette::MUTED}, true);
    box.space(8.0f);
    ui::horizontal(box, [&](ui::Ui& row) {
        if (widgets::ghost_button(row, "Check network status").clicked) page = Page::Network;
        ui::label(row, "Rescan does not cancel a payment.", ui::Text{11.0f, Palette::MUTED});
    });
    slot.begin_fill();
    const ImRect frame(top_left, ImVec2(top_left.x + width, box.used.Max.y + 12.0f));
    ui::paint_rect(ui, frame, 28.0f, Color::unmultiplied(58, 48, 80, 246));
    slot.close();
    // The painted frame is allocated instead of adopting box, so the 12 of padding below the
    // contents counts as used space.
    ui.allocate(frame.GetSize());
    ui.space(12.0f);
}

void activity(App& app, ui::Ctx&, ui::Ui& ui) {
    static constexpr std::string_view WORKSPACES[] = {"Transactions", "Proof Cards"};
    // Index 1 is Proof Cards. That workspace returns before the history is read, so none of the
    // work below is done for it.
    if (workspace_switch(ui, "activity", WORKSPACES) == 1) {
        proof_workspace(app, ui);
        return;
    }
    // The view's history is immutable and shared: holding it is the frame's
    // copy, taken without the session's lock.
    const std::shared_ptr<const WalletView> view = app.view();
    std::span<const HistoryEntry> history = view->history();
    // Declared outside the branch because history may come to point into it; the rows and notices
    // of this frame hold pointers to its elements.
    std::vector<HistoryEntry> sorted;
    // A view already in order costs one linear check and no copy. The view itself is shared and
    // must not be sorted in place.
    if (!std::is_sorted(history.begin(), history.end(), wallet::history_order)) {
        sorted.assign(history.begin(), history.end());
        wallet::sort_history(sorted);
        history = sorted;
    }

    // Totals and notices take the whole history; the filter narrows only the list of rows.
    totals_card(ui, activity_totals(history));
    ui.space(14.0f);
    filter_row(app, ui, history.size());
    ui.space(12.0f);
    // Read once, so that the stale test and every age shown in this frame use the same time.
    const std::uint64_t now = unix_now();
    notices(app, ui, history, now);

    // Lower-cased once here because activity_matches requires it. The field was drawn above, so
    // typing takes effect in the same frame.
    const std::string query = shell::lower_case(app.activity_filter);
    std::vector<const HistoryEntry*> rows;
    rows.reserve(history.size());
    for (const HistoryEntry& e : history)
        if (activity_matches(e, query)) rows.push_back(&e);

    widgets::card(ui, [&](ui::Ui& c) {
        if (!rows.empty()) {
            row_list(app, c, rows, now);
            return;
        }
        // Tests the history and not the rows, to tell a filter without matches from a wallet
        // without entries.
        if (!history.empty()) {
            widgets::empty_state(c, "Nothing matches that filter",
                                 "Try a shorter memo, a transaction ID or another direction.");
            ui::horizontal(c, [&](ui::Ui& row) {
                // The rows of this frame are already chosen; the full list returns on the next
                // one.
                if (widgets::ghost_button(row, "Clear filter").clicked) app.activity_filter.clear();
            });
        } else {
            widgets::empty_state(c, "No transactions yet",
                                 "Share your address or start mining. Incoming payments and rewards appear here.");
            ui::horizontal(c, [&](ui::Ui& row) {
                if (widgets::primary_button_width(row, "Receive CORVA", true, false, 0.0f).clicked)
                    app.go_to(Page::Receive);
            });
        }
    });
    // A receipt was just made: Proof Cards opens on the next frame.
    if (app.open_proof_card) ui.ctx->memory.put(ui::make_id("page-workspace", "activity"), std::uint32_t{1});
}

}  // namespace core::views
