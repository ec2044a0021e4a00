// The review window over the dimmed form: what leaves the wallet, the full
// recipient for a character-by-character check, and the slide to send;
// then the send step, which hands a completed slide to the job slot.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "core/app/payment_job.h"
#include "core/fx/motion.h"
#include "core/pages/send.h"
#include "core/shell/front.h"
#include "core/theme/palette.h"
#include "core/theme/theme.h"
#include "core/widgets/buttons.h"
#include "core/widgets/cards.h"
#include "core/widgets/rows.h"
#include "types/utf8.h"

namespace core::views {

namespace {

namespace ai = wallet::amount_input;

// Draws the review window once per frame from the form's own texts and turns a completed slide
// into a PaymentJob. Amount, recipient and memo are read again from App each frame, so the window
// holds no copy that could drift from what is sent. slide_control gathers pointer and key input,
// slide_step decides what it means, and ctx.memory carries the knob's offset and the drag flag to
// the next frame. Drawing just sets Flags; review_window acts on them after the toolkit window has
// ended. App::send_hold is cleared to put the window away.
constexpr Color WARNING = Color::hex(0xFFC85C);
Color tint() { return Color::hex(0x463C65, 232); }
// With a MARGIN on both sides the window is 420 + 2 * 24 = 468 px wide.
constexpr float CONTENT_W = 420.0f;
constexpr float MARGIN = 24.0f;

// The limit is tested by subtraction because a + b could wrap before it was compared. With b =
// 100'000, any a above max - 100'000 gives max, so the total shown can't drop below the amount.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Blends channel by channel and rounds: 100 and 200 at t = 0.25 give 125. t must stay within 0..1,
// or the result may not fit a byte. The inputs' alpha is not carried over.
Color mix(Color a, Color b, float t) {
    const auto ch = [t](std::uint8_t x, std::uint8_t y) {
        return static_cast<std::uint8_t>(std::lround(static_cast<float>(x) + (static_cast<float>(y) - x) * t));
    };
    return Color::rgb(ch(a.r, b.r), ch(a.g, b.g), ch(a.b, b.b));
}

// The slide control; true on a completed slide or Enter/Space with focus.
bool slide_control(ui::Ui& ui, bool enabled) {
    ui::Ctx& ctx = *ui.ctx;
    const ImGuiID id = ui::make_id("slide", "send-payment");
    // Both keys derive from the knob's id, so the offset and the drag flag survive between frames
    // without a field in App.
    const ImGuiID offset_id = ui::derive_id(id, "offset");
    const ImGuiID drag_id = ui::derive_id(id, "dragging");
    const float track_w = std::max(ui.available_width(), 200.0f);
    const ImRect track = ui.allocate(ImVec2(track_w, SLIDE_TRACK_H));
    // The knob's 48 px and a 4 px inset at either end make up the 56 px taken off. A 420 px track
    // leaves 364 px of travel, and a release counts from 327.6 px.
    const float max_offset = track_w - SLIDE_TRACK_H;
    const ui::SpringState* stored = ctx.memory.get<ui::SpringState>(offset_id);
    float offset = stored ? stored->position : 0.0f;

    const ImVec2 knob_min(track.Min.x + 4.0f + offset, track.Min.y + 4.0f);
    const ImRect knob(knob_min, ImVec2(knob_min.x + SLIDE_KNOB, knob_min.y + SLIDE_KNOB));
    const std::uint32_t* dragging_before = ctx.memory.get<std::uint32_t>(drag_id);
    // Last frame's flag has to be read before it is overwritten below: a release is seen as "held
    // then, not held now".
    const bool was_dragging = dragging_before != nullptr && *dragging_before != 0;
    const bool was_enabled = ui.enabled;
    // Lowered just for the interact call, so that the knob alone is disabled; it is put back right
    // after, or the widgets drawn later would inherit it.
    ui.enabled = was_enabled && enabled;
    // A drag, once started on the knob, is sensed over the whole track:
    // the knob moves under the pointer a frame behind it.
    // The toolkit drops an active item that nothing keeps alive after one
    // frame, which would end every drag on its second frame.
    ImGui::KeepAliveID(id);
    // A tab stop, so that the keyboard can reach the knob.
    ImGui::PushItemFlag(ImGuiItemFlags_Inputable, true);
    const ui::Response r = ui.interact(was_dragging ? track : knob, id, ui::Sense::Click);
    ImGui::PopItemFlag();
    ui.enabled = was_enabled;
    const bool live = was_enabled && enabled;

    SlideFrame in;
    in.enabled = live;
    in.dragging = r.held;
    in.released = !r.held && was_dragging;
    // Keyboard focus: the toolkit's navigation is on the knob in this
    // window (a tab stop leaves the highlight flag as the mouse set it).
    const ImGuiContext& g = *ctx.imgui;
    // Both tests are needed: the navigation id alone could match while another window has the
    // keyboard, and Enter there must not send a payment.
    const bool keyboard = g.NavId == id && g.NavWindow == ImGui::GetCurrentWindowRead();
    in.key = keyboard && (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
                          ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Space), false) ||
                          ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false));
    // The movement since the last frame is added to the stored offset, so the knob keeps its place
    // under the pointer wherever it was gripped.
    in.delta = r.held ? ImGui::GetIO().MouseDelta.x : 0.0f;
    const SlideStep step = slide_step(offset, max_offset, in);
    offset = step.offset;
    // SpringState serves here as plain storage: the position is read back next frame and the
    // velocity stays 0.
    ctx.memory.put(offset_id, ui::SpringState{offset, 0.0f});
    // A control that goes dead in mid-drag stores 0, so letting go afterwards is not taken for a
    // release and sends nothing.
    ctx.memory.put(drag_id, static_cast<std::uint32_t>(live && r.held ? 1 : 0));

    // While held, the knob is drawn exactly at the offset. Otherwise a spring moves the picture
    // towards it, so a release glides back although the stored offset is already 0.
    const float drawn = r.held ? offset : fx::spring(ctx, id, offset);
    const bool reduced = fx::reduce_motion();
    ui::paint_rect(ui, track, 28.0f, ui.fade(tint()));
    Color label_colour = Palette::DISABLED;
    if (live) {
        // At rest the bar is 56 px wide, just enough to surround the knob; it grows with the drawn
        // position, not the stored one, to stay joined to the knob while it glides.
        const ImRect bar(track.Min, ImVec2(track.Min.x + SLIDE_TRACK_H + drawn, track.Max.y));
        const float radius = std::min({28.0f, bar.GetWidth() / 2, bar.GetHeight() / 2});
        ui::paint_gradient_rect(ui, bar, radius, false, [](float t) { return theme::hero_gradient(t * 0.6f); });
        float pulse = 0.0f;
        if (!reduced) {
            // The pulse runs 0.6 times a second. p rises from 0 to 1 and falls again, and squaring
            // it keeps the label dim for longer: a quarter into the cycle p is 0.5 and the pulse
            // 0.25.
            const double phase = 0.6 * ctx.now();
            const double frac = phase - std::floor(phase);
            const double p = 1.0 - 2.0 * std::abs(frac - 0.5);
            pulse = static_cast<float>(p * p);
            // Asks for another frame in about 33 ms, so the pulse goes on without input. Reduced
            // motion skips this along with the pulse.
            ctx.repaint_after(0.033);
        }
        label_colour = mix(Palette::MUTED, Color::rgb(255, 255, 255), pulse);
    }
    const ui::Text label_style{15.0f, label_colour};
    const ImVec2 ls = ui::measure(ctx, SLIDE_LABEL, label_style);
    // The label fades as the knob covers the track: 182 of 364 px leaves half of it. The lower
    // bound of 1 avoids a division by zero.
    const float fade = std::clamp(1.0f - drawn / std::max(max_offset, 1.0f), 0.0f, 1.0f);
    ui::Text faded = label_style;
    faded.colour = label_colour.scaled(fade);
    const ImVec2 centre = track.GetCenter();
    ui::paint_text(ui, ImVec2(centre.x + 19.6f - ls.x / 2, centre.y - ls.y / 2), SLIDE_LABEL, faded);

    // Same 4 px inset as the hit area above, so the painted circle and the sensed square coincide
    // whenever the drawn and stored offsets are equal.
    const ImVec2 kc(track.Min.x + 4.0f + drawn + SLIDE_KNOB / 2, track.Min.y + 4.0f + SLIDE_KNOB / 2);
    const ImRect shadow(ImVec2(kc.x - 24.0f, kc.y - 21.0f), ImVec2(kc.x + 24.0f, kc.y + 27.0f));
    ui::paint_rect(ui, shadow, 24.0f, Color::unmultiplied(0, 0, 0, 90), TRANSPARENT, 0.0f, 10.0f);
    ui::paint_circle(ui, kc, 24.0f, ui.fade(live ? Color::rgb(255, 255, 255) : Color::hex(0x443A62)));
    const ImU32 arrow = ui.fade(live ? Color::hex(0x6A43D6) : Palette::DISABLED).to_draw();
    ui.painter->AddLine(ImVec2(kc.x - 8.0f, kc.y), ImVec2(kc.x + 8.0f, kc.y), arrow, 2.4f);
    const std::array<ImVec2, 3> head = {ImVec2(kc.x + 2.0f, kc.y - 6.0f), ImVec2(kc.x + 8.0f, kc.y),
                                        ImVec2(kc.x + 2.0f, kc.y + 6.0f)};
    ui.painter->AddPolyline(head.data(), static_cast<int>(head.size()), arrow, ImDrawFlags_None, 2.4f);
    if (r.focused) ui.painter->AddCircle(kc, 27.0f, Palette::NOTICE.to_draw(), 0, 2.0f);
    if (live && (r.hovered || r.held)) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    ui::note_widget(ui, r, "slider", SLIDE_LABEL, live);
    return step.send;
}

// What the user asked for during drawing, kept until the window is finished.
struct Flags {
    bool send = false;
    bool close = false;
};

// The amount comes in parsed, while recipient and memo are trimmed here just as send_step trims
// them, so the address being compared is the one that goes into the job.
void review_sheet(App& app, ui::Ui& ui, std::uint64_t amount, Flags& flags) {
    const std::string_view to = types::trim_white_space(app.send_recipient);
    const std::string_view memo = types::trim_white_space(app.send_memo);
    ui::label(ui, "Confirm payment", ui::Text{18.0f, Palette::TEXT, ui::Family::Proportional, true});
    ui.space(8.0f);
    ui::label(ui, "You are about to send", ui::Text{12.0f, Palette::MUTED});
    ui.space(4.0f);
    ui::label(ui, amount_text(amount, true), ui::Text{36.0f, Palette::TEXT});
    ui::label(ui, "CORVA", ui::Text{14.0f, Palette::MUTED});
    ui.space(16.0f);
    widgets::field_label(ui, "Recipient — compare every character");
    // The child is 32 px narrower to leave room for the frame's 16 px padding left and right.
    ui::Ui boxed = ui.child(ui::Dir::TopDown, ui.available_width() - 32.0f);
    widgets::framed(boxed, ImVec2(16.0f, 14.0f), 16.0f, tint(), [&](ui::Ui& box) {
        ui::label(box, to, ui::Text{12.5f, Palette::TEXT, ui::Family::Monospace}, true);
    });
    ui.adopt(boxed);
    ui.space(8.0f);
    widgets::kv(ui, "Fee (burned)", widgets::Rich(amount_text(app.fee_darks, true)).mono().in(WARNING));
    // With a fee of 100'000 darks, 1.00000000 becomes 1.00100000. The fee is read from
    // app.fee_darks, the same field that fills the job.
    widgets::Rich total = widgets::Rich(amount_text(saturating_add(amount, app.fee_darks), true)).mono().bold();
    total.size = 15.0f;
    widgets::kv(ui, "Leaves your wallet", total);
    if (!memo.empty()) widgets::kv(ui, "Memo", std::string(memo));
    ui.space(14.0f);
    widgets::framed(ui, ImVec2(12.0f, 12.0f), 16.0f, Color::hex(0x3A3050, 246), [](ui::Ui& box) {
        ui::label(box, "Payments cannot be reversed. Check the address once more.", ui::Text{12.0f, WARNING}, true);
    });
    ui.space(18.0f);
    // A payment already under way or a sync error makes the slide dead, for pointer and keyboard
    // alike.
    flags.send = slide_control(ui, !app.payment_in_flight && !app.sync_error);
    ui.space(10.0f);
    ui::Ui centred = ui.child(ui::Dir::TopDown, ui.available_width());
    centred.centred = true;
    if (widgets::ghost_button(centred, "Cancel").clicked) flags.close = true;
    ui.adopt(centred);
}

// Hands a completed slide to the job slot; refusals as the page shows them.
void send_step(App& app, ui::Ctx& ctx) {
    // Must come first, as the job below reads app.node->inner. The early returns leave send_hold
    // alone, so the window stays open for another try.
    if (!app.node) {
        app.toasts.push(ctx, std::string(NODE_NOT_RUNNING_TEXT), Palette::DANGER);
        return;
    }
    // Parsed again from the text rather than passed in, because review_window replaces an
    // unreadable amount with 0 for display; here it is refused with the parser's message.
    auto amount = ai::parse_corva(app.send_amount);
    if (!amount) {
        app.toasts.push(ctx, std::string(ai::message(amount.error())), Palette::DANGER);
        return;
    }
    // Another job holds the slot, or the wallet is held: the slide is
    // taken back silently and the window stays.
    if (app.vault.job || app.vault.pending || app.sync_hold->load()) return;
    PaymentJob job;
    // The trimmed views point into App's texts, so the job takes its own strings and later edits
    // to the form can't change the payment.
    job.to = std::string(types::trim_white_space(app.send_recipient));
    job.memo = std::string(types::trim_white_space(app.send_memo));
    job.node = app.node->inner;
    job.amount = *amount;
    job.fee = app.fee_darks;
    app.vault.start_payment(app.wallet, app.sync_hold, std::move(job), app.waker);
    // start_payment's outcome is read from the vault: a job or a pending one means the payment was
    // taken on. With neither, the vault's message is shown as a toast below, and the window closes
    // in both cases.
    app.payment_in_flight = app.vault.job || app.vault.pending;
    app.send_hold = false;
    if (!app.payment_in_flight && app.vault.message) app.toasts.push(ctx, *app.vault.message, Palette::DANGER);
}

}  // namespace

// Works on plain numbers, without the toolkit. The order of the tests matters: a disabled slide
// ignores everything, and a drag in progress outranks the keys, so Enter can't send while the knob
// is held.
SlideStep slide_step(float offset, float max_offset, const SlideFrame& in) {
    if (!in.enabled) return {offset, false};
    // The limit is raised to at least 0 because std::clamp requires its bounds in order. Reaching
    // the end while still holding doesn't send.
    if (in.dragging) return {std::clamp(offset + in.delta, 0.0f, std::max(max_offset, 0.0f)), false};
    // The knob returns to 0 either way. With 364 px of travel, a release at 330 sends and one at
    // 300 doesn't.
    if (in.released) return {0.0f, offset >= SLIDE_SEND_SHARE * max_offset};
    if (in.key) return {0.0f, true};
    return {offset, false};
}

void review_window(App& app, ui::Ctx& ctx) {
    Flags flags;
    flags.close = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false);
    const auto parsed = ai::parse_corva(app.send_amount);
    // An unreadable amount is shown as zero; send_step refuses it, so the zero never reaches a
    // job.
    const std::uint64_t amount = parsed ? *parsed : 0;

    const ImVec2 screen = ctx.screen_size();
    const float width = CONTENT_W + 2 * MARGIN;
    // Centred across the screen, so 1000 px gives a left edge of 266; a screen narrower than the
    // window pins it to 0 instead of pushing it off the left.
    const ImVec2 origin(std::max(0.0f, (screen.x - width) / 2), 60.0f);
    // The window takes the keyboard as it opens, so that Tab reaches the
    // knob; later frames leave the focus where the user put it.
    if (const ImGuiWindow* open = ImGui::FindWindowByName("Confirm payment"); open == nullptr || !open->WasActive)
        ImGui::SetNextWindowFocus();
    ImGuiWindow* window =
        shell::begin_front("Confirm payment", origin, ImVec2(width, 0.0f), ImGuiWindowFlags_AlwaysAutoResize);
    ui::Ui ui(ctx, window->DrawList, ImRect(origin, ImVec2(origin.x + width, origin.y + screen.y)));
    // The background needs the content's height, known only after layout. The slot is opened first
    // and filled afterwards, so the box ends up beneath the content.
    ui::ShapeSlot frame;
    frame.open(window->DrawList);
    ui.cursor = ImVec2(origin.x + MARGIN, origin.y + MARGIN);
    ui.max_rect = ImRect(ui.cursor, ImVec2(origin.x + MARGIN + CONTENT_W, origin.y + screen.y));
    ui.spacing = ImVec2(0.0f, 0.0f);
    review_sheet(app, ui, amount, flags);
    frame.begin_fill();
    const ImRect box(origin, ImVec2(origin.x + width, ui.used.Max.y + MARGIN));
    ui::paint_rect(ui, ImRect(box.Min.x, box.Min.y + 12.0f, box.Max.x, box.Max.y + 12.0f), 28.0f,
                   Color::unmultiplied(0, 0, 0, 180), TRANSPARENT, 0.0f, 40.0f);
    ui::paint_rect(ui, box, 28.0f, Color::hex(0x3E345A, 205));
    frame.close();
    // The content is laid out through ui::Ui, so this item tells the toolkit how large the
    // auto-sized window has to be.
    ImGui::Dummy(ImVec2(width, box.GetHeight()));
    ImGui::End();

    if (flags.close) app.send_hold = false;
    // The sync error is tested once more at the moment of sending, independently of how the slide
    // was drawn.
    if (flags.send && !app.sync_error) send_step(app, ctx);
}

}  // namespace core::views
