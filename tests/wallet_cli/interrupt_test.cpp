// The wallet program stopped in the middle of a rescan, at its first save:
// by Ctrl-C, which waits for the save under way, and by SIGKILL, which can
// leave the save's temporary. Either way the next command opens the wallet
// as last saved, and a temporary left behind is kept aside, never deleted.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "codec/json/writer.h"
#include "consensus/block_json.h"
#include "wallet/devnet_chain.h"
#include "wallet_cli/cli_fixture.h"

extern char** environ;

namespace {

using wallet_cli_test::FakeNode;
using wallet_cli_test::lines_of;
namespace fs = std::filesystem;
using wallet_cli_test::read_file;
using wallet_cli_test::reply;
using wallet_cli_test::run_wallet;
using wallet_cli_test::TempDir;
using wallet_cli_test::write_file;

const std::string kSeedHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

std::size_t set_aside_count(const fs::path& dir) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().filename().string().starts_with("wallet.seed.outputs.json.tmp.interrupted-")) ++n;
    }
    return n;
}

TEST(WalletInterrupted, RescanStoppedAtItsFirstSaveLeavesAnOpenableWallet) {
    TempDir t;
    write_file(t / "wallet.seed", kSeedHex);
    const std::string dir = t.path().string();
    const std::string address = lines_of(run_wallet({"--datadir", dir, "address"}).out).at(0);
    auto payout = crypto::Address::decode(address);
    ASSERT_TRUE(payout);
    wallet_test::Devnet chain;
    chain.mine_n(*payout, 40);

    // The whole chain fits one page from 0; the next page asked for is the
    // empty one past the tip, and from then on the program only discards its
    // scan state and saves, scans and saves.
    const std::string all = codec::json::to_text(chain.from(0));
    std::atomic<bool> fetched{false};
    FakeNode node([&](const std::string& r) {
        if (r.find("\"get_blocks\"") == std::string::npos) return reply("{}");
        if (r.find("\"from\":0,") != std::string::npos) return reply(all);
        fetched.store(true);
        return reply("[]");
    });
    ASSERT_EQ(run_wallet({"--datadir", dir, "--rpc", node.addr(), "sync"}).status, 0);

    const std::vector<std::string> args{CV_CORVANTIS_WALLET, "--datadir", dir, "--rpc", node.addr(), "rescan"};
    const fs::path log = t / "rescan.log";
    int stopped_by_signal = 0;
    int temporaries_left = 0;
    for (int round = 0; round < 100; ++round) {
        const int signal = round % 2 == 0 ? SIGINT : SIGKILL;
        fetched.store(false);
        const pid_t pid = test_process::spawn(args, environ, log, log);
        ASSERT_GT(pid, 0);
        // The signal lands a varying few hundred microseconds after the
        // last page, across the two saves.
        for (int i = 0; i < 20'000 && !fetched.load(); ++i) std::this_thread::sleep_for(std::chrono::microseconds(500));
        ASSERT_TRUE(fetched.load()) << read_file(log);
        std::this_thread::sleep_for(std::chrono::microseconds((round / 2) * 41 % 2'000));
        ::kill(pid, signal);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        if (WIFSIGNALED(status)) {
            EXPECT_EQ(WTERMSIG(status), signal);
            ++stopped_by_signal;
        } else {
            EXPECT_EQ(WEXITSTATUS(status), 0) << read_file(log);
        }

        const bool left = fs::exists(t / "wallet.seed.outputs.json.tmp");
        // Ctrl-C never leaves the temporary: the save finishes first.
        if (signal == SIGINT) EXPECT_FALSE(left) << "round " << round;
        temporaries_left += left ? 1 : 0;
        const std::size_t aside_before = set_aside_count(t.path());
        const auto opened = run_wallet({"--datadir", dir, "address"});
        ASSERT_EQ(opened.status, 0) << "round " << round << ": " << opened.err;
        EXPECT_EQ(opened.out, address + "\n");
        EXPECT_FALSE(fs::exists(t / "wallet.seed.outputs.json.tmp"));
        EXPECT_EQ(set_aside_count(t.path()), aside_before + (left ? 1 : 0));
        if (left) {
            EXPECT_EQ(opened.err.rfind("an interrupted save was moved aside as " + dir +
                                           "/wallet.seed.outputs.json.tmp.interrupted-",
                                       0),
                      0U)
                << opened.err;
            EXPECT_EQ(lines_of(opened.err).size(), 1U);
        } else {
            EXPECT_EQ(opened.err, "");
        }
    }
    // Whatever the rounds left, a last rescan finds every output again.
    const auto last = run_wallet({"--datadir", dir, "--rpc", node.addr(), "rescan"});
    ASSERT_EQ(last.status, 0) << last.err;
    EXPECT_EQ(lines_of(last.out).at(0), "rescanned from genesis, found 40 output(s)");
    RecordProperty("stopped_by_signal", stopped_by_signal);
    RecordProperty("temporaries_left", temporaries_left);
}

}  // namespace
