// The first-run setup job on the fixture App over an empty data directory:
// requests handed over as the setup panel hands them, run on the job slot
// and collected by the frame. Every refusal leaves the directory as it was
// and the onboarding in place; a success leaves a locked Vault, ends the
// onboarding and records the written backup.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "core/app/provision_job.h"
#include "core/theme/palette.h"
#include "vault_fixture.h"
#include "wallet/recovery.h"

namespace {

using namespace core;
using namespace core::test;
namespace fs = std::filesystem;

// The length comes from the buffer, so no terminating zero is needed. The words are separated by
// spaces, which the 23-word case below relies on.
std::string phrase_of(const wallet::Wallet& w) {
    const crypto::SecretBuffer words = w.keys.to_mnemonic();
    return std::string(reinterpret_cast<const char*>(words.data()), words.size());
}

// A wallet with one sent payment that is still pending and not withheld:
// the kind a restored state would broadcast again on its own.
wallet::Wallet with_pending_send() {
    // The output of 5000 funds the payment of 1000. The payee is a wallet from a different seed
    // number.
    wallet::Wallet w = wallet_test::memory_wallet(21, DEVNET);
    w.db.outputs.push_back(wallet_test::owned_output(w, 5'000));
    auto tx = w.create_payment(wallet_test::memory_wallet(22, DEVNET).address(), 1'000, 0, "");
    // Throws instead of using ASSERT, which needs a function returning void.
    if (!tx || !w.record_send_at(*tx, 1'000, "", 1)) throw std::runtime_error("send");
    return w;
}

// lstat describes a symbolic link itself and not its target. The mask drops the file type and
// keeps the permission bits, so a regular file's 0100600 becomes 0600. A path that cannot be read
// gives 0, which matches neither mode expected below.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Adds a fixed starting point to VaultApp, with the onboarding shown and no custody yet, and two
// helpers: submit runs a request to its end, and unlocked_address proves what was written by
// opening it.
class Provision : public VaultApp {
protected:
    void SetUp() override {
        VaultApp::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(app->onboarding.has_value());
        ASSERT_EQ(app->vault.custody, Custody::None);
    }
    // Hands a request over in a frame, as the setup screen does, and
    // collects the job's result.
    void submit(ProvisionRequest request) {
        // The request is moved out of the parameter, so each call needs a fresh one.
        screen().frame([&](ui::Ui&) { app->submit_provision(ctx(), std::move(request)); });
        ASSERT_TRUE(settle());
    }
    // Whether the committed Vault opens with this password, and its address.
    std::string unlocked_address(std::string_view password) {
        // Goes through the ordinary unlock job. An empty string means the password did not open
        // the Vault.
        app->vault.password.assign(password);
        run(VaultJob::Unlock);
        return app->vault.custody == Custody::Unlocked ? address() : std::string();
    }
};

TEST_F(Provision, RefusalsLeaveTheDirectoryAndTheOnboardingAsTheyWere) {
    const std::string words = phrase_of(wallet_test::memory_wallet(5, DEVNET));
    const std::string password = "a long enough password";
    const auto with_swap_record = [] {
        wallet::Wallet w = wallet_test::memory_wallet(23, DEVNET);
        w.db.swap_journal.records.emplace_back();
        w.db.swap_journal.records.back().id = "0123abcd-0000-4000-8000-00000000a002";
        return w;
    };
    struct Case {
        const char* name;
        // A function and not a stored request: submit consumes its argument by move, which a const
        // table could not allow. Each request is therefore made when its row runs.
        std::function<ProvisionRequest()> request;
        std::string message;
    };
    // Each row breaks one rule and is otherwise acceptable. For the 23 words, rfind(' ') finds the
    // last space and the cut there drops the final word.
    const Case cases[] = {
        {"short password", [&] { return ProvisionRequest::of_phrase("short", words); },
         std::string(wallet::message(wallet::VaultError::PasswordPolicy))},
        {"only spaces", [&] { return ProvisionRequest::of_phrase("              ", words); },
         std::string(wallet::message(wallet::VaultError::PasswordPolicy))},
        {"23 words", [&] { return ProvisionRequest::of_phrase(password, words.substr(0, words.rfind(' '))); },
         "That is 23 words. Recovery needs all 24, in the order you wrote them down."},
        {"another network's state",
         [&] { return ProvisionRequest::of_state(password, wallet_test::memory_wallet(6, types::NetworkId::Testnet)); },
         "This backup belongs to a different network."},
        {"a resendable payment", [&] { return ProvisionRequest::of_state(password, with_pending_send()); },
         "This restored state still holds payments that would be broadcast automatically. Nothing was written."},
        {"swap records", [&] { return ProvisionRequest::of_state(password, with_swap_record()); },
         "This backup contains swap recovery records. Dedicated chain reconciliation is required before "
         "restoration; the original backup was not changed."},
    };
    // Taken once for all rows. They share one App, so each refusal must also leave it ready for
    // the next request.
    const std::string before = data.listing();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        submit(c.request());
        EXPECT_EQ(message(), c.message);
        EXPECT_EQ(app->vault.custody, Custody::None);
        EXPECT_TRUE(app->onboarding.has_value());
        EXPECT_FALSE(app->backup_acked);
        EXPECT_EQ(data.listing(), before);
        EXPECT_TRUE(app->setup_available());
    }
}

TEST_F(Provision, LegacyFilesAreNeitherReplacedNorTouched) {
    // Files that appeared after the start (another program, a restore by
    // hand): the job looks again before it writes.
    data.legacy(2);
    // The contents are kept as well as the listing, so a rewrite under the same names would be
    // noticed.
    const std::string seed = read_text(data.dir / "core.seed");
    const std::string db = read_text(data.dir / "core.seed.outputs.json");
    const std::string before = data.listing();
    // The password and words are valid, as the next test shows, so only the files can be the
    // reason for the refusal.
    submit(ProvisionRequest::of_phrase("a long enough password", phrase_of(wallet_test::memory_wallet(5, DEVNET))));
    EXPECT_EQ(message(), "Wallet files already exist. Reopen Core to inspect them; nothing was replaced.");
    EXPECT_EQ(data.listing(), before);
    EXPECT_EQ(read_text(data.dir / "core.seed"), seed);
    EXPECT_EQ(read_text(data.dir / "core.seed.outputs.json"), db);
    EXPECT_TRUE(app->onboarding.has_value());
}

TEST_F(Provision, WordsBecomeALockedVaultAndTheOnboardingEnds) {
    const wallet::Wallet source = wallet_test::memory_wallet(5, DEVNET);
    // Cleared first, so that finding it set afterwards shows that the setup put the hold in place.
    app->sync_hold->store(false);
    submit(ProvisionRequest::of_phrase("a long enough password", phrase_of(source)));
    EXPECT_EQ(message(), "");
    EXPECT_EQ(app->vault.custody, Custody::Locked);
    EXPECT_TRUE(app->vault.committed);
    EXPECT_FALSE(app->vault.lock_pending);
    EXPECT_FALSE(app->onboarding.has_value());
    EXPECT_TRUE(app->sync_hold->load());
    EXPECT_EQ(app->node_starts, 0u);  // the node waits for the unlock
    EXPECT_TRUE(app->backup_acked);
    // The acknowledgement is checked both in memory and on disk.
    EXPECT_EQ(read_text(data.dir / "backup_acked"), "1");

    EXPECT_EQ(mode_of(data.vault_dir()), 0700u);
    EXPECT_EQ(mode_of(data.envelope()), 0600u);
    const std::string envelope = read_text(data.envelope());
    ASSERT_GT(envelope.size(), 15u);
    // The explicit length is needed because the expected bytes contain zeros: built from the
    // literal alone, the string would end after the 7 letters. Those letters and the 8 bytes after
    // them make 15.
    EXPECT_EQ(envelope.substr(0, 15), std::string("CVVAULT\0\x01\x01\x02\x08\0\0\0", 15));
    // After the setup the seed path holds a fixed marker and not a seed.
    EXPECT_EQ(read_text(data.dir / "core.seed"), std::string(wallet::vault_store::TOMBSTONE));

    // Opening the Vault and comparing addresses shows that it holds the wallet those words stand
    // for.
    EXPECT_EQ(unlocked_address("a long enough password"), source.address_string());
}

TEST_F(Provision, ARestoredStateComesAcrossWithItsHistory) {
    wallet::Wallet source = with_pending_send();
    // The same state without this flag is refused in the table above as "a resendable payment".
    for (wallet::HistoryEntry& e : source.db.history) e.quarantined = true;  // as the preview withholds them
    source.db.scanned_to = 77;
    // Read before the wallet is moved into the request.
    const std::string expected = source.address_string();
    submit(ProvisionRequest::of_state("a long enough password", std::move(source)));
    EXPECT_EQ(message(), "");
    // Fatal, because the history read below needs an unlocked wallet.
    ASSERT_EQ(unlocked_address("a long enough password"), expected);
    WalletSession::Guard g = app->wallet->lock();
    EXPECT_EQ(g->scanned_to(), 77u);
    ASSERT_EQ(g->history().size(), 1u);
    // The payment must still be withheld after the unlock, or it could be broadcast again.
    EXPECT_TRUE(g->history()[0].quarantined);
}

TEST_F(Provision, TwoQuickRequestsStartOneJob) {
    const std::string words = phrase_of(wallet_test::memory_wallet(5, DEVNET));
    // Both requests go in within one frame, before the first job's result can be collected. The
    // slot must count as taken as soon as the first call returns.
    screen().frame([&](ui::Ui&) {
        app->submit_provision(ctx(), ProvisionRequest::of_phrase("the first long password", words));
        EXPECT_FALSE(app->setup_available());
        app->submit_provision(ctx(), ProvisionRequest::of_phrase("the second long password", words));
    });
    ASSERT_TRUE(settle());
    // A second job would have found the Vault made and said so.
    EXPECT_EQ(message(), "");
    EXPECT_EQ(app->vault.custody, Custody::Locked);
    // The dropped password is tried first. unlocked_address judges by the custody it finds
    // afterwards, so an earlier successful unlock could hide a wrong password.
    EXPECT_EQ(unlocked_address("the second long password"), "");
    EXPECT_EQ(unlocked_address("the first long password"), wallet_test::memory_wallet(5, DEVNET).address_string());
}

TEST_F(Provision, AFailedWriteLeavesTheStoreLockedAndSetupAvailable) {
    // The hook is asked before a file step and answers with an errno value: EIO makes a rename
    // fail, and 0 lets the other steps go on.
    app->vault.seam.before = [](storage::FileStep step, const fs::path&) {
        return step == storage::FileStep::Rename ? EIO : 0;
    };
    submit(ProvisionRequest::of_phrase("a long enough password", phrase_of(wallet_test::memory_wallet(5, DEVNET))));
    // Only the presence of a message is required here, not its wording.
    EXPECT_NE(message(), "");
    EXPECT_NE(app->vault.custody, Custody::Unlocked);
    EXPECT_FALSE(app->vault.committed);
    EXPECT_TRUE(app->onboarding.has_value());
    EXPECT_FALSE(app->backup_acked);
    EXPECT_TRUE(app->setup_available());
    {
        // The guard has a block of its own, so the session lock is released before the second
        // submit, whose job needs the session.
        WalletSession::Guard g = app->wallet->lock();
        const auto* store = std::get_if<wallet::VaultStore>(&g->backend);
        ASSERT_NE(store, nullptr);
        // Holds both when the store has no vault and when it has one that is still locked.
        EXPECT_FALSE(store->vault && store->vault->is_unlocked());
    }
    // The same words again, once the disk behaves, go through.
    app->vault.seam.before = nullptr;
    submit(ProvisionRequest::of_phrase("a long enough password", phrase_of(wallet_test::memory_wallet(5, DEVNET))));
    EXPECT_EQ(message(), "");
    EXPECT_EQ(app->vault.custody, Custody::Locked);
}

TEST_F(Provision, TheFrameLoopDrawsTheSetupScreenWithTheLastMessage) {
    // Runs the App's complete update, whereas submit draws a frame that only hands over the
    // request.
    const auto frame = [&] { screen().frame([&](ui::Ui&) { app->update(ctx(), FrameInput{}); }); };
    frame();
    EXPECT_EQ(app->shown, Shown::Onboarding);
    const ui::DrawnText* network = drawn().find_text("devnet");
    ASSERT_NE(network, nullptr);
    for (const char* badge : {"Nothing is written until your words are confirmed", "2.0.1"}) {
        const ui::DrawnText* t = drawn().find_text(badge);
        ASSERT_NE(t, nullptr) << badge;
        EXPECT_EQ(t->colour, Palette::DISABLED) << badge;
    }
    // The notice must be absent, since the fixture holds the directory lock.
    EXPECT_EQ(drawn().find_text("Encrypted setup is not available on this platform or without the wallet directory "
                                "lock. No plaintext wallet will be created."),
              nullptr);

    // A refusal comes back to this screen, in the danger colour.
    submit(ProvisionRequest::of_phrase("short", phrase_of(wallet_test::memory_wallet(5, DEVNET))));
    // The message is drawn by the next full frame after the job has been collected.
    frame();
    EXPECT_EQ(app->shown, Shown::Onboarding);
    const ui::DrawnText* refusal = drawn().find_text(std::string(wallet::message(wallet::VaultError::PasswordPolicy)));
    ASSERT_NE(refusal, nullptr);
    EXPECT_EQ(refusal->colour, Palette::DANGER);
}

TEST_F(Provision, WithoutTheDirectoryLockNothingStarts) {
    app->lock.reset();
    EXPECT_FALSE(app->setup_available());
    // The request is made although setup is reported unavailable, because submit_provision itself
    // has to refuse it. There is no settle(), as no job may have started.
    screen().frame([&](ui::Ui&) {
        app->submit_provision(ctx(), ProvisionRequest::of_phrase("a long enough password",
                                                                 phrase_of(wallet_test::memory_wallet(5, DEVNET))));
    });
    EXPECT_FALSE(app->vault.job);
    EXPECT_FALSE(app->vault.busy);
    EXPECT_EQ(message(), "Encrypted setup requires a supported platform and the wallet directory lock.");
    EXPECT_FALSE(fs::exists(data.vault_dir()));
}

// The rows that need a session the start-up never leaves: run on the job
// body directly.
TEST(ProvisionJob, ExistingWalletsAndAMissingDirectoryAreRefused) {
    // The words and the password are valid throughout, so each refusal comes from the session or
    // the lock in its row.
    const std::string words = phrase_of(wallet_test::memory_wallet(5, DEVNET));
    DataDir here;
    DataDir elsewhere;
    // Only this directory gets a Vault. `here` must still have none at the end.
    elsewhere.vault();
    struct Case {
        const char* name;
        std::function<WalletState()> session;
        // Whether the job is given the lock of `here`. In the last row that lock and the store
        // belong to two different directories.
        bool lock;
        std::string message;
    };
    const Case cases[] = {
        {"no directory lock", [] { return WalletState{}; }, false, "Missing wallet directory"},
        {"a plaintext wallet",
         [&] {
             WalletState s;
             s.seed_path = (here.dir / "core.seed").string();
             s.backend = wallet_test::memory_wallet(9, DEVNET);
             return s;
         },
         true, "An existing wallet cannot be replaced by onboarding."},
        {"a failed session",
         [] {
             return WalletState{"", Failed{"bad"}};
         },
         true, "An existing wallet cannot be replaced by onboarding."},
        {"a store of another directory",
         [&] {
             auto s = WalletState::open_vault(elsewhere.lock, DEVNET);
             if (!s) throw std::runtime_error(s.error().detail);
             return std::move(*s);
         },
         true, "Vault belongs to a different wallet directory."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WalletState taken = c.session();
        // Custody and path are noted before the state is moved into the session, to compare with
        // what comes back.
        const Custody custody = taken.custody();
        const std::string path = taken.seed_path;
        ProvisionShared shared;
        shared.wallet = std::make_shared<WalletSession>(std::move(taken));
        if (c.lock) shared.lock = here.lock;
        shared.network = DEVNET;
        // Called directly on the test's thread, so the result is there at once and needs no frame
        // to collect it.
        JobResult r = run_provision(ProvisionRequest::of_phrase("a long enough password", words), shared);
        EXPECT_EQ(r.message.value_or(""), c.message);
        // A refused job must still return the session it took, or the App would be left without
        // its wallet.
        ASSERT_TRUE(r.session.has_value());
        EXPECT_EQ(r.session->custody(), custody);  // handed back as taken
        EXPECT_EQ(r.session->seed_path, path);
    }
    EXPECT_FALSE(fs::exists(here.vault_dir()));
}

}  // namespace
