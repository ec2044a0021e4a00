// The Recovery workspace of the Settings page: the words check against the
// open wallet, the reveals of the words, the hex seed and the view key, the
// storage path and the written-backup acknowledgement.
//
// Everything the page reads about the wallet comes from the published view
// and the data directory; it never locks the session. Revealed texts come
// from the reveal job (app/recovery_reveal.cpp) once the Vault password (or,
// for a plaintext wallet, a confirmation) has been given.
#include <imgui.h>

#include <string>

#include "core/app/app.h"
#include "core/theme/palette.h"
#include "core/widgets/buttons.h"
#include "core/widgets/cards.h"
#include "core/widgets/rows.h"
#include "core/widgets/toasts.h"

namespace core {

namespace {

const Color LEGACY_MARK = Color::hex(0xFFC85C);

// Allocating the one-pixel strip, and not just painting it, moves the layout on, so that whatever
// is drawn next starts below the line.
void separator(ui::Ui& ui) {
    const ImRect line = ui.allocate(ImVec2(ui.available_width(), 1.0f));
    ui::paint_rect(ui, line, 0.0f, Palette::DISABLED);
}

// find_first_not_of gives npos both for an empty text and for one made of blanks alone, so "" and
// " \n" count as empty while " a" does not.
bool trimmed_empty(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// Call this only while the outcome is not None: whatever is not Matched is reported through
// s.error, which would have nothing to say before a check.
std::string outcome_text(const RecoveryStudio& s) {
    if (s.outcome == StudioOutcome::Matched) return "Backup matches this wallet. Entered words cleared.";
    return s.error.fmt();
}

// The two buttons and the Enter key only set `run` and `clear`; the check and the wipe happen once
// the row is drawn. The outcome lives in app.studio, not in this function, so the verdict is still
// shown on later frames when the words themselves are gone.
void studio_card(App& app, ui::Ctx& ctx, ui::Ui& ui, const std::optional<crypto::Address>& address) {
    RecoveryStudio& s = app.studio;
    ui::label(ui, "Check your backup before you need it",
              ui::Text{16.0f, Palette::TEXT, ui::Family::Proportional, true});
    ui.space(8.0f);
    ui::label(ui,
              "Enter the 24 words from your offline backup. This checks the complete address against this wallet, "
              "locally. It does not replace files or send a transaction.",
              ui::Text{12.0f, Palette::MUTED}, true);
    ui.space(12.0f);
    // Kept so that the lack of an address greys out the field and the check button but not the
    // rest of the card; it is put back after the row.
    const bool saved = ui.enabled;
    ui.enabled = saved && address.has_value();
    const ui::Response box = widgets::text_field(ui, "recovery-studio-phrase", "", "Your 24 recovery words", s.phrase,
                                                 RecoveryStudio::MAX_PHRASE_CHARS);
    // IsItemDeactivated asks about the last ImGui item, so this must stay right behind the text
    // field. Both halves are needed: leaving the field by Tab or a click also deactivates it, and
    // that must not start a check.
    const bool entered = ImGui::IsItemDeactivated() && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false);
    // An edit drops the last verdict, so that "Backup matches this wallet" does not stand beside
    // words that were not the ones checked.
    if (box.changed) s.outcome = StudioOutcome::None;
    // Enter does not pass through the button's enabled state, so the same two conditions, an
    // address and a phrase that is not blank, are tested again here.
    bool run = address && entered && !trimmed_empty(s.phrase.view());
    bool clear = false;
    ui::horizontal(ui, [&](ui::Ui& row) {
        const bool keep = row.enabled;
        row.enabled = keep && address.has_value() && !trimmed_empty(s.phrase.view());
        if (widgets::ghost_button(row, "Check recovery words").clicked) run = true;
        // Back to the state from before the address test: Clear has to work without an open wallet
        // too, or words typed earlier could not be removed.
        row.enabled = saved;
        if (widgets::ghost_button(row, "Clear").clicked) clear = true;
        row.enabled = keep;
    });
    ui.enabled = saved;
    // The words are wiped whether they matched or not, and only after check() has read them. A
    // failed try therefore has to be typed again in full.
    if (run && address) {
        s.check(*address);
        widgets::wipe_secret(ctx, s.phrase);
    }
    // Handled after the check, so if both were asked for in one frame the outcome ends as None and
    // no verdict is shown.
    if (clear) {
        widgets::wipe_secret(ctx, s.phrase);
        s.outcome = StudioOutcome::None;
    }
    if (s.outcome != StudioOutcome::None) {
        ui.space(10.0f);
        ui::label(ui, outcome_text(s),
                  ui::Text{13.0f, s.outcome == StudioOutcome::Matched ? Palette::SUCCESS : Palette::DANGER}, true);
    }
    if (!address)
        ui::label(ui, "Open your wallet before checking its backup.", ui::Text{13.0f, Palette::DISABLED}, true);
    ui.space(12.0f);
    separator(ui);
    ui.space(8.0f);
    ui::label(ui, "What the words do not restore", ui::Text{12.0f, Palette::TEXT, ui::Family::Proportional, true});
    ui::label(ui,
              "Contacts, labels and preferences need a separate backup; the words do not carry them. A successful "
              "check does not verify your balance or how far the wallet has synchronized.",
              ui::Text{12.0f, Palette::MUTED}, true);
    ui.space(8.0f);
    ui::label(ui, "Only enter recovery words in a trusted wallet on your own device. Never share them with support.",
              ui::Text{11.0f, Palette::DISABLED}, true);
}

// The proof row under a reveal button: the Vault password, or a plain
// confirmation for a plaintext wallet, and the refusal of the last try.
void proof_row(App& app, ui::Ctx& ctx, ui::Ui& ui, bool vault) {
    RecoveryReveal& r = app.recovery_reveal;
    // While a job runs neither the password field nor Reveal is drawn, so this row cannot start a
    // second one.
    if (r.job) {
        ui::label(ui, "Checking…", ui::Text{12.0f, Palette::MUTED});
        return;
    }
    // Created on first use; the reference below needs an object behind it.
    if (!r.password) r.password = std::make_shared<widgets::SecretText>();
    widgets::SecretText& password = *r.password;
    if (vault) {
        widgets::text_field(ui, REVEAL_PASSWORD_KEY, "Vault password", "Your Vault password", password);
    } else {
        ui::label(ui, "Show these secrets on screen? Anyone who sees them can take the coins.",
                  ui::Text{12.0f, Palette::NOTICE}, true);
    }
    bool go = false;
    bool cancel = false;
    ui::horizontal(ui, [&](ui::Ui& row) {
        const bool keep = row.enabled;
        // A Vault needs some password before Reveal can be pressed. A plaintext wallet has nothing
        // to type, so there the button itself is the confirmation.
        row.enabled = keep && (!vault || !password.view().empty());
        go = widgets::ghost_button(row, "Reveal").clicked;
        row.enabled = keep;
        cancel = widgets::ghost_button(row, "Cancel").clicked;
    });
    if (r.failure) ui::label(ui, *r.failure, ui::Text{12.0f, Palette::DANGER}, true);
    // start_reveal is told only what to reveal, so the typed password must still be in
    // app.recovery_reveal when it is called, and the wipe comes second. `asking` is left as it is,
    // which keeps this row open for "Checking…" and then for a refusal.
    if (go) {
        app.start_reveal(r.asking);
        widgets::wipe_secret(ctx, password);
    } else if (cancel) {
        // Cancel also resets `asking`, which closes the row, and drops the old refusal so that it
        // does not greet the next try.
        widgets::wipe_secret(ctx, password);
        r.asking = RevealAsk::None;
        r.failure.reset();
    }
}

// A reveal button: switches on at once while the texts are held (the
// password was proved for this reveal), else opens the proof row.
void reveal_button(App& app, ui::Ui& ui, std::string_view label, RevealAsk ask, bool& flag) {
    RecoveryReveal& r = app.recovery_reveal;
    if (!widgets::ghost_button(ui, label).clicked) return;
    // The texts hold the words, the hex seed and the view key together, so one proof opens any of
    // the three for as long as they are held.
    if (r.texts) {
        flag = true;
        return;
    }
    // A click during a running job is ignored: `asking` must go on naming the reveal that job was
    // started for.
    if (!r.job) {
        r.asking = ask;
        r.failure.reset();
    }
}

// A revealed secret in a copyable field; Copy toasts and arms the clipboard guard.
void secret_value(App& app, ui::Ctx& ctx, ui::Ui& ui, std::string_view value, std::string_view toast, Color colour,
                  std::chrono::steady_clock::time_point now) {
    if (value.empty()) return;  // nothing to copy: no field, no Copy
    if (widgets::copyable(ui, value)) {
        app.note_copied(value, now);
        app.toasts.push(ctx, toast, colour);
    }
}

}  // namespace

void App::show_recovery_settings(ui::Ctx& ctx, ui::Ui& ui) {
    // Called before anything is drawn, so that the switches and texts read below are this frame's.
    take_reveal();
    RecoveryReveal& r = recovery_reveal;
    if (!r.any() && r.texts) r.clear();  // every switch off: nothing stays held
    const std::shared_ptr<const WalletView> v = view();
    std::optional<crypto::Address> address;
    // The address stays empty without a view, with an unreachable wallet or when the text does not
    // decode; the studio card then turns its check off.
    if (v && v->reachable) {
        if (auto a = crypto::Address::decode(v->address)) address = *a;
    }
    const Custody custody = v ? v->custody : Custody::None;
    // Decides both the storage path shown and the kind of proof asked. Uncommitted counts as a
    // Vault; any other custody, None included, gets the plain seed path and the confirmation
    // without a password.
    const bool vault_backend =
        custody == Custody::Locked || custody == Custody::Unlocked || custody == Custody::Uncommitted;
    const auto now = std::chrono::steady_clock::now();

    widgets::titled_card(ui, "Recovery Studio", [&](ui::Ui& card) { studio_card(*this, ctx, card, address); });
    ui.space(14.0f);
    widgets::titled_card(ui, "Recovery words", [&](ui::Ui& card) {
        ui::label(card,
                  "The 24 words are the wallet — the same 24 words any Corvantis wallet uses. Anyone who reads them "
                  "owns the coins. Write them on paper. Never a screenshot, chat or cloud note. Do not enter them in "
                  "another coin's wallet.",
                  ui::Text{12.0f, Palette::MUTED}, true);
        card.space(12.0f);
        const std::filesystem::path seed = data_dir / SEED_FILE_NAME;
        // A Vault lies in a folder beside the seed, named like the seed file with ".vault" added;
        // otherwise the path is the seed file itself.
        const std::string storage =
            (vault_backend ? data_dir / (std::string(SEED_FILE_NAME) + ".vault") / wallet::VAULT_FILE_NAME : seed)
                .string();
        widgets::field_label(card, "Wallet storage");
        if (widgets::copyable(card, storage)) toasts.push(ctx, "Path copied", Palette::SUCCESS);
        if (vault_backend)
            widgets::kv(card, "Protection", widgets::Rich("Encrypted Vault").in(Palette::SUCCESS));
        else if (custody == Custody::Legacy)
            widgets::kv(card, "Protection", widgets::Rich("Legacy seed — not encrypted").in(LEGACY_MARK));
        else
            widgets::kv(card, "Protection", widgets::Rich(std::string(WALLET_BUSY_LABEL)).in(Palette::DISABLED));
        card.space(12.0f);

        if (!r.words) {
            reveal_button(*this, card, "Reveal 24 words", RevealAsk::Words, r.words);
            // Three cards' worth of buttons share one `asking`, so the proof row appears under the
            // button that was pressed and nowhere else.
            if (r.asking == RevealAsk::Words) proof_row(*this, ctx, card, vault_backend);
        } else {
            // The switch can be on while no texts are held; the empty view then makes secret_value
            // draw nothing.
            secret_value(*this, ctx, card, r.texts ? r.texts->words.view() : std::string_view(),
                         "Phrase copied — handle with care", Palette::NOTICE, now);
            card.space(8.0f);
            ui::horizontal(card, [&](ui::Ui& row) {
                // Hiding only turns the switch off. The texts are cleared on the next frame, and
                // only if the hex seed and the view key are hidden as well; until then the words
                // can be shown again without a proof.
                if (widgets::ghost_button(row, "Hide words").clicked) r.words = false;
                // Offered only while the words are switched on, and gone once the backup is
                // acknowledged.
                if (!backup_acked && widgets::ghost_button(row, "I wrote these words down").clicked) {
                    ack_backup();
                    toasts.push(ctx, "Backup acknowledged", Palette::SUCCESS);
                }
            });
        }
        card.space(10.0f);
        if (!r.seed) {
            reveal_button(*this, card, "Show hex seed", RevealAsk::Seed, r.seed);
            if (r.asking == RevealAsk::Seed) proof_row(*this, ctx, card, vault_backend);
        } else {
            ui::label(card, "Hex seed (same 32 bytes as the words)", ui::Text{11.0f, Palette::MUTED});
            card.space(4.0f);
            secret_value(*this, ctx, card, r.texts ? r.texts->seed_hex.view() : std::string_view(),
                         "Hex seed copied — handle with care", Palette::NOTICE, now);
            card.space(6.0f);
            if (widgets::ghost_button(card, "Hide hex").clicked) r.seed = false;
        }
    });
    ui.space(14.0f);
    widgets::titled_card(ui, "View key", [&](ui::Ui& card) {
        ui::label(card,
                  "A view key lets someone see every amount and memo you send or receive — an accountant or auditor, "
                  "for example. It cannot spend anything. To prove a single payment instead, copy a Receipt from the "
                  "Activity list.",
                  ui::Text{12.0f, Palette::MUTED}, true);
        card.space(12.0f);
        if (!r.view_key) {
            reveal_button(*this, card, "Show view key", RevealAsk::ViewKey, r.view_key);
            if (r.asking == RevealAsk::ViewKey) proof_row(*this, ctx, card, vault_backend);
        } else {
            secret_value(*this, ctx, card, r.texts ? r.texts->view_key.view() : std::string_view(), "View key copied",
                         Palette::SUCCESS, now);
            card.space(6.0f);
            if (widgets::ghost_button(card, "Hide view key").clicked) r.view_key = false;
        }
    });
}

}  // namespace core
