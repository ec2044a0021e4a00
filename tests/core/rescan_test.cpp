// "Rescan from genesis": every refusal with its own text and the wallet
// file untouched, a rescan that rebuilds the wallet from its birth height,
// and one that gives way to a wallet changed while it ran, during which the
// wallet stays free for a lock or a payment.
#include <gtest/gtest.h>

#include <thread>

#include "core/app/app.h"
#include "core/pages/rescan_job.h"
#include "core/wallet_state/chain_scan.h"
#include "storage/datadir.h"
#include "sync_fixture.h"
#include "wallet_fixture.h"

namespace {

using namespace core;
using namespace core::test;
namespace ws = core::wallet_state;
using Clock = std::chrono::steady_clock;

// A plaintext wallet paid by every coinbase of the cached chain, opened in
// its data directory and scanned to the tip of a 30-block node.
struct Rig {
    DataDir data;
    std::shared_ptr<node::NodeState> node = node_state(cached_chain(30));
    app::SyncShared sh;

    Rig() {
        if (!storage::write_secret_file(data.dir / "core.seed", "0b" + std::string(62, '0') + "\n")) std::abort();
        auto w = wallet::Wallet::open_at(data.dir, DEVNET, "core.seed");
        if (!w) std::abort();
        WalletState state;
        state.seed_path = (data.dir / "core.seed").string();
        state.backend = std::move(*w);
        sh = shared_of(std::make_shared<WalletSession>(std::move(state)));
        WalletSession::Guard g = sh.wallet->lock();
        if (!ws::scan_without_relay(g.state(), *node, 1)) std::abort();
    }
    std::string file() const { return read_text(data.dir / "core.seed.outputs.json"); }
    template <class F>
    void change(F f) {
        WalletSession::Guard g = sh.wallet->lock();
        wallet::Wallet& w = **g->wallet();
        f(w);
        if (!w.save()) std::abort();
    }
};

TEST(Rescan, EveryRefusalHasItsOwnTextAndLeavesTheFileAsItWas) {
    struct Case {
        const char* name;
        std::function<void(Rig&)> arrange;
        std::string text;
    };
    auto pending = [](wallet::Wallet& w) {
        wallet::HistoryEntry e;
        e.direction = wallet::Direction::Received;
        e.txid = "ef";
        w.db.history.push_back(e);
    };
    const std::vector<Case> cases = {
        {"swap record",
         [](Rig& r) {
             r.change([](wallet::Wallet& w) {
                 wallet::swap_journal::Record rec;
                 rec.id = "s1";
                 rec.payload = "{}";
                 w.db.swap_journal.records.push_back(rec);
             });
         },
         std::string(views::RESCAN_SWAP_TEXT)},
        {"pending entry", [&](Rig& r) { r.change(pending); }, std::string(views::RESCAN_PENDING_TEXT)},
        {"reservation",
         [](Rig& r) { r.change([](wallet::Wallet& w) { w.db.reserved.push_back(std::string(64, 'c')); }); },
         std::string(views::RESCAN_RESERVED_TEXT)},
        {"loading",
         [](Rig& r) {
             node::PoisonLock l(r.node->mu);
             r.node->inner.loading = true;
         },
         std::string(ws::LOADING_TEXT)},
        {"pruned start",
         [](Rig& r) {
             node::PoisonLock l(r.node->mu);
             r.node->inner.chain = cached_chain(600);
             (void)r.node->inner.chain.prune_keep(500);
         },
         std::string(views::RESCAN_PRUNED_TEXT)},
        {"birth height above the tip", [](Rig& r) { r.change([](wallet::Wallet& w) { w.db.birth_height = 31; }); },
         std::string(views::RESCAN_NO_START_TEXT)},
        {"being secured", [](Rig& r) { r.sh.hold->store(true); }, std::string(views::RESCAN_SECURING_TEXT)},
    };
    for (const Case& c : cases) {
        Rig rig;
        c.arrange(rig);
        const std::string before = rig.file();
        auto r = views::rescan_wallet(rig.sh, *rig.node);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.text) << c.name;
        EXPECT_EQ(rig.file(), before) << c.name;
    }
}

TEST(Rescan, ASessionWithoutAUsableWalletIsRefusedWithItsCause) {
    DataDir d;
    d.vault();
    auto locked = WalletState::open_vault(d.lock, DEVNET);
    ASSERT_TRUE(locked) << locked.error().message;
    WalletState failed;
    failed.backend = Failed{"The wallet file is damaged."};
    struct Case {
        const char* name;
        WalletState state;
        std::string text;
    };
    std::vector<Case> cases;
    cases.push_back({"busy", WalletState{}, std::string(WALLET_BUSY_TEXT)});
    cases.push_back({"failed", std::move(failed), "The wallet file is damaged."});
    cases.push_back({"locked Vault", std::move(*locked), wallet::StoreError::of(wallet::VaultError::Locked).message()});
    const std::string envelope = read_text(d.envelope());
    auto node = node_state(cached_chain(5));
    for (Case& c : cases) {
        auto sh = shared_of(std::make_shared<WalletSession>(std::move(c.state)));
        auto r = views::rescan_wallet(sh, *node);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.text) << c.name;
    }
    EXPECT_EQ(read_text(d.envelope()), envelope);
}

TEST(Rescan, RebuildsTheWalletFromItsBirthHeight) {
    Rig rig;
    // A stale output that the chain does not hold goes with the reset.
    rig.change([](wallet::Wallet& w) { w.db.outputs.push_back(wallet_test::fake_output(9, 7, 3)); });
    auto r = views::rescan_wallet(rig.sh, *rig.node);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, 30u);
    auto w = rig.sh.wallet->lock();
    EXPECT_EQ((*w->wallet())->db.outputs.size(), 30u);
    EXPECT_EQ((*w->wallet())->db.scanned_to, 29u);
    // Saved by the plaintext wallet itself.
    EXPECT_NE(rig.file().find((*w->wallet())->db.scanned_tip), std::string::npos);
}

TEST(Rescan, AWalletChangedWhileItRanWinsAndStaysFreeMeanwhile) {
    Rig rig;
    const std::uint64_t before = rig.sh.wallet->latest()->version;
    std::optional<types::Result<std::uint32_t, std::string>> result;
    std::thread job;
    {
        // The node lock held: the rescan has its copy and waits to scan it.
        node::PoisonLock l(rig.node->mu);
        job = std::thread([&] { result = views::rescan_wallet(rig.sh, *rig.node); });
        const auto end = Clock::now() + std::chrono::seconds(20);
        while (rig.sh.wallet->latest()->version == before && Clock::now() < end) std::this_thread::yield();
        // Neither scan_lock nor the session waits for the rescan: a lock
        // or a payment made now goes ahead. (The copy's view is published
        // as its session hold ends, a moment before scan_lock is let go.)
        std::unique_lock<std::mutex> scan(*rig.sh.scan_lock, std::defer_lock);
        while (!scan.try_lock() && Clock::now() < end) std::this_thread::yield();
        EXPECT_TRUE(scan.owns_lock());
        WalletSession::Guard g(*rig.sh.wallet, std::try_to_lock);
        ASSERT_TRUE(g.owns());
        ASSERT_TRUE((*g->wallet())->add_invoice(invoice("order-8")));
    }
    job.join();
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error(), views::RESCAN_DISCARDED_TEXT);
    auto w = rig.sh.wallet->lock();
    EXPECT_EQ((*w->wallet())->db.invoices.size(), 1u);
    EXPECT_EQ((*w->wallet())->db.outputs.size(), 30u);
}

TEST(Rescan, TheJobReportsThroughTheSignalAndClearsItsFlags) {
    Rig rig;
    auto outcome = std::make_shared<views::RescanOutcome>();
    auto waker = std::make_shared<app::Waker>();
    rig.sh.rescan_running->store(true);  // as the button sets it
    std::thread(views::rescan_job, rig.sh, rig.node, outcome, waker).join();
    EXPECT_FALSE(rig.sh.rescan_running->load());
    EXPECT_FALSE(rig.sh.busy->load());
    EXPECT_TRUE(waker->take());
    {
        const std::lock_guard<std::mutex> g(rig.sh.signal->mu);
        EXPECT_EQ(rig.sh.signal->saved_outputs, 30u);
    }
    const std::lock_guard<std::mutex> g(outcome->mu);
    ASSERT_TRUE(outcome->value && *outcome->value);
    // While it runs a sync pass leaves the wallet alone.
    rig.sh.rescan_running->store(true);
    rig.change([](wallet::Wallet& w) { w.db.scanned_to = 3; });
    app::run_wallet_scan(rig.sh, *rig.node);
    EXPECT_EQ(rig.sh.wallet->latest()->scanned_to, 3u);
}

}  // namespace
