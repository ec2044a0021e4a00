// The screen of the backup recovery flow: the backup chosen and opened,
// what it holds shown for comparison, then a new Vault password and the
// confirmation that hand the words or the saved state to the setup job.
#include <imgui.h>

#include <string>
#include <utility>

#include "core/app/backup_recovery.h"
#include "core/shell/router.h"
#include "core/theme/palette.h"
#include "core/theme/theme.h"
#include "core/widgets/buttons.h"
#include "core/widgets/rows.h"
#include "wallet/vault.h"

namespace core {

namespace {

const Color AMBER = Color::hex(0xFFC85C);
const Color MUTED_NOTE = Color::hex(0xD4C9E4);
constexpr std::size_t MAX_PATH_CHARS = 4096;

void text(ui::Ui& ui, std::string_view s, Color colour = Palette::TEXT) {
    ui::label(ui, s, ui::Text{13.0f, colour}, true);
}

// One of the two recovery kinds: a full-width row, filled while chosen.
bool option(ui::Ui& ui, std::string_view label, bool selected) {
    const ImRect rect = ui.allocate(ImVec2(ui.available_width(), 36.0f));
    const std::string id(label);
    // The widget ID comes from the label under the current ImGui ID stack, so the two rows need
    // different labels. interact() runs before the painting because the fill depends on whether
    // the row is hovered.
    ui::Response r = ui.interact(rect, ImGui::GetID(id.c_str()), ui::Sense::Click);
    const Color fill = selected ? Palette::HOVER : (r.hovered ? Palette::SURFACE : TRANSPARENT);
    ui::paint_rect(ui, rect, 12.0f, ui.fade(fill), selected ? Palette::NOTICE : TRANSPARENT, 1.0f);
    ui::paint_text(ui, ImVec2(rect.Min.x + 14.0f, rect.Min.y + 10.0f), label,
                   ui::Text{13.0f, selected ? Palette::TEXT : Palette::MUTED});
    ui::note_widget(ui, r, "selectable", label, selected);
    return r.clicked;
}

// The counts of a keys-only preview, worded as what stays behind: recover() passes on just the
// words in that case, so none of these four numbers reaches the new wallet.
std::string counts_keys_only(const BackupPreview& p) {
    return "In the source, not copied — scan height: " + std::to_string(p.scan_height) +
           " · History entries: " + std::to_string(p.history_entries) +
           " · Pending sends: " + std::to_string(p.pending_sends) +
           " · Reservations: " + std::to_string(p.reservations);
}

std::string counts_full_state(const BackupPreview& p) {
    return "Carried over — scan height: " + std::to_string(p.scan_height) +
           " · History entries: " + std::to_string(p.history_entries) +
           " · Reservations: " + std::to_string(p.reservations);
}

// "Preview backup": the inputs checked and moved into the inspection.
void start_preview(BackupRecovery& s, types::NetworkId network, const std::shared_ptr<app::Waker>& waker) {
    if (s.job) return;
    s.error.reset();
    const std::string_view path = s.path->view();
    // The empty test has to come first, since front() on an empty view is undefined. The path must
    // be absolute: "/home/a/b.cvv" passes, "~/b.cvv" is refused because it begins with '~', and a
    // path of 4097 bytes is refused for its length.
    if (path.empty() || path.size() > MAX_PATH_CHARS || path.front() != '/' || s.old_password->view().empty()) {
        s.error = std::string(BACKUP_INPUTS);
        return;
    }
    // The inspection gets buffers of its own, filled before s.clear() below; path is a view into
    // s.path, so it must not be read after that call. full_state is copied ahead of it for the
    // same reason.
    auto file = std::make_unique<widgets::SecretText>();
    auto password = std::make_unique<widgets::SecretText>();
    file->assign(path);
    password->assign(s.old_password->view());
    const bool full = s.full_state;
    s.clear();
    s.discard = false;
    if (!s.inspect(std::move(file), std::move(password), full, network, waker))
        s.error = std::string(PREVIEW_NOT_STARTED);
}

// The recover button: the checks in order, then the request.
std::optional<ProvisionRequest> recover(BackupRecovery& s) {
    // Each refusal down to the password policy returns before the preview is touched, so the user
    // can correct the input and press the button again without opening the backup a second time.
    if (s.job || !s.preview || s.discard) {
        s.error = "Verify the encrypted backup first.";
        return std::nullopt;
    }
    if (!s.acknowledged) {
        s.error = "Confirm the address and the recovery notice.";
        return std::nullopt;
    }
    if (s.new_password->view() != s.confirmation->view()) {
        s.error = "The new passwords do not match.";
        return std::nullopt;
    }
    if (auto policy = wallet::Vault::validate_password(s.new_password->view()); !policy) {
        s.error = std::string(wallet::message(policy.error()));
        return std::nullopt;
    }
    // From here the preview is used up. Moving out of an optional leaves it engaged with a
    // moved-from value, so reset() is needed; without it the next frame would draw that husk as a
    // verified backup.
    BackupPreview taken = std::move(*s.preview);
    s.preview.reset();
    ProvisionRequest request;
    request.password->assign(s.new_password->view());
    // The kind of secret in the preview decides, not s.full_state. Words are copied into the
    // request's own buffer, while a saved state is moved on whole.
    if (auto* words = std::get_if<BackupPreview::Words>(&taken.secret)) {
        ProvisionSource::Phrase phrase;
        phrase.words->assign(words->words->view());
        request.source.secret = std::move(phrase);
    } else {
        wallet::Wallet& w = std::get<BackupPreview::State>(taken.secret).wallet;
        // The last barrier for a full import: a wallet that still lists resendable payments is
        // refused. The preview is already gone by then, so the user returns to the input form with
        // this error and has to open the backup again.
        if (!w.resendable().empty()) {
            s.error = "This backup still holds payments that would be broadcast automatically. Nothing was written.";
            return std::nullopt;  // the taken wallet wipes itself here
        }
        request.source.secret = ProvisionSource::State{std::move(w)};
    }
    // The form may be cleared only once the request holds the password and the secret; the
    // password above was still being read from s.new_password.
    s.clear();
    s.error.reset();
    return request;
}

void preview_body(ui::Ui& ui, BackupRecovery& s, const BackupPreview& p, std::optional<ProvisionRequest>& out) {
    // Read from the secret itself rather than from s.full_state, so that the text matches the
    // branch recover() will take.
    const bool full = std::holds_alternative<BackupPreview::State>(p.secret);
    text(ui, "Verified backup address — compare with your own records:");
    ui::label(ui, p.address, ui::Text{13.0f, Palette::TEXT, ui::Family::Monospace}, true);
    if (!full) {
        text(ui, counts_keys_only(p));
        text(ui,
             "Keys-only recovery: old history, pending sends and reservations are NOT copied. The new wallet scans "
             "from genesis after a separate unlock. Already broadcast payments are not cancelled.",
             AMBER);
        text(ui,
             "Keep the original backup. Review earlier payments before spending. The saved height and counts are "
             "local metadata, not verified chain state.");
    } else {
        text(ui, counts_full_state(p));
        text(ui,
             "Full import: the saved scan position, coins, history and reservations all come across, so there is no "
             "rescan from genesis. Everything the backup was missing when it was written is still missing.",
             AMBER);
        // pending_sends only picks the wording. Whether the import goes ahead is settled in
        // recover() by resendable(), so a backup with 2 pending sends can still be imported if
        // that list is empty.
        if (p.pending_sends > 0) {
            text(ui,
                 std::to_string(p.pending_sends) +
                     " unresolved payment(s) come with this backup and are WITHHELD. They will not be broadcast "
                     "again on their own. A backup is a photograph: those payments may since have confirmed, "
                     "expired, or had their coins spent another way, and this file cannot tell which. Check each "
                     "one against the chain before spending.",
                 Palette::DANGER);
        } else {
            text(ui, "No unresolved payments in this backup.");
        }
        text(ui,
             "Reservations come across untouched. They hold coins back from selection, and this import cannot tell "
             "what put them on hold. Keep the original backup.");
    }
    ui.space(12.0f);
    backup_recovery::field(ui, *s.new_password, "backup-recovery-new", "New Vault password (at least 12 characters)");
    backup_recovery::field(ui, *s.confirmation, "backup-recovery-confirm", "Repeat new Vault password");
    widgets::check(ui, s.acknowledged,
                   full ? "I checked the address and want the full saved state. I understand the withheld payments "
                          "are unresolved, and I will check them against the chain before spending."
                        : "I checked the address and want keys-only recovery. I will keep the original backup and "
                          "review prior payments before spending.");
    const std::string_view action = full ? "Import full state into new Vault" : "Recover keys into new Vault";
    // p refers into s.preview, which recover() moves from and resets. The button therefore comes
    // last, and p must not be read after it.
    if (widgets::primary_button_width(ui, action, s.acknowledged, false, 0.0f).clicked) out = recover(s);
}

}  // namespace

namespace backup_recovery {

ui::Response field(ui::Ui& ui, widgets::SecretText& text, std::string_view id, std::string_view hint) {
    return widgets::text_field(ui, id, "", hint, text, BACKUP_MAX_PASSWORD_CHARS,
                               widgets::FieldLook{14.0f, 8.0f, true});
}

// Draws one frame and returns a request only in the frame whose click recover() accepted,
// otherwise nullopt. A held job shows the wait, no preview shows the input form, and a preview
// shows the comparison. The caller has to take the request when it is returned, since the form has
// been cleared by then.
std::optional<ProvisionRequest> show(ui::Ui& ui, BackupRecovery& s, types::NetworkId network,
                                     const std::shared_ptr<app::Waker>& waker) {
    s.collect();
    std::optional<ProvisionRequest> out;
    ui::label(ui, "Recover from a backup", ui::Text{theme::text_size(theme::TextStyle::Heading), Palette::TEXT}, true);
    text(ui, "Selected network: " + std::string(types::fmt(network)) + ". The original backup is never modified.",
         Palette::MUTED);
    if (s.job) {
        shell::spinner(ui);
        text(ui, "Authenticating the backup locally. No wallet files are written.");
        if (widgets::ghost_button(ui, "Discard verification result").clicked) {
            s.discard = true;
            s.clear(*ui.ctx);
        }
        // Asks for another frame in a tenth of a second, so the spinner moves and collect() is
        // called again without input from the user.
        ui.ctx->repaint_after(0.1);
    } else if (!s.preview) {
        text(ui,
             "Open an encrypted .cvv backup to preview its address. Existing wallets cannot be replaced, and the "
             "backup file is never modified.");
        ui.space(8.0f);
        text(ui, "What should be recovered?");
        if (option(ui, "Keys only — rescan the chain from genesis", !s.full_state)) s.full_state = false;
        if (option(ui, "Full saved state — no rescan, unresolved payments withheld", s.full_state)) s.full_state = true;
        if (s.full_state)
            text(ui,
                 "Faster, and it keeps history the chain alone cannot show you. It also carries whatever the backup "
                 "was wrong about.",
                 AMBER);
        else
            text(ui,
                 "Slower, and it forgets any payment the chain cannot show. That is what makes it the cautious "
                 "choice.",
                 MUTED_NOTE);
        ui.space(8.0f);
        widgets::text_field(ui, "backup-recovery-path", "", "Absolute path to your .cvv backup (no ~ expansion)",
                            *s.path, MAX_PATH_CHARS, widgets::FieldLook{14.0f, 8.0f, false});
        field(ui, *s.old_password, "backup-recovery-old", "Password used by this backup");
        // Looks for empty fields only. A relative path such as "b.cvv" with a password makes this
        // true, and start_preview() then refuses it with BACKUP_INPUTS.
        const bool ready = !s.path->view().empty() && !s.old_password->view().empty();
        if (widgets::primary_button_width(ui, "Preview backup", ready, false, 0.0f).clicked)
            start_preview(s, network, waker);
    } else if (s.preview) {
        preview_body(ui, s, *s.preview, out);
    }
    // Printed after the body so that an error set by a click in this frame appears in this frame.
    if (s.error) text(ui, *s.error, Palette::DANGER);
    ui.space(8.0f);
    // Drawn outside the branches, so it is offered in every state, a running job included. The
    // discard flag makes recover() refuse until start_preview() lifts it.
    if (widgets::ghost_button(ui, "Back — discard recovery input").clicked) {
        s.clear(*ui.ctx);
        s.discard = true;
        s.back = true;
    }
    return out;
}

}  // namespace backup_recovery

}  // namespace core
