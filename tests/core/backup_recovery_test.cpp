// Recovery from an encrypted backup: the inspection over real backup files
// (keys only and full state with their counts, and every refusal), the
// screen's checks before anything starts, the hand-over as a request that
// the setup job turns into a Vault, and the wipes that drop a late result.
// The backup file is byte-identical after every step.
#include "core/app/backup_recovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "core/app/provision_job.h"
#include "core/theme/palette.h"
#include "vault_fixture.h"

namespace {

using namespace core;
using namespace core::test;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Expected both from inspect_backup directly and from the screen, which shows the text unchanged.
const std::string WRONG = "Wrong password or damaged vault. Nothing was changed.";
const std::string NEW_VAULT_PASSWORD = "the new vault password";

// Amount and timestamp are fixed because no check looks at them. The id letter is repeated 64
// times, so entries with different letters have different txids that are easy to tell apart in a
// failure message.
wallet::HistoryEntry entry(wallet::Direction d, char id, std::optional<std::uint64_t> height, bool failed = false) {
    wallet::HistoryEntry e;
    e.direction = d;
    e.amount = 1'000;
    e.txid = std::string(64, id);
    e.height = height;
    e.failed = failed;
    e.timestamp = 1;
    return e;
}

// A wallet with something of every kind a preview counts: two sends still
// in flight, a confirmed one, a failed one, a receipt and a reservation.
wallet::Wallet busy_wallet(types::NetworkId network = DEVNET) {
    // The tests build this wallet again to get the expected address, words and reservations, so
    // each call has to give the same keys and contents. Keep the number 31 and the entries below
    // fixed.
    wallet::Wallet w = wallet_test::memory_wallet(31, network);
    w.db.outputs.push_back(wallet_test::fake_output(4'000, 1, 5));
    // Reserves the output pushed just above, so the push has to come first.
    w.db.reserved.push_back(wallet_test::hex(w.db.outputs[0].commit));
    w.db.scanned_to = 40;
    // Five entries, of which two count as pending: a and b are sends with no height. c has height
    // 7, d is marked failed and e is a receipt. The numbers 5 and 2 in the checks and drawn texts
    // below come from here.
    w.db.history = {entry(wallet::Direction::Sent, 'a', std::nullopt),
                    entry(wallet::Direction::Sent, 'b', std::nullopt), entry(wallet::Direction::Sent, 'c', 7),
                    entry(wallet::Direction::Sent, 'd', std::nullopt, true),
                    entry(wallet::Direction::Received, 'e', 5)};
    return w;
}

std::string phrase_of(const wallet::Wallet& w) {
    const crypto::SecretBuffer words = w.keys.to_mnemonic();
    return std::string(reinterpret_cast<const char*>(words.data()), words.size());
}

// The envelope a Vault of `w` writes, under VAULT_PASSWORD.
std::string envelope_of(const wallet::Wallet& w) {
    // The vault lives in a directory of its own that goes away on return, so the bytes are read
    // out first. Failures throw, because gtest's ASSERT macros cannot be used in a function that
    // returns a value.
    DataDir d;
    auto store = wallet::VaultStore::open(d.lock, "core.seed", w.network);
    if (!store) throw std::runtime_error(store.error().display());
    if (auto r = store->initialize(w, VAULT_PASSWORD); !r) throw std::runtime_error(r.error().display());
    return read_text(d.envelope());
}

// Backup files made once per program (each costs a key derivation).
struct Backups {
    // Must stay the first member: the paths below are initialised from tmp.path(), and members are
    // initialised in the order they are declared.
    TempDir tmp;
    fs::path busy = tmp.path() / "busy.cvv";
    fs::path testnet = tmp.path() / "testnet.cvv";
    fs::path swaps = tmp.path() / "swaps.cvv";
    fs::path junk = tmp.path() / "junk.cvv";
    Backups() {
        write_text(busy, envelope_of(busy_wallet()));
        write_text(testnet, envelope_of(wallet_test::memory_wallet(32, types::NetworkId::Testnet)));
        // One swap record is enough to have the backup refused in both modes. Apart from that it
        // is an ordinary wallet on the same network, so neither the network nor the password can
        // be the cause of the refusal.
        wallet::Wallet with_swap = wallet_test::memory_wallet(33, DEVNET);
        with_swap.db.swap_journal.records.emplace_back();
        with_swap.db.swap_journal.records.back().id = "0123abcd-0000-4000-8000-00000000a001";
        with_swap.db.swap_journal.records.back().revision = 1;
        with_swap.db.swap_journal.records.back().payload = "{}";
        write_text(swaps, envelope_of(with_swap));
        write_text(junk, "CVVAULT");
    }
};
const Backups& backups() {
    // Built on the first call and kept until the program ends, so the temporary files outlive each
    // test. The tests share them, which is one more reason that none may change a file.
    static const Backups b;
    return b;
}

// The file's bytes and change time, to show it was only read.
struct Unchanged {
    // Given by the test as the sole initialiser. It must stay ahead of the other members, whose
    // default initialisers read the file at that path when the object is made, so create the
    // object before the step under test.
    fs::path path;
    std::string bytes = read_text(path);
    struct stat before = stat_of(path);
    static struct stat stat_of(const fs::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st;
    }
    void check() const {
        EXPECT_EQ(read_text(path), bytes) << path;
        const struct stat now = stat_of(path);
        // Seconds and nanoseconds are both compared, so a file rewritten with identical bytes
        // within the same second is still noticed.
        EXPECT_EQ(now.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(now.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        EXPECT_EQ(now.st_mode, before.st_mode);
    }
};

TEST(BackupInspection, KeysOnlyCountsWhatStaysBehind) {
    const Unchanged file{backups().busy};
    // The false asks for keys only, and the secret must then come back as Words. The counts are
    // filled in all the same, from the numbers busy_wallet sets: scan height 40, five entries, one
    // reservation.
    auto p = inspect_backup(backups().busy.string(), VAULT_PASSWORD, false, DEVNET);
    ASSERT_TRUE(p) << p.error();
    const wallet::Wallet source = busy_wallet();
    EXPECT_EQ(p->address, source.address_string());
    EXPECT_EQ(p->scan_height, 40u);
    EXPECT_EQ(p->history_entries, 5u);
    EXPECT_EQ(p->pending_sends, 2u);  // the failed and the confirmed send are not pending
    EXPECT_EQ(p->reservations, 1u);
    const auto* words = std::get_if<BackupPreview::Words>(&p->secret);
    ASSERT_NE(words, nullptr);
    EXPECT_EQ(words->words->view(), phrase_of(source));
    file.check();
}

TEST(BackupInspection, FullStateWithholdsEverySend) {
    const Unchanged file{backups().busy};
    auto p = inspect_backup(backups().busy.string(), VAULT_PASSWORD, true, DEVNET);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->address, busy_wallet().address_string());
    EXPECT_EQ(p->scan_height, 40u);
    EXPECT_EQ(p->history_entries, 5u);
    // Pending and quarantined are different counts. Four sends (a to d) are quarantined below, the
    // confirmed and the failed one included, but just a and b are pending.
    EXPECT_EQ(p->pending_sends, 2u);
    EXPECT_EQ(p->reservations, 1u);
    const auto* state = std::get_if<BackupPreview::State>(&p->secret);
    ASSERT_NE(state, nullptr);
    for (const wallet::HistoryEntry& e : state->wallet.db.history)
        EXPECT_EQ(e.quarantined, e.direction == wallet::Direction::Sent) << e.txid;
    // This is the outcome that matters: with the sends quarantined, the wallet offers nothing to
    // send again, although a and b were still in flight when the backup was made.
    EXPECT_TRUE(state->wallet.resendable().empty());
    // Reservations are carried over as they were, unlike the sends, so the reserved output stays
    // reserved.
    EXPECT_EQ(state->wallet.db.reserved, busy_wallet().db.reserved);
    file.check();
}

TEST(BackupInspection, RefusalsCarryTheirTexts) {
    const std::string missing = (backups().tmp.path() / "missing.cvv").string();
    struct Case {
        const char* name;
        std::string path;
        std::string password;
        bool full;
        std::string message;  // empty: any text
    };
    // Each row has one thing wrong, so the text shows which check refused it. The testnet and swap
    // rows use the right password, since their contents can be judged only after the envelope has
    // been opened.
    const Case cases[] = {
        {"relative", "x.cvv", VAULT_PASSWORD, false, "Use an absolute backup filename."},
        {"home shorthand", "~/busy.cvv", VAULT_PASSWORD, false, "Use an absolute backup filename."},
        {"missing file", missing, VAULT_PASSWORD, false, ""},
        {"not an envelope", backups().junk.string(), VAULT_PASSWORD, false, "Not a supported Corvantis vault."},
        {"wrong password", backups().busy.string(), "not the password at all", false, WRONG},
        {"another network", backups().testnet.string(), VAULT_PASSWORD, false,
         "This backup belongs to a different network."},
        {"swap records, keys only", backups().swaps.string(), VAULT_PASSWORD, false,
         "This backup includes swap secrets and deadlines. Ordinary keys-only recovery would discard them; dedicated "
         "swap recovery is required. Preserve the original backup."},
        {"swap records, full state", backups().swaps.string(), VAULT_PASSWORD, true,
         "This backup includes swap secrets and deadlines. Automatic swap replay from an old backup is unsafe; "
         "dedicated swap recovery is required. Preserve the original backup."},
    };
    // Made before the loop and checked after it, so one comparison covers every refusal.
    const Unchanged files[] = {{backups().busy}, {backups().testnet}, {backups().swaps}, {backups().junk}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = inspect_backup(c.path, c.password, c.full, DEVNET);
        ASSERT_FALSE(p);
        if (c.message.empty())
            EXPECT_FALSE(p.error().empty());
        else
            EXPECT_EQ(p.error(), c.message);
    }
    for (const Unchanged& f : files) f.check();
    // Looking for a backup that is not there must not create the file.
    EXPECT_FALSE(fs::exists(missing));
}

// The screen in the harness, with the flow's state of its own.
class BackupScreen : public Screen {
protected:
    std::optional<ProvisionRequest> draw() {
        std::optional<ProvisionRequest> out;
        screen().frame([&](ui::Ui& ui) { out = backup_recovery::show(ui, state, DEVNET, nullptr); });
        return out;
    }
    // Draws once to learn where the widget is now, then clicks its centre. A missing label is
    // reported with EXPECT and an empty result, as the function returns a value.
    std::optional<ProvisionRequest> press(std::string_view label) {
        draw();
        const ui::WidgetInfo* w = drawn().find_widget(label);
        EXPECT_NE(w, nullptr) << label;
        if (w == nullptr) return std::nullopt;
        std::optional<ProvisionRequest> out;
        click(w->rect.GetCenter(), [&](ui::Ui& ui) {
            // An empty result does not overwrite a request, so one handed out in an earlier frame
            // of the click is kept if a later frame returns nothing.
            if (auto r = backup_recovery::show(ui, state, DEVNET, nullptr)) out = std::move(r);
        });
        return out;
    }
    // Frames until the inspection has landed (bounded: key derivation on a
    // loaded machine takes a while).
    bool settle() {
        // The sleeps add up to at most 3,000 times 5 ms, or 15 s, plus the time for drawing. Each
        // pass draws a frame before looking at the job again, and the sleep is skipped once the
        // job is gone.
        for (int i = 0; i < 3000 && state.job; ++i) {
            draw();
            if (state.job) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return !state.job;
    }
    // The ASSERT at the end leaves only this helper, not the test that called it. Callers
    // therefore check state.preview or the error themselves before going on.
    void preview(const fs::path& path, std::string_view password, bool full) {
        state.path->assign(path.string());
        state.old_password->assign(password);
        if (full) press("Full saved state — no rescan, unresolved payments withheld");
        press("Preview backup");
        ASSERT_TRUE(settle());
    }
    std::string error() const { return state.error.value_or(""); }
    // Draws a new frame first, so the text found reflects the state as it is now and not the frame
    // of the last click.
    void expect_shown(std::string_view text, Color colour) {
        draw();
        const ui::DrawnText* t = drawn().find_text(text);
        ASSERT_NE(t, nullptr) << text;
        EXPECT_EQ(t->colour, colour) << text;
    }
    // Leaves out the error on purpose of its callers: after a wrong password the inputs are gone
    // but the message must still be there. Tests that expect no message check error() as well.
    void expect_wiped() const {
        for (const widgets::SecretText* t :
             {state.path.get(), state.old_password.get(), state.new_password.get(), state.confirmation.get()})
            EXPECT_TRUE(t->view().empty());
        EXPECT_FALSE(state.preview.has_value());
        EXPECT_FALSE(state.acknowledged);
    }
    BackupRecovery state;
};

TEST_F(BackupScreen, InputsAreCheckedBeforeAnyThreadStarts) {
    state.path->assign("x.cvv");
    state.old_password->assign(VAULT_PASSWORD);
    press("Preview backup");
    // The refusal comes from the form itself: with no job there was no inspection, and so no key
    // derivation, for a path that could not be used.
    EXPECT_FALSE(state.job);
    EXPECT_EQ(error(), "Enter an absolute backup filename and that backup's password.");
    expect_shown("Enter an absolute backup filename and that backup's password.", Palette::DANGER);
    // What was typed stays for correcting.
    EXPECT_EQ(state.path->view(), "x.cvv");
}

TEST_F(BackupScreen, AWrongPasswordShowsTheVaultTextAndNoPreview) {
    const Unchanged file{backups().busy};
    preview(backups().busy, "not the password at all", false);
    EXPECT_EQ(error(), WRONG);
    EXPECT_FALSE(state.preview.has_value());
    expect_shown(WRONG, Palette::DANGER);
    expect_wiped();  // the inputs went into the inspection
    file.check();
}

TEST_F(BackupScreen, KeysOnlyHandsOverTheWords) {
    const Unchanged file{backups().busy};
    preview(backups().busy, VAULT_PASSWORD, false);
    ASSERT_TRUE(state.preview.has_value()) << error();
    expect_shown(
        "In the source, not copied — scan height: 40 · History entries: 5 · Pending sends: 2 · "
        "Reservations: 1",
        Palette::TEXT);
    expect_shown(busy_wallet().address_string(), Palette::TEXT);
    state.new_password->assign(NEW_VAULT_PASSWORD);
    state.confirmation->assign(NEW_VAULT_PASSWORD);
    state.acknowledged = true;
    // The two equal passwords and the acknowledgement are set before the press, which returns the
    // request. Nothing is written to disk here: the request carries the words and the new password
    // for the setup job.
    std::optional<ProvisionRequest> request = press("Recover keys into new Vault");
    ASSERT_TRUE(request.has_value()) << error();
    EXPECT_EQ(request->password->view(), NEW_VAULT_PASSWORD);
    const auto* phrase = std::get_if<ProvisionSource::Phrase>(&request->source.secret);
    ASSERT_NE(phrase, nullptr);
    EXPECT_EQ(phrase->words->view(), phrase_of(busy_wallet()));
    expect_wiped();
    file.check();
}

TEST_F(BackupScreen, FullStateWarnsOfTheWithheldPaymentsAndBecomesAVault) {
    const Unchanged file{backups().busy};
    preview(backups().busy, VAULT_PASSWORD, true);
    ASSERT_TRUE(state.preview.has_value()) << error();
    expect_shown("Carried over — scan height: 40 · History entries: 5 · Reservations: 1", Palette::TEXT);
    draw();
    const ui::DrawnText* warning = nullptr;
    // Matched by its opening words, so the rest of the sentence can change. The pointer refers to
    // the list of the last drawn frame, so it is used before press draws another.
    for (const ui::DrawnText& t : drawn().texts)
        if (t.text.starts_with("2 unresolved payment(s) come with this backup and are WITHHELD.")) warning = &t;
    ASSERT_NE(warning, nullptr);
    EXPECT_EQ(warning->colour, Palette::DANGER);
    state.new_password->assign(NEW_VAULT_PASSWORD);
    state.confirmation->assign(NEW_VAULT_PASSWORD);
    state.acknowledged = true;
    std::optional<ProvisionRequest> request = press("Import full state into new Vault");
    ASSERT_TRUE(request.has_value()) << error();
    ASSERT_TRUE(std::holds_alternative<ProvisionSource::State>(request->source.secret));

    // The setup job takes it as it is: nothing in it would be sent again.
    DataDir target;
    // Stands in for what the app would give the job: an empty session, the lock of a new data
    // directory and the network. run_provision is called directly, so it runs on this thread and
    // needs no waiting.
    ProvisionShared shared;
    shared.wallet = std::make_shared<WalletSession>(WalletState{});
    shared.lock = target.lock;
    shared.network = DEVNET;
    // The request is moved in and must not be used afterwards. Comparing the message with an empty
    // text makes a failure print the job's own reason.
    JobResult made = run_provision(std::move(*request), shared);
    ASSERT_EQ(made.message.value_or(""), "");
    ASSERT_TRUE(made.session.has_value());
    auto& store = std::get<wallet::VaultStore>(made.session->backend);
    // Opens with the new password and not with the backup's, which shows that the vault was
    // written under the one typed on the screen.
    ASSERT_TRUE(store.unlock(NEW_VAULT_PASSWORD));
    const wallet::Wallet& w = store.vault->unlocked->wallet;
    EXPECT_EQ(w.address_string(), busy_wallet().address_string());
    EXPECT_EQ(w.db.scanned_to, 40u);
    EXPECT_EQ(w.db.history.size(), 5u);
    // Checked again on the wallet read back from the new vault: the withheld state has to survive
    // being stored, not just exist in the preview.
    EXPECT_TRUE(w.resendable().empty());
    file.check();
}

TEST_F(BackupScreen, RecoverChecksInOrder) {
    // Builds the preview by hand instead of inspecting a file, so the cases run without a key
    // derivation. It is a function because each case needs its own copy.
    const auto words_preview = [] {
        BackupPreview p;
        p.address = busy_wallet().address_string();
        BackupPreview::Words words;
        words.words->assign(phrase_of(busy_wallet()));
        p.secret = std::move(words);
        return p;
    };
    struct Case {
        const char* name;
        bool discard;
        std::string password;
        std::string again;
        std::string message;
    };
    // Taken from the wallet library, so the test follows its wording and checks just that the
    // screen shows it.
    const std::string policy(wallet::message(wallet::VaultError::PasswordPolicy));
    // Each row passes the checks before the one it names. The dropped result has good passwords,
    // and the three policy rows have matching ones, so they get past the comparison. The mismatch
    // is a single trailing space, which shows that passwords are compared untrimmed.
    const Case cases[] = {
        {"a dropped result", true, NEW_VAULT_PASSWORD, NEW_VAULT_PASSWORD, "Verify the encrypted backup first."},
        {"a mismatch", false, NEW_VAULT_PASSWORD, NEW_VAULT_PASSWORD + " ", "The new passwords do not match."},
        {"short", false, "short", "short", policy},
        {"only spaces", false, std::string(12, ' '), std::string(12, ' '), policy},
        {"1,025 bytes", false, std::string(1025, 'p'), std::string(1025, 'p'), policy},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state = BackupRecovery{};
        state.preview = words_preview();
        state.discard = c.discard;
        state.acknowledged = true;
        state.new_password->assign(c.password);
        state.confirmation->assign(c.again);
        EXPECT_FALSE(press("Recover keys into new Vault").has_value());
        EXPECT_EQ(error(), c.message);
        // A refusal keeps the preview for another try.
        EXPECT_TRUE(state.preview.has_value());
    }
}

// Minimising the window or 300 s without input wipe everything typed and
// shown, and an inspection that lands afterwards shows nothing.
TEST_F(BackupScreen, IdleAndMinimiseWipeAndDropALateResult) {
    struct Case {
        const char* name;
        bool minimised;
        std::chrono::seconds idle;
        bool wiped;
    };
    const Case cases[] = {
        {"minimised", true, std::chrono::seconds(0), true},
        {"300 s idle", false, std::chrono::seconds(300), true},
        {"299 s idle", false, std::chrono::seconds(299), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state = BackupRecovery{};
        // The tests pass the current time to idle() themselves, so 300 s go by without waiting.
        // The cases at 299 and 300 pin the limit: the wipe happens at exactly 300.
        const Clock::time_point t0 = Clock::now();
        state.touched_at = t0;
        state.path->assign(backups().busy.string());
        state.old_password->assign(VAULT_PASSWORD);
        press("Preview backup");
        ASSERT_TRUE(state.job);
        // Filled in while the inspection runs, so the wipe has a typed password and a message to
        // clear besides the result still to come.
        state.new_password->assign(NEW_VAULT_PASSWORD);
        state.error = "an earlier refusal";
        // This frame calls idle() without drawing the screen, so the wipe is applied before
        // settle() draws and lets the result land.
        screen().frame([&](ui::Ui&) { state.idle(ctx(), c.minimised, t0 + c.idle); });
        ASSERT_TRUE(settle());
        if (c.wiped) {
            expect_wiped();
            EXPECT_FALSE(state.preview.has_value());
            EXPECT_EQ(error(), "");
        } else {
            // One second short of the limit nothing is lost: the typed password stays and the late
            // result becomes a preview.
            EXPECT_EQ(state.new_password->view(), NEW_VAULT_PASSWORD);
            EXPECT_TRUE(state.preview.has_value());
        }
    }
}

TEST_F(BackupScreen, DiscardDropsTheRunningInspection) {
    state.path->assign(backups().busy.string());
    state.old_password->assign(VAULT_PASSWORD);
    press("Preview backup");
    ASSERT_TRUE(state.job);
    // Pressed while the job is still there. The job is not gone at once; the flag marks its result
    // as unwanted, and settle() then waits for it to finish.
    press("Discard verification result");
    EXPECT_TRUE(state.discard);
    ASSERT_TRUE(settle());
    EXPECT_FALSE(state.preview.has_value());
    // A dropped result leaves no message either, as discarding was the user's choice and not a
    // failure.
    EXPECT_EQ(error(), "");
    draw();
    // Once the job has ended the form must offer the inspection again, or a discard would leave
    // the user stuck.
    EXPECT_NE(drawn().find_widget("Preview backup"), nullptr);
}

TEST_F(BackupScreen, BackDiscardsTheInputAndAsksToLeave) {
    state.path->assign("/somewhere.cvv");
    state.old_password->assign(VAULT_PASSWORD);
    press("Back — discard recovery input");
    // The screen does not leave by itself: it sets this flag for its caller. discard is set too,
    // even though no inspection was started here.
    EXPECT_TRUE(state.back);
    EXPECT_TRUE(state.discard);
    expect_wiped();
}

}  // namespace
