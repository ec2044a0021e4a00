// The first-run panel as drawn inside the setup screen: the choice with its
// three tiles, and the words flow (write down and type back, or type the
// words from paper) with the Vault password.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>

#include "core/app/onboarding.h"
#include "core/theme/palette.h"
#include "core/theme/theme.h"
#include "core/widgets/cards.h"
#include "core/widgets/rows.h"

namespace core {

namespace {

constexpr Color AMBER = Color::hex(0xFFC85C);
constexpr Color SUCCESS = Color::hex(0x4AE0A8);
constexpr Color DANGER = Color::hex(0xFF7B8A);
constexpr Color DIM = Color::hex(0xC8BCDB);
constexpr Color NOTICE_RING = Color::hex(0xDEC4FF);
// The choice screen's text when the system gives no random bytes for new words.
constexpr std::string_view NO_RANDOM = "Secure random generation is unavailable. No wallet was created.";

// The texts are views, so a Tile must be built from strings that outlive it, as the literals below
// do.
struct Tile {
    std::string_view title;
    std::string_view subtitle;
    Color fill;
    Color hovered_fill;
    Color title_colour;
    Color subtitle_colour;
};
// The order is part of the behaviour: choose_body acts on the index, with 0 creating, 1 restoring
// and the remaining one opening the backup flow. Moving an entry without changing those branches
// would make a tile do another tile's work.
constexpr std::array<Tile, 3> TILES = {{
    {"Create an encrypted wallet", "New 24 words, written down by you before anything is saved.", Color::hex(0xBDA2FF),
     Color::hex(0xC2A9FF), Color::hex(0x251C3A), Color::hex(0x4A3A6E)},
    {"Restore my 24 words", "You have the words on paper.", Color::hex(0x443A62), Color::hex(0x514573),
     Color::hex(0xF6F2FF), DIM},
    {"Recover from encrypted backup", "You have a .cvv file and the password it was exported with.",
     Color::hex(0x443A62), Color::hex(0x514573), Color::hex(0xF6F2FF), DIM},
}};

ui::Text heading() { return ui::Text{theme::text_size(theme::TextStyle::Heading), Palette::TEXT}; }
ui::Text body_text(Color c = Palette::MUTED) { return ui::Text{12.5f, c}; }
ui::Text caption() { return ui::Text{14.0f, Palette::TEXT, ui::Family::Proportional, true}; }

// Paints one tile and reports whether it was clicked in this frame. The title also forms the
// widget's id, so two tiles on one screen must not share a title.
bool tile(ui::Ui& ui, const Tile& t) {
    const ImRect rect = ui.allocate(ImVec2(ui.available_width(), 58.0f));
    ui::Response r = ui.interact(rect, ui::make_id("onboarding-tile", t.title), ui::Sense::Click);
    ui::paint_rect(ui, rect, 16.0f, r.hovered ? t.hovered_fill : t.fill);
    if (r.focused) {
        // The ring lies 3 units outside the allocated rectangle and takes no layout space; the gap
        // of 10 that choose_body leaves between tiles keeps it off the neighbour.
        const ImRect ring(rect.Min.x - 3, rect.Min.y - 3, rect.Max.x + 3, rect.Max.y + 3);
        ui::paint_rect(ui, ring, 16.0f, TRANSPARENT, NOTICE_RING, 2.0f);
    }
    ui::paint_text(ui, ImVec2(rect.Min.x + 18, rect.Min.y + 17), t.title, ui::Text{14.5f, t.title_colour});
    ui::paint_text(ui, ImVec2(rect.Min.x + 18, rect.Min.y + 39), t.subtitle, ui::Text{11.5f, t.subtitle_colour});
    if (r.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    ui::note_widget(ui, r, "button", t.title);
    return r.clicked;
}

// A click does not switch the screen here. It fills o.replacement, and show_panel applies that
// once the frame is drawn, so the state being drawn is not swapped underneath its own code.
void choose_body(Onboarding& o, ui::Ui& ui) {
    ui::label(ui, "Your wallet. Protected from the start.", heading(), true);
    ui::label(ui,
              "Create a wallet or restore your Corvantis 24-word backup. The seed, outputs and history are encrypted "
              "before they reach disk.",
              body_text(), true);
    ui.space(16.0f);
    for (std::size_t i = 0; i < TILES.size(); ++i) {
        const bool clicked = tile(ui, TILES[i]);
        // Added before the click test, so the layout is the same in a frame with a click as in one
        // without.
        ui.space(10.0f);
        if (!clicked) continue;
        // A new choice drops the message of an earlier failed attempt; only a failure of this
        // click sets it again.
        o.choose_error.reset();
        if (i == 0) {
            // The seed lives only inside Setup::create, within this frame.
            if (auto s = Setup::create(o.clock, o.random)) {
                o.replacement = Onboarding::Words{std::move(s)};
            } else {
                o.choose_error = std::string(NO_RANDOM);
            }
        } else if (i == 1) {
            // This Setup does not come from Setup::create, so its time stamp has to be set by
            // hand. The words are typed into it later by restore_section.
            auto s = std::make_unique<Setup>();
            s->touched_at = o.clock;
            o.replacement = Onboarding::Words{std::move(s)};
        } else {
            // False because this path does not start from the resume marker; restore_section
            // passes the Setup's own flag instead.
            o.replacement = Onboarding::backup(false);
        }
    }
    // Drawn after the loop, so a failure shows in the same frame as the click that caused it.
    if (o.choose_error) ui::label(ui, *o.choose_error, ui::Text{13.0f, DANGER}, true);
}

// Shows one of three things: the verified message, the words, or the field for typing them back.
// The early returns keep the words and the field apart, so the words cannot be copied from the
// screen into the check.
void create_section(ui::Ui& ui, Setup& s) {
    ui::label(ui, "1 · Write down your recovery words", caption());
    if (s.verified) {
        ui::label(ui, SETUP_VERIFIED, body_text(SUCCESS), true);
        return;
    }
    if (widgets::ghost_button(ui, s.revealed ? "Hide words and verify backup" : "Reveal recovery words").clicked) {
        s.revealed = !s.revealed;
        // Wiped on every switch in either direction, so a check begins with an empty field after
        // the words were last on screen.
        widgets::wipe_secret(*ui.ctx, s.backup_check);
    }
    // Reads the flag after the button may have flipped it, so the content changes in the frame of
    // the click while the button's label follows one frame later.
    if (s.revealed) {
        ui::label(ui, s.phrase.view(), ui::Text{14.0f, Palette::TEXT, ui::Family::Monospace}, true);
        return;
    }
    ui::label(ui, "Re-enter all 24 words from your offline copy. A different valid phrase does not pass this check.",
              body_text(), true);
    onboarding::secret_field(ui, s.backup_check, "setup-backup", "Your written 24 words");
    if (widgets::ghost_button(ui, "Verify written backup").clicked) s.verify(*ui.ctx);
}

// The typed words go into s.phrase, the same member from which create_section shows generated
// ones. Choosing the backup only fills o.replacement, so s is still there for the field drawn
// below.
void restore_section(Onboarding& o, ui::Ui& ui, Setup& s) {
    ui::label(ui, "1 · Enter your original 24 recovery words", caption());
    if (widgets::ghost_button(ui, "Use an encrypted backup instead").clicked)
        o.replacement = Onboarding::backup(s.resume_marker);
    onboarding::secret_field(ui, s.phrase, "setup-restore", "Corvantis recovery words");
    ui::label(ui,
              "Case and whitespace are normalized; the checksum is checked locally. Recovery scans from genesis after "
              "you unlock.",
              body_text(), true);
}

// Draws the words step and the password step on one screen. It yields a request only in a frame
// where the save button was clicked and Setup::save returned one; otherwise the caller gets none.
std::optional<ProvisionRequest> words_body(Onboarding& o, ui::Ui& ui, Setup& s) {
    // With the marker set, an encrypted wallet may already exist, so the heading warns against
    // making a new one and the button row further down offers no way back to the choice.
    if (s.resume_marker) {
        ui::label(ui, "Resume with your original recovery words", heading(), true);
        ui::label(ui,
                  "An encryption marker exists, but no committed wallet snapshot was found. Do not generate a "
                  "replacement wallet. Use the original words or explicitly recover keys from your encrypted backup.",
                  body_text(AMBER), true);
    } else {
        ui::label(ui, s.generated ? "Back up, verify, protect" : "Restore your Corvantis wallet", heading(), true);
    }
    ui::label(ui,
              "Keep the 24 words offline: they allow spending without your Vault password. Corvantis has no password "
              "reset. Words recover keys, not local history or labels. Recovery phrases from other coins do not "
              "restore those coins here; Corvantis derives different keys.",
              body_text(), true);
    ui.space(12.0f);
    if (s.generated)
        create_section(ui, s);
    else
        restore_section(o, ui, s);

    ui.space(16.0f);
    ui::label(ui, "2 · Choose your Vault password", caption());
    ui::label(ui, "At least 12 characters. Use a unique, long passphrase. Spaces are preserved exactly.", body_text(),
              true);
    onboarding::secret_field(ui, s.password, "setup-password", "Vault password");
    onboarding::secret_field(ui, s.confirmation, "setup-confirmation", "Vault password again");
    widgets::check(ui, s.acknowledged, "I have an offline copy of my words and understand there is no password reset.");
    // Drawn before the save at the end of this function runs, so an error set by that save appears
    // one frame later.
    if (s.error) {
        ui.space(10.0f);
        ui::label(ui, *s.error, body_text(DANGER), true);
    }
    ui.space(16.0f);
    bool save = false;
    // The resume case has only one button: a cancel would lead to the choice screen, whose first
    // tile creates a new wallet. With a single label, any returned index means save.
    if (s.resume_marker) {
        constexpr std::array<std::string_view, 1> labels = {"Save encrypted wallet"};
        save = widgets::button_row(ui, labels).has_value();
    } else {
        constexpr std::array<std::string_view, 2> labels = {"Save encrypted wallet", "Cancel setup"};
        const std::optional<std::size_t> clicked = widgets::button_row(ui, labels);
        // An empty optional equals neither index, so a frame without a click neither saves nor
        // cancels.
        save = clicked == 0u;
        if (clicked == 1u) o.replacement = Onboarding::Choose{};
    }
    ui.space(10.0f);
    ui::label(ui,
              "Cancelling discards everything typed here. Saving ends with a locked wallet; unlock separately to start "
              "the node. Nothing is broadcast during setup.",
              ui::Text{11.5f, DIM}, true);
    if (!save) return std::nullopt;
    // Runs last, after the fields and the check box have taken this frame's input, so the save
    // sees what the user has just entered.
    return s.save(*ui.ctx);
}

// The panel's card: 22 points of margin, the sheet painted behind once the
// body's height is known. Flat (no drop shadow): the screen sits idle for
// long stretches, and a shadow as large as the card is a second fill of its
// whole area on every frame.
void sheet(ui::Ui& ui, const std::function<void(ui::Ui&)>& body) {
    // With 500 units available the body starts at 22 and is 456 wide. A body 300 high gives a
    // frame of 344, the 44 being the margin above and below.
    const float available = ui.available_width();
    ui::ShapeSlot slot;
    // Opened before the body draws, so the sheet painted later still ends up beneath it. Without a
    // painter the slot is skipped in all three places and must stay so, since there is no draw
    // list to open it on.
    if (ui.painter) slot.open(ui.painter);
    ui::Ui inner = ui.child(ui::Dir::TopDown, available);
    const ImVec2 origin = inner.max_rect.Min;
    inner.max_rect.Min = ImVec2(origin.x + 22.0f, origin.y + 22.0f);
    // The clamp keeps the width from turning negative when less than the two margins is available.
    inner.max_rect.Max.x = origin.x + 22.0f + std::max(available - 44.0f, 0.0f);
    inner.cursor = inner.max_rect.Min;
    body(inner);
    const ImRect frame(origin, ImVec2(origin.x + available, origin.y + inner.used_height() + 44.0f));
    if (ui.painter) slot.begin_fill();
    widgets::card_sheet(ui, frame, false);
    if (ui.painter) slot.close();
    // The body was laid out in a child, so the caller's layout learns of the card's size only
    // here; otherwise the next widget would be placed over it.
    ui.allocate(frame.GetSize());
}

}  // namespace

namespace onboarding {

// The id must differ between fields on the same screen: the password and its repeat are drawn in
// one frame.
ui::Response secret_field(ui::Ui& ui, widgets::SecretText& text, std::string_view id, std::string_view label) {
    return widgets::text_field(ui, id, label, "", text);
}

}  // namespace onboarding

// Draws whichever state is current. Screen changes are left in replacement, so a caller must apply
// it after this returns, as show_panel does; b, r and s all refer into the present state until
// then.
std::optional<ProvisionRequest> Onboarding::show(ui::Ui& ui, bool available, types::NetworkId network) {
    if (!available) {
        ui::label(ui, SETUP_UNAVAILABLE, body_text(), true);
        return std::nullopt;
    }
    if (std::holds_alternative<Choose>(state)) {
        choose_body(*this, ui);
        return std::nullopt;
    }
    if (auto* b = std::get_if<Backup>(&state)) {
        BackupRecovery& r = *b->recovery;
        std::optional<ProvisionRequest> request = backup_recovery::show(ui, r, network, waker);
        // Back where the flow was entered from: the resume state asks for
        // the original words again.
        if (r.back) {
            // Only the state of the freshly built resume object is taken; the rest of this
            // Onboarding, such as its clock and waker, stays as it is.
            if (r.from_marker)
                replacement = Onboarding::resume(clock).state;
            else
                replacement = Choose{};
        }
        // Returned even when the user went back in the same frame.
        return request;
    }
    Setup* s = setup();
    if (s == nullptr) return std::nullopt;
    return words_body(*this, ui, *s);
}

// Draws the card centred in the column and then applies the screen change, if any. The request
// travels out of the nested callbacks through the local variable.
std::optional<ProvisionRequest> Onboarding::show_panel(ui::Ui& ui, float column_width, bool available,
                                                       types::NetworkId network) {
    std::optional<ProvisionRequest> request;
    widgets::narrow_column(ui, [&](ui::Ui& area) {
        const float avail = area.available_width();
        const float w = std::min(avail, column_width);
        ui::Ui col = area.child(ui::Dir::TopDown, w);
        // Half the spare width goes to the left: with 900 available and a column of 560 the card
        // starts 170 in. The right edge and the cursor must move with it, or the content would
        // keep the old position.
        col.max_rect.Min.x = area.max_rect.Min.x + (avail - w) / 2;
        col.max_rect.Max.x = col.max_rect.Min.x + std::max(w, 0.0f);
        col.cursor.x = col.max_rect.Min.x;
        sheet(col, [&](ui::Ui& card) {
            widgets::kicker(card, "Welcome to Corvantis Vault");
            card.space(10.0f);
            request = show(card, available, network);
        });
        area.adopt(col);
    });
    // Must come after the drawing above, which holds references into the current state.
    apply_replacement();
    return request;
}

}  // namespace core
