/*
 * Carries a payment between an online wallet and an offline one as text packages and a cycle of QR
 * codes. The online side turns the form into a request, keeps it in the App, and later checks a
 * pasted answer against it before starting the broadcast. The offline side pastes the request,
 * sees its values and starts signing. Both sides share one paste box, and read_air_package tells
 * the two kinds of package apart. Signing and broadcasting count as one pending state, during
 * which no other package is read. air_workspace sets the fee before it draws the card that uses
 * it.
 */
#include "core/pages/air_card.h"

#include <imgui_stdlib.h>

#include <algorithm>
#include <array>
#include <utility>

#include "codec/json/read.h"
#include "codec/records/records.h"
#include "core/theme/palette.h"
#include "core/widgets/buttons.h"
#include "core/widgets/cards.h"
#include "core/widgets/format.h"
#include "core/widgets/qr.h"
#include "core/widgets/rows.h"
#include "types/amount.h"
#include "types/utf8.h"
#include "wallet/amount_input.h"

namespace core::views {

namespace {

constexpr Color WARNING = Color::hex(0xFFC85C);
// Used for the input's frame padding and for the hint painted by hand over the multi-line box, so
// the hint sits where typed text will begin.
constexpr float FIELD_PAD_X = 14.0f;
constexpr float FIELD_PAD_Y = 8.0f;
constexpr float PASTE_HEIGHT = 96.0f;
// Recipient and amount: longer texts are neither.
constexpr std::size_t FORM_FIELD_BYTES = 512;

// A plain text box over `text`, one line or several, holding at most
// `limit` bytes (a longer paste is cut there, and then fails to read).
void text_box(ui::Ui& ui, std::string_view key, std::string_view hint, std::string& text, float height,
              std::size_t limit) {
    // The height selects the kind of box: above zero is a monospace box of several lines, zero a
    // single line of 14 + 2 * 8 = 30.
    const ui::Text style{14.0f, Palette::TEXT, height > 0.0f ? ui::Family::Monospace : ui::Family::Proportional};
    const float h = height > 0.0f ? height : style.size + 2 * FIELD_PAD_Y;
    const ImRect rect = ui.allocate(ImVec2(ui.available_width(), h));
    // Layout is done by the Ui, so ImGui's own cursor is moved to the allocated rectangle before
    // the input is submitted.
    ImGui::SetCursorScreenPos(rect.Min);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(FIELD_PAD_X, FIELD_PAD_Y));
    ImGui::PushStyleColor(ImGuiCol_TextDisabled, ImGui::ColorConvertU32ToFloat4(Palette::DISABLED.to_draw()));
    ImGui::PushFont(ui::font_for(*ui.ctx, style));
    const std::string id = "##" + std::string(key);
    // ImGui takes a zero-terminated string, which a string_view does not promise.
    const std::string hint_text(hint);
    if (height > 0.0f) {
        // The multi-line box of this toolkit version has no hint of its own.
        ImGui::InputTextMultiline(id.c_str(), &text, rect.GetSize());
        if (text.empty() && !ImGui::IsItemActive()) {
            ui::paint_text(ui, ImVec2(rect.Min.x + FIELD_PAD_X, rect.Min.y + FIELD_PAD_Y), hint,
                           ui::Text{14.0f, Palette::DISABLED});
        }
    } else {
        ImGui::SetNextItemWidth(rect.GetWidth());
        ImGui::InputTextWithHint(id.c_str(), hint_text.c_str(), &text);
    }
    // Checked after the input on every frame drawn, so it also cuts text that was put into the
    // field elsewhere. The limit counts bytes, not characters.
    if (text.size() > limit) text.resize(limit);
    // Font, colour and style variable are each pushed once above; a return added between the
    // pushes and these pops would leave ImGui's stacks unbalanced.
    ImGui::PopFont();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar();
    ui::Response r;
    r.rect = rect;
    // ImGui answers for the item submitted last, so no other widget may come between the input and
    // these calls.
    r.id = ImGui::GetItemID();
    r.focused = ImGui::IsItemFocused();
    ui::note_widget(ui, r, "text_edit", hint);
}

void muted(ui::Ui& ui, std::string_view text, float size) { ui::label(ui, text, ui::Text{size, Palette::MUTED}, true); }

std::string amount_text(std::uint64_t darks) { return types::format_amount(darks); }

// The coins with eight decimals and no unit.
std::string coins(std::uint64_t darks) {
    std::string text = types::format_amount(darks);
    // Cuts at the first space, and so depends on format_amount writing one between number and
    // unit. Without it, find would give npos and resize would throw.
    text.resize(text.find(' '));
    return text;
}

// Shows the values of the parsed request and offers to sign it. intent refers into
// app.air_incoming, so it must not be replaced while this section is being drawn.
void incoming_section(App& app, ui::Ui& ui, const wallet::Intent& intent) {
    ui.space(40.0f);
    widgets::kicker(ui, "THIS REQUEST, AS THIS WALLET READ IT");
    ui.space(6.0f);
    muted(ui,
          "Read from the package, not copied from a label somebody else wrote. What is signed is built from "
          "exactly these values.",
          11.5f);
    ui.space(10.0f);
    // The whole address, wrapped: a key row would cut it, and it is what the
    // user compares character by character.
    ui::label(ui, "Pays to", ui::Text{13.5f, Palette::MUTED});
    ui.space(4.0f);
    ui::label(ui, intent.to.encode(), ui::Text{13.5f, Palette::TEXT, ui::Family::Monospace}, true);
    widgets::kv(ui, "Amount", amount_text(intent.amount));
    widgets::kv(ui, "Fee", amount_text(intent.fee));
    widgets::kv(ui, "Network", std::string(types::fmt(intent.network)));
    widgets::kv(ui, "Written at chain height", widgets::Rich(widgets::format_int(intent.tip)).mono());
    ui.space(10.0f);
    // Read once before the button, so a click that starts signing shows the working line from the
    // next frame on.
    const bool pending = air_pending(app);
    if (widgets::primary_button_width(ui, "Sign this payment", !pending, false, 0.0f).clicked && !pending)
        app.start_air_signing();
    if (pending) {
        ui.space(6.0f);
        muted(ui, AIR_WORKING, 12.0f);
    }
}

// The frame shown and its cycle: each frame stays AIR_FRAME_SECONDS, and
// the cycle moves only while the card is drawn.
void qr_section(App& app, ui::Ctx& ctx, ui::Ui& ui) {
    // Needs at least one frame: with none, n - 1 would wrap and the index below would be out of
    // range. air_card calls this only when there are some.
    const std::size_t n = app.air_frames.size();
    const double now = ctx.now();
    // A single code never changes, so it needs neither a start time nor repaints.
    if (n != 1) {
        // New frames start with their first one, shown for a whole period.
        if (!app.air_frame_shown_at) {
            app.air_frame_shown_at = now;
        } else if (now - *app.air_frame_shown_at >= AIR_FRAME_SECONDS) {
            // Wraps round at the end: three frames run 0, 1, 2, 0.
            app.air_frame_index = (app.air_frame_index + 1) % n;
            // Restarted from now and not advanced by a period, so after a long time out of sight
            // the cycle moves on by one code instead of racing to catch up.
            app.air_frame_shown_at = now;
        }
        // Asked for on every frame: a frame drawn in between for another
        // reason must not lose the next change.
        ctx.repaint_after(std::max(0.0, *app.air_frame_shown_at + AIR_FRAME_SECONDS - now));
    }
    // Keeps a stored index inside the list even if it was set for a longer one.
    const std::size_t shown = std::min<std::size_t>(app.air_frame_index, n - 1);
    ui::Ui row = ui.child(ui::Dir::LeftToRight, ui.available_width(), 0.0f);
    widgets::kicker(row, "SHOW THIS TO THE OTHER MACHINE");
    const std::string caption = air_frame_caption(shown, n);
    const ui::Text caption_style{11.5f, Palette::MUTED};
    ui::right_to_left(row, row.available_width(), [&](ui::Ui& right) { ui::label(right, caption, caption_style); });
    ui.adopt(row);
    ui.space(10.0f);
    ui::Ui code = ui.child(ui::Dir::TopDown, ui.available_width());
    code.centred = true;
    widgets::qr_code(code, app.air_frames[shown], 224.0f);
    ui.adopt(code);
}

}  // namespace

// True for either kind of background work. Reading a package and starting to sign both check it,
// so neither begins while the other runs.
bool air_pending(const App& app) { return app.air_signing || app.air_broadcast != nullptr; }

std::string air_frame_caption(std::size_t shown, std::size_t frames) {
    if (frames == 1) return "one code";
    // The index counts from zero and the caption from one: index 0 of 3 reads "code 1 of 3".
    return "code " + std::to_string(shown + 1) + " of " + std::to_string(frames);
}

std::string air_waiting_for(const wallet::Intent& request) {
    return amount_text(request.amount) + " to " + widgets::short_hex(request.to.encode());
}

// Checks the form, makes the request and cuts it into codes. State is replaced only after every
// check has passed, so a bad recipient or amount leaves an earlier request and its codes in place.
void write_air_request(App& app) {
    app.air_error.reset();
    app.air_note.reset();
    auto to = crypto::Address::decode(types::trim_white_space(app.send_recipient));
    auto amount = wallet::amount_input::parse_corva(app.send_amount);
    // Both fields are parsed by now, but the recipient's error is reported first when both are
    // wrong.
    if (!to) {
        app.air_error = std::string(AIR_BAD_RECIPIENT);
        return;
    }
    if (!amount) {
        app.air_error = std::string(wallet::amount_input::message(amount.error()));
        return;
    }
    // Before a node status has arrived the request is made with height 0.
    const std::uint64_t tip = app.status ? app.status->tip_height : 0;
    // fee_darks is the shared fee field; air_workspace sets it to the fixed Air fee on each frame.
    // A caller from elsewhere has to set it first.
    std::optional<wallet::Intent> intent =
        app.make_intent(app.network, *to, *amount, app.fee_darks, tip, app.unix_now());
    if (!intent) {
        // No nonce no request: a guessable one would let an old answer pass.
        app.air_error = std::string(AIR_NO_NONCE);
        return;
    }
    auto cut = wallet::air::frames(intent->to_package());
    // If cutting fails the list is empty and no code is drawn, but the request is still kept and
    // can be copied as text.
    app.air_frames = cut ? std::move(*cut) : std::vector<std::string>{};
    // Index and time are reset together, so qr_section starts the new set at its first code and
    // shows it for a full period.
    app.air_frame_index = 0;
    app.air_frame_shown_at.reset();
    // Moved only now, because the frames above are cut from the same object.
    app.air_request = std::move(intent);
    app.air_note = std::string(AIR_WRITTEN_NOTE);
}

// Tries the text as a request first, then as a signed answer. A request is only stored for the
// user to look at; an answer has to pass every check below before it goes to the network.
void read_air_package(App& app) {
    app.air_error.reset();
    app.air_note.reset();
    if (air_pending(app)) return;
    const std::string_view text = types::trim_white_space(app.air_paste);
    const std::uint64_t now = app.unix_now();

    if (auto intent = wallet::Intent::parse(text)) {
        if (intent->network != app.network) {
            // The network is checked before the time, so an expired request for another network is
            // reported as the wrong network.
            app.air_error = wallet::AirError::wrong_network(intent->network, app.network).fmt();
        } else if (now > intent->expires) {
            // The last second still counts: with expires at 1000, a request is taken at 1000 and
            // refused at 1001.
            app.air_error = wallet::AirError::of(wallet::AirErrorKind::Expired, intent->expires, now).fmt();
        } else {
            app.air_incoming = std::move(*intent);
            app.air_note = std::string(AIR_READ_NOTE);
        }
        return;
    }
    // Not a request: read as a signed answer, whose first failing check
    // names what is wrong (a damaged request included).
    auto answer = wallet::Signed::parse(text);
    if (!answer) {
        app.air_error = answer.error().fmt();
        return;
    }
    // An answer is accepted only against a request this App holds, since the nonce to compare
    // comes from there.
    if (!app.air_request) {
        app.air_error = std::string(AIR_NOT_ASKED);
        return;
    }
    const wallet::Intent& request = *app.air_request;
    // The App's own request is checked again, as its network and expiry may no longer fit by the
    // time the answer is pasted.
    if (request.network != app.network) {
        app.air_error = wallet::AirError::wrong_network(request.network, app.network).fmt();
        return;
    }
    if (now > request.expires) {
        app.air_error = wallet::AirError::of(wallet::AirErrorKind::Expired, request.expires, now).fmt();
        return;
    }
    // accept and the broadcast work with a copy. app.air_accepted is not changed here, so a
    // refused answer or a broadcast that does not start leaves the list as it was.
    std::deque<std::string> accepted = app.air_accepted;
    if (auto ok = answer->accept(request.nonce, app.network, accepted); !ok) {
        app.air_error = ok.error().fmt();
        return;
    }
    // An empty result means the broadcast has started; a text is the reason it did not.
    if (auto refused = broadcast(app, answer->tx, request.nonce, std::move(accepted)))
        app.air_error = std::move(*refused);
}

// Clears the paste box and what came of reading it. The App's own request and its codes stay, so
// an answer can still be pasted afterwards.
void clear_air(App& app) {
    app.air_paste.clear();
    app.air_incoming.reset();
    app.air_error.reset();
    app.air_note.reset();
}

std::optional<std::string> broadcast(App& app, std::span<const std::uint8_t> tx, std::string nonce,
                                     std::deque<std::string> accepted) {
    if (!app.node) return std::string(BROADCAST_NO_NODE);
    // The view borrows the transaction's bytes, so they must stay alive until the parse below is
    // done.
    const std::string_view json(reinterpret_cast<const char*>(tx.data()), tx.size());
    auto read = codec::json::from_text<ledger::Transaction>(json);
    if (!read) return std::string(BROADCAST_UNREADABLE) + read.error().message();
    // Shared between the App and the background work. The nonce and the accepted list travel with
    // it, so both are filled in before the work starts.
    auto slot = std::make_shared<app::AirBroadcastSlot>();
    slot->nonce = std::move(nonce);
    slot->accepted = std::move(accepted);
    if (!app::start_air_broadcast(slot, app.node, std::move(read).value(), app.waker))
        return std::string(BROADCAST_START_FAILED);
    // Stored only after a successful start; a slot kept after a failed one would make air_pending
    // report work that is not running.
    app.air_broadcast = std::move(slot);
    return std::nullopt;
}

void air_card(App& app, ui::Ctx& ctx, ui::Ui& ui) {
    widgets::kicker(ui, "Offline wallet (Air)");
    muted(ui,
          "Keep the seed on a machine that has never been on a network. This side writes the request and hands the "
          "finished payment to the network; the offline side reads the request, checks it for itself, and signs. "
          "Nothing secret crosses.",
          12.0f);
    ui.space(6.0f);
    ui::label(ui, AIR_CAMERA_LINE, ui::Text{11.5f, WARNING}, true);
    ui.space(24.0f);

    widgets::kicker(ui, "THIS MACHINE HAS THE NODE");
    ui.space(6.0f);
    muted(ui, "Fill in the recipient and amount above, then write a request for the offline wallet to sign.", 12.0f);
    ui.space(10.0f);
    if (widgets::ghost_button(ui, "Write a request from the form above").clicked) write_air_request(app);
    // Tested after the button, so a request written by this click appears in the same frame.
    if (app.air_request) {
        ui.space(10.0f);
        widgets::kv(ui, "Waiting for", air_waiting_for(*app.air_request));
        ui.space(10.0f);
        // Rebuilt from the request: byte for byte the text that was framed.
        if (widgets::copyable(ui, app.air_request->to_package()))
            app.toasts.push(ctx, "Request copied", Palette::SUCCESS);
    }

    ui.space(16.0f);
    widgets::field_label(ui, "The signed answer, or a request to sign");
    text_box(ui, "air-paste", "Paste a corvantis-air: package", app.air_paste, PASTE_HEIGHT, AIR_PASTE_LIMIT);
    ui.space(10.0f);
    // Taken before the buttons act, so a broadcast started by this click shows its working line on
    // the next frame.
    const bool pending = air_pending(app);
    constexpr std::array<std::string_view, 2> actions = {"Read this package", "Clear"};
    if (const auto clicked = widgets::button_row(ui, actions, !pending)) {
        if (*clicked == 0 && !pending) read_air_package(app);
        if (*clicked == 1) clear_air(app);
    }
    // Left to incoming_section when a request is open, since that section prints the same line
    // under its button.
    if (pending && !app.air_incoming) {
        ui.space(6.0f);
        muted(ui, AIR_WORKING, 12.0f);
    }
    // Comes after the buttons, so a request just read appears at once and a cleared one is gone at
    // once.
    if (app.air_incoming) incoming_section(app, ui, *app.air_incoming);
    if (app.air_note) {
        ui.space(10.0f);
        ui::label(ui, *app.air_note, ui::Text{14.0f, Palette::SUCCESS}, true);
    }
    if (app.air_error) {
        ui.space(10.0f);
        ui::label(ui, *app.air_error, ui::Text{14.0f, Palette::DANGER}, true);
    }
    if (!app.air_frames.empty()) {
        ui.space(40.0f);
        qr_section(app, ctx, ui);
    }
}

void air_workspace(App& app, ui::Ctx& ctx, ui::Ui& ui) {
    widgets::card(ui, [&](ui::Ui& c) {
        widgets::kicker(c, "Prepare an offline payment");
        c.space(10.0f);
        widgets::field_label(c, "Recipient address");
        // These two fields are the ones write_air_request reads; a height of zero asks text_box
        // for a single line.
        text_box(c, "air-recipient", "cv1…", app.send_recipient, 0.0f, FORM_FIELD_BYTES);
        c.space(10.0f);
        widgets::field_label(c, "Amount in CORVA");
        text_box(c, "air-amount", "0.00000000", app.send_amount, 0.0f, FORM_FIELD_BYTES);
        c.space(10.0f);
        widgets::kv(c, "Fixed fee · CORVA", coins(AIR_FEE_DARKS));
        muted(c,
              "Air does not include a memo. Confirm the full recipient address on the offline machine before "
              "signing.",
              11.5f);
    });
    // Set on every frame and before air_card runs, so a request written there carries the fee
    // shown above, whatever another page left in the field.
    app.fee_darks = AIR_FEE_DARKS;
    ui.space(16.0f);
    widgets::card(ui, [&](ui::Ui& c) { air_card(app, ctx, c); });
}

}  // namespace core::views
