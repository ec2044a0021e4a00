// The Recovery workspace on the fixture App: the words check's outcomes
// with the box emptied after each; reveals that ask for the Vault password
// (or a confirmation for a plaintext wallet) and get their texts from the
// reveal job; reveals cleared by navigation; the written-backup flag and
// its file; the clipboard cleared after its hold; the busy label.
#include <gtest/gtest.h>

#include <imgui.h>

#include <algorithm>
#include <thread>

#include "app_fixture.h"
#include "crypto/keys.h"
#include "types/hash256.h"

namespace {

using namespace core;
using namespace core::test;
using Clock = std::chrono::steady_clock;

std::string words_of(const crypto::WalletKeys& keys) { return std::string(crypto::as_text(keys.to_mnemonic())); }

class RecoveryPage : public AppScreen {
protected:
    void SetUp() override {
        AppScreen::SetUp();
        if (HasFatalFailure()) return;
        screen().set_screen(ImVec2(1280, 1800));
        app->page = Page::Settings;
    }
    // The session of the fixture's Vault, unlocked as after the gate.
    void open_vault() {
        data.vault();
        auto s = WalletState::open_vault(data.lock, DEVNET);
        ASSERT_TRUE(s) << s.error().detail;
        ASSERT_TRUE(std::get<wallet::VaultStore>(s->backend).unlock(VAULT_PASSWORD));
        keys = std::get<wallet::VaultStore>(s->backend).wallet().value()->keys.clone();
        install(std::move(*s));
    }
    // A plaintext wallet's session.
    void open_legacy() {
        data.legacy();
        auto w = wallet::Wallet::open_at(data.dir, DEVNET, "core.seed");
        ASSERT_TRUE(w) << w.error().display();
        keys = w->keys.clone();
        WalletState s;
        s.seed_path = (data.dir / "core.seed").string();
        s.backend = std::move(*w);
        install(std::move(s));
    }
    void install(WalletState s) {
        WalletView v;
        v.custody = s.custody();
        v.reachable = true;
        v.address = s.address_string();
        app->wallet->put_back(std::move(s));
        set_view(std::move(v));
    }
    void draw() {
        screen().frame([&](ui::Ui& ui) { app->show_recovery_settings(ctx(), ui); });
    }
    // Clicks the first widget with this label; false when none is drawn.
    bool press(std::string_view label) {
        draw();
        const ui::WidgetInfo* w = drawn().find_widget(label);
        if (w == nullptr) return false;
        click(w->rect.GetCenter(), [&](ui::Ui& ui) { app->show_recovery_settings(ctx(), ui); });
        return true;
    }
    // Frames until the reveal job has answered (bounded).
    void settle() {
        for (int i = 0; i < 500 && app->recovery_reveal.job; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            draw();
        }
        ASSERT_FALSE(app->recovery_reveal.job);
        draw();
    }
    // Opens the proof row of a reveal and gives it `password`.
    void reveal(std::string_view button, std::string_view password) {
        ASSERT_TRUE(press(button));
        app->recovery_reveal.password->assign(password);
        ASSERT_TRUE(press("Reveal"));
        settle();
    }
    std::size_t copies() {
        std::size_t n = 0;
        for (const auto& w : drawn().widgets)
            if (w.label == "Copy") ++n;
        return n;
    }

    crypto::WalletKeys keys;
};

TEST_F(RecoveryPage, WordsCheckOutcomesEmptyTheBox) {
    open_vault();
    const std::string right = words_of(keys);
    const std::string other = words_of(crypto::WalletKeys::from_seed(std::array<std::uint8_t, 32>{7}));
    const std::string first = right.substr(0, right.find(' '));
    const std::string last = right.substr(right.rfind(' ') + 1);
    // The last word carries the checksum: another valid word there breaks it.
    const std::string changed = right.substr(0, right.rfind(' ') + 1) + (last == "abandon" ? "ability" : "abandon");
    const struct {
        std::string phrase;
        std::string text;
    } cases[] = {
        {right.substr(0, right.rfind(' ')),
         "That is 23 words. Recovery needs all 24, in the order you wrote them down."},
        {right + " " + first, "That is 25 words. Recovery needs all 24, in the order you wrote them down."},
        {changed,
         "These 24 words do not check out together, so at least one of them is not right. Compare each word with "
         "what you wrote down."},
        {other, "These valid words belong to a different wallet. Nothing was changed."},
        {"  " + right + "\n", "Backup matches this wallet. Entered words cleared."},
    };
    for (const auto& c : cases) {
        app->studio.phrase.assign(c.phrase);
        ASSERT_TRUE(press("Check recovery words")) << c.text;
        draw();
        EXPECT_NE(drawn().find_text(c.text), nullptr) << c.text;
        EXPECT_TRUE(app->studio.phrase.view().empty()) << c.text;
        // Wiped over its whole capacity, not only cut at the start.
        const char* buf = app->studio.phrase.data();
        EXPECT_EQ(std::count(buf, buf + app->studio.phrase.capacity(), '\0'),
                  static_cast<std::ptrdiff_t>(app->studio.phrase.capacity()))
            << c.text;
    }
    // Clear drops the outcome as well as the words.
    app->studio.phrase.assign(other);
    ASSERT_TRUE(press("Clear"));
    draw();
    EXPECT_TRUE(app->studio.phrase.view().empty());
    EXPECT_EQ(app->studio.outcome, StudioOutcome::None);
}

TEST_F(RecoveryPage, NoAddressDisablesTheCheckAndBusyIsLabelled) {
    set_custody(Custody::None);  // a job holds the session
    app->studio.phrase.assign("abandon abandon");
    draw();
    EXPECT_NE(drawn().find_text("Open your wallet before checking its backup."), nullptr);
    EXPECT_NE(drawn().find_text("Wallet busy"), nullptr);
    EXPECT_EQ(drawn().find_text("Legacy seed — not encrypted"), nullptr);
    ASSERT_TRUE(press("Check recovery words"));
    EXPECT_EQ(app->studio.outcome, StudioOutcome::None);  // disabled: nothing checked
    EXPECT_EQ(app->studio.phrase.view(), "abandon abandon");
}

TEST_F(RecoveryPage, VaultRevealAsksForThePasswordOnAJob) {
    open_vault();
    const std::string words = words_of(keys);
    ASSERT_TRUE(press("Reveal 24 words"));
    draw();
    EXPECT_NE(drawn().find_widget("Vault password"), nullptr);
    EXPECT_EQ(drawn().find_text(words), nullptr);
    EXPECT_FALSE(app->recovery_reveal.words);

    reveal("Reveal 24 words", "wrong password here");
    EXPECT_NE(drawn().find_text("Wrong password or damaged vault. Nothing was changed."), nullptr);
    EXPECT_FALSE(app->recovery_reveal.words);
    EXPECT_FALSE(app->recovery_reveal.texts);

    app->recovery_reveal.password->assign(VAULT_PASSWORD);
    ASSERT_TRUE(press("Reveal"));
    settle();
    ASSERT_TRUE(app->recovery_reveal.words);
    EXPECT_NE(drawn().find_text(words), nullptr);
    EXPECT_TRUE(app->recovery_reveal.password->view().empty());
    // The proof covers this reveal's other texts: no second password.
    ASSERT_TRUE(press("Show view key"));
    draw();
    EXPECT_NE(drawn().find_text(std::string(crypto::as_text(crypto::ViewKey::from_keys(keys).encode()))), nullptr);
    EXPECT_EQ(drawn().find_text("Encrypted Vault") != nullptr, true);

    // The written-backup acknowledgement: the flag, its file, the button gone.
    ASSERT_TRUE(press("I wrote these words down"));
    EXPECT_TRUE(app->backup_acked);
    EXPECT_EQ(read_text(data.dir / "backup_acked"), "1");
    draw();
    EXPECT_EQ(drawn().find_widget("I wrote these words down"), nullptr);

    // Navigating anywhere, even to the page already shown, hides and wipes.
    app->go_to(Page::Settings);
    EXPECT_FALSE(app->recovery_reveal.any());
    EXPECT_FALSE(app->recovery_reveal.texts);
    draw();
    EXPECT_EQ(drawn().find_text(words), nullptr);
    EXPECT_NE(drawn().find_widget("Reveal 24 words"), nullptr);
    // A fresh reveal asks again.
    ASSERT_TRUE(press("Show hex seed"));
    draw();
    EXPECT_NE(drawn().find_widget("Vault password"), nullptr);
}

TEST_F(RecoveryPage, LateRevealAfterNavigationIsDropped) {
    open_vault();
    ASSERT_TRUE(press("Reveal 24 words"));
    app->recovery_reveal.password->assign(VAULT_PASSWORD);
    ASSERT_TRUE(press("Reveal"));
    const std::shared_ptr<RevealCell> cell = app->recovery_reveal.job;
    ASSERT_TRUE(cell);
    app->go_to(Page::Dashboard);
    for (int i = 0; i < 500; ++i) {
        {
            const std::lock_guard<std::mutex> g(cell->mu);
            if (cell->done) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    app->page = Page::Settings;
    draw();
    EXPECT_FALSE(app->recovery_reveal.words);
    EXPECT_EQ(drawn().find_text(words_of(keys)), nullptr);
}

TEST_F(RecoveryPage, LegacyRevealConfirmsAndCopiesAreClearedLater) {
    open_legacy();
    draw();
    EXPECT_NE(drawn().find_text("Legacy seed — not encrypted"), nullptr);
    ASSERT_TRUE(press("Show hex seed"));
    draw();
    EXPECT_EQ(drawn().find_widget("Vault password"), nullptr);  // a confirmation, not a password
    ASSERT_TRUE(press("Reveal"));
    settle();
    ASSERT_TRUE(app->recovery_reveal.seed);
    const std::string hex = types::to_hex(keys.seed.get().data(), 32);
    EXPECT_NE(drawn().find_text(hex), nullptr);

    const ui::WidgetInfo* copy = nullptr;
    for (const auto& w : drawn().widgets)
        if (w.label == "Copy") copy = &w;  // the last: the seed's, below the path's
    ASSERT_NE(copy, nullptr);
    click(copy->rect.GetCenter(), [&](ui::Ui& ui) { app->show_recovery_settings(ctx(), ui); });
    ImGui::SetCurrentContext(ctx().imgui);
    ASSERT_EQ(std::string(ImGui::GetClipboardText()), hex);
    const Clock::time_point copied = *app->clipboard_guard.since;
    app->guard_clipboard(ctx(), copied - std::chrono::seconds(5));  // clock went back: wait
    app->guard_clipboard(ctx(), copied + std::chrono::seconds(59));
    EXPECT_EQ(std::string(ImGui::GetClipboardText()), hex);
    app->guard_clipboard(ctx(), copied + std::chrono::seconds(61));
    EXPECT_EQ(std::string(ImGui::GetClipboardText()), "");

    // What the user copied since is left alone.
    app->note_copied(hex, copied);
    ImGui::SetClipboardText("a note of my own");
    app->guard_clipboard(ctx(), copied + std::chrono::seconds(61));
    EXPECT_EQ(std::string(ImGui::GetClipboardText()), "a note of my own");
}

TEST_F(RecoveryPage, UnreachableWalletShowsNoCopy) {
    open_vault();
    WalletState held = app->wallet->take();  // a job holds the session now
    app->recovery_reveal.words = true;  // switched on without texts
    draw();
    EXPECT_EQ(copies(), 1u);  // the storage path's only
    app->recovery_reveal.clear();
    reveal("Reveal 24 words", VAULT_PASSWORD);
    EXPECT_FALSE(app->recovery_reveal.words);
    EXPECT_NE(drawn().find_text("Wallet is unavailable or busy."), nullptr);
    app->wallet->put_back(std::move(held));
}

}  // namespace

namespace {

// Through the frame loop: the Recovery workspace on screen keeps a reveal;
// a minimised or unfocused window drops it.
TEST_F(RecoveryPage, MinimiseAndFocusLossHideTheReveal) {
    open_legacy();
    app->onboarding.reset();
    app->ready = true;
    ctx().memory.put(ui::make_id("page-workspace", "settings"), std::uint32_t{1});
    const struct {
        const char* name;
        bool focused;
        bool minimised;
        bool kept;
    } cases[] = {
        {"on screen", true, false, true},
        {"minimised", true, true, false},
        {"focus lost", false, false, false},
    };
    Clock::time_point now = Clock::now();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app->recovery_reveal.clear();
        reveal("Reveal 24 words", "");
        ASSERT_TRUE(app->recovery_reveal.words);
        now += std::chrono::milliseconds(16);
        screen().frame([&](ui::Ui&) { app->update(ctx(), FrameInput{now, c.focused, c.minimised}); });
        EXPECT_EQ(app->shown, Shown::Shell);
        EXPECT_EQ(app->recovery_reveal.words, c.kept);
        EXPECT_EQ(app->recovery_reveal.texts != nullptr, c.kept);
        EXPECT_EQ(drawn().find_text(words_of(keys)) != nullptr, c.kept && !c.minimised);
    }
}

}  // namespace

namespace {

// Typed into the box and entered with Enter: checked and wiped, the
// toolkit's copy of the typed words included.
TEST_F(RecoveryPage, EnterInTheBoxChecks) {
    open_vault();
    draw();
    const ui::WidgetInfo* box = drawn().find_widget("");
    ASSERT_NE(box, nullptr);
    ASSERT_EQ(box->kind, "text_edit");
    click(box->rect.GetCenter(), [&](ui::Ui& ui) { app->show_recovery_settings(ctx(), ui); });
    screen().type(words_of(keys));
    draw();
    ASSERT_EQ(app->studio.phrase.view(), words_of(keys));
    screen().key(ImGuiKey_Enter, true);
    draw();
    screen().key(ImGuiKey_Enter, false);
    draw();
    EXPECT_EQ(app->studio.outcome, StudioOutcome::Matched);
    EXPECT_TRUE(app->studio.phrase.view().empty());
    const ImGuiInputTextState& state = ctx().imgui->InputTextState;
    EXPECT_EQ(state.CurLenA, 0);
    EXPECT_TRUE(state.TextA.Data == nullptr || state.TextA.Data[0] == '\0');
}

}  // namespace

namespace {

// The box takes at most 1024 characters, cut at a character boundary.
TEST_F(RecoveryPage, TheBoxStopsAt1024Characters) {
    open_vault();
    draw();
    const ui::WidgetInfo* box = drawn().find_widget("");
    ASSERT_NE(box, nullptr);
    click(box->rect.GetCenter(), [&](ui::Ui& ui) { app->show_recovery_settings(ctx(), ui); });
    std::string typed;
    for (int i = 0; i < 1030; ++i) typed += "\xc3\xa9";  // two bytes each
    screen().type(typed);
    draw();
    EXPECT_EQ(app->studio.phrase.view(), typed.substr(0, 2048));
}

}  // namespace
