// The first-run panel on the fixture App: the choice screen and its tiles,
// the create flow's written-words check (the shown words read back from
// what the harness drew), the password rules of "Save encrypted wallet",
// and the wipes of inactivity, focus loss and minimising through the frame
// loop.
#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <sstream>
#include <vector>

#include "app_fixture.h"
#include "crypto/keys.h"
#include "crypto/mnemonic.h"

namespace {

using namespace core;
using namespace core::test;
using Clock = std::chrono::steady_clock;

// Splits on any run of whitespace, so leading, trailing and doubled spaces yield no empty words,
// and blank text yields an empty list.
std::vector<std::string> split(std::string_view text) {
    std::vector<std::string> out;
    std::istringstream in{std::string(text)};
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}
std::string join(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}
// Turns a 24-word phrase into one of 23. The phrase must hold at least one word, since pop_back on
// an empty vector is undefined.
std::string without_last(std::string_view phrase) {
    std::vector<std::string> w = split(phrase);
    w.pop_back();
    return join(w);
}
std::string words_of(const crypto::WalletKeys& keys) { return std::string(crypto::as_text(keys.to_mnemonic())); }
// The seed is the byte b followed by 31 zeros, so a given b names the same wallet on each run and
// another b names a different one.
std::string words_of_seed(std::uint8_t b) {
    return words_of(crypto::WalletKeys::from_seed(std::array<std::uint8_t, 32>{b}));
}

// Every byte of the buffer, spare capacity included, is zero.
bool wiped(widgets::SecretText& t) {
    // Looks at the whole buffer instead of the view, because setting the length to zero would
    // empty the view and leave the old characters in memory. A buffer that was never filled passes
    // too, so a test has to fill it first for the answer to mean anything.
    const char* b = t.data();
    return std::all_of(b, b + t.capacity(), [](char c) { return c == '\0'; });
}

// Draws the panel by itself, without the App's frame loop, and collects the requests it returns
// without carrying them out. Tests act through labels: press finds a widget in a fresh frame and
// clicks it, and a further draw shows the result.
class OnboardingPanel : public AppScreen {
protected:
    void SetUp() override {
        AppScreen::SetUp();
        // A fatal failure in the base class leaves just that function, so without this return the
        // code below could use an App that was not built.
        if (HasFatalFailure()) return;
        // The tall window leaves room for the whole panel, so that widgets near its end can be
        // clicked where they are drawn.
        screen().set_screen(ImVec2(1280, 2000));
        ASSERT_TRUE(app->onboarding);
    }
    Onboarding& panel() { return *app->onboarding; }
    // Call this while a words flow is open. The reference points into the panel's state and ends
    // when that state is replaced, as by "Cancel setup".
    core::Setup& setup() {
        core::Setup* s = panel().setup();
        EXPECT_NE(s, nullptr);
        return *s;
    }
    void body(ui::Ui& ui) {
        // The panel hands over a request in the frame that accepts a save. Counting them lets a
        // test tell a refusal from a request and one request from several.
        if (auto r = panel().show_panel(ui, 620.0f, available, DEVNET)) {
            ++requests;
            request = std::move(r);
        }
    }
    void draw() {
        screen().frame([&](ui::Ui& ui) { body(ui); });
    }
    // Clicks the first widget with this label; false when none is drawn.
    bool press(std::string_view label) {
        // Drawn anew so that the label is looked up, and the click aimed, in the present state
        // instead of in what an earlier action left behind.
        draw();
        const ui::WidgetInfo* w = drawn().find_widget(label);
        if (w == nullptr) return false;
        click(w->rect.GetCenter(), [&](ui::Ui& ui) { body(ui); });
        return true;
    }
    // Types into the secret field with this label, as the keyboard would.
    void type_into(std::string_view label, std::string_view text) {
        // The click gives the field the keyboard, the text is queued, and the last frame lets the
        // field take it in.
        ASSERT_TRUE(press(label));
        screen().type(text);
        draw();
    }
    // The drawn text made of 24 words of the list, if any.
    std::optional<std::string> shown_words() {
        for (const ui::DrawnText& t : drawn().texts) {
            const std::vector<std::string> w = split(t.text);
            // Both conditions are needed: the count alone would accept an ordinary sentence of 24
            // words. The text is returned as a copy, so it stays usable once the words are hidden
            // and other frames are drawn.
            if (w.size() == crypto::mnemonic::PHRASE_WORDS &&
                std::all_of(w.begin(), w.end(), [](const std::string& x) { return crypto::mnemonic::word_index(x); }))
                return t.text;
        }
        return std::nullopt;
    }
    bool drawn_containing(std::string_view part) {
        return std::any_of(drawn().texts.begin(), drawn().texts.end(),
                           [&](const ui::DrawnText& t) { return t.text.find(part) != std::string::npos; });
    }
    // The toolkit's own copy of the last secret field's text is gone.
    void expect_toolkit_wiped(const std::string& what) {
        // ImGui edits in buffers of its own, one UTF-8 and one wide, so clearing the field's
        // SecretText does not reach them. A zero length is not enough either, hence the check of
        // every element in both.
        const ImGuiInputTextState& st = ctx().imgui->InputTextState;
        EXPECT_EQ(st.CurLenA, 0) << what;
        EXPECT_TRUE(std::all_of(st.TextA.begin(), st.TextA.end(), [](char c) { return c == '\0'; })) << what;
        EXPECT_TRUE(std::all_of(st.TextW.begin(), st.TextW.end(), [](ImWchar c) { return c == 0; })) << what;
    }

    // Passed to the panel on each frame; false replaces the choice with the refusal.
    bool available = true;
    int requests = 0;
    std::optional<ProvisionRequest> request;  // the last one made
};

TEST_F(OnboardingPanel, ChoiceScreenAndItsTiles) {
    draw();
    const std::string intro =
        "Create a wallet or restore your Corvantis 24-word backup. The seed, outputs and history are encrypted before "
        "they reach disk.";
    for (std::string_view t :
         {std::string_view("Welcome to Corvantis Vault"), std::string_view("Your wallet. Protected from the start."),
          std::string_view(intro), std::string_view("New 24 words, written down by you before anything is saved."),
          std::string_view("You have the words on paper."),
          std::string_view("You have a .cvv file and the password it was exported with.")})
        EXPECT_NE(drawn().find_text(t), nullptr) << t;
    for (std::string_view t : {"Create an encrypted wallet", "Restore my 24 words", "Recover from encrypted backup"})
        EXPECT_NE(drawn().find_widget(t), nullptr) << t;

    // Unavailable: the refusal is the whole body.
    available = false;
    draw();
    EXPECT_NE(drawn().find_text(SETUP_UNAVAILABLE), nullptr);
    EXPECT_EQ(drawn().find_widget("Create an encrypted wallet"), nullptr);
    available = true;

    // Restore: an empty words flow.
    ASSERT_TRUE(press("Restore my 24 words"));
    ASSERT_NE(panel().setup(), nullptr);
    EXPECT_FALSE(setup().generated);
    EXPECT_TRUE(setup().phrase.view().empty());
    draw();
    EXPECT_NE(drawn().find_text("Restore your Corvantis wallet"), nullptr);
    EXPECT_NE(drawn().find_widget("Corvantis recovery words"), nullptr);
    EXPECT_TRUE(
        drawn_containing("Recovery phrases from other coins do not restore those coins here; Corvantis derives "
                         "different keys."));
    EXPECT_FALSE(drawn_containing("Bitcoin"));

    // Cancel goes back to the choice; create starts from new words.
    ASSERT_TRUE(press("Cancel setup"));
    EXPECT_TRUE(std::holds_alternative<Onboarding::Choose>(panel().state));
    ASSERT_TRUE(press("Create an encrypted wallet"));
    ASSERT_NE(panel().setup(), nullptr);
    EXPECT_TRUE(setup().generated);
    draw();
    EXPECT_NE(drawn().find_text("Back up, verify, protect"), nullptr);
    EXPECT_EQ(shown_words(), std::nullopt);  // hidden until revealed
    // Read from the state because the words are still hidden on screen.
    const std::vector<std::string> words = split(setup().phrase.view());
    ASSERT_EQ(words.size(), 24u);
    // The words must lead back to the wallet the flow announces. Its public keys are laid out as
    // 32 bytes of scan key followed by the spend key, hence the offset of 32.
    auto keys = wallet::recovery::keys_from_phrase(setup().phrase.view());
    ASSERT_TRUE(keys);
    const crypto::Address a = keys->address();
    EXPECT_TRUE(std::equal(a.scan.begin(), a.scan.end(), setup().public_keys.begin()));
    EXPECT_TRUE(std::equal(a.spend.begin(), a.spend.end(), setup().public_keys.begin() + 32));

    // Another create draws other words.
    const std::string first(setup().phrase.view());
    ASSERT_TRUE(press("Cancel setup"));
    ASSERT_TRUE(press("Create an encrypted wallet"));
    EXPECT_NE(setup().phrase.view(), first);
}

TEST_F(OnboardingPanel, CreateRefusesARandomSourceThatFails) {
    // This source reports failure and writes nothing. Creation must give up with null instead of
    // making words from bytes that were not filled.
    const crypto::RandomFill fails = [](std::span<std::uint8_t>) noexcept { return false; };
    EXPECT_EQ(core::Setup::create(Clock::now(), fails), nullptr);
    // Through the tile: the choice stays, with the reason, until another try.
    panel().random = fails;
    // The press itself succeeds, because the tile is drawn and clicked; the failure shows in the
    // state that follows.
    ASSERT_TRUE(press("Create an encrypted wallet"));
    draw();
    EXPECT_TRUE(std::holds_alternative<Onboarding::Choose>(panel().state));
    EXPECT_TRUE(drawn().find_text("Secure random generation is unavailable. No wallet was created."));
    panel().random = crypto::os_random;
    ASSERT_TRUE(press("Create an encrypted wallet"));
    draw();
    EXPECT_NE(panel().setup(), nullptr);
    // A successful try also clears the earlier reason, so it cannot reappear on the choice screen.
    EXPECT_FALSE(panel().choose_error);
}

TEST_F(OnboardingPanel, WrittenWordsCheck) {
    ASSERT_TRUE(press("Create an encrypted wallet"));
    ASSERT_TRUE(press("Reveal recovery words"));
    draw();
    // Taken from the screen rather than from the state, so the test proves that what a user can
    // copy down is what the check accepts.
    const std::optional<std::string> shown = shown_words();
    ASSERT_TRUE(shown);
    EXPECT_NE(drawn().find_widget("Hide words and verify backup"), nullptr);
    EXPECT_EQ(drawn().find_widget("Your written 24 words"), nullptr);  // no typing while the words show
    ASSERT_TRUE(press("Hide words and verify backup"));
    draw();
    EXPECT_EQ(shown_words(), std::nullopt);

    std::vector<std::string> words = split(*shown);
    // One word changed so that the checksum fails: one change in 256 still
    // passes it, so the first such word of the list is taken.
    std::vector<std::string> changed = words;
    for (std::string_view w : crypto::mnemonic::english_words()) {
        // The original word would restore the valid phrase, so it is passed over. The loop stops
        // at the first replacement that yields no keys, leaving the other 23 words as they were.
        if (w == words[5]) continue;
        changed[5] = std::string(w);
        if (!wallet::recovery::keys_from_phrase(join(changed))) break;
    }
    // The correct phrase comes last because verifying removes the field. It has extra spaces at
    // both ends, which the check must tolerate. The refusals before it cover a missing word, an
    // extra word, a bad checksum and a valid phrase of another wallet.
    const struct {
        std::string typed;
        std::string text;
        bool verified;
    } cases[] = {
        {without_last(*shown), "That is 23 words. Recovery needs all 24, in the order you wrote them down.", false},
        {*shown + " " + words[0], "That is 25 words. Recovery needs all 24, in the order you wrote them down.", false},
        {join(changed),
         "These 24 words do not check out together, so at least one of them is not right. Compare each word with "
         "what you wrote down.",
         false},
        {words_of_seed(9), "These valid words belong to a different wallet. Nothing was changed.", false},
        {"  " + *shown + " ", std::string(SETUP_VERIFIED), true},
    };
    for (const auto& c : cases) {
        type_into("Your written 24 words", c.typed);
        // The typed text arrives whole, outer spaces included, which also shows that the previous
        // row left nothing in the field.
        EXPECT_EQ(setup().backup_check.view(), c.typed) << c.text;
        ASSERT_TRUE(press("Verify written backup")) << c.text;
        draw();
        EXPECT_NE(drawn().find_text(c.text), nullptr) << c.text;
        EXPECT_EQ(setup().verified, c.verified) << c.text;
        // The typed words go after each check, whether it passed or was refused, both here and in
        // ImGui's copy.
        EXPECT_TRUE(wiped(setup().backup_check)) << c.text;
        expect_toolkit_wiped(c.text);
    }
    // Verified: nothing left to reveal or type.
    EXPECT_EQ(drawn().find_widget("Reveal recovery words"), nullptr);
    EXPECT_EQ(drawn().find_widget("Your written 24 words"), nullptr);
}

TEST_F(OnboardingPanel, PasswordRules) {
    const std::string words = words_of_seed(3);
    const std::string policy(wallet::message(wallet::VaultError::PasswordPolicy));
    // Each refused row breaks one rule and keeps the others. The rows of 1,025 and 1,024 bytes fix
    // the upper limit between them. Twelve spaces are refused although twelve letters pass, so
    // blank text fails for its content. The row of twelve é is 24 bytes in UTF-8, and the spaces
    // inside and before a password are kept.
    const struct {
        const char* what;
        std::string phrase;
        std::string password;
        std::string confirmation;
        bool acknowledged;
        std::optional<std::string> error;  // none: a request
    } cases[] = {
        {"switch off", words, "a long enough password", "a long enough password", false,
         std::string(SETUP_NOT_ACKNOWLEDGED)},
        {"mismatch", words, "a long enough password", "a long enough passwore", true, std::string(SETUP_MISMATCH)},
        {"short twice", words, "short", "short", true, policy},
        {"1,025 bytes", words, std::string(1025, 'a'), std::string(1025, 'a'), true, policy},
        {"only spaces", words, std::string(12, ' '), std::string(12, ' '), true, policy},
        {"words of 23", without_last(words), "a long enough password", "a long enough password", true,
         "That is 23 words. Recovery needs all 24, in the order you wrote them down."},
        {"1,024 bytes", words, std::string(1024, 'a'), std::string(1024, 'a'), true, std::nullopt},
        {"inner spaces", words, " pass  word 1", " pass  word 1", true, std::nullopt},
        {"twelve multi-byte letters", words, "éééééééééééé", "éééééééééééé", true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(press("Restore my 24 words"));
        core::Setup& s = setup();
        // Set directly instead of typed, so long and unusual values reach the rules exactly as
        // written. The reference s holds until the flow is cancelled at the end of the row.
        s.phrase.assign(c.phrase);
        s.password.assign(c.password);
        s.confirmation.assign(c.confirmation);
        if (c.acknowledged) {
            ASSERT_TRUE(press("I have an offline copy of my words and understand there is no password reset."));
        }
        // A new flow starts with the switch off, so one press turns it on and no press leaves it
        // off. This confirms it before the save depends on it.
        ASSERT_EQ(s.acknowledged, c.acknowledged);
        // Counted afresh for each row, since accepted rows leave a request behind.
        requests = 0;
        ASSERT_TRUE(press("Save encrypted wallet"));
        // The click sets the error; one more frame is drawn so that the text is sure to be on
        // screen.
        draw();
        if (c.error) {
            EXPECT_EQ(requests, 0);
            EXPECT_EQ(s.error, c.error);
            const ui::DrawnText* shown = drawn().find_text(*c.error);
            ASSERT_NE(shown, nullptr);
            EXPECT_EQ(shown->colour, Color::hex(0xFF7B8A));
            EXPECT_EQ(s.password.view(), c.password);  // a refusal leaves the typing
        } else {
            // The password moves into the request; the words are copied.
            ASSERT_EQ(requests, 1);
            EXPECT_FALSE(s.error);
            EXPECT_EQ(request->password->view(), c.password);
            // The request must carry the secret as words and not as another kind of source,
            // because the flow was entered by restoring a phrase.
            const auto* phrase = std::get_if<ProvisionSource::Phrase>(&request->source.secret);
            ASSERT_NE(phrase, nullptr);
            EXPECT_EQ(phrase->words->view(), c.phrase);
            // Once the request has the password, neither typed copy may stay in the form, spare
            // capacity included.
            EXPECT_TRUE(wiped(s.password));
            EXPECT_TRUE(wiped(s.confirmation));
            EXPECT_EQ(s.phrase.view(), c.phrase);
        }
        // Returns to the choice, where the next row finds the restore tile again and begins with
        // an empty form.
        ASSERT_TRUE(press("Cancel setup"));
    }
}

TEST_F(OnboardingPanel, CreateFlowSavesOnlyOnceVerified) {
    ASSERT_TRUE(press("Create an encrypted wallet"));
    core::Setup& s = setup();
    // Everything else a save needs is filled in first, so the unverified backup is the one reason
    // left for the refusal.
    s.password.assign("a long enough password");
    s.confirmation.assign("a long enough password");
    s.acknowledged = true;
    ASSERT_TRUE(press("Save encrypted wallet"));
    EXPECT_EQ(requests, 0);
    EXPECT_EQ(s.error, std::string(SETUP_NOT_VERIFIED));
    s.backup_check.assign(s.phrase.view());
    ASSERT_TRUE(press("Verify written backup"));
    ASSERT_TRUE(s.verified);
    // The password is not entered again: the refusal and the check both left it in place. The
    // count reaches 1, not 2, because the first press made no request.
    ASSERT_TRUE(press("Save encrypted wallet"));
    EXPECT_EQ(requests, 1);
}

TEST_F(OnboardingPanel, ResumeOffersNoWayBackToTheChoice) {
    // Replaces the first-run state with the one for a marker without a wallet. It opens straight
    // in the words flow, past the choice.
    app->onboarding = Onboarding::resume(Clock::now());
    draw();
    EXPECT_NE(drawn().find_text("Resume with your original recovery words"), nullptr);
    const ui::DrawnText* warning = drawn().find_text(
        "An encryption marker exists, but no committed wallet snapshot was found. Do not generate a replacement "
        "wallet. Use the original words or explicitly recover keys from your encrypted backup.");
    ASSERT_NE(warning, nullptr);
    EXPECT_EQ(warning->colour, Color::hex(0xFFC85C));
    EXPECT_NE(drawn().find_widget("Save encrypted wallet"), nullptr);
    // Cancelling would lead to the choice and its create tile, which the warning above advises
    // against, so the button is absent here.
    EXPECT_EQ(drawn().find_widget("Cancel setup"), nullptr);
    EXPECT_NE(drawn().find_widget("Corvantis recovery words"), nullptr);
}

// The backup flow behind the third tile and behind the restore flow's
// button; its back action returns where it was entered from.
TEST_F(OnboardingPanel, BackupFlowAndItsWayBack) {
    // Looks the state up on each call, as every press may replace it, and gives null when another
    // flow is open.
    const auto recovery = [&]() -> BackupRecovery* {
        auto* b = std::get_if<Onboarding::Backup>(&panel().state);
        return b != nullptr ? b->recovery.get() : nullptr;
    };
    ASSERT_TRUE(press("Recover from encrypted backup"));
    ASSERT_NE(recovery(), nullptr);
    // This flag records the entrance and so decides where Back leads: false to the choice, true to
    // the resumed words flow.
    EXPECT_FALSE(recovery()->from_marker);
    ASSERT_TRUE(press("Back — discard recovery input"));
    EXPECT_TRUE(std::holds_alternative<Onboarding::Choose>(panel().state));

    app->onboarding = Onboarding::resume(Clock::now());
    ASSERT_TRUE(press("Use an encrypted backup instead"));
    ASSERT_NE(recovery(), nullptr);
    EXPECT_TRUE(recovery()->from_marker);
    ASSERT_TRUE(press("Back — discard recovery input"));
    ASSERT_NE(panel().setup(), nullptr);
    // Back has to restore the resumed flow with its marker, not an ordinary restore, or "Cancel
    // setup" would be offered again.
    EXPECT_TRUE(setup().resume_marker);
    draw();
    EXPECT_EQ(drawn().find_widget("Cancel setup"), nullptr);
}

// The wipes the frame loop runs before drawing while the words flow is open.
class OnboardingWipes : public OnboardingPanel {
protected:
    // Runs the App's whole update instead of the panel's body, since the wipes happen there. The
    // time, focus and minimised state are handed in, so minutes of idleness need no waiting.
    void frame(FrameInput in) {
        screen().frame([&](ui::Ui&) { app->update(ctx(), in); });
    }
    // Every secret input filled, the switch on, a refusal shown.
    void fill(core::Setup& s) {
        // Fills all that a wipe must clear except the phrase, which each flow treats differently
        // and the caller therefore sets. Without these values the wiped checks would pass on empty
        // buffers.
        s.backup_check.assign("typed back");
        s.password.assign("a long enough password");
        s.confirmation.assign("a long enough password");
        s.acknowledged = true;
        s.revealed = true;
        s.error = "a refusal";
    }
};

TEST_F(OnboardingWipes, IdleUnfocusedAndMinimised) {
    const Clock::time_point t0 = Clock::now();
    // The idle limit is inclusive: 299 s keeps everything and 300 s wipes. The unfocused and
    // minimised rows are 1 s old, so idleness plays no part, and the minimised one keeps its focus
    // to show that minimising is enough. A time 400 s before the last input counts as not idle.
    const struct {
        const char* what;
        Clock::duration since;  // since the last input
        bool focused;
        bool minimised;
        bool wipes;
    } cases[] = {
        {"299 s idle", std::chrono::seconds(299), true, false, false},
        {"300 s idle", std::chrono::seconds(300), true, false, true},
        {"unfocused", std::chrono::seconds(1), false, false, true},
        {"minimised", std::chrono::seconds(1), true, true, true},
        {"clock went backwards", -std::chrono::seconds(400), true, false, false},
    };
    for (bool generated : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (generated ? ", create" : ", restore"));
            // Both flows hold the same words, from the seed with first byte 4. They differ in
            // whether the flow generated them, which decides what becomes of the phrase.
            auto s = generated ? core::Setup::from_seed(std::array<std::uint8_t, 32>{4}, t0)
                               : std::make_unique<core::Setup>();
            if (!generated) s->phrase.assign(words_of_seed(4));
            s->touched_at = t0;
            fill(*s);
            // A copy, because a view into the buffer would be cleared along with it.
            const std::string phrase(s->phrase.view());
            // The setup moves into the panel here, so the checks reach it through setup() and no
            // longer through s.
            app->onboarding->state = Onboarding::Words{std::move(s)};
            frame(FrameInput{t0 + c.since, c.focused, c.minimised});
            core::Setup& after = setup();
            // An equality, so that the rows without a wipe also fail if anything is lost.
            EXPECT_EQ(wiped(after.password), c.wipes);
            EXPECT_EQ(wiped(after.confirmation), c.wipes);
            EXPECT_EQ(wiped(after.backup_check), c.wipes);
            EXPECT_EQ(after.acknowledged, !c.wipes);
            EXPECT_EQ(after.revealed, !c.wipes);
            EXPECT_EQ(after.error.has_value(), !c.wipes);
            // The generated words stay; typed ones go.
            EXPECT_EQ(after.phrase.view(), c.wipes && !generated ? std::string() : phrase);
        }
    }
}

// The backup flow keeps its own rule: minimising wipes, focus loss does not.
TEST_F(OnboardingWipes, BackupFlowWipesOnMinimiseOnly) {
    const Clock::time_point t0 = Clock::now();
    app->onboarding->state = Onboarding::backup(false);
    // The reference stays good for the whole test, as a wipe clears the fields in place and leaves
    // the flow open.
    BackupRecovery& r = *std::get<Onboarding::Backup>(app->onboarding->state).recovery;
    r.touched_at = t0;
    r.path->assign("/backups/wallet.cvv");
    r.old_password->assign("the backup's password");
    // Unfocused but not minimised, and 1 s after the last touch, so focus loss is the one thing
    // that could wipe.
    frame(FrameInput{t0 + std::chrono::seconds(1), false, false});
    EXPECT_EQ(r.old_password->view(), "the backup's password");
    // Focused again, so the wipe comes from minimising alone. It takes the typed path along with
    // the password.
    frame(FrameInput{t0 + std::chrono::seconds(2), true, true});
    EXPECT_TRUE(wiped(*r.old_password));
    EXPECT_TRUE(r.path->view().empty());
}

TEST_F(OnboardingWipes, InputKeepsTheFlowAwake) {
    const Clock::time_point t0 = Clock::now();
    ASSERT_TRUE(press("Restore my 24 words"));
    // Set after the press, which ran on the real clock, so that the idle time counts from t0.
    setup().touched_at = t0;
    fill(setup());
    // A pointer move at 200 s resets the clock: 450 s is 250 s after it.
    screen().pointer(ImVec2(100, 100));
    frame(FrameInput{t0 + std::chrono::seconds(200), true, false});
    // Without the pointer move this would be 450 s of idleness and would wipe. No input comes with
    // this frame, so the count still starts at 200 s.
    frame(FrameInput{t0 + std::chrono::seconds(450), true, false});
    EXPECT_EQ(setup().password.view(), "a long enough password");
    // 500 - 200 = 300 s, the inclusive limit. It also proves that a frame without input, such as
    // the one at 450 s, does not restart the count.
    frame(FrameInput{t0 + std::chrono::seconds(500), true, false});
    EXPECT_TRUE(wiped(setup().password));
}

}  // namespace
