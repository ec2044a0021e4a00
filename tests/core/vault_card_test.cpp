// The Vault card and the gate in the harness: the card's validation order
// and texts for each custody, the fields each custody shows, Enter and the
// focus of the locked card, "Clear fields", the backup buttons, the
// auto-lock card with its durable write and failure notice, and the
// gate's header.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/pages/vault_settings.h"
#include "vault_fixture.h"

namespace {

using namespace core;
using namespace core::test;

// Draws the settings card alone in the harness, without the frame loop around it. The tests set
// the vault's state or files, draw a frame, and read back the recorded widgets and texts.
class VaultCard : public VaultApp {
protected:
    void SetUp() override {
        VaultApp::SetUp();
        screen().set_screen(ImVec2(1280, 2400));  // the whole unlocked card, unscrolled
    }
    void body(ui::Ui& ui) { app->show_vault_settings(ctx(), ui); }
    void frame() {
        screen().frame([&](ui::Ui& ui) { body(ui); });
    }
    void click_widget(std::string_view label) {
        // A frame is drawn first, so the position belongs to the state the test has just set and
        // not to an older layout.
        frame();
        const auto* w = drawn().find_widget(label);
        // A fatal check in a helper leaves the helper alone, so after a missing widget the test
        // goes on without the click.
        ASSERT_NE(w, nullptr) << label;
        click(w->rect.GetCenter(), [&](ui::Ui& ui) { body(ui); });
    }
    // Draws a frame before looking, so the answer reflects the current state. Calling it has the
    // side effects of a frame.
    bool shows_widget(std::string_view label) {
        frame();
        return drawn().find_widget(label) != nullptr;
    }
};

// The card's own checks, in order, for each custody; the last row of each
// custody passes them and asks for its job. The session is held by another
// thread, so the custody set here stands and a started job waits.
TEST_F(VaultCard, ValidationOrderAndTextsPerCustody) {
    // Each row gets one step further than the last: an empty password is reported before a
    // mismatch, and a mismatch before the missing acknowledgement. An unlocked wallet asks for the
    // current password first. "elevenchars" has 11 characters, one too few, while a locked wallet
    // takes even "x", since the length rule does not apply to opening an existing vault.
    const struct {
        Custody custody;
        bool committed;
        std::string_view current, password, again;
        bool ack;
        std::string_view text;  // empty: the job starts
    } cases[] = {
        {Custody::Legacy, false, "", "", "", false, "Choose a password first."},
        {Custody::Legacy, false, "", "long enough password", "", true, "The two passwords are not the same."},
        {Custody::Legacy, false, "", "long enough password", "long enough password", false,
         "Confirm the backup notice above first."},
        {Custody::Legacy, false, "", "long enough password", "long enough password", true, ""},
        {Custody::Uncommitted, false, "", "", "", false, "Choose a password first."},
        {Custody::Uncommitted, false, "", "long enough password", "long enough password", false,
         "Confirm the backup notice above first."},
        {Custody::Uncommitted, false, "", "long enough password", "long enough password", true, ""},
        {Custody::Uncommitted, true, "", "", "", true, "Enter your password first."},
        {Custody::Uncommitted, true, "", "long enough password", "", false, "Confirm the backup notice above first."},
        {Custody::Uncommitted, true, "", "long enough password", "", true, ""},
        {Custody::Locked, true, "", "", "", false, "Enter your password first."},
        {Custody::Locked, true, "", "x", "", false, ""},
        {Custody::Unlocked, true, "", "long enough password", "long enough password", false,
         "Enter your current password first."},
        {Custody::Unlocked, true, "old", "", "", false, "Choose a password first."},
        {Custody::Unlocked, true, "old", "long enough password", "long enough passw0rd", false,
         "The two passwords are not the same."},
        // The card lets it through; the request's policy check refuses it.
        {Custody::Unlocked, true, "old", "elevenchars", "elevenchars", false,
         "Use at least 12 characters; passwords are limited to 1024 UTF-8 bytes. Do not use your recovery words."},
        {Custody::Unlocked, true, "old", "long enough password", "long enough password", false, ""},
    };
    // Custody and the committed flag together select the button. An uncommitted wallet appears
    // twice: before the commit it still chooses a password, after it the password is just entered
    // again. confirm says whether the card shows the pair of new-password fields.
    const struct {
        Custody custody;
        bool committed;
        std::string_view label;
        VaultJob kind;
        bool confirm;
    } actions[] = {
        {Custody::Legacy, false, "Encrypt a verified copy", VaultJob::Migrate, true},
        {Custody::Uncommitted, false, "Encrypt a verified copy", VaultJob::Migrate, true},
        {Custody::Uncommitted, true, "Verify and replace legacy secrets", VaultJob::Retire, false},
        {Custody::Locked, true, "Unlock wallet", VaultJob::Unlock, false},
        {Custody::Unlocked, true, "Save new password", VaultJob::ChangePassword, true},
    };
    auto holder = std::make_unique<SessionHolder>(*app->wallet);
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "custody " << static_cast<int>(c.custody) << " committed " << c.committed
                                          << " '" << c.password << "'");
        // Written straight into the App, without a matching vault on disk. This holds just as long
        // as the holder keeps the session, because a job that finishes sets the custody anew.
        app->vault.custody = c.custody;
        app->vault.committed = c.committed;
        app->vault.message.reset();
        app->vault.current.assign(c.current);
        type_passwords(c.password, c.again);
        app->vault.migration_acknowledged = c.ack;
        const auto* action = std::find_if(std::begin(actions), std::end(actions), [&](const auto& a) {
            return a.custody == c.custody && a.committed == c.committed;
        });
        // Guards the table itself: a case without an action would make the lines below read past
        // the end.
        ASSERT_NE(action, std::end(actions));
        // The labels change with the task: choosing a password shows "New password" and "Password
        // again", entering one shows a single "Password". The current password is asked for when
        // the wallet is unlocked.
        EXPECT_EQ(shows_widget("Password again"), action->confirm);
        EXPECT_EQ(shows_widget("New password"), action->confirm);
        EXPECT_EQ(shows_widget("Password"), !action->confirm);
        EXPECT_EQ(shows_widget("Current password"), c.custody == Custody::Unlocked);
        click_widget(action->label);
        if (!c.text.empty()) {
            EXPECT_EQ(message(), c.text);
            EXPECT_FALSE(app->vault.job);
            // After a refusal the user corrects one field and does not have to type everything
            // again.
            EXPECT_EQ(app->vault.password.view(), c.password) << "a refusal keeps the inputs";
            continue;
        }
        EXPECT_TRUE(app->vault.job) << message();
        // The request has taken over the secrets by now, so they do not stay in the fields while
        // the job runs.
        EXPECT_TRUE(app->vault.password.view().empty()) << "a started job wipes the inputs";
        EXPECT_FALSE(app->vault.migration_acknowledged);
        // The job is still waiting for the session here, which is why the progress text can be
        // seen reliably.
        frame();
        EXPECT_NE(drawn().find_text("Verifying and saving…"), nullptr);
        // The job runs on the empty session, answers and is applied; the
        // next custody gets a holder of its own.
        holder.reset();
        // Needs the holder gone, or the job could not get the session and would not finish.
        ASSERT_TRUE(settle());
        holder = std::make_unique<SessionHolder>(*app->wallet);
    }
}

TEST_F(VaultCard, LockedCardTakesTheFocusAndAnswersEnter) {
    // Writes a vault to the data folder; the restart then makes the App find it and come up
    // locked.
    data.vault();
    restart();
    frame();
    frame();
    const auto* field = drawn().find_widget("Password");
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(ctx().imgui->ActiveId, field->id) << "typing starts at once";
    EXPECT_NE(drawn().find_text("Locked"), nullptr);
    EXPECT_NE(
        drawn().find_text("Unlock to see your balance and send. A node or miner that is already running keeps going."),
        nullptr);

    // Enter is down for one frame and released for the next, so the later press counts as a new
    // one.
    screen().key(ImGuiKey_Enter, true);
    frame();
    screen().key(ImGuiKey_Enter, false);
    frame();
    EXPECT_EQ(message(), "Enter your password first.");
    EXPECT_FALSE(app->vault.job);

    frame();  // the field takes the focus back
    ASSERT_EQ(ctx().imgui->ActiveId, drawn().find_widget("Password")->id);
    // The text is queued as input and reaches the field during the next frame.
    screen().type("not the password");
    frame();
    // Checked before Enter, so a failure here points to the typing and not to the unlock.
    ASSERT_EQ(app->vault.password.view(), "not the password");
    screen().key(ImGuiKey_Enter, true);
    frame();
    screen().key(ImGuiKey_Enter, false);
    EXPECT_TRUE(app->vault.job);
    ASSERT_TRUE(settle());
    frame();
    // A wrong password leaves the wallet locked, and the error is shown on the card itself.
    EXPECT_EQ(app->vault.custody, Custody::Locked);
    EXPECT_NE(drawn().find_text("Wrong password or damaged vault. Nothing was changed."), nullptr);
}

TEST_F(VaultCard, ClearFieldsEmptiesEverythingTyped) {
    data.vault();
    restart();
    unlock_vault();
    // Each field gets a different text, and the two flags and the message are set as well, so
    // anything the button forgets would show up below.
    app->vault.current.assign("a");
    type_passwords("b", "c");
    app->vault.backup_path.assign("/d");
    app->vault.backup_password.assign("e");
    app->vault.migration_acknowledged = app->vault.backup_acknowledged = true;
    app->vault.message = "something";
    click_widget("Clear fields");
    for (const widgets::SecretText* t : {&app->vault.current, &app->vault.password, &app->vault.confirm,
                                         &app->vault.backup_path, &app->vault.backup_password})
        EXPECT_TRUE(t->view().empty());
    EXPECT_FALSE(app->vault.migration_acknowledged || app->vault.backup_acknowledged);
    // The message belongs to the inputs that were just cleared, so it goes with them.
    EXPECT_FALSE(app->vault.message);
}

TEST_F(VaultCard, BackupButtonsWaitForTheNoticeAPathAndAPassword) {
    data.vault();
    restart();
    unlock_vault();
    // This file is not created. The row that passes all checks therefore starts a job that ends in
    // an error, which the end of the test looks for. The string must outlive the table, whose rows
    // hold views into it.
    const std::string path = (data.tmp.path() / "b.cvv").string();
    // Each of the first four rows lacks one condition: the acknowledgement, an absolute path, a
    // password, or a path at all. The last row has them all.
    const struct {
        bool ack;
        std::string_view path, password;
        bool enabled;
    } cases[] = {
        {false, path, VAULT_PASSWORD, false},
        {true, "relative.cvv", VAULT_PASSWORD, false},
        {true, path, "", false},
        {true, "", VAULT_PASSWORD, false},
        {true, path, VAULT_PASSWORD, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        app->vault.backup_acknowledged = c.ack;
        app->vault.backup_path.assign(c.path);
        app->vault.backup_password.assign(c.password);
        // The button is drawn in all rows, so the click lands even when it is disabled; what
        // differs is whether a job appears.
        click_widget("Check backup (read only)");
        EXPECT_EQ(app->vault.job != nullptr, c.enabled);
        // Finishes the job of an enabled row, and is called for rows without a job too.
        ASSERT_TRUE(settle());
    }
    frame();
    // The missing file's error stands in the backup section.
    EXPECT_TRUE(app->vault.backup_running);
    EXPECT_NE(drawn().find_text(message()), nullptr);
}

TEST_F(VaultCard, AutoLockLineFollowsTheChoice) {
    const struct {
        app::AutoLock choice;
        std::string_view line;
    } cases[] = {
        {app::AutoLock::Leave, "Automatic lock: when you leave Core (loss of focus or hiding the window)."},
        {app::AutoLock::Five, "Automatic lock: 5 minutes without input, loss of focus or hiding the window."},
        {app::AutoLock::Fifteen, "Automatic lock: 15 minutes without input, loss of focus or hiding the window."},
        {app::AutoLock::Sixty, "Automatic lock: 60 minutes without input, loss of focus or hiding the window."},
        {app::AutoLock::Never, "Automatic lock is off. Lock it yourself with Ctrl+L."},
    };
    data.vault();
    restart();
    unlock_vault();
    for (const auto& c : cases) {
        // Set directly and not by a click, so this test covers the texts and leaves the stored
        // setting aside.
        app->vault.auto_lock = c.choice;
        frame();
        // The choice's line and the sentence about backups are drawn as one text, so they have to
        // be matched as one string.
        EXPECT_NE(drawn().find_text(std::string(c.line) + " Existing backup copies retain their original protection."),
                  nullptr)
            << c.line;
        // The extra sentence is shown for the four choices that can leave the wallet open after
        // the user turns away. Leave locks at that moment and does not need it.
        EXPECT_EQ(drawn().find_text("Your password still protects the wallet file on disk. Lock wallet and quitting "
                                    "Core always lock it.") != nullptr,
                  c.choice != app::AutoLock::Leave);
    }
}

TEST_F(VaultCard, AutoLockChoiceIsStoredOrSaysItCouldNotBe) {
    data.vault();
    restart();
    // The wallet is still locked here: the choice can be changed without the password.
    click_widget("15 min");
    EXPECT_EQ(app->vault.auto_lock, app::AutoLock::Fifteen);
    // The file holds the minutes as plain digits, with no line break after them.
    EXPECT_EQ(read_text(data.dir / "auto_lock"), "15");
    EXPECT_FALSE(app->vault.message);

    // A directory where the file goes: the write fails, the choice holds.
    std::filesystem::remove(data.dir / "auto_lock");
    // The file from the first half has to be removed before this, since a directory cannot be
    // created over it.
    std::filesystem::create_directory(data.dir / "auto_lock");
    click_widget("Never");
    // The choice applies even though it was not saved, so the message has to say that it may not
    // last beyond this run.
    EXPECT_EQ(app->vault.auto_lock, app::AutoLock::Never);
    EXPECT_EQ(message(),
              "The auto-lock setting applies now but could not be saved. Check the data folder permissions.");
    frame();
    EXPECT_NE(drawn().find_text("The auto-lock setting applies now but could not be saved. Check the data folder "
                                "permissions."),
              nullptr);
    // Turning the automatic lock off brings its own warning, in addition to the message about the
    // failed write.
    EXPECT_NE(drawn().find_text("Stays unlocked until you lock it yourself (Ctrl+L) or quit Core. Anyone who can use "
                                "this computer while Core is open can send your coins."),
              nullptr);
}

TEST_F(VaultCard, BackupAcknowledgementIsAPlainWrite) {
    app->ack_backup();
    EXPECT_TRUE(app->backup_acked);
    EXPECT_EQ(read_text(data.dir / "backup_acked"), "1");
    // A failed write is only logged: the flag holds and nothing is shown.
    app->backup_acked = false;
    // The same trick as for the auto-lock file: a directory in its place makes the write fail.
    std::filesystem::remove(data.dir / "backup_acked");
    std::filesystem::create_directory(data.dir / "backup_acked");
    app->ack_backup();
    EXPECT_TRUE(app->backup_acked);
    EXPECT_FALSE(app->vault.message);
}

TEST_F(VaultCard, GateHeader) {
    // A missing status and a status with height 0 both read as "Reading the chain", so a height of
    // zero is not shown as a number. Without a status the peer count falls back to 0. Real heights
    // are grouped in thousands.
    const struct {
        std::optional<std::uint64_t> height;
        std::uint64_t peers;
        std::string_view chain, peer_text;
    } cases[] = {
        {std::nullopt, 0, "Reading the chain", "0 peers"},
        {0, 3, "Reading the chain", "3 peers"},
        {1'284'377, 8, "Chain height 1,284,377", "8 peers"},
    };
    data.vault();
    restart();
    for (const auto& c : cases) {
        // The first row needs no status at all, and the others must not see the one from the row
        // before.
        app->status.reset();
        if (c.height) {
            node::StatusSnap s;
            s.tip_height = *c.height;
            s.live_peers = c.peers;
            set_status(s);
        }
        // Draws the whole gate and not the card, because the header belongs to the gate.
        screen().frame([&](ui::Ui& ui) { app->vault_gate(ctx(), ui); });
        EXPECT_NE(drawn().find_text(c.chain), nullptr) << c.chain;
        EXPECT_NE(drawn().find_text(c.peer_text), nullptr) << c.peer_text;
        EXPECT_NE(drawn().find_text("devnet"), nullptr);
        EXPECT_NE(drawn().find_text("Locked"), nullptr);
    }
}

// The locked gate's field holds the focus; a click on an auto-lock choice
// still lands.
TEST_F(VaultCard, ChoiceClickedOnTheLockedGate) {
    data.vault();
    restart();
    // Replaces the tall screen from SetUp with one of ordinary height, so the gate is laid out as
    // in a real window.
    screen().set_screen(ImVec2(1400, 990));
    auto body = [&](ui::Ui& ui) { app->vault_gate(ctx(), ui); };
    // A few frames give the password field time to take the focus, which is the state this test
    // needs before the click.
    screen().frames(3, body);
    const auto* field = drawn().find_widget("Password");
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(ctx().imgui->ActiveId, field->id);
    // Looked up after the focus has settled, so the position comes from the latest frame.
    const auto* w = drawn().find_widget("15 min");
    ASSERT_NE(w, nullptr);
    // The field is still active when the click arrives. If it claimed the focus back too early,
    // the press would be lost and the choice would stay as it was.
    click(w->rect.GetCenter(), body);
    EXPECT_EQ(app->vault.auto_lock, app::AutoLock::Fifteen);
}

}  // namespace
