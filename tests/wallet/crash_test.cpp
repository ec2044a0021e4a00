// Saves killed at arbitrary moments: every reopen finds the last complete
// database and sets aside the temporary a kill left. Ctrl-C, SIGTERM and
// SIGHUP wait for the save under way to finish.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "wallet_fixture.h"

namespace {

using namespace wallet_test;
using wallet::Wallet;
namespace fs = std::filesystem;

constexpr auto DEVNET = types::NetworkId::Devnet;

// The child: open, then save a growing state until killed (bounded by
// count and time in case the parent never gets to it).
[[noreturn]] void save_forever(const fs::path& dir) {
    auto w = Wallet::open_at(dir, DEVNET, "wallet.seed");
    if (!w) ::_exit(3);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int i = 0; i < 1'000'000 && std::chrono::steady_clock::now() < deadline; ++i) {
        w->db.scanned_to += 1;
        w->db.outputs.push_back(fake_output(w->db.scanned_to, static_cast<std::uint8_t>(i), w->db.scanned_to));
        if (w->db.outputs.size() > 300) w->db.outputs.erase(w->db.outputs.begin());
        if (!w->save()) ::_exit(4);
    }
    ::_exit(0);
}

TEST(WalletCrash, SigkillDuringSavesLeavesAWholeDatabase) {
    TempDir tmp;
    { ASSERT_TRUE(Wallet::open_at(tmp.path(), DEVNET, "wallet.seed")); }
    std::uint64_t last = 0;
    int interrupted = 0;
    for (int round = 0; round < 12; ++round) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) save_forever(tmp.path());
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + 7 * round));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);

        // Whatever happened, the database is one complete state, never older.
        auto db = wallet::WalletFile::deserialize(read_text(tmp / "wallet.seed.outputs.json"));
        ASSERT_TRUE(db) << db.error().message();
        EXPECT_GE(db->scanned_to, last);
        last = db->scanned_to;

        // A temporary the kill left beside it is set aside by the open.
        const bool left = fs::exists(tmp / "wallet.seed.outputs.json.tmp");
        auto w = Wallet::open_at(tmp.path(), DEVNET, "wallet.seed");
        ASSERT_TRUE(w) << w.error().display();
        EXPECT_EQ(w->interrupted_save.has_value(), left);
        EXPECT_FALSE(fs::exists(tmp / "wallet.seed.outputs.json.tmp"));
        if (left) {
            ++interrupted;
            fs::remove(*w->interrupted_save);
        }
        ASSERT_TRUE(w) << w.error().display();
        EXPECT_EQ(w->db.scanned_to, last);
    }
    EXPECT_GT(last, 0u);
    RecordProperty("interrupted_saves", interrupted);
}

// A stop signal that arrives in the middle of a save (raised here from the
// write step) ends the program only once the save is complete; a kill at
// the same step leaves the temporary, which the next open sets aside.
TEST(WalletCrash, StopSignalsWaitForTheSaveUnderWay) {
    struct Case {
        int signal;
        bool saved;  // the new version reached the database
    };
    const std::vector<Case> cases = {{SIGINT, true}, {SIGTERM, true}, {SIGHUP, true}, {SIGKILL, false}};
    for (const Case& c : cases) {
        TempDir tmp;
        {
            auto w = Wallet::open_at(tmp.path(), DEVNET, "wallet.seed");
            ASSERT_TRUE(w);
            w->db.scanned_to = 1;
            ASSERT_TRUE(w->save());
        }
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            auto w = Wallet::open_at(tmp.path(), DEVNET, "wallet.seed");
            if (!w) ::_exit(3);
            w->db.scanned_to = 2;
            w->seam.before = [&](storage::FileStep step, const fs::path&) {
                if (step == storage::FileStep::Write) (void)::raise(c.signal);
                return 0;
            };
            (void)w->save();
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << c.signal << ": exited with " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), c.signal);
        EXPECT_EQ(fs::exists(tmp / "wallet.seed.outputs.json.tmp"), !c.saved) << c.signal;
        auto w = Wallet::open_at(tmp.path(), DEVNET, "wallet.seed");
        ASSERT_TRUE(w) << c.signal << ": " << w.error().display();
        EXPECT_EQ(w->db.scanned_to, c.saved ? 2u : 1u) << c.signal;
        EXPECT_EQ(w->interrupted_save.has_value(), !c.saved) << c.signal;
    }
}

// Two programs in one wallet: the second is refused while the first works
// in it, and gets in once the first has gone.
TEST(WalletLock, AnotherProcessIsKeptOutUntilTheHolderExits) {
    TempDir tmp;
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        auto w = Wallet::open_at(tmp.path(), DEVNET, "wallet.seed");
        const char ok = w ? '1' : '0';
        if (::write(ready[1], &ok, 1) != 1) ::_exit(5);
        char go = 0;
        // Ends when the parent writes or closes its end (also when it dies).
        [[maybe_unused]] ssize_t n = ::read(release[0], &go, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    // However the checks below end, the child is let go and reaped.
    struct Child {
        pid_t pid;
        int release;
        int ready;
        void finish() {
            if (release >= 0) ::close(release);
            release = -1;
            if (pid > 0) ::waitpid(pid, nullptr, 0);
            pid = -1;
        }
        ~Child() {
            finish();
            ::close(ready);
        }
    } child{pid, release[1], ready[0]};
    char ok = 0;
    ASSERT_EQ(::read(child.ready, &ok, 1), 1);
    ASSERT_EQ(ok, '1');
    auto refused = Wallet::open_at(tmp.path(), DEVNET, "wallet.seed");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, wallet::WalletErrorKind::WalletInUse);
    child.finish();
    EXPECT_TRUE(Wallet::open_at(tmp.path(), DEVNET, "wallet.seed"));
}

}  // namespace
