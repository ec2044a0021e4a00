// The Vault card: the status block, the actions that fit the custody, the
// encrypted-backup section and the auto-lock card. Buttons only check what
// was typed and ask App::request_vault for a job; nothing slow runs here,
// and the wallet mutex is only ever tried (VaultUi::refresh).
#include "core/pages/vault_settings.h"

#include <spdlog/spdlog.h>

#include <array>
#include <string>

#include "core/shell/router.h"
#include "core/theme/palette.h"
#include "core/widgets/buttons.h"
#include "core/widgets/cards.h"
#include "core/widgets/qr.h"
#include "core/widgets/rows.h"

namespace core::views {

namespace {

// Draws the vault card from the state in App::vault and turns at most one request per frame into a
// job. show_vault_settings refreshes that state, status_block reports it and says whether the card
// is busy, and otherwise action_area draws the fields and buttons. A click or Enter just fills
// `chosen`, which is acted on after the card is drawn. The wording, the main action and the checks
// come from small functions of custody and `committed`, so the drawing and the validation follow
// the same rules. The auto-lock card applies its choice at once and needs no job.
const Color SECONDARY = Color::hex(0xD4C9E4);
const Color DANGER_TEXT = Color::hex(0xFF7B8A);
const Color SUCCESS_TEXT = Color::hex(0x4AE0A8);

// One auto-lock choice with its button text and the explanation shown while it is selected.
struct AutoLockRow {
    app::AutoLock choice;
    std::string_view button;
    std::string_view description;
};
constexpr std::string_view IDLE_DESCRIPTION =
    "Stays unlocked while you work in other windows and locks after this long without input in the wallet.";
// The rows must stay in the order of the AutoLock values: auto_lock_card uses the value as an
// index here, and the index of a clicked button to find the choice.
constexpr std::array<AutoLockRow, 5> AUTO_LOCK_ROWS = {{
    {app::AutoLock::Leave, "When I leave",
     "Locks as soon as you switch to another app or minimise the window, and after 5 minutes without input. The "
     "safest choice."},
    {app::AutoLock::Five, "5 min", IDLE_DESCRIPTION},
    {app::AutoLock::Fifteen, "15 min", IDLE_DESCRIPTION},
    {app::AutoLock::Sixty, "1 hour", IDLE_DESCRIPTION},
    {app::AutoLock::Never, "Never",
     "Stays unlocked until you lock it yourself (Ctrl+L) or quit Core. Anyone who can use this computer while Core "
     "is open can send your coins."},
}};

void text(ui::Ui& ui, std::string_view s, Color colour, float size = 13.5f) {
    ui::label(ui, s, ui::Text{size, colour}, true);
}

// A hairline with `spacing` above and below.
void separator(ui::Ui& ui, float spacing) {
    // With a spacing of 6 this takes 13 px of height and paints the line in the seventh.
    const ImRect r = ui.allocate(ImVec2(ui.available_width(), 2.0f * spacing + 1.0f));
    ui::paint_rect(ui, ImRect(r.Min.x, r.Min.y + spacing, r.Max.x, r.Min.y + spacing + 1.0f), 0.0f,
                   Color::hex(0xF6F2FF, 30));
}

// The `false` turns key repeat off, so holding Enter submits once rather than on every repeat.
bool enter_pressed() {
    return ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
           ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false);
}

// A masked field; true when Enter was pressed in it this frame.
bool secret_field(ui::Ui& ui, std::string_view key, std::string_view label, std::string_view hint,
                  widgets::SecretText& t, bool take_focus = false) {
    // The toolkit gives focus to the next item submitted, so this has to stand directly before the
    // field.
    if (take_focus) ImGui::SetKeyboardFocusHere();
    const ui::Response r = widgets::text_field(ui, key, label, hint, t);
    // Enter ends editing in a single-line field, which may have lost its focus by the time this is
    // read; the deactivation test catches that case. It refers to the last item submitted, so
    // nothing may be drawn between the field and this line.
    return enter_pressed() && (r.focused || ImGui::IsItemDeactivated());
}

// The backup path: a plain single-line field over a wiping buffer.
void path_field(ui::Ui& ui, std::string_view key, std::string_view hint, widgets::SecretText& t) {
    const float w = ui.available_width();
    // The 14 px font plus 9 px of padding above and below gives 32 px, matching the frame padding
    // pushed for the toolkit's field.
    const ImRect rect = ui.allocate(ImVec2(w, 14.0f + 2 * 9.0f));
    // Moves the toolkit's cursor into the space reserved by the page's own layout; without it the
    // field would appear wherever the toolkit last left off.
    ImGui::SetCursorScreenPos(rect.Min);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(12, 9));
    ImGui::PushFont(ui::font_for(*ui.ctx, ui::Text{14.0f, Palette::TEXT}));
    ImGui::SetNextItemWidth(w);
    // The "##" prefix keeps the label invisible while it still gives the field its id.
    const std::string id = "##" + std::string(key);
    // The toolkit expects zero-terminated text, which a string_view doesn't promise, hence the
    // copy.
    const std::string hint_text(hint);
    // The buffer holds MAX_CHARS characters of up to four bytes each.
    ImGui::InputTextWithHint(id.c_str(), hint_text.c_str(), t.data(), t.capacity(), ImGuiInputTextFlags_NoUndoRedo);
    ImGui::PopFont();
    ImGui::PopStyleVar();
    ui::Response r;
    r.rect = rect;
    // The id and the focus describe the last item submitted, so they must be read before another
    // item is drawn.
    r.id = ImGui::GetItemID();
    r.focused = ImGui::IsItemFocused();
    ui::note_widget(ui, r, "text_edit", hint);
    ui.space(10.0f);
}

// The status block; true when the card is busy and shows nothing else.
bool status_block(App& app, ui::Ui& ui) {
    VaultUi& v = app.vault;
    widgets::kicker(ui, v.payment_running ? "Payment status" : "Corvantis Vault");
    ui.space(10.0f);
    // A lock that is waiting counts as busy just while the wallet is still unlocked. Once custody
    // reads Locked the card shows the unlock form, even if lock_pending is still set.
    const bool busy = v.job || v.pending || (v.custody == Custody::Unlocked && v.lock_pending);
    if (busy) {
        shell::spinner(ui, shell::SpinnerSize{22.0f, 8.0f, 2.0f});
        // The general wording, replaced below for a payment or a waiting lock; the payment wins if
        // both apply.
        std::string_view line = "Verifying and saving…";
        if (v.payment_running)
            line = "Preparing your payment…";
        else if (v.lock_pending)
            line = "Securing your wallet…";
        ui::label(ui, line, ui::Text{17.0f, Palette::TEXT, ui::Family::Proportional, true});
        text(ui,
             v.payment_running ? "Let the current payment operation finish. It may already have been submitted; "
                                 "check Activity before trying again."
                               : "Waiting for any current wallet operation, then completing the vault operation. Do "
                                 "not force quit during migration.",
             SECONDARY);
        if (v.message) text(ui, *v.message, DANGER_TEXT);
        // Tells the caller to stop here, so no field or button is offered while an operation runs.
        return true;
    }
    const StatusText status = vault_status(v.custody, v.committed, v.auto_lock);
    if (v.custody == Custody::Locked) {
        widgets::logo(ui, 40.0f);
        ui::label(ui, status.title, ui::Text{28.0f, Palette::TEXT, ui::Family::Proportional, true});
    } else {
        ui::label(ui, status.title, ui::Text{20.0f, Palette::TEXT, ui::Family::Proportional, true});
    }
    ui.space(8.0f - ui.spacing.y);
    text(ui, status.body, SECONDARY);
    // The wallet is shown as locked while the lock still waits, and the message and detail are
    // held back meanwhile.
    const bool lock_waits = v.lock_pending && v.custody == Custody::Locked;
    // While backup_running is set, backup_section shows these two texts beside its buttons, so
    // they are left out here to avoid showing them twice. Failed is the exception: action_area
    // draws nothing for it, so this is the one place left for the message.
    if (v.custody == Custody::Failed || (!v.backup_running && !lock_waits)) {
        if (v.message) text(ui, *v.message, DANGER_TEXT);
        if (!v.detail.empty()) text(ui, v.detail, SUCCESS_TEXT);
    }
    return false;
}

// Save and check share one path, one password and one acknowledgement; the button decides which
// job is stored in `chosen`.
void backup_section(App& app, ui::Ui& ui, std::optional<VaultJob>& chosen) {
    VaultUi& v = app.vault;
    ui.space(20.0f);
    separator(ui, 6.0f);
    ui::label(ui, "Encrypted backup", ui::Text{17.0f, Palette::TEXT, ui::Family::Proportional, true});
    text(ui,
         "Save a separate .cvv file with the committed seed, outputs and history. No existing file is overwritten. "
         "Contacts and preferences are not included.",
         SECONDARY);
    path_field(ui, "vault-backup-path", "Absolute filename, e.g. /media/you/Offline/Corvantis-2026-09-10.cvv",
               v.backup_path);
    // The field's response is not used, so Enter in it starts nothing; a backup job needs a click
    // on one of the buttons below.
    widgets::text_field(ui, "vault-backup-password", "Backup password",
                        "Current password to save; backup password to check", v.backup_password);
    text(ui,
         "Use a new filename outside the wallet data folder, preferably on an offline device. A failed write may leave "
         "an incomplete new file; retry with another filename. No ~ expansion is applied.",
         SECONDARY, 11.5f);
    widgets::check(ui, v.backup_acknowledged,
                   "I understand that backups retain their own password and may contain old state. Checking does not "
                   "import or send transactions.");
    // Taken after the fields are drawn, so it includes what was typed in this frame.
    const std::string_view path = v.backup_path.view();
    // The path must be absolute: "/media/a.cvv" enables the buttons and "~/a.cvv" doesn't. The
    // emptiness test has to precede front(), which is undefined on an empty view.
    const bool ready =
        v.backup_acknowledged && !v.backup_password.view().empty() && !path.empty() && path.front() == '/';
    ui.space(8.0f);
    if (widgets::primary_button_width(ui, "Save encrypted backup", ready, false, 0.0f).clicked)
        chosen = VaultJob::SaveBackup;
    ui.space(8.0f);
    if (widgets::primary_button_width(ui, "Check backup (read only)", ready, false, 0.0f).clicked)
        chosen = VaultJob::CheckBackup;
    // The counterpart of the condition in status_block, which leaves these texts to this section
    // while the flag is set.
    if (v.backup_running) {
        if (v.message) text(ui, *v.message, DANGER_TEXT);
        if (!v.detail.empty()) text(ui, v.detail, SUCCESS_TEXT);
    }
    text(ui,
         "A successful check proves decryption and wallet identity, not chain validity, current balances or freshness. "
         "Importing old snapshots is not enabled in this release.",
         SECONDARY, 11.5f);
}

void action_area(App& app, ui::Ctx& ctx, ui::Ui& ui, std::optional<VaultJob>& chosen) {
    VaultUi& v = app.vault;
    const Custody c = v.custody;
    // None and Failed offer no action, so the card ends after the status text.
    if (c != Custody::Legacy && c != Custody::Uncommitted && c != Custody::Locked && c != Custody::Unlocked) return;
    if (!app.lock) {
        ui.space(8.0f);
        text(ui, "Vault enrollment is not available in this build or on this platform.", SECONDARY);
        return;
    }
    if (c == Custody::Unlocked) {
        ui.space(12.0f);
        // Locking needs no password and skips card_refusal.
        if (widgets::ghost_button(ui, "Lock wallet now").clicked) chosen = VaultJob::Lock;
        ui.space(8.0f);
        ui::label(ui, "Change vault password", ui::Text{17.0f, Palette::TEXT, ui::Family::Proportional, true});
    }
    // Decides both the labels and whether the second field appears; card_refusal asks the same
    // function, so a field that isn't drawn is never demanded.
    const bool confirm = asks_confirmation(c, v.committed);
    ui.space(16.0f);
    // Gathers Enter from the password fields with |=, which still calls the function on its right
    // when `enter` is already true. A short-circuiting || would skip drawing the remaining fields
    // in that frame.
    bool enter = false;
    if (c == Custody::Unlocked) enter |= secret_field(ui, "vault-password-current", "Current password", "", v.current);
    // The unlock field takes the keyboard by itself, but just while no item is active, so it
    // doesn't pull focus from something being pressed or edited. The pointer is tested before it
    // is followed.
    const bool focus_first = c == Custody::Locked && ctx.imgui != nullptr && ctx.imgui->ActiveId == 0;
    enter |= secret_field(ui, "vault-password", confirm ? "New password" : "Password",
                          confirm ? "At least 12 characters" : "", v.password, focus_first);
    if (confirm) {
        enter |= secret_field(ui, "vault-password-confirm", "Password again", "", v.confirm);
        text(ui, "Use a password manager or a long unique passphrase — never your recovery words.", SECONDARY, 11.5f);
    }
    // The same two states in which card_refusal insists on the acknowledgement.
    if (c == Custody::Legacy || c == Custody::Uncommitted) {
        ui.space(12.0f);
        widgets::check(ui, v.migration_acknowledged,
                       "I have my offline recovery backup and understand that older backups are not erased or "
                       "encrypted by this migration.");
        text(ui,
             "Contacts and preferences are outside Vault. Interrupted legacy save files must be resolved before "
             "continuing.",
             SECONDARY);
    }
    // Each custody that gets this far has an action; the test guards the dereference below should
    // the two lists of states ever differ.
    const std::optional<PrimaryAction> primary = primary_action(c, v.committed);
    if (!primary) return;
    ui.space(16.0f);
    const std::array<std::string_view, 2> labels = {primary->label, "Clear fields"};
    const std::optional<std::size_t> clicked = widgets::button_row(ui, labels);
    // An empty optional equals neither index, so without a click just Enter can reach the second
    // branch. Clearing is tested first and wins over an Enter in the same frame.
    if (clicked == 1u) {
        v.clear_fields(ctx);
        v.message.reset();
    } else if (clicked == 0u || enter) {
        // A refusal becomes the message that status_block shows, and no job is requested; the
        // typed text stays in the fields for correction.
        if (const std::optional<std::string_view> refusal = card_refusal(v)) {
            v.message = std::string(*refusal);
        } else {
            chosen = primary->kind;
        }
    }
    // A backup is offered just while unlocked, below the password form. It runs last, so a click
    // on one of its buttons replaces a choice made above.
    if (c == Custody::Unlocked) backup_section(app, ui, chosen);
}

void auto_lock_card(App& app, ui::Ui& ui) {
    widgets::card(ui, [&](ui::Ui& c) {
        widgets::kicker(c, "Auto-lock");
        c.space(10.0f);
        std::array<std::string_view, AUTO_LOCK_ROWS.size()> buttons{};
        for (std::size_t i = 0; i < AUTO_LOCK_ROWS.size(); ++i) buttons.at(i) = AUTO_LOCK_ROWS.at(i).button;
        // The stored choice doubles as the index of the selected button.
        const auto selected = static_cast<std::size_t>(app.vault.auto_lock);
        // Clicking the choice already in force is ignored, which spares a write of the settings
        // file.
        if (auto picked = widgets::segmented(c, "auto-lock", buttons, selected); picked && *picked != selected)
            app.set_auto_lock(AUTO_LOCK_ROWS.at(*picked).choice);
        c.space(8.0f);
        // Read again rather than reusing `selected`, because set_auto_lock may just have changed
        // it; the description then fits the new choice in the same frame.
        const AutoLockRow& row = AUTO_LOCK_ROWS.at(static_cast<std::size_t>(app.vault.auto_lock));
        text(c, row.description, SECONDARY, 11.5f);
        // The reminder is added for the choices that can leave the wallet open while the user is
        // elsewhere.
        if (row.choice != app::AutoLock::Leave) {
            c.space(6.0f);
            text(c,
                 "Your password still protects the wallet file on disk. Lock wallet and quitting Core always lock it.",
                 SECONDARY, 11.5f);
        }
    });
}

}  // namespace

// Gives the sentence that vault_status puts in front of its text for an unlocked wallet. The three
// timed choices share one sentence and take their number from auto_lock_word, which also supplies
// the saved value.
std::string auto_lock_line(app::AutoLock choice) {
    switch (choice) {
        case app::AutoLock::Leave: return "Automatic lock: when you leave Core (loss of focus or hiding the window).";
        case app::AutoLock::Five:
        case app::AutoLock::Fifteen:
        case app::AutoLock::Sixty:
            return "Automatic lock: " + std::string(app::auto_lock_word(choice)) +
                   " minutes without input, loss of focus or hiding the window.";
        case app::AutoLock::Never: return "Automatic lock is off. Lock it yourself with Ctrl+L.";
    }
    // Reached just by a value outside the enumeration. The switch has no default, so a compiler
    // can warn when a new choice lacks its text.
    return {};
}

// `committed` matters for Uncommitted alone, where it separates a saved copy awaiting its check
// from an enrollment that has to start over. `choice` is used for Unlocked alone.
StatusText vault_status(Custody custody, bool committed, app::AutoLock choice) {
    switch (custody) {
        case Custody::None: return {"No wallet is open", "Create or restore a wallet before enabling Vault."};
        case Custody::Legacy:
            return {"Protect this wallet",
                    "This wallet still uses legacy storage. Vault encrypts the seed, outputs and history without "
                    "changing your address."};
        case Custody::Uncommitted:
            if (committed)
                return {"Verify your encrypted copy",
                        "Your encrypted copy is saved. Re-enter its password to verify it against the original files "
                        "before replacing the legacy secrets."};
            return {"Resume wallet encryption",
                    "Enrollment was interrupted before a complete encrypted copy was saved. Your legacy files will be "
                    "read and verified; no new seed will be generated."};
        case Custody::Locked:
            return {"Locked",
                    "Unlock to see your balance and send. A node or miner that is already running keeps going."};
        case Custody::Unlocked:
            return {"Vault is unlocked",
                    auto_lock_line(choice) + " Existing backup copies retain their original protection."};
        case Custody::Failed:
            return {"Wallet needs attention",
                    "A storage operation could not be completed safely. Restart Core to inspect the saved state. Do "
                    "not delete wallet files or create a replacement seed."};
    }
    return {};
}

// Follows the migration in steps: Legacy encrypts a copy, Uncommitted without a committed copy
// does so again, and Uncommitted with one goes on to Retire. None and Failed give nullopt, and the
// caller then draws no buttons.
std::optional<PrimaryAction> primary_action(Custody custody, bool committed) {
    switch (custody) {
        case Custody::Legacy: return PrimaryAction{"Encrypt a verified copy", VaultJob::Migrate};
        case Custody::Uncommitted:
            if (committed) return PrimaryAction{"Verify and replace legacy secrets", VaultJob::Retire};
            return PrimaryAction{"Encrypt a verified copy", VaultJob::Migrate};
        case Custody::Locked: return PrimaryAction{"Unlock wallet", VaultJob::Unlock};
        case Custody::Unlocked: return PrimaryAction{"Save new password", VaultJob::ChangePassword};
        default: return std::nullopt;
    }
}

// True where the password typed is a new one, since a slip there would go unnoticed. Locked, and
// Uncommitted with a saved copy, ask for a password that already exists, so a second entry would
// add nothing.
bool asks_confirmation(Custody custody, bool committed) {
    return custody == Custody::Legacy || custody == Custody::Unlocked ||
           (custody == Custody::Uncommitted && !committed);
}

// Returns the first objection, or nullopt when the form may be submitted. The views refer to
// string literals, so they stay valid after the call. For an unlocked wallet with the current
// password filled in, "a" and "b" in the other two fields give the mismatch text.
std::optional<std::string_view> card_refusal(const VaultUi& v) {
    const bool confirm = asks_confirmation(v.custody, v.committed);
    if (v.custody == Custody::Unlocked && v.current.view().empty()) return "Enter your current password first.";
    if (v.password.view().empty()) return confirm ? "Choose a password first." : "Enter your password first.";
    // Compared just when the second field is shown; otherwise text left in `confirm` would block
    // an unlock.
    if (confirm && v.password.view() != v.confirm.view()) return "The two passwords are not the same.";
    if ((v.custody == Custody::Legacy || v.custody == Custody::Uncommitted) && !v.migration_acknowledged)
        return "Confirm the backup notice above first.";
    return std::nullopt;
}

}  // namespace core::views

namespace core {

void App::show_vault_settings(ui::Ctx& ctx, ui::Ui& ui) {
    // Comes before any drawing, so the status and the actions below are based on the same state.
    vault.refresh(*wallet);
    // The request waits here until the card is complete: request_vault can change the vault state,
    // and doing that in mid-card would mix two states in one frame.
    std::optional<VaultJob> chosen;
    widgets::card(ui, [&](ui::Ui& c) {
        if (views::status_block(*this, c)) return;
        views::action_area(*this, ctx, c, chosen);
    });
    if (chosen) {
        // If no job results, the fields keep their text, so the user can try again without
        // retyping.
        request_vault(*chosen);
        // The job took its copies; the toolkit's go too.
        if (vault.job) vault.clear_fields(ctx);
    }
    // Custody is read after the request, and the states without a usable vault get no auto-lock
    // card.
    if (vault.custody == Custody::Locked || vault.custody == Custody::Unlocked) {
        ui.space(14.0f);
        views::auto_lock_card(*this, ui);
    }
}

// The choice takes effect in memory first and is then saved, so a failed write costs the
// preference at the next start but not the present session.
void App::set_auto_lock(app::AutoLock choice) {
    vault.auto_lock = choice;
    // Restarts the idle time, so the new limit counts from the moment of the choice: five minutes
    // means five from now.
    vault.last_input = std::chrono::steady_clock::now();
    auto saved =
        app::write_setting(data_dir, "auto_lock", app::auto_lock_word(choice), app::Durability::Durable, vault.seam);
    if (!saved) {
        spdlog::warn("cannot save the auto-lock preference: {}", saved.error().message());
        // Stored as the vault's message, so the status block can show it on a later frame; the log
        // line carries the technical reason.
        vault.message = "The auto-lock setting applies now but could not be saved. Check the data folder permissions.";
    }
}

// Sets the flag for the running session and writes it to the data folder under the same name.
void App::ack_backup() {
    backup_acked = true;
    app::save_text(data_dir, "backup_acked", "1");
}

}  // namespace core
