/*
 * Checks receipt text and draws what it proves and does not prove, and builds receipts for history
 * rows. App::start_receipt signs on a detached thread that leaves its result in a shared cell and
 * wakes the interface; App::take_receipt collects it on a later frame, copies it to the clipboard
 * and sends it through the same check as pasted text. The result in App::proof_card is empty, a
 * refusal text or a card, and proof_workspace draws whichever it holds. One receipt job runs at a
 * time, and the interface never blocks on it.
 */
#include "core/pages/proof_cards.h"

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>

#include "core/theme/palette.h"
#include "core/theme/theme.h"
#include "core/ui/panel.h"
#include "core/widgets/buttons.h"
#include "core/widgets/cards.h"
#include "core/widgets/rows.h"
#include "types/amount.h"
#include "types/utf8.h"
#include "wallet/receipt.h"
#include "wallet/wallet.h"

namespace core::views {

namespace {

using wallet::ReceiptKind;

constexpr Color WARNING = Color::hex(0xFFC85C);
constexpr float INNER_MARGIN_X = 14.0f;
constexpr float INNER_MARGIN_Y = 12.0f;
constexpr float BOX_MARGIN_X = 14.0f;
constexpr float BOX_MARGIN_Y = 8.0f;

// An unreadable text gets a lead-in before the detail; the other errors are shown by their message
// alone.
std::string refusal_of(const wallet::ReceiptError& e) {
    if (e.kind == wallet::ReceiptErrorKind::Unreadable)
        return "This is not a receipt this wallet can read: " + e.message();
    return e.message();
}

// An inner card of the Proof Card: a kicker, 6 px, then the body.
void inner_card(ui::Ui& ui, std::string_view title, Color fill, const std::function<void(ui::Ui&)>& body) {
    // The card is 28 px narrower than the space it is given but at least 80 px wide. With 400 px
    // available it is 372 wide and its content 344, once both inner margins are taken off.
    const float width = std::max(ui.available_width() - 28.0f, 80.0f);
    ui::Ui area = ui.child(ui::Dir::TopDown, width);
    widgets::framed(area, ImVec2(INNER_MARGIN_X, INNER_MARGIN_Y), 16.0f, fill, [&](ui::Ui& inner) {
        inner.set_width(std::max(width - 2 * INNER_MARGIN_X, 0.0f));
        inner.spacing.y = 0.0f;
        widgets::kicker(inner, title);
        inner.space(6.0f);
        body(inner);
    });
    ui.adopt(area);
}

// The toolkit calls this when the length of the text changes. UserData is the string passed to the
// input call; resizing it may move its storage, so Buf has to be pointed at the new data or the
// toolkit would write to freed memory.
int text_resize(ImGuiInputTextCallbackData* data) {
    if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
        auto* text = static_cast<std::string*>(data->UserData);
        text->resize(static_cast<std::size_t>(data->BufTextLen));
        data->Buf = text->data();
    }
    return 0;
}

// The receipt box: three rows of monospace text as wide as the card, with
// its hint drawn while empty; true in a frame its text changed.
bool receipt_box(ui::Ui& ui, std::string& text) {
    const ui::Text style{13.0f, Palette::TEXT, ui::Family::Monospace};
    const float line = ui::measure(*ui.ctx, "0", style).y;
    const ImRect rect = ui.allocate(ImVec2(ui.available_width(), 3 * line + 2 * BOX_MARGIN_Y));
    // The space comes from this program's own layout, so the toolkit's cursor is moved there
    // before its widget is drawn.
    ImGui::SetCursorScreenPos(rect.Min);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(BOX_MARGIN_X, BOX_MARGIN_Y));
    ImGui::PushStyleVar(ImGuiStyleVar_Alpha, ImGui::GetStyle().Alpha * ui.opacity);
    ImGui::PushFont(ui::font_for(*ui.ctx, style));
    // The toolkit edits the string's own buffer; the resize callback keeps
    // its size in step (the terminating zero is the string's).
    if (text.capacity() < 256) text.reserve(256);
    // The size passed is capacity plus one because a string's capacity leaves out its terminating
    // zero.
    bool changed = ImGui::InputTextMultiline("##receipt-box", text.data(), text.capacity() + 1, rect.GetSize(),
                                             ImGuiInputTextFlags_CallbackResize, text_resize, &text);
    // The one font and two style variables pushed above must come off again, or they would apply
    // to everything drawn after the box.
    ImGui::PopFont();
    ImGui::PopStyleVar(2);
    ui::Response r;
    r.rect = rect;
    // These queries refer to the last item submitted, so they must follow the input call before
    // any other widget is drawn.
    r.id = ImGui::GetItemID();
    r.hovered = ImGui::IsItemHovered();
    r.held = ImGui::IsItemActive();
    r.focused = ImGui::IsItemFocused();
    r.changed = changed;
    ui::note_widget(ui, r, "text_edit", "receipt-box");
    // Text over the limit, such as a large paste, is cut in bytes. The cut counts as a change, so
    // the caller checks the text that was kept.
    if (text.size() > RECEIPT_TEXT_MAX) {
        text.resize(RECEIPT_TEXT_MAX);
        changed = true;
    }
    // The hint is painted with the same margins as the field's padding, so it sits where the first
    // typed character will appear.
    if (text.empty())
        ui::paint_text(ui, ImVec2(rect.Min.x + BOX_MARGIN_X, rect.Min.y + BOX_MARGIN_Y), "Paste the receipt JSON",
                       ui::Text{13.0f, Palette::DISABLED, ui::Family::Monospace});
    return changed;
}

}  // namespace

// Surrounding white space is trimmed before verification, so a trailing newline from a paste does
// not matter. The returned variant tells the three outcomes apart: nothing entered, a refusal as
// text, or a filled card.
ProofCheck check_receipt(std::string_view text) {
    const std::string_view trimmed = types::trim_white_space(text);
    if (trimmed.empty()) return std::monostate{};
    auto checked = wallet::receipt::verify_receipt(trimmed);
    if (!checked) return refusal_of(checked.error());
    ProofCard c;
    c.address = std::move(checked->address);
    c.memo = std::move(checked->memo);
    c.commit = std::move(checked->commit);
    // A version 1 signature does not cover these two fields. Listing them here is what makes
    // not_proven add its statement about them; for other versions the list stays empty.
    if (checked->version == 1) c.unsigned_fields = {"kind", "timestamp"};
    c.amount = checked->amount_darks;
    c.height = checked->height;
    c.version = checked->version;
    c.opening_proven = checked->opening_proven;
    c.kind = checked->kind;
    return c;
}

// Replaces the earlier result as a whole, so a card for the previous text does not remain beside
// new text.
void check_receipt(App& app) { app.proof_card = check_receipt(app.receipt_text); }

// Unrecognised leaves the switch and gets the danger verdict, as would a value outside the named
// cases. Sent is a warning because the signer speaks about their own payment.
Verdict verdict(ReceiptKind kind) {
    switch (kind) {
        case ReceiptKind::Received: return {"Received", Palette::SUCCESS};
        case ReceiptKind::Mined: return {"Mined", Palette::SUCCESS};
        case ReceiptKind::Sent: return {"Sent — the signer's own account", WARNING};
        case ReceiptKind::Unrecognised: break;
    }
    return {"Unrecognised kind", Palette::DANGER};
}

// The wording depends on opening_proven alone: with an opening the amount is confirmed, without
// one it is only the signer's claim.
std::string proves_text(const ProofCard& c) {
    if (c.opening_proven)
        return "The holder of " + c.address +
               "'s spend key signed this, and the commitment opens to exactly the amount shown.";
    return "The holder of " + c.address +
           "'s spend key signed this. The amount is their own statement: this kind of receipt carries no "
           "commitment to open, so nothing here confirms the figure.";
}

// The first statement is unconditional, so the list is never empty. The missing-opening statement
// and the last one exclude each other, so there are at most three: a version 1 received receipt
// with a proven opening yields chain inclusion, unsigned fields and receipt of the payment.
std::vector<std::string> not_proven(const ProofCard& c) {
    std::vector<std::string> out;
    out.emplace_back(
        "That this payment is in the chain. Verification never contacts a node, so inclusion and confirmation "
        "depth are a separate question.");
    if (!c.opening_proven)
        out.emplace_back("That the amount is what the receipt says. There is no commitment here to check it against.");
    if (!c.unsigned_fields.empty()) {
        std::string names;
        // Two fields join as "kind and timestamp", and the count then picks "are", "them" and
        // "they"; a single field takes the singular forms.
        for (const std::string_view f : c.unsigned_fields) {
            if (!names.empty()) names += " and ";
            names += f;
        }
        const bool one = c.unsigned_fields.size() == 1;
        out.push_back("That " + names + (one ? " is" : " are") +
                      " what the signer wrote. This is an older receipt whose signature does not cover " +
                      (one ? "it" : "them") + ", so " + (one ? "it" : "they") +
                      " can be changed without breaking it. Ask for a new receipt if that matters.");
    }
    // Whoever built a payment knows its output's opening, so a valid
    // "received" receipt binds the signer to the output, not to having
    // been paid: the sender can sign one for an output it sent.
    if (c.kind == ReceiptKind::Received && c.opening_proven)
        out.emplace_back(
            "That the signer received it. The sender of an output knows its opening and can sign a \"received\" "
            "receipt for an output it sent.");
    return out;
}

// Only the transaction id is passed on, as a copy, so the history entry need not outlive the call.
void make_receipt(App& app, const wallet::HistoryEntry& entry) { app.start_receipt(entry.txid); }

void proof_workspace(App& app, ui::Ui& ui) {
    widgets::titled_card(ui, "Check a receipt", [&](ui::Ui& c) {
        // The exchange clears the request as it reads it, so the page scrolls once and the user
        // can scroll freely afterwards.
        if (std::exchange(app.open_proof_card, false)) {
            // The point just below the title comes to the top of the page.
            ImGuiWindow* window = ImGui::GetCurrentWindow();
            // The toolkit expects a position relative to the window, hence the subtraction; a
            // ratio of zero aligns that point with the top edge.
            ImGui::SetScrollFromPosY(window, c.cursor.y - window->Pos.y, 0.0f);
        }
        c.spacing.y = 0.0f;
        ui::label(c,
                  "Check a receipt — one you were given, or one you are about to give. A receipt discloses a single "
                  "payment without handing over the view key that would show every other one.",
                  ui::Text{12.0f, Palette::MUTED}, true);
        c.space(10.0f);
        widgets::field_label(c, "Receipt");
        // Every edit checks at once; the button below repeats the check on unchanged text.
        if (receipt_box(c, app.receipt_text)) check_receipt(app);
        c.space(10.0f);
        ui::horizontal(c, [&](ui::Ui& row) {
            if (widgets::ghost_button(row, "Check").clicked) check_receipt(app);
            if (widgets::ghost_button(row, "Clear").clicked) {
                // Both are reset together because the box reports only its own edits. Emptying the
                // text alone would leave the old card on screen.
                app.receipt_text.clear();
                app.proof_card = std::monostate{};
            }
        });
        // An empty result matches neither branch, so nothing is drawn below the buttons.
        if (const auto* refusal = std::get_if<std::string>(&app.proof_card)) {
            c.space(10.0f);
            ui::label(c, *refusal, ui::Text{13.0f, Palette::DANGER}, true);
            c.space(4.0f);
            ui::label(c, NOTHING_ESTABLISHED_TEXT, ui::Text{12.0f, Palette::MUTED}, true);
        } else if (const auto* card = std::get_if<ProofCard>(&app.proof_card)) {
            proof_card(*card, c);
        }
    });
}

void proof_card(const ProofCard& c, ui::Ui& ui) {
    ui.space(12.0f);
    ui::horizontal(ui, [&](ui::Ui& row) {
        const Verdict v = verdict(c.kind);
        widgets::badge(row, v.text, v.colour);
        if (c.version <= 1) widgets::badge(row, "older format (v" + std::to_string(c.version) + ")", WARNING);
    });
    ui.space(10.0f);
    widgets::kv(ui, "Signed by", widgets::Rich(c.address).mono());
    // The amount is in the warning colour unless the commitment opens to it, in line with the
    // accent of the card below.
    widgets::kv(ui, "Amount",
                widgets::Rich(types::format_amount(c.amount)).in(c.opening_proven ? Palette::TEXT : WARNING));
    if (!c.memo.empty()) widgets::kv(ui, "Memo", c.memo);
    widgets::kv(ui, "Height", std::to_string(c.height));
    // The same field is shown under either label: with a proven opening it is named a commitment,
    // otherwise a transaction.
    widgets::kv(ui, c.opening_proven ? "Commitment" : "Transaction", widgets::Rich(c.commit).mono());

    ui.space(16.0f);
    const Color accent = c.opening_proven ? Palette::SUCCESS : WARNING;
    const Color tint = theme::lerp_color(Palette::RAISED, accent, 0.02f);
    inner_card(ui, "WHAT THIS PROVES", Color::unmultiplied(tint.r, tint.g, tint.b, 246), [&](ui::Ui& in) {
        ui::label(in, proves_text(c), ui::Text{13.0f, accent}, true);
    });
    ui.space(10.0f);
    inner_card(ui, "WHAT IT DOES NOT", Color::unmultiplied(70, 60, 101, 232), [&](ui::Ui& in) {
        for (const std::string& s : not_proven(c)) {
            ui::label(in, "\u2014  " + s, ui::Text{12.5f, Palette::MUTED}, true);
            in.space(6.0f);
        }
    });
}

}  // namespace core::views

namespace core {

void App::start_receipt(std::string txid) {
    // A request made while a job is pending, or without a wallet, is dropped silently and not
    // queued.
    if (receipt_job || !wallet) return;
    // App and the thread share ownership of the cell, so it stays valid whichever lets go first.
    // The thread captures its own copies and never App itself, since it is detached and could
    // outlive it.
    auto cell = std::make_shared<ReceiptCell>();
    receipt_job = cell;
    // Signing needs the wallet under the session mutex, which a scan or a
    // payment may hold for a while: the frame never waits for it.
    std::thread([session = wallet, cell, txid = std::move(txid), wake = waker] {
        std::optional<std::string> json;
        try {
            // The guard is released at the end of the try block, so the session lock is not held
            // while the result is stored.
            WalletSession::Guard g = session->lock();
            auto w = g.state().wallet();
            if (w) {
                auto receipt = (*w)->prove_history(txid);
                // The output proof is tried only when the history proof fails. If both fail, json
                // stays empty, which take_receipt reports as a failure.
                if (!receipt) receipt = (*w)->prove_output(txid);
                if (receipt) json = receipt->to_json();
            }
        } catch (const std::exception&) {
            // An exception leaving the thread would end the program. Caught here, it becomes an
            // empty result, and the job still completes so that later requests are accepted.
            json.reset();
        }
        {
            // The text and the done flag change under one lock, so a reader that sees done also
            // sees the final text.
            const std::lock_guard<std::mutex> held(cell->mu);
            cell->json = std::move(json);
            cell->done = true;
        }
        // Waking comes after the lock is released, so the frame it triggers can find the result
        // ready and not held.
        wake->wake();
    }).detach();
}

void App::take_receipt(ui::Ctx& ctx) {
    if (!receipt_job) return;
    // Only tries the lock: if the thread is just storing its result, this call gives up and a
    // later one collects it.
    std::unique_lock<std::mutex> held(receipt_job->mu, std::try_to_lock);
    if (!held.owns_lock() || !receipt_job->done) return;
    std::optional<std::string> json = std::move(receipt_job->json);
    // The mutex lives in the cell, and the reset below may destroy the cell if the thread has
    // already let go. Unlocking has to come first.
    held.unlock();
    receipt_job.reset();
    if (!json) {
        toasts.push(ctx, views::RECEIPT_FAILED_TEXT, Palette::DANGER);
        return;
    }
    // The clipboard copy must precede the move on the next line, which takes the string's contents
    // away.
    ImGui::SetClipboardText(json->c_str());
    receipt_text = std::move(*json);
    // The wallet's own receipt gets no shortcut: its card comes from verifying the text just like
    // a pasted one.
    views::check_receipt(*this);
    open_proof_card = true;
    toasts.push(ctx, views::RECEIPT_COPIED_TEXT, Palette::SUCCESS);
}

}  // namespace core
