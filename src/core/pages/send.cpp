/*
 * Draws the payment form and derives its verdicts afresh each frame from the texts kept in App.
 * send_checks turns those texts and the published wallet view into one SendChecks, and the
 * recipient, amount and summary cards all draw from it, so an edit made while drawing reaches the
 * verdicts on the next frame. A payment request is parsed in its own panel and only copied into
 * the fields when accepted. Nothing is sent from here: the last button sets app.send_hold, which
 * greys out the form and brings up the review window.
 */
#include "core/pages/send.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <vector>

#include "core/pages/air_card.h"
#include "core/shell/router.h"
#include "core/theme/palette.h"
#include "core/wallet_state/view.h"
#include "core/widgets/buttons.h"
#include "core/widgets/cards.h"
#include "core/widgets/format.h"
#include "core/widgets/rows.h"
#include "ledger/state.h"
#include "storage/datadir.h"
#include "types/network.h"
#include "types/utf8.h"

namespace core::views {

namespace {

namespace ai = wallet::amount_input;

constexpr Color WARNING = Color::hex(0xFFC85C);
Color tint() { return Color::hex(0x463C65, 232); }
// One CORVA is 100,000,000 darks, hence the eight decimals in amount_text.
constexpr std::uint64_t DARKS_PER_CORVA = 100'000'000;
// Room for a web link over its limit (so that it is refused, not cut to fit).
constexpr std::size_t RECIPIENT_BYTES = 2 * wallet::MAX_PAYMENT_LINK_BYTES;
constexpr std::size_t AMOUNT_BYTES = 64;
// A UTF-8 character takes up to four bytes, plus one for the closing zero, so a memo of the full
// character count fits whatever its script.
constexpr std::size_t MEMO_BYTES = MEMO_MAX_CHARS * 4 + 1;

// Stops at the largest value instead of wrapping: the maximum plus 1 stays the maximum, where
// plain addition would give 0 and let a huge amount look affordable.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::string_view network_name(types::NetworkId n) {
    switch (n) {
        case types::NetworkId::Mainnet: return "mainnet";
        case types::NetworkId::Testnet: return "testnet";
        case types::NetworkId::Devnet: return "devnet";
    }
    // Reached only by a value outside the enum; the switch has no default.
    return "mainnet";
}

// Keeps the first `n` characters of a UTF-8 text.
void keep_chars(std::string& text, std::size_t n) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a character and are not counted. In "é", C3 A9, the
        // first byte counts and the second is skipped.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        // Cuts at the first byte of the character after the n-th, so no character is split: "éa"
        // with n = 1 is cut at byte 2 and leaves "é".
        if (chars == n) {
            text.resize(i);
            return;
        }
        ++chars;
    }
}

// Counts by the same rule as keep_chars, so the memo's counter and its limit agree.
std::size_t char_count(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// A one-line input over an App text, `Bytes` at most.
template <std::size_t Bytes>
void field(ui::Ui& ui, std::string_view key, std::string& text, std::string_view hint, bool mono) {
    const ui::Text style{14.0f, Palette::TEXT, mono ? ui::Family::Monospace : ui::Family::Proportional};
    const float width = ui.available_width();
    const ImRect rect = ui.allocate(ImVec2(width, style.size + 2 * 8.0f));
    // ui has already reserved the space; ImGui's own cursor is moved there so that the input lands
    // on it. The frame padding of 8 above and below matches the height reserved: 14 + 16 = 30.
    ImGui::SetCursorScreenPos(rect.Min);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(14.0f, 8.0f));
    ImGui::PushStyleVar(ImGuiStyleVar_Alpha, ImGui::GetStyle().Alpha * ui.opacity);
    ImGui::PushStyleColor(ImGuiCol_TextDisabled, ImGui::ColorConvertU32ToFloat4(Palette::DISABLED.to_draw()));
    ImGui::PushFont(ui::font_for(*ui.ctx, style));
    ImGui::SetNextItemWidth(width);
    if (!ui.enabled) ImGui::BeginDisabled();
    std::vector<char> buf(Bytes);  // refilled every frame from the App's text
    // One byte is left for the closing zero. A longer text is shown cut, but App's copy keeps its
    // full length until the user edits the field.
    const std::size_t n = std::min(text.size(), buf.size() - 1);
    text.copy(buf.data(), n);
    buf[n] = '\0';
    const std::string id = "##" + std::string(key);
    const std::string hint_text(hint);
    // App's text is replaced only when ImGui reports an edit, and is read up to the first zero
    // byte.
    if (ImGui::InputTextWithHint(id.c_str(), hint_text.c_str(), buf.data(), buf.size())) text = buf.data();
    if (!ui.enabled) ImGui::EndDisabled();
    ImGui::PopFont();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(2);
    ui::Response r;
    r.rect = rect;
    // These calls describe the last item submitted, so no other widget may come between the input
    // and them.
    r.id = ImGui::GetItemID();
    r.focused = ImGui::IsItemFocused();
    ui::note_widget(ui, r, "text_edit", key);
}

// A row of a dot and a text in one colour.
void status_line(ui::Ui& ui, std::string_view text, Color colour) {
    ui::Ui row = ui.child(ui::Dir::LeftToRight, ui.available_width(), 0.0f);
    row.spacing.x = 3.0f;
    const ui::Text style{11.0f, colour};
    // At least as tall as the dot, and taller if the text needs it.
    row.row_height = std::max(10.0f, ui::measure(*ui.ctx, text, style).y);
    const ImRect cell = row.allocate(ImVec2(10.0f, 10.0f));
    ui::paint_circle(row, cell.GetCenter(), 4.0f, row.fade(colour));
    ui::label(row, text, style);
    ui.adopt(row);
}

// Shows what a request asks for before any of it is used. A text that does not parse, or one made
// for another network, ends the panel early, so the button that fills in the form is not drawn for
// it. A passed deadline only adds a warning.
void request_panel(App& app, ui::Ui& ui, std::string_view text) {
    ui.space(24.0f);
    ui::label(ui, "Payment request", ui::Text{11.0f, Palette::MUTED});
    ui.space(6.0f);
    auto parsed = wallet::PaymentRequest::parse(text);
    if (!parsed) {
        ui::label(ui, parsed.error().fmt(), ui::Text{14.0f, Palette::DANGER}, true);
        return;
    }
    const wallet::PaymentRequest& req = *parsed;
    // The whole address, wrapped: a request is checked character by character.
    ui.space(9.0f);
    ui::label(ui, "Pays to", ui::Text{13.5f, Palette::MUTED});
    ui::label(ui, req.address.encode(), ui::Text{11.5f, Palette::TEXT, ui::Family::Monospace}, true);
    widgets::kv(ui, "Amount", req.amount ? amount_text(*req.amount, false) + " CORVA" : "any amount — you choose");
    if (!req.memo.empty()) widgets::kv(ui, "Memo", req.memo);
    if (!req.id.empty()) widgets::kv(ui, "Their reference", req.id);
    widgets::kv(ui, "Network", std::string(network_name(req.network)));
    const std::uint64_t now = storage::now_unix();
    if (req.expires) widgets::kv(ui, "Payee deadline", deadline_text(*req.expires, now));
    if (auto same = req.check_network(app.network); !same) {
        ui.space(6.0f);
        ui::label(ui, same.error().fmt(), ui::Text{14.0f, Palette::DANGER}, true);
        return;
    }
    if (req.expires && now > *req.expires) {
        ui.space(6.0f);
        ui::label(ui,
                  "The payee's own deadline for this request has passed. The chain does not care and the payment "
                  "would still go through — but they may no longer treat it as settling this invoice. Ask before "
                  "paying.",
                  ui::Text{12.0f, WARNING}, true);
    }
    ui.space(8.0f);
    if (widgets::primary_button_width(ui, "Use this request", ui.enabled, false, 0.0f).clicked) {
        // `text` is a view into app.send_recipient, which this line overwrites, so it must not be
        // read from here on. The fields are filled from `req`, and the plain address then goes
        // through check_recipient like a typed one.
        app.send_recipient = req.address.encode();
        // Amount and memo are replaced only if the request names them; otherwise what the user
        // typed stays. The amount is written without grouping, because the field is parsed again.
        if (req.amount) app.send_amount = amount_text(*req.amount, false);
        if (!req.memo.empty()) app.send_memo = req.memo;
    }
    ui::label(ui, "Fills in the address and amount below. Nothing is sent yet.", ui::Text{11.0f, Palette::MUTED});
}

void address_book(App& app, ui::Ui& ui) {
    if (app.address_book.entries.empty()) return;
    ui.space(24.0f);
    ui::label(ui, "Address book", ui::Text{11.0f, Palette::MUTED});
    ui.space(6.0f);
    const float width = ui.available_width();
    ui::Ui row = ui.child(ui::Dir::LeftToRight, width, 0.0f);
    float used = 0.0f;
    for (const AddressBookEntry& e : app.address_book.entries) {
        // A copy is shortened for the button; the entry keeps its full name, and the tooltip shows
        // the address.
        std::string name = e.name;
        keep_chars(name, 40);
        const float w = widgets::ghost_button_width(*ui.ctx, name);
        // Starts a new row when the next button would not fit. With width 300, spacing 8 and
        // buttons of 140, two reach 288 and the third would reach 436, so it wraps. The test on
        // `used` lets a button wider than the panel stand alone without an empty row before it.
        if (used > 0.0f && used + w > width) {
            ui.adopt(row);
            row = ui.child(ui::Dir::LeftToRight, width, 0.0f);
            used = 0.0f;
        }
        used += w + row.spacing.x;
        const ui::Response r = widgets::ghost_button(row, name);
        if (r.hovered) ImGui::SetTooltip("%s", e.address.c_str());
        if (r.clicked && ui.enabled) app.send_recipient = e.address;
    }
    ui.adopt(row);
}

void recipient_card(App& app, ui::Ui& ui, const SendChecks& checks) {
    widgets::kicker(ui, "Recipient");
    ui.space(10.0f);
    widgets::field_label(ui, "Address or payment request");
    field<RECIPIENT_BYTES>(ui, "send-recipient", app.send_recipient, "cv1… or a Corvantis payment link", true);
    ui.space(5.0f);
    // The verdict comes from the start of the frame. Nothing covers a payment request as well as
    // an empty field, since the request has its own panel below.
    switch (checks.recipient.kind) {
        case RecipientCheck::Kind::Nothing:
            ui::label(ui, "Paste an address, corvantis: request or HTTPS payment link.",
                      ui::Text{11.0f, Palette::MUTED});
            break;
        case RecipientCheck::Kind::Valid:
            if (const auto& a = checks.recipient.address)
                status_line(ui, "Valid address · " + a->short_form(), Palette::SUCCESS);
            break;
        case RecipientCheck::Kind::Invalid: status_line(ui, checks.recipient.message, Palette::DANGER); break;
    }
    // The field may have changed this frame: the panel reads it afresh.
    const std::string_view text = types::trim_white_space(app.send_recipient);
    if (wallet::PaymentRequest::is_candidate(text)) request_panel(app, ui, text);
    address_book(app, ui);
}

// "CORVA to send", then from the right the MAX pill and the balance.
void amount_row(App& app, ui::Ui& ui, std::uint64_t available) {
    ui::horizontal(ui, [&](ui::Ui& row) {
        ui::label(row, "CORVA to send", ui::Text{12.0f, Palette::MUTED});
        // Laid out from the right edge, so the pill allocated first ends up outermost and the
        // balance to its left.
        ui::right_to_left(row, row.available_width(), [&](ui::Ui& right) {
            const ui::Text pill{10.5f, Palette::NOTICE};
            const ImVec2 ts = ui::measure(*ui.ctx, "MAX", pill);
            const ImRect rect = right.allocate(ImVec2(ts.x + 20.0f, ts.y + 8.0f));
            const ui::Response r = right.interact(rect, ui::make_id("send", "max"), ui::Sense::Click);
            ui::paint_rect(right, rect, 999.0f, right.fade(tint()));
            ui::paint_text(right, ImVec2(rect.GetCenter().x - ts.x / 2, rect.GetCenter().y - ts.y / 2), "MAX", pill);
            ui::note_widget(right, r, "button", "MAX");
            if (r.hovered) ImGui::SetTooltip("Send everything, minus the fee");
            // Leaves the fee out of the amount so that the sum still fits, and gives 0 rather than
            // wrapping when the balance does not exceed the fee. With a fee of 1000 and 5000
            // available, 4000 darks are entered as "0.00004000".
            if (r.clicked)
                app.send_amount = amount_text(available > SEND_FEE_DARKS ? available - SEND_FEE_DARKS : 0, false);
            ui::label(right, "Available " + amount_text(available, true), ui::Text{11.0f, Palette::MUTED});
        });
    });
}

void amount_card(App& app, ui::Ui& ui, const SendChecks& checks) {
    widgets::kicker(ui, "Amount");
    ui.space(10.0f);
    amount_row(app, ui, checks.available);
    field<AMOUNT_BYTES>(ui, "send-amount", app.send_amount, "0.00000000", true);
    ui.space(4.0f);
    // A fixed strip, so that the card does not jump as the message comes and goes.
    ui::Ui strip = ui.child(ui::Dir::TopDown, ui.available_width());
    if (checks.amount_message) status_line(strip, *checks.amount_message, Palette::DANGER);
    // Fills the strip up to 17: a message 11 high leaves 6 to add, and no message leaves all 17.
    strip.allocate(ImVec2(0.0f, std::max(0.0f, 17.0f - strip.used_height())));
    ui.adopt(strip);
    ui.space(24.0f);
    const std::string count = std::to_string(char_count(app.send_memo)) + "/" + std::to_string(MEMO_MAX_CHARS);
    widgets::field_label(ui, "Memo", count);
    field<MEMO_BYTES>(ui, "send-memo", app.send_memo, "optional", false);
    // The field limits bytes, not characters, so a memo in plain ASCII could run to about four
    // times the limit; the surplus is cut here after every edit.
    keep_chars(app.send_memo, MEMO_MAX_CHARS);
    ui.space(4.0f);
    ui::label(ui, "Encrypted. Only the recipient can read it.", ui::Text{10.5f, Palette::MUTED});
}

void summary_card(App& app, ui::Ui& ui, const SendChecks& checks) {
    // Without a valid amount the summary still adds up: it shows 0 and the fee alone as the total.
    const std::uint64_t amount = checks.amount ? *checks.amount : 0;
    widgets::framed(ui, ImVec2(16.0f, 14.0f), 16.0f, tint(), [&](ui::Ui& box) {
        widgets::summary_row(box, "Amount", amount_text(amount, true), false);
        box.space(6.0f);
        widgets::summary_row(box, "Fee (burned)", widgets::Rich(amount_text(app.fee_darks, true)).in(WARNING), false);
        box.space(16.0f);
        widgets::Rich total = amount_text(saturating_add(amount, app.fee_darks), true);
        total.size = 15.0f;
        widgets::summary_row(box, "Leaves your wallet", total.bold(), true);
        if (const auto& a = checks.recipient.address) {
            box.space(6.0f);
            widgets::Rich to = a->short_form();
            to.size = 12.0f;
            widgets::summary_row(box, "To", to.in(Palette::MUTED), false);
        }
    });
    ui.space(8.0f);
    ui::label(ui, "The fee is fixed and destroyed, not paid to a miner. 100% burn.", ui::Text{10.5f, Palette::MUTED});
    ui.space(14.0f);
    if (checks.hint) {
        ui::label(ui, *checks.hint, ui::Text{11.5f, Palette::MUTED}, true);
        ui.space(10.0f);
    }
    // Raises the hold and nothing more. `ready` is tested again beside the click, so the review
    // does not depend on the button refusing clicks while disabled.
    if (widgets::primary_button_width(ui, "Review payment", checks.ready && ui.enabled, false, 0.0f).clicked &&
        checks.ready)
        app.send_hold = true;
}

}  // namespace

// A request comes back as Nothing, not Valid, so the payment cannot be reviewed until the request
// has been accepted and its address stands in the field.
RecipientCheck check_recipient(std::string_view text, std::string_view own) {
    RecipientCheck out;
    const std::string_view t = types::trim_white_space(text);
    if (t.empty() || wallet::PaymentRequest::is_candidate(t)) return out;
    // Compared before decoding, so that one's own address gets its own message. With no wallet
    // view `own` is empty and cannot match, as empty texts have already returned.
    if (t == own) {
        out.kind = RecipientCheck::Kind::Invalid;
        out.message = std::string(OWN_ADDRESS_FORM_TEXT);
        return out;
    }
    auto decoded = crypto::Address::decode(t);
    if (!decoded) {
        out.kind = RecipientCheck::Kind::Invalid;
        out.message = std::string(crypto::message(decoded.error()));
        return out;
    }
    out.kind = RecipientCheck::Kind::Valid;
    out.address = *decoded;
    return out;
}

// Integer division and a zero-padded remainder keep every dark exact: 123456789 gives "1.23456789"
// and 5 gives "0.00000005". Grouping touches only the whole part; use the ungrouped form for any
// text that goes back into the amount field.
std::string amount_text(std::uint64_t darks, bool grouped) {
    const std::uint64_t whole = darks / DARKS_PER_CORVA;
    return fmt::format("{}.{:08}", grouped ? widgets::format_int(whole) : std::to_string(whole),
                       darks % DARKS_PER_CORVA);
}

std::string deadline_text(std::uint64_t expires, std::uint64_t now) {
    // Also keeps the unsigned subtraction below from wrapping. For 3725 seconds left the text
    // reads 1h 2m 5s.
    if (expires <= now) return "Deadline passed · late payments still count";
    const std::uint64_t left = expires - now;
    return fmt::format("Deadline in {}h {}m {}s · payee policy", left / 3600, (left % 3600) / 60, left % 60);
}

// The one place that decides whether a payment may be reviewed. Everything comes from App's texts,
// the published view and the polled status, and nothing in App is changed.
SendChecks send_checks(const App& app) {
    SendChecks c;
    const std::shared_ptr<const WalletView> view = app.view();
    // Without a status the maturity of the network stands in, so that a
    // young devnet or testnet reward is not counted as never spendable.
    const std::uint64_t maturity = app.status && app.status->coinbase_maturity != 0
                                       ? app.status->coinbase_maturity
                                       : ledger::COINBASE_MATURITY.at(types::index(app.network));
    // An unreachable wallet leaves the balance at 0 and the own address empty, so no amount fits
    // and the form cannot become ready.
    if (view->reachable) {
        c.available = balances(*view, app.status ? app.status->tip_height : 0, maturity).spendable;
        c.own = view->address;
    }
    c.recipient = check_recipient(app.send_recipient, c.own);
    c.amount = ai::parse_corva(app.send_amount);
    // The fee is part of the test, and the amount is read only if it parsed. If the sum saturates
    // it compares as the largest value, so an enormous amount is too much rather than small.
    const bool fits = c.amount && saturating_add(*c.amount, SEND_FEE_DARKS) <= c.available;
    // An empty field gets no red message, since nothing wrong has been typed yet; the hint under
    // the summary asks for an amount instead.
    if (!c.amount) {
        if (!types::trim_white_space(app.send_amount).empty())
            c.amount_message = std::string(ai::message(c.amount.error()));
    } else if (!fits) {
        c.amount_message =
            "Not enough — " + amount_text(saturating_add(*c.amount, SEND_FEE_DARKS), true) + " needed including fee";
    }
    const bool valid = c.recipient.kind == RecipientCheck::Kind::Valid;
    c.ready = valid && c.amount && fits && !app.payment_in_flight && !app.sync_error;
    // Gives one reason at a time. A running payment and a sync error come first because editing
    // the fields cannot help with those. The last branch is left for an amount that parsed but
    // does not fit.
    if (!c.ready) {
        if (app.payment_in_flight) {
            c.hint = "A payment is already being prepared.";
        } else if (app.sync_error) {
            c.hint = "Updating your wallet in the background…";
        } else if (!valid) {
            c.hint = "Enter a valid recipient address to continue.";
        } else if (!c.amount) {
            c.hint = "Enter a valid amount to continue.";
        } else {
            c.hint = "The amount and fee must fit your available balance.";
        }
    }
    return c;
}

void payment_form(App& app, ui::Ctx&, ui::Ui& ui) {
    // Taken once, before the cards, so that all three show the same verdict even if one of them
    // changes a field while drawing.
    const SendChecks checks = send_checks(app);
    ui::Ui form = ui.child(ui::Dir::TopDown, ui.available_width());
    // The form stays visible behind the review but takes no input, so the payment under review
    // cannot be edited there.
    form.enabled = !app.send_hold;
    if (app.send_hold) form.opacity *= 0.45f;
    widgets::card(form, [&](ui::Ui& card) { recipient_card(app, card, checks); });
    form.space(14.0f);
    widgets::card(form, [&](ui::Ui& card) { amount_card(app, card, checks); });
    form.space(14.0f);
    // Set before the summary card, which reads app.fee_darks for the fee row and the total.
    app.fee_darks = SEND_FEE_DARKS;
    widgets::card(form, [&](ui::Ui& card) { summary_card(app, card, checks); });
    ui.adopt(form);
}

void send(App& app, ui::Ctx& ctx, ui::Ui& ui) {
    static constexpr std::array<std::string_view, 2> WORKSPACES = {"Payment", "Offline signing · Air"};
    ui::Ui top = ui.child(ui::Dir::TopDown, ui.available_width());
    top.enabled = !app.send_hold;
    if (app.send_hold) top.opacity *= 0.45f;
    const std::size_t workspace = workspace_switch(top, "send", WORKSPACES);
    ui.adopt(top);
    app.fee_darks = SEND_FEE_DARKS;
    // During a hold the payment form is drawn whichever workspace is selected; otherwise the
    // review window would not be reached.
    if (workspace == 1 && !app.send_hold) {
        air_workspace(app, ctx, ui);
        return;
    }
    payment_form(app, ctx, ui);
    // Drawn after the form, from the hold as it stands now, so a click on the review button opens
    // the window in the same frame.
    if (app.send_hold) review_window(app, ctx);
}

}  // namespace core::views
