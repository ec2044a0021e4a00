// One wallet, several commands: the wallet is locked only while a command
// reads, changes and saves it, so a merchant following a wallet can make
// invoices on it, and a command meeting it held waits its turn.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "codec/json/read.h"
#include "codec/json/writer.h"
#include "consensus/block_json.h"
#include "wallet/devnet_chain.h"
#include "wallet/wallet.h"
#include "wallet_cli/chain_node.h"
#include "wallet_cli/cli_fixture.h"

namespace {

using wallet_cli_test::Captured;
using wallet_cli_test::FakeNode;
using wallet_cli_test::kSeedHex;
using wallet_cli_test::read_file;
using wallet_cli_test::reply;
using wallet_cli_test::run_wallet;
using wallet_cli_test::TempDir;
using wallet_cli_test::write_file;

// A request that does not parse gives an empty name, which matches none of the fake node's methods
// and so draws the "unknown method" reply.
std::string method_of(const std::string& request) {
    auto v = codec::json::parse_value(request);
    return v ? wallet_cli_test::method_of(*v) : std::string();
}

// A request with no params, no "from", or a "from" that is not an unsigned integer counts as 0,
// which asks for the chain from its first block.
std::uint64_t from_of(const std::string& request) {
    auto v = codec::json::parse_value(request);
    const codec::json::Value* p = v ? v->find("params") : nullptr;
    const codec::json::Value* f = p != nullptr ? p->find("from") : nullptr;
    return f != nullptr && f->kind() == codec::json::Kind::u64 ? f->as_u64() : 0;
}

// A gate the test opens once; waits are bounded.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    // Guarded by mu and never set back to false, so a wait that begins after release() returns at
    // once.
    bool open = false;
    void release() {
        const std::lock_guard<std::mutex> hold(mu);
        open = true;
        cv.notify_all();
    }
    // Returns false if 30 s pass without a release. The predicate covers spurious wakeups and a
    // release that came before the wait.
    bool wait() {
        std::unique_lock<std::mutex> hold(mu);
        return cv.wait_for(hold, std::chrono::seconds(30), [&] { return open; });
    }
};

TEST(WalletLock, FollowLeavesTheWalletFreeBetweenPasses) {
    TempDir t;
    write_file(t / "wallet.seed", kSeedHex);
    const std::string dir = t.path().string();
    const std::string address = wallet_cli_test::lines_of(run_wallet({"--datadir", dir, "address"}).out).at(0);
    wallet_test::Devnet chain;
    chain.mine_n(*crypto::Address::decode(address), 2);

    Gate subscribed;
    Gate announce;
    // The subscription answers one batch when the test says so, then ends.
    FakeNode node([&](const std::string& request) -> std::string {
        const std::string m = method_of(request);
        if (m == "status") return reply(R"({"pruned":false,"tip_height":)" + std::to_string(chain.tip()) + "}");
        if (m == "get_blocks") {
            const std::uint64_t from = from_of(request);
            // A page past the tip is empty, which tells the scanning wallet that it has caught up.
            if (from > chain.tip()) return reply("[]");
            return reply(codec::json::to_text(chain.from(from)));
        }
        if (m == "scan_subscribe") {
            // Opened from the node's handler, so the test learns that follow has reached its
            // subscription without guessing at a delay.
            subscribed.release();
            if (!announce.wait()) return "";
            return reply(R"({"heartbeat":false,"tip_height":)" + std::to_string(chain.tip()) + "}");
        }
        return reply("null", R"("unknown method")");
    });

    Captured followed;
    int follow_status = -1;
    std::thread follower([&] {
        follow_status =
            wallet_cli::run({"corvantis-wallet", "--datadir", dir, "--rpc", node.addr(), "follow"}, followed.console());
    });
    // Kept in a flag rather than asserted here: a failed ASSERT returns from the test, and
    // destroying the still joinable follower thread would terminate the program. The checks
    // therefore wait until after the join.
    const bool is_following = subscribed.wait();
    // While follow waits for the chain, the wallet is the merchant's.
    const auto invoice =
        is_following ? run_wallet({"--datadir", dir, "invoice", "--reference", "order-7"}) : wallet_cli_test::Ran{};
    // Mined before the gate opens, while the subscription handler is parked in announce.wait(), so
    // the tip it then reports already counts this block.
    chain.mine(*crypto::Address::decode(address));
    announce.release();
    follower.join();
    ASSERT_TRUE(is_following) << followed.err_text();
    EXPECT_EQ(invoice.status, 0) << invoice.err;
    // The waiting notice contains "is held by"; its absence shows that the invoice command did not
    // have to wait for follow.
    EXPECT_EQ(invoice.err.find("is held by"), std::string::npos) << invoice.err;
    EXPECT_EQ(follow_status, 0) << followed.err_text();

    // The pass after the invoice started from the file as the invoice left it.
    const wallet::WalletFile file = *wallet::WalletFile::deserialize(read_file(t / "wallet.seed.outputs.json"));
    ASSERT_EQ(file.invoices.size(), 1U);
    EXPECT_EQ(file.invoices[0].reference, "order-7");
    // The first two blocks are heights 0 and 1 and the announced one is height 2, so the scan ends
    // at 2 with three outputs, one per block.
    EXPECT_EQ(file.scanned_to, 2U);
    EXPECT_EQ(file.outputs.size(), 3U);
}

TEST(WalletLock, ACommandWaitsForTheHolderAndNamesIt) {
    TempDir t;
    ASSERT_EQ(run_wallet({"--datadir", t.path().string(), "init"}).status, 0);
    auto acquired = wallet::WalletLock::acquire(t.path(), "wallet.seed");
    ASSERT_TRUE(acquired);
    // Held in an optional so that reset() can release the lock in the middle of the test.
    std::optional<wallet::WalletLock> held(std::move(acquired).value());

    Captured balance;
    int status = -1;
    std::thread command([&] {
        status = wallet_cli::run({"corvantis-wallet", "--datadir", t.path().string(), "balance"}, balance.console());
    });
    // The holder and the waiting command are threads of one process, so the process named is the
    // test itself.
    const std::string waiting = (t / "wallet.seed.lock").string() + " is held by process " +
                                std::to_string(::getpid()) + "; waiting up to 10 s for it\n";
    // Polls for up to 10 s until the notice appears. Releasing the lock earlier could let the
    // command take it without ever waiting.
    for (int i = 0; i < 2000 && balance.err_text().empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    held.reset();
    command.join();
    EXPECT_EQ(balance.err_text(), waiting);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(balance.out_text().rfind("0.00000000 CORVA\n", 0), 0U) << balance.out_text();
}

TEST(WalletLock, AWaitThatRunsOutNamesTheHolder) {
    TempDir t;
    // Stays in scope to the end of the test, so the second acquire can only run out of time.
    auto held = wallet::WalletLock::acquire(t.path(), "wallet.seed");
    ASSERT_TRUE(held);
    std::vector<std::string> told;
    const wallet::LockWait wait{std::chrono::milliseconds(120), [&](const std::string& s) { told.push_back(s); }};
    auto second = wallet::WalletLock::acquire(t.path(), "wallet.seed", wait);
    ASSERT_FALSE(second);
    // One notice for the whole wait, not one for each attempt.
    EXPECT_EQ(told.size(), 1U);
    EXPECT_EQ(second.error().kind, wallet::WalletErrorKind::WalletInUse);
    EXPECT_EQ(second.error().message(), "Another program (process " + std::to_string(::getpid()) +
                                            ") is working in this wallet (" + (t / "wallet.seed.lock").string() +
                                            " is locked). Close it first; two programs saving one wallet would "
                                            "lose each other's updates.");
}

}  // namespace
