// App::construct on the data directories a user can have: what session,
// custody, onboarding and node start each gives, that construction writes
// nothing of its own, and the fixture App later screen tests build on.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "app_fixture.h"
#include "core/app/app.h"

namespace {

using namespace core;
using namespace core::test;

// Every file under the data directory with its bytes.
std::map<std::string, std::string> contents(const fs::path& dir) {
    // The map is keyed by path relative to the directory, so two snapshots compare equal only when
    // the same names hold the same bytes. A directory is stored as "(dir)", which makes a new
    // empty directory show up as a difference too.
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string name = fs::relative(e.path(), dir).string();
        files[name] = e.is_regular_file() ? read_text(e.path()) : std::string("(dir)");
    }
    return files;
}

// With no `vars` each lookup gives nullopt, so the machine's real environment cannot change a
// result. The thread count is fixed at four for the same reason, since a default checked below
// depends on it.
AppEnv quiet_env(std::map<std::string, std::string> vars = {}) {
    AppEnv env;
    env.env = [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
    env.hardware_threads = 4;
    return env;
}

using Construct = Screen;

TEST_F(Construct, EmptyDirectory) {
    DataDir d;
    // Taken once DataDir already exists, so its .corvantis-lock is part of the snapshot and does
    // not count as something App::construct wrote.
    const auto before = contents(d.dir);
    auto app = App::construct(ctx(), d.lock, DEVNET, quiet_env());
    EXPECT_EQ(contents(d.dir), before);  // not even a wallet lock
    EXPECT_EQ(d.listing(), ".corvantis-lock ");
    EXPECT_EQ(app->data_dir, d.dir);
    EXPECT_EQ(app->vault.custody, Custody::None);
    EXPECT_FALSE(app->wallet_error);
    ASSERT_TRUE(app->onboarding);
    EXPECT_TRUE(std::holds_alternative<Onboarding::Choose>(app->onboarding->state));
    EXPECT_EQ(app->node_starts, 0u);
    EXPECT_TRUE(app->sync_hold->load());
    EXPECT_EQ(app->view()->address, "(no wallet)");
    // Defaults of every preference.
    EXPECT_TRUE(app->reward_sound);
    EXPECT_FALSE(app->reduce_motion || app->prune || app->upnp || app->gpu_mining || app->close_to_tray ||
                 app->backup_acked);
    // quiet_env reports four hardware threads, and the default expected for them is three.
    // Changing the count there changes what belongs here.
    EXPECT_EQ(app->mining_threads, 3u);
    EXPECT_EQ(app->till_confirmations, 10u);
    EXPECT_EQ(app->proxy_text, "127.0.0.1:9050");
    EXPECT_EQ(app->vault.auto_lock, app::AutoLock::Leave);
    EXPECT_EQ(app->page, Page::Dashboard);
    EXPECT_EQ(app->fee_darks, 100'000u);
    EXPECT_TRUE(app->address_book.entries.empty());
}

TEST_F(Construct, LegacyWalletStartsTheNode) {
    DataDir d;
    d.legacy(2);
    // The preference files are written before construction because App::construct is what reads
    // them. Each holds a value that differs from the default checked in EmptyDirectory, so a file
    // that was ignored would fail the test.
    write_text(d.dir / "reward_sound", "0");
    write_text(d.dir / "prune", "yes");
    write_text(d.dir / "till-confirmations", "25");
    write_text(d.dir / "address_book.json", R"({"entries": [{"name": "Ann", "address": "cv1aa"}]})");
    const auto before = contents(d.dir);
    // The variable asks for 200 mining threads and the check below expects 64, so this covers the
    // upper cap and not just that the variable is read.
    auto app = App::construct(ctx(), d.lock, DEVNET, quiet_env({{"CV_MINING_THREADS", "200"}}));
    // Only the wallet library's own lock file, which every open writes.
    auto after = contents(d.dir);
    // erase returns the number of keys removed, so 1 proves that the lock file exists after
    // construction. The same erase on the earlier snapshot goes unchecked, because the file may or
    // may not have been there by then. What remains must match exactly.
    EXPECT_EQ(after.erase("core.seed.lock"), 1u);
    auto expected = before;
    expected.erase("core.seed.lock");
    EXPECT_EQ(after, expected);
    EXPECT_EQ(app->vault.custody, Custody::Legacy);
    EXPECT_FALSE(app->onboarding);
    EXPECT_FALSE(app->wallet_error);
    EXPECT_EQ(app->node_starts, 1u);
    EXPECT_FALSE(app->sync_hold->load());
    EXPECT_EQ(app->view()->outputs.size(), 2u);
    EXPECT_EQ(app->wallet->lock()->seed_path, (d.dir / "core.seed").string());
    EXPECT_FALSE(app->reward_sound);
    EXPECT_TRUE(app->prune);
    EXPECT_EQ(app->till_confirmations, 25u);
    EXPECT_EQ(app->mining_threads, 64u);
    EXPECT_EQ(app->address_book.entries.size(), 1u);
}

TEST_F(Construct, VaultSessions) {
    const struct {
        const char* what;
        std::function<void(const DataDir&)> arrange;
        Custody custody;
        bool committed;
        bool resume_words;  // onboarding asks for the original words
    } cases[] = {
        {"committed vault", [](const DataDir& d) { d.vault(); }, Custody::Locked, true, false},
        {"vault directory, nothing committed", [](const DataDir& d) { fs::create_directory(d.vault_dir()); },
         Custody::Uncommitted, false, true},
        // A seed file beside an uncommitted Vault is a migration, not a first run.
        {"uncommitted vault beside a seed",
         [](const DataDir& d) {
             // Differs from the case above by the seed file alone. Custody and `committed` stay
             // the same, and the seed is what turns the request for the original words off.
             fs::create_directory(d.vault_dir());
             write_text(d.dir / "core.seed", std::string(64, 'a'));
         },
         Custody::Uncommitted, false, false},
    };
    for (const auto& c : cases) {
        // A new directory for each case, so no vault or seed from one arrangement reaches the
        // next.
        DataDir d;
        c.arrange(d);
        auto app = App::construct(ctx(), d.lock, DEVNET, quiet_env());
        EXPECT_FALSE(app->wallet_error) << c.what << ": " << app->wallet_error.value_or("");
        EXPECT_EQ(app->vault.custody, c.custody) << c.what;
        EXPECT_EQ(app->vault.committed, c.committed) << c.what;
        EXPECT_EQ(app->node_starts, 0u) << c.what;  // not until unlocked
        EXPECT_TRUE(app->sync_hold->load()) << c.what;
        // Has to be an ASSERT, as onboarding is dereferenced below when words are expected. A
        // failure here ends the whole test, and the cases after it do not run.
        ASSERT_EQ(app->onboarding.has_value(), c.resume_words) << c.what;
        if (c.resume_words) {
            const core::Setup* s = app->onboarding->setup();
            ASSERT_NE(s, nullptr) << c.what;
            EXPECT_TRUE(s->resume_marker) << c.what;
            EXPECT_FALSE(s->generated) << c.what;
        }
    }
}

TEST_F(Construct, AWalletThatCannotOpenShowsItsErrorOnly) {
    DataDir d;
    // An outputs database with no core.seed beside it. Treating this as an empty directory would
    // offer a new wallet over the remains of an old one, so an error with no onboarding is
    // expected.
    write_text(d.dir / "core.seed.outputs.json", "{}");
    auto app = App::construct(ctx(), d.lock, DEVNET, quiet_env());
    ASSERT_TRUE(app->wallet_error);
    EXPECT_EQ(*app->wallet_error,
              "Wallet database exists but its seed is missing. Preserve the database and recover the original seed; "
              "no replacement seed was created.");
    EXPECT_EQ(app->vault.custody, Custody::None);
    EXPECT_FALSE(app->onboarding);
    EXPECT_EQ(app->node_starts, 0u);
    EXPECT_FALSE(fs::exists(d.dir / "core.seed"));  // no replacement seed
}

using Fixture = AppScreen;

TEST_F(Fixture, StatusViewAndCustodyAreTheTests) {
    node::StatusSnap s;
    s.tip_height = 1234;
    set_status(s);
    EXPECT_EQ(app->status->tip_height, 1234u);
    WalletView v;
    v.custody = Custody::Unlocked;
    v.address = "cv1test";
    v.scanned_to = 77;
    set_view(v);
    EXPECT_EQ(app->view()->address, "cv1test");
    EXPECT_EQ(app->vault.custody, Custody::Unlocked);
    // set_custody copies the current view and changes one field, so scanned_to must still be 77
    // afterwards.
    set_custody(Custody::Locked);
    EXPECT_EQ(app->view()->custody, Custody::Locked);
    EXPECT_EQ(app->view()->scanned_to, 77u);

    ASSERT_TRUE(app->node_ops.set_mining(true));
    EXPECT_TRUE(node.mining());
    // FakeNode counts a call before it looks at the refusal. The refused call is therefore number
    // two after set_mining, and it returns before storing its 8, so threads() stays 0.
    node.refuse("node state lock poisoned");
    auto r = app->node_ops.set_mining_threads(8);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "node state lock poisoned");
    node.accept();

    // A held call completes once released, on the thread that made it.
    node.hold();
    // Written by the caller thread and read here only after join, so it needs no lock of its own.
    bool done = false;
    std::thread caller([&] { done = app->node_ops.set_mining_threads(8).has_value(); });
    // Call number three is the held one. The loop waits until it has entered the fake, or gives up
    // after ten seconds so that a call that never arrives fails the test instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (node.calls() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // The held call waits inside enter(), ahead of the store, and the wait gives up the mutex,
    // which is why calls() and threads() can be read meanwhile.
    EXPECT_EQ(node.threads(), 0u);
    // Must come before join: otherwise join would block until the fake's own ten second limit let
    // the call through.
    node.release();
    caller.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(node.threads(), 8u);
}

}  // namespace
