/*
 * Draws the invoice workspace and turns its clicks into wallet changes. counter_card reads the
 * clock once, fetches the till through frame_till, draws the form and the policy row, and hands
 * the rows to invoice_list. A click on a row does not change the till: it leaves a wish in the
 * ListFrame or in app.counter, and invoice_list starts the matching change once the rows are
 * drawn. Edits that outlive a frame, such as a policy being dragged or an open removal
 * confirmation, live in app.counter. The confirmation policy is applied when rows are drawn, so
 * moving it recolours existing invoices at once.
 */
#include "core/pages/counter.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "core/app/settings.h"
#include "core/theme/palette.h"
#include "core/widgets/buttons.h"
#include "core/widgets/cards.h"
#include "core/widgets/line_input.h"
#include "core/widgets/rows.h"
#include "crypto/keys.h"
#include "node/config.h"
#include "storage/datadir.h"
#include "types/amount.h"
#include "types/utf8.h"
#include "wallet/amount_input.h"

namespace core::views {

namespace {

using wallet::InvoiceState;
using wallet::SettlementKind;

constexpr Color WARNING = Color::hex(0xFFC85C);
constexpr float POLICY_FIELD_WIDTH = 96.0f;
constexpr std::uint64_t MAX_U64 = std::numeric_limits<std::uint64_t>::max();

// An entry of the deadline drop-down. Zero hours stands for no deadline, which form_invoice turns
// into an empty expiry.
struct DeadlineChoice {
    std::string_view label;
    std::uint64_t hours;
};
// These labels appear in the open list, while the closed combo shows deadline_face; a new entry
// has to read the same in both. 24 needs no case of its own there, as the general branch already
// gives "24 hours".
constexpr std::array<DeadlineChoice, 4> DEADLINES = {{
    {"No deadline", 0},
    {"1 hour", 1},
    {"24 hours", 24},
    {"7 days", 168},
}};

// Compares against MAX_U64 - b, which cannot wrap, before adding. With a five below the maximum
// and b = 10 the test holds and the maximum is returned.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) { return a > MAX_U64 - b ? MAX_U64 : a + b; }

// Keeps the policy at one confirmation or more, so a typed 0 becomes 1.
std::uint64_t clamp_policy(std::uint64_t v) { return std::clamp<std::uint64_t>(v, 1, app::MAX_TILL_CONFIRMATIONS); }

// Lays the three text fields side by side. Two gaps of 10 come off the width first, so 620 points
// give columns of 200; below 380 points the columns stay at 120 and the row is wider than the
// room.
void field_row(App& app, ui::Ui& ui) {
    const float column = std::max((ui.available_width() - 20.0f) / 3.0f, 120.0f);
    struct Field {
        std::string_view caption;
        std::string_view hint;
        std::string_view key;
        // Points at the string in App that the input edits directly, so the text survives from
        // frame to frame and add reads it from there.
        std::string* text;
    };
    const std::array<Field, 3> fields = {{
        {"Reference", "A-17", "counter-reference", &app.counter_reference},
        {"Amount in CORVA", "1.50", "counter-amount", &app.counter_amount},
        {"What for", "Two coffees", "counter-description", &app.counter_description},
    }};
    ui::Ui row = ui.child(ui::Dir::LeftToRight, 3 * column + 20.0f, 0.0f);
    row.spacing.x = 10.0f;
    for (const Field& f : fields) {
        ui::Ui col = row.child(ui::Dir::TopDown, column);
        // With no automatic spacing, the 5 points added below are the whole gap between caption
        // and input.
        col.spacing.y = 0.0f;
        ui::label(col, f.caption, ui::Text{11.5f, Palette::MUTED});
        col.space(5.0f);
        widgets::line_input(
            col, f.key, f.hint, *f.text, column,
            widgets::LineInputStyle{ui::Text{14.0f, Palette::TEXT}, ImVec2(12.0f, 9.0f), Palette::MUTED});
        row.adopt(col);
    }
    ui.adopt(row);
}

// Writes the policy now in force. When the write fails the error is toasted and
// app.till_confirmations is not rolled back here.
void save_policy(App& app, const ui::Ctx& ctx) {
    const std::string text = std::to_string(app.till_confirmations);
    // A crash while the file is rewritten in place could leave "1" for
    // "100", and goods would go out after one confirmation: the new value
    // goes to a temporary file, is flushed and then renamed over the old.
    auto saved =
        app::write_setting(app.data_dir, "till-confirmations", text, app::Durability::Durable, app.counter.seam);
    if (!saved) app.toasts.push(ctx, "Could not save confirmation policy: " + saved.error().message(), Palette::DANGER);
}

// Ends an edit of the policy: the file is written once, and only when the
// value differs from the one the edit started with.
void end_policy_edit(App& app, const ui::Ctx& ctx) {
    // policy.from is taken at the press that began the edit, so a drag from 5 to 9 and back to 5
    // writes nothing. Typing is opened by such a press and compares with the same value.
    if (app.till_confirmations != app.counter.policy.from) save_policy(app, ctx);
}

// The policy's numeric field, handled by hand: the toolkit's own drag
// speeds up on Shift and slows on Alt, where Shift is to slow it here.
// Pressing and dragging moves the value; a press released without moving
// opens typing in place, taken on Enter or when the field loses focus.
void policy_field(App& app, ui::Ctx& ctx, ui::Ui& ui) {
    // The edit's state between frames. dragging and typing are not set together: the release that
    // clears the first may set the second.
    PolicyEdit& edit = app.counter.policy;
    const ImGuiID id = ImGui::GetID("till-policy");
    const ImRect rect = ui.allocate(ImVec2(POLICY_FIELD_WIDTH, ui::INTERACT_HEIGHT));
    ImGuiIO& io = ImGui::GetIO();
    if (edit.typing) {
        // The room was taken from the page's own layout, so ImGui's cursor has to be moved there
        // before its input is submitted.
        ImGui::SetCursorScreenPos(rect.Min);
        // ImGui makes a frame as high as its font plus twice the vertical padding; 14 plus twice
        // (INTERACT_HEIGHT - 14) / 2 is exactly INTERACT_HEIGHT, so the field keeps its height
        // when typing opens.
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(12.0f, (ui::INTERACT_HEIGHT - 14.0f) / 2));
        ImGui::PushFont(ui::font_for(ctx, ui::Text{14.0f, Palette::TEXT, ui::Family::Monospace}));
        ImGui::SetNextItemWidth(rect.GetWidth());
        // Asked for on each frame until the input is active. After that focus_wait is 0 and the
        // focus is no longer forced, which lets the user click elsewhere.
        if (edit.focus_wait > 0) ImGui::SetKeyboardFocusHere();
        // Zero-filled, and at most 31 characters are copied in, because std::string::copy adds no
        // terminator.
        std::array<char, 32> buf{};
        edit.typed.copy(buf.data(), std::min(edit.typed.size(), buf.size() - 1));
        // With EnterReturnsTrue the result reports Enter and not each change, so the text is read
        // back every frame. CharsDecimal also lets signs and points through, which leaves
        // typed_policy to judge the text.
        const bool entered = ImGui::InputText("##till-policy-typed", buf.data(), buf.size(),
                                              ImGuiInputTextFlags_CharsDecimal | ImGuiInputTextFlags_EnterReturnsTrue |
                                                  ImGuiInputTextFlags_AutoSelectAll);
        edit.typed = buf.data();
        // These queries speak of the last submitted item, so they have to come before anything
        // else is submitted.
        const bool active = ImGui::IsItemActive();
        const bool left = ImGui::IsItemDeactivated();
        ui::Response r;
        r.rect = rect;
        r.id = ImGui::GetItemID();
        r.focused = active;
        ui::note_widget(ui, r, "text_edit", "Confirmations");
        ImGui::PopFont();
        ImGui::PopStyleVar();
        // The focus request lands a frame or two later; a field that never
        // took it is closed like one that lost it.
        if (active) {
            edit.focus_wait = 0;
        } else if (edit.focus_wait > 0) {
            // A field that never becomes active counts 3, 2, 1, 0 over three frames, and the test
            // below closes it on the third.
            --edit.focus_wait;
        }
        // Escape also deactivates the input, so a loss of focus in the same frame as that key is a
        // cancel and not an acceptance.
        const bool cancelled = left && ImGui::IsKeyPressed(io.KeyMap[ImGuiKey_Escape], false);
        // Ends on Enter, on lost focus, or when the focus never arrived. Without the focus_wait
        // test the field would close on its first frame, before it could become active.
        if (entered || left || (!active && edit.focus_wait == 0)) {
            if (!cancelled) {
                // Text that is no number leaves the policy as it was.
                if (const std::optional<std::uint64_t> v = typed_policy(edit.typed)) app.till_confirmations = *v;
            }
            edit.typing = false;
            edit.typed.clear();
            // Runs after a cancel as well; the value then still equals the one at the press, so no
            // file is written.
            end_policy_edit(app, ctx);
        }
        return;
    }

    const ui::Response r = ui.interact(rect, id, ui::Sense::Click);
    if (r.held) {
        // The first held frame only notes where the drag starts. Its mouse movement is ignored, so
        // a plain click cannot shift the value.
        if (!edit.dragging) {
            edit.dragging = true;
            edit.moved = false;
            edit.carry = 0.0f;
            edit.from = app.till_confirmations;
        } else if (io.MouseDelta.x != 0.0f) {
            // Set by any sideways movement, even one too small to change the number, so the
            // release ends a drag and does not open typing.
            edit.moved = true;
            const bool shift_alone = io.KeyShift && !io.KeyCtrl && !io.KeyAlt && !io.KeySuper;
            // Fractions are gathered here because one point is worth only 0.25: rounding each step
            // by itself would lose slow drags. From 5, two one-point moves to the right make 0.5,
            // which rounds up and shows 6.
            edit.carry += policy_drag_step(io.MouseDelta.x, shift_alone);
            // Travel beyond either end is not kept: turning back moves the
            // value at once.
            const auto low = static_cast<float>(1.0 - static_cast<double>(edit.from));
            // The bounds are the distances from the starting value to either end; from 100 the
            // carry stays between -99 and the maximum less 100. The subtraction is unsigned, so it
            // relies on a starting value no larger than the maximum.
            const auto high = static_cast<float>(static_cast<double>(app::MAX_TILL_CONFIRMATIONS - edit.from));
            edit.carry = std::clamp(edit.carry, low, high);
            // Computed from the starting value each time, not from the current one, so rounding
            // errors do not add up over a long drag.
            const double target = static_cast<double>(edit.from) + std::round(static_cast<double>(edit.carry));
            // The floor of 1.0 is applied while the number is still signed; converting a negative
            // double to an unsigned integer is undefined.
            app.till_confirmations = clamp_policy(static_cast<std::uint64_t>(std::max(target, 1.0)));
        }
    } else if (edit.dragging) {
        // The first frame after the release. Movement decides whether this was a drag to be saved
        // or a click that opens typing.
        edit.dragging = false;
        if (edit.moved) {
            end_policy_edit(app, ctx);
        } else {
            edit.typing = true;
            edit.focus_wait = 3;
            // Starts from the current value; AutoSelectAll selects it, so the first digit typed
            // replaces it.
            edit.typed = std::to_string(app.till_confirmations);
        }
    }
    ui::note_widget(ui, r, "drag", "Confirmations");
    if (r.held || r.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
    ui::paint_rect(ui, rect, 10.0f, r.held ? Palette::CONTROL_HOVER : Palette::CONTROL);
    const std::string shown = std::to_string(app.till_confirmations);
    const ui::Text style{14.0f, Palette::TEXT, ui::Family::Monospace};
    const ImVec2 ts = ui::measure(ctx, shown, style);
    ui::paint_text(ui, ImVec2(rect.GetCenter().x - ts.x / 2, rect.GetCenter().y - ts.y / 2), shown, style);
}

// Offers the deadline for the next invoice. The face is made before the list is handled, so a new
// choice shows in the closed combo on the next frame. The choice is kept as hours and matched by
// them, not by label.
void deadline_combo(App& app, ui::Ctx& ctx, ui::Ui& ui) {
    const std::string face = deadline_face(app.counter_deadline_hours);
    const ui::Text style{14.0f, Palette::TEXT};
    const ImRect rect = ui.allocate(ImVec2(150.0f, ui::INTERACT_HEIGHT));
    ImGui::SetCursorScreenPos(rect.Min);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(12.0f, (ui::INTERACT_HEIGHT - style.size) / 2));
    ImGui::PushFont(ui::font_for(ctx, style));
    ImGui::SetNextItemWidth(rect.GetWidth());
    // ImGui wants EndCombo only when BeginCombo returned true, which it does while the list is
    // open.
    if (ImGui::BeginCombo("##counter-deadline", face.c_str())) {
        for (const DeadlineChoice& d : DEADLINES) {
            // ImGui needs a terminated string and a string_view does not promise one, hence the
            // copy.
            const std::string label(d.label);
            if (ImGui::Selectable(label.c_str(), d.hours == app.counter_deadline_hours))
                app.counter_deadline_hours = d.hours;
        }
        ImGui::EndCombo();
    }
    ui::Response r;
    r.rect = rect;
    r.id = ImGui::GetItemID();
    ui::note_widget(ui, r, "combo", face);
    ImGui::PopFont();
    ImGui::PopStyleVar();
}

// Two settings of different reach share this row: the policy judges every listed invoice at each
// frame, while the deadline is written into an invoice once, when it is added.
void policy_row(App& app, ui::Ctx& ctx, ui::Ui& ui) {
    ui::horizontal(ui, [&](ui::Ui& row) {
        ui::label(row, "Confirmation policy", ui::Text{14.0f, Palette::TEXT});
        policy_field(app, ctx, row);
        deadline_combo(app, ctx, row);
    });
}

// Reads the form and starts an Add change. An amount that cannot be parsed is toasted and stops
// here, before any change is started; the form's texts are left as they are.
void add(App& app, const ui::Ctx& ctx, std::uint64_t now) {
    // Trimmed before the empty test, so an amount of spaces counts as blank and the payer may
    // choose.
    const std::string_view typed = types::trim_white_space(app.counter_amount);
    std::optional<std::uint64_t> amount;
    if (!typed.empty()) {
        auto parsed = wallet::amount_input::parse_corva(typed);
        if (!parsed) {
            app.toasts.push(ctx, wallet::amount_input::message(parsed.error()), Palette::DANGER);
            return;
        }
        amount = *parsed;
    }
    InvoiceChange change;
    change.kind = InvoiceChangeKind::Add;
    change.invoice =
        form_invoice(app.counter_reference, amount, app.counter_description, now, app.counter_deadline_hours);
    app.start_invoice_change(ctx, std::move(change));
}

std::string amount_text(const wallet::Invoice& invoice) {
    return invoice.amount_darks ? types::format_amount(*invoice.amount_darks) : std::string("any amount");
}

// Maps a state to its badge colour. A payment in full that came late is amber where a timely one
// is green. There is no default case, so a compiler can warn when a new state is left out; the
// last return serves only values outside the enumeration.
Color headline_colour(const wallet::InvoiceStatus& s) {
    switch (s.state) {
        case InvoiceState::Waiting: return Palette::DISABLED;
        case InvoiceState::PastDeadline: return Palette::DANGER;
        case InvoiceState::Paid: return s.late ? WARNING : Palette::SUCCESS;
        case InvoiceState::Short: return Palette::DANGER;
        case InvoiceState::Overpaid: return WARNING;
        case InvoiceState::Closed: return Palette::MUTED;
    }
    return Palette::DISABLED;
}

// Expects at least one payment; draw_row asks only when there are candidates. The count is part of
// the text, which is why row_shape carries it.
std::string unquoted_warning(std::size_t n) {
    if (n == 1) {
        return "One payment for this amount arrived without quoting the reference. It has not been applied to "
               "anything \xE2\x80\x94 check it in Activity before treating this as paid.";
    }
    return std::to_string(n) +
           " payments for this amount arrived without quoting the reference. They have not been applied to anything "
           "\xE2\x80\x94 check them in Activity before treating this as paid.";
}

// The shared test for invoices whose goods may be due. It decides three things that have to agree:
// the hand-over line, the bit for that line in row_shape, and which invoices taken_in considers.
bool has_handover(const wallet::InvoiceStatus& s) {
    return s.state == InvoiceState::Paid || s.state == InvoiceState::Overpaid;
}

// What a row's height depends on besides the width: which of its optional
// lines it has, and the count in its warning (the text wraps by length).
std::uint64_t row_shape(const wallet::TillRow& row) {
    // Bit 0 is the deadline line, bit 1 the closing note, bit 2 the hand-over line, and the
    // candidate count starts at bit 3. A paid invoice with a deadline and two candidates gives 1 +
    // 4 + 16 = 21. A new optional line in draw_row needs a bit here, or rows of unlike height
    // would share one measurement.
    std::uint64_t shape = row.invoice.expires_unix ? 1 : 0;
    if (row.invoice.closed_note) shape |= 2;
    if (has_handover(row.status)) shape |= 4;
    return shape | (static_cast<std::uint64_t>(row.status.candidates.size()) << 3);
}

// What the rows need for one frame, and the wishes they leave behind. invoice_list fills it by
// position, so a member added or moved here has to be matched there.
struct ListFrame {
    App& app;
    ui::Ctx& ctx;
    // Empty when the address text does not decode; the copy buttons then do nothing.
    std::optional<crypto::Address> address;
    std::uint64_t now = 0;
    std::uint64_t tip = 0;
    std::uint64_t need = 1;
    bool busy = false;
    // Set by a row's button while drawing and acted on after the list, as is the removal below.
    std::optional<std::string> pending_close;
    std::optional<std::string> pending_removal;
    // The confirmation as the frame began: a click moving it shows on the
    // next frame, so no frame draws it twice.
    std::optional<std::string> confirming;
};

// Puts the invoice's payment request on the clipboard, as a link or as a URI. Without an address
// it returns silently, with neither copy nor toast.
void copy_request(ListFrame& f, const wallet::Invoice& invoice, bool link) {
    if (!f.address) return;
    const wallet::PaymentRequest req = wallet::counter::request_for(invoice, *f.address, f.app.network);
    const std::string text = link ? req.to_link() : req.to_uri();
    ImGui::SetClipboardText(text.c_str());
    f.app.toasts.push(f.ctx,
                      link ? "Payment link copied \xE2\x80\x94 share only with the intended payer"
                           : "Request copied \xE2\x80\x94 it carries this invoice's reference",
                      Palette::SUCCESS);
}

// Draws the question under a row and handles its answer. Confirming only records the reference in
// pending_removal; invoice_list starts the removal.
void removal_confirmation(ListFrame& f, ui::Ui& ui, const std::string& reference) {
    ui.space(10.0f);
    // The 24 is the frame's padding of 12 on both sides, added back for the child: 400 points of
    // room give 376 inside and 400 outside. Narrow room still leaves 60 inside.
    const float width = std::max(ui.available_width() - 24.0f, 60.0f);
    ui::Ui box = ui.child(ui::Dir::TopDown, width + 24.0f);
    widgets::framed(box, ImVec2(12.0f, 12.0f), 16.0f, Color::unmultiplied(0x3A, 0x30, 0x50, 246), [&](ui::Ui& in) {
        in.spacing.y = 4.0f;
        ui::label(in, "Remove this invoice from Counter?", ui::Text{14.0f, WARNING, ui::Family::Proportional, true});
        ui::label(in,
                  "This removes the local reference and its accounting record, not a payment on the chain. Keep a "
                  "backup if you need this record later.",
                  ui::Text{11.5f, Palette::MUTED}, true);
        in.space(10.0f);
        // The order matters: the tests below take index 1 as the removal.
        constexpr std::array<std::string_view, 2> BUTTONS = {"Keep invoice", "Remove invoice"};
        const std::optional<std::size_t> picked = widgets::button_row(in, BUTTONS);
        // While another change runs the removal waits; the confirmation
        // stays open for a later click.
        if (picked == 1 && f.busy) return;
        if (picked == 1) f.pending_removal = reference;
        // Either answer closes the question. On a frame without a click picked is empty, compares
        // unequal to 1, and nothing happens.
        if (picked) f.app.counter.remove_confirm.reset();
    });
    ui.adopt(box);
}

// Draws one invoice with its optional lines, its buttons and, if open, its removal question. Which
// optional lines appear must stay in step with row_shape, since rows_list reuses measured heights
// by that key.
void draw_row(ListFrame& f, ui::Ui& ui, const wallet::TillRow& row) {
    const wallet::Invoice& inv = row.invoice;
    const wallet::InvoiceStatus& st = row.status;
    // Rows carry buttons with the same captions; the reference keeps their ImGui ids apart.
    ImGui::PushID(inv.reference.c_str());
    ui.spacing.y = 0.0f;
    ui.space(7.0f);
    invoice_row(ui, st, inv);
    if (inv.expires_unix) ui::label(ui, deadline_line(*inv.expires_unix, f.now), ui::Text{11.0f, Palette::MUTED});
    if (inv.closed_note) ui::label(ui, "Closed by you: " + *inv.closed_note, ui::Text{11.0f, Palette::MUTED}, true);
    if (!st.candidates.empty()) ui::label(ui, unquoted_warning(st.candidates.size()), ui::Text{11.0f, WARNING}, true);
    settlement_line_with_policy(ui, st, f.tip, f.need);
    ui.space(6.0f);
    ui::horizontal(ui, [&](ui::Ui& actions) {
        if (widgets::ghost_button(actions, "Copy request").clicked) copy_request(f, inv, false);
        if (widgets::ghost_button(actions, "Copy payment link").clicked) copy_request(f, inv, true);
        // Set after the two copy buttons, so requests can still be copied while a change runs.
        actions.enabled = !f.busy;
        if (!inv.closed_note && widgets::ghost_button(actions, "Close by hand").clicked && !f.busy)
            f.pending_close = inv.reference;
        // Only opens the question. It goes into the lasting state, and the row sees it through
        // f.confirming on the next frame.
        if (widgets::ghost_button(actions, "Remove").clicked && !f.busy) f.app.counter.remove_confirm = inv.reference;
    });
    if (f.confirming == inv.reference) removal_confirmation(f, ui, inv.reference);
    ImGui::PopID();
}

// The rows, oldest first. A row out of sight whose shape was measured
// before is only room of that height, so two thousand invoices cost the
// rows on screen; the list's height and every row's place stay as if all
// were drawn. A row with its removal confirmation open is always drawn.
void rows_list(ListFrame& f, ui::Ui& ui, std::span<const wallet::TillRow> rows) {
    CounterUi& c = f.app.counter;
    const float width = std::max(ui.available_width(), 240.0f);
    // Texts wrap by width, so heights measured at another width are worthless and are dropped
    // together.
    if (c.layout_width != width) {
        c.layout_width = width;
        c.row_heights.clear();
    }
    ui::Ui list = ui.child(ui::Dir::TopDown, width);
    list.spacing.y = 4.0f;
    // Without a painter there is no clip area, and these limits make every row count as visible.
    float clip_top = -std::numeric_limits<float>::max();
    float clip_bottom = std::numeric_limits<float>::max();
    if (list.painter != nullptr) {
        clip_top = list.painter->GetClipRectMin().y;
        clip_bottom = list.painter->GetClipRectMax().y;
    }
    for (const wallet::TillRow& row : rows) {
        // Heights are kept per shape and not per invoice, so one measured row serves all others
        // with the same lines, and a plain search through the list will do.
        const std::uint64_t shape = row_shape(row);
        const auto known =
            std::find_if(c.row_heights.begin(), c.row_heights.end(), [&](const auto& e) { return e.first == shape; });
        const float top = list.cursor.y;
        const bool confirming = f.confirming == row.invoice.reference;
        // Skips a row only when it lies wholly outside. With a height of 80 and the clip starting
        // at 200, a row at 100 ends at 180 and is skipped; one at 130 ends at 210 and is drawn.
        if (known != c.row_heights.end() && !confirming && (top + known->second < clip_top || top > clip_bottom)) {
            list.allocate(ImVec2(width, known->second));
            continue;
        }
        ui::Ui area = list.child(ui::Dir::TopDown, width);
        draw_row(f, area, row);
        list.adopt(area);
        // The first row drawn of a shape supplies its height. A row with its question open is
        // taller than its shape says and must not be stored.
        if (!confirming && known == c.row_heights.end()) c.row_heights.emplace_back(shape, area.used_height());
    }
    ui.adopt(list);
}

// Shows the total taken in and the rows, then starts the change a row asked for. With no rows it
// shows a hint and stops.
void invoice_list(App& app, ui::Ctx& ctx, ui::Ui& ui, std::span<const wallet::TillRow> rows, std::string_view address,
                  std::uint64_t now) {
    if (rows.empty()) {
        widgets::empty_state(ui, "Your invoices will appear here",
                             "Add a reference and an optional amount, then share its payment request. A blank amount "
                             "lets the payer choose.");
        return;
    }
    // The values are matched to the members by position. Without a node status the tip counts as
    // 0, and the needed depth is held at 1 or more.
    ListFrame f{app,
                ctx,
                std::nullopt,
                now,
                app.status ? app.status->tip_height : 0,
                std::max<std::uint64_t>(app.till_confirmations, 1),
                app.counter_busy(),
                std::nullopt,
                std::nullopt,
                app.counter.remove_confirm};
    if (auto decoded = crypto::Address::decode(address)) f.address = *decoded;
    widgets::kv(ui, "Taken in (confirmation threshold met)",
                widgets::Rich(types::format_amount(taken_in(rows, f.tip, f.need))).in(Palette::SUCCESS));
    ui.space(8.0f);
    rows_list(f, ui, rows);
    // The rows came from this frame's till: a change shows from the view
    // its job publishes.
    if (f.pending_close) {
        // At most one change starts per frame, a close ahead of a removal. Both wishes are
        // recorded only when no other change was running as the frame's list began.
        InvoiceChange change;
        change.kind = InvoiceChangeKind::Close;
        change.reference = *f.pending_close;
        app.start_invoice_change(ctx, std::move(change));
    } else if (f.pending_removal) {
        InvoiceChange change;
        change.kind = InvoiceChangeKind::Remove;
        change.reference = *f.pending_removal;
        app.start_invoice_change(ctx, std::move(change));
    }
}

}  // namespace

// An unreachable wallet gives no rows, so the list falls back to its empty hint.
std::vector<wallet::TillRow> till_snapshot(const WalletView& view, std::uint64_t now) {
    if (!view.reachable) return {};
    return wallet::counter::till(view.invoices, view.history(), now);
}

const std::vector<wallet::TillRow>& frame_till(CounterUi& counter, const std::shared_ptr<const WalletView>& view,
                                               std::uint64_t now) {
    // Comparing pointers is enough because till_of holds on to the view: a newer one cannot turn
    // up at the same address while it is kept.
    if (counter.till_of != view) {
        counter.till = till_snapshot(*view, now);
        counter.till_of = view;
        return counter.till;
    }
    for (wallet::TillRow& r : counter.till) {
        wallet::InvoiceState& state = r.status.state;
        // The other states are left alone, since passing time does not alter them here.
        if (state != InvoiceState::Waiting && state != InvoiceState::PastDeadline) continue;
        // The deadline second itself still counts as waiting; the state turns one second later. It
        // is set both ways, so a clock moved back returns the row to waiting.
        const bool passed = r.invoice.expires_unix && *r.invoice.expires_unix < now;
        state = passed ? InvoiceState::PastDeadline : InvoiceState::Waiting;
    }
    return counter.till;
}

std::uint64_t taken_in(std::span<const wallet::TillRow> rows, std::uint64_t tip, std::uint64_t need) {
    std::uint64_t sum = 0;
    for (const wallet::TillRow& r : rows) {
        if (!has_handover(r.status)) continue;
        if (wallet::counter::settlement(r.status, tip, need).kind != SettlementKind::Confirmed) continue;
        // Adds the whole amount received, so the excess of an overpaid invoice is included.
        sum = add_saturating(sum, r.status.received_total);
    }
    return sum;
}

// Builds the invoice without checking or trimming its texts. Zero hours leave the expiry empty,
// and both the multiplication and the addition are held at the largest value.
wallet::Invoice form_invoice(std::string_view reference, std::optional<std::uint64_t> amount,
                             std::string_view description, std::uint64_t now, std::uint64_t hours) {
    wallet::Invoice inv;
    inv.reference = std::string(reference);
    inv.amount_darks = amount;
    inv.description = std::string(description);
    inv.created_unix = now;
    if (hours != 0) {
        // Tested by division before multiplying, so the product cannot wrap. 24 hours give 86,400
        // seconds.
        const std::uint64_t span = hours > MAX_U64 / 3600 ? MAX_U64 : hours * 3600;
        inv.expires_unix = add_saturating(now, span);
    }
    return inv;
}

// The three special cases repeat the labels in DEADLINES; other values read as plain hours, so 48
// gives "48 hours".
std::string deadline_face(std::uint64_t hours) {
    if (hours == 0) return "No deadline";
    if (hours == 1) return "1 hour";
    if (hours == 168) return "7 days";
    return std::to_string(hours) + " hours";
}

std::string deadline_line(std::uint64_t expires, std::uint64_t now) {
    if (expires <= now) return "Deadline passed \xC2\xB7 late payments still count";
    // The early return above keeps this subtraction from wrapping. 93,784 seconds left read "26h
    // 3m 4s"; hours are not folded into days, so a full week starts at 168h.
    const std::uint64_t left = expires - now;
    return "Deadline in " + std::to_string(left / 3600) + "h " + std::to_string(left % 3600 / 60) + "m " +
           std::to_string(left % 60) + "s \xC2\xB7 payee policy";
}

std::optional<std::uint64_t> typed_policy(std::string_view text) {
    const std::string_view t = types::trim_white_space(text);
    // Digits beyond any policy still mean "as many as allowed".
    if (!t.empty() && t.size() <= 64 &&
        std::all_of(t.begin(), t.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
        // An all-digit text that does not parse is taken as too large and gets the maximum; one
        // that does parse is clamped, so "0" gives 1.
        if (const std::optional<std::uint64_t> v = node::parse_unsigned(t)) return clamp_policy(*v);
        return app::MAX_TILL_CONFIRMATIONS;
    }
    // Empty text, text over 64 characters and text with anything but digits are left to
    // parse_unsigned alone; what it refuses gives no policy.
    if (const std::optional<std::uint64_t> v = node::parse_unsigned(t)) return clamp_policy(*v);
    return std::nullopt;
}

// A drag of 40 points is worth 10 confirmations, or 1 with Shift alone.
float policy_drag_step(float dx, bool shift_alone) { return dx * 0.25f * (shift_alone ? 0.1f : 1.0f); }

void invoice_row(ui::Ui& ui, const wallet::InvoiceStatus& status, const wallet::Invoice& invoice) {
    ui::Ui row = ui.child(ui::Dir::LeftToRight, ui.available_width(), 22.0f);
    row.spacing.x = 8.0f;
    widgets::badge(row, status.headline(), headline_colour(status));
    ui::label(row, invoice.reference, ui::Text{12.0f, Palette::TEXT, ui::Family::Monospace});
    ui::label(row, amount_text(invoice), ui::Text{12.0f, Palette::TEXT});
    if (!invoice.description.empty()) ui::label(row, invoice.description, ui::Text{12.0f, Palette::MUTED});
    ui.adopt(row);
}

void settlement_line_with_policy(ui::Ui& ui, const wallet::InvoiceStatus& status, std::uint64_t tip,
                                 std::uint64_t need) {
    if (!has_handover(status)) return;
    // The same call that taken_in makes with the same tip and need, so the invoices with a green
    // line are the ones in the total.
    const wallet::Settlement s = wallet::counter::settlement(status, tip, need);
    const Color colour = s.kind == SettlementKind::Confirmed ? Palette::SUCCESS : WARNING;
    ui::label(ui, s.headline(), ui::Text{11.0f, colour});
}

void counter_card(App& app, ui::Ctx& ctx, ui::Ui& ui, std::string_view address) {
    // One clock reading for the frame: the till, a new invoice's creation
    // time and every deadline line agree.
    const std::uint64_t now = app.counter.clock ? app.counter.clock() : storage::now_unix();
    // A reference into app.counter.till, so frame_till must not run again while this card is being
    // drawn.
    const std::vector<wallet::TillRow>& rows = frame_till(app.counter, app.view(), now);
    widgets::titled_card(ui, "Create an invoice", [&](ui::Ui& card) {
        ui::label(
            card,
            "Give each payment a unique reference. Counter matches that reference in the payment memo \xE2\x80\x94 "
            "equal amounts alone never settle an invoice.",
            ui::Text{12.0f, Palette::MUTED}, true);
        card.space(24.0f);
        field_row(app, card);
        card.space(16.0f);
        policy_row(app, ctx, card);
        ui::label(card, "Confirmation thresholds do not remove reorg risk. Late payments still count.",
                  ui::Text{11.0f, Palette::MUTED}, true);
        card.space(16.0f);
        const bool busy = app.counter_busy();
        // The button is drawn disabled while a change runs, and the click is tested against busy
        // again before add starts another.
        if (widgets::primary_button_width(card, "Add invoice", !busy, false, 0.0f).clicked && !busy) add(app, ctx, now);
        card.space(24.0f);
        invoice_list(app, ctx, card, rows, address, now);
    });
}

}  // namespace core::views
