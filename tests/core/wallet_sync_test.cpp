// The wallet against the embedded node's chain: the paged scan and its
// starts, the optimistic adoption that gives way to a payment made during a
// page, reconciliation after a branch change, the release of pending sends
// the chain can never confirm, and the worker thread around the pass.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../consensus/pool_fixture.h"
#include "codec/json/writer.h"
#include "codec/records/records.h"
#include "core/app/app.h"
#include "core/app/sync_worker.h"
#include "core/wallet_state/chain_scan.h"
#include "sync_fixture.h"
#include "wallet/devnet_chain.h"
#include "wallet/wallet_fixture.h"

namespace {

using namespace core;
using namespace core::test;
namespace ws = core::wallet_state;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using storage_test::write_text;

// Holds a session together with the shared state a pass needs, and reads results the way another
// thread would: reports through the signal's mutex, progress through the published view.
struct Shared {
    std::shared_ptr<WalletSession> wallet;
    std::shared_ptr<SyncSignal> signal = std::make_shared<SyncSignal>();
    app::SyncShared sh;

    explicit Shared(std::shared_ptr<WalletSession> w) : wallet(std::move(w)) {
        // The member is used because the parameter is already moved from. The signal is then taken
        // from the shared state, so that saved() and message() read the object the pass writes to.
        sh = shared_of(wallet);
        signal = sh.signal;
    }
    std::optional<std::uint64_t> saved() {
        // The worker may write from its own thread, so the value is copied out under the mutex. An
        // empty optional means nothing has been reported.
        const std::lock_guard<std::mutex> g(signal->mu);
        return signal->saved_outputs;
    }
    std::optional<std::string> message() {
        const std::lock_guard<std::mutex> g(signal->mu);
        return signal->message;
    }
    // Read from the view and not through a guard, so polling does not hold up a pass that has the
    // session locked.
    std::uint64_t scanned_to() { return wallet->latest()->scanned_to; }
};

// Copies a wallet by exporting its state and importing it again. The import reads from the
// exported buffer through a view, so the buffer must live until the import returns; a failed
// import throws and ends the test.
wallet::Wallet clone(const wallet::Wallet& w) {
    const crypto::SecretBuffer text = w.export_state();
    auto copy =
        wallet::Wallet::import_own_state(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
    if (!copy) throw std::runtime_error(copy.error().display());
    return std::move(*copy);
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = Clock::now() + limit;
    // The condition is tested before the deadline, so one that already holds succeeds under any
    // limit. It runs on the calling thread about every 2 ms, and on a timeout the caller gets
    // false and decides what that means.
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// --- the paged scan ----------------------------------------------------------

TEST(WalletScan, AFreshWalletOnAFiveThousandBlockChainScansInPagesThatRescanTheirAnchor) {
    auto node = node_state(cached_chain(5000));
    auto session = cached_chain_session();
    // The guard is kept for the whole test because the scan works directly on the state behind it.
    WalletSession::Guard g = session->lock();
    // Each page after the first starts at the block the last one ended on.
    for (const std::uint64_t end : {1023u, 2046u, 3069u, 4092u}) {
        auto r = ws::scan_without_relay(g.state(), *node, 1);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_TRUE(r->more);
        // A page covers 1024 blocks, heights 0 to 1023 first. The next one starts at 1023 again
        // and so ends at 2046, and the last one runs from 4092 to the tip at 4999.
        EXPECT_EQ(g->scanned_to(), end);
    }
    auto last = ws::scan_without_relay(g.state(), *node, 1);
    ASSERT_TRUE(last) << last.error().message;
    EXPECT_FALSE(last->more);
    EXPECT_EQ(g->scanned_to(), 4999u);
    // One output per block. The four anchor blocks are scanned twice, and a scan that did not
    // recognise their outputs would end with 5004.
    EXPECT_EQ((*g->wallet())->db.outputs.size(), 5000u);
}

TEST(WalletScan, OnePassScansTheWholeChainAndReportsOnce) {
    auto node = node_state(cached_chain(5000));
    Shared s(cached_chain_session());
    app::run_wallet_scan(s.sh, *node);
    EXPECT_EQ(s.message(), std::nullopt);
    // The test above needs five pages for this chain; the pass goes through them by itself and
    // leaves one total, not a page's share.
    EXPECT_EQ(s.saved(), 5000u);
    EXPECT_EQ(s.scanned_to(), 4999u);
    // The busy flag has to be down again after the pass.
    EXPECT_FALSE(s.sh.busy->load());
}

TEST(WalletScan, StartRules) {
    auto node = node_state(cached_chain(40));
    struct Case {
        const char* name;
        std::uint64_t birth;
        std::uint64_t scanned;
        bool history;  // an owned output
        bool anchor;
        std::optional<std::string> error;
        // Checked for refused rows too: a refusal must leave the scanned height where it was, as
        // with 70 in the last row.
        std::uint64_t scanned_after;
    };
    // Forty blocks put the tip at height 39. A wallet born at 90 has nothing to scan and succeeds
    // without moving, but one with history that claims height 70 is refused, since the chain it
    // saw is not there. Without an anchor the saved height 30 is not relied on and the scan starts
    // over from 5.
    const std::vector<Case> cases = {
        {"fresh", 0, 0, false, false, std::nullopt, 39},
        {"born above the tip", 90, 90, false, false, std::nullopt, 90},
        {"history without an anchor, from the birth height", 5, 30, true, false, std::nullopt, 39},
        {"history above the tip", 0, 70, true, true,
         "The wallet already scanned height 70, but the node's current chain ends at 39. This is not a completed "
         "scan. Wait for the node to catch up, or review the changed chain before rescanning.",
         70},
    };
    for (const Case& c : cases) {
        auto session = cached_chain_session(c.birth);
        WalletSession::Guard g = session->lock();
        // Refers to the wallet inside the session, so the values set here are the scan's starting
        // point and the check at the end of the loop reads its result.
        wallet::Wallet& w = **g->wallet();
        w.db.scanned_to = c.scanned;
        if (c.history) w.db.outputs.push_back(wallet_test::fake_output(5, 1, c.birth));
        if (c.anchor) w.db.scanned_tip = std::string(64, 'a');
        auto r = ws::scan_without_relay(g.state(), *node, 3);
        if (c.error) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().message, *c.error);
        } else {
            ASSERT_TRUE(r) << c.name << ": " << r.error().message;
            EXPECT_FALSE(r->more) << c.name;
        }
        EXPECT_EQ(w.db.scanned_to, c.scanned_after) << c.name;
    }
}

TEST(WalletScan, RefusesWhileLoadingAndBelowPrunedBodies) {
    auto node = node_state(cached_chain(700));
    auto session = cached_chain_session();
    WalletSession::Guard g = session->lock();
    {
        // The block ends before the scan starts, because the scan takes the node lock itself and
        // would otherwise wait on its own thread.
        node::PoisonLock l(node->mu);
        node->inner.loading = true;
    }
    auto r = ws::scan_without_relay(g.state(), *node, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, ws::LOADING_TEXT);
    {
        node::PoisonLock l(node->mu);
        node->inner.loading = false;
        // The last 500 of 700 blocks keep their bodies, so a wallet at height 3 would have to
        // continue below the first one that is left.
        ASSERT_TRUE(node->inner.chain.prune_keep(500));
    }
    // Below the first body only a checkpoint's scan archive could serve,
    // and never a wallet with history.
    (*g->wallet())->db.scanned_to = 3;
    (*g->wallet())->db.scanned_tip = std::string(64, 'a');
    r = ws::scan_without_relay(g.state(), *node, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "existing wallet history cannot be reconstructed from pruned bodies; use an archive node");
    // The refusal must leave the wallet's position alone, so the same wallet can still be scanned
    // against a node that has the bodies.
    EXPECT_EQ((*g->wallet())->db.scanned_to, 3u);
}

TEST(WalletScan, BelowThePrunedBodiesTheScanArchiveIsLookedAtFirst) {
    storage_test::TempDir tmp;
    const fs::path v3 = tmp.path() / "checkpoint-wallet-v3.bin";
    const fs::path v2 = tmp.path() / "checkpoint-wallet-v2.json";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string text;
    };
    // The two file names are checked before any content is read. Both present is an error rather
    // than a preference, a missing archive is reported under the older name, and an empty file
    // gets the same text as an oversized one because both fall outside the allowed size.
    const std::vector<Case> cases = {
        {"neither", [] {}, v2.string() + ": No such file or directory"},
        {"both", [&] { write_text(v3, "x"), write_text(v2, "x"); }, "ambiguous current and legacy scan archives"},
        {"empty", [&] { write_text(v3, ""); }, "checkpoint scan archive exceeds its bounded size"},
        {"over 512 MiB",
         [&] {
             write_text(v2, "");
             // One byte over the limit is the smallest size that must be refused, and extending
             // the file this way does not write its 512 MiB.
             fs::resize_file(v2, ws::ARCHIVE_MAX_BYTES + 1);  // sparse
         },
         "checkpoint scan archive exceeds its bounded size"},
        {"a directory", [&] { fs::create_directory(v3); }, "checkpoint scan archive is not a regular file"},
        {"a link",
         [&] {
             write_text(tmp.path() / "elsewhere", "x");
             // The target is a regular file, so the refusal shows that the link itself is examined
             // and not what it points to.
             fs::create_symlink(tmp.path() / "elsewhere", v3);
         },
         "checkpoint scan archive is not a regular file"},
    };
    for (const Case& c : cases) {
        // The directory outlives the rows, so it is emptied first; a file left from an earlier row
        // could turn the next one into the "both" case.
        for (const auto& e : fs::directory_iterator(tmp.path())) fs::remove_all(e.path());
        c.arrange();
        auto node = node_state(cached_chain(700));
        {
            node::PoisonLock l(node->mu);
            ASSERT_TRUE(node->inner.chain.prune_keep(500));
            // The archive is looked for in the node's data directory, which is pointed at the
            // temporary one.
            node->inner.datadir = tmp.path();
        }
        auto session = cached_chain_session();
        WalletSession::Guard g = session->lock();
        auto r = ws::scan_without_relay(g.state(), *node, 1);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message, c.text) << c.name;
        // A refused archive must not leave a half-changed wallet: it still counts as fresh and can
        // be scanned from the start.
        EXPECT_TRUE((*g->wallet())->is_fresh()) << c.name;
    }
}

// --- the pass ----------------------------------------------------------------

TEST(SyncPass, AHeldOrRescanningWalletIsLeftAlone) {
    auto node = node_state(cached_chain(10));
    for (const bool rescan : {false, true}) {
        // A new session and new flags for each round, so one round raises the hold flag alone and
        // the other the rescan flag alone.
        Shared s(cached_chain_session());
        (rescan ? s.sh.rescan_running : s.sh.hold)->store(true);
        app::run_wallet_scan(s.sh, *node);
        EXPECT_FALSE(s.sh.busy->load());
        // Neither a count nor a message: a pass that steps aside is not an error and must not look
        // like a finished scan.
        EXPECT_EQ(s.saved(), std::nullopt);
        EXPECT_EQ(s.message(), std::nullopt);
        EXPECT_EQ(s.scanned_to(), 0u);
    }
}

TEST(SyncPass, ALockedOrLoadingNodeEndsThePassWithItsText) {
    auto node = node_state(cached_chain(10));
    {
        // This state holds no wallet at all, yet the pass reports it with the same text as a
        // locked one.
        Shared s(std::make_shared<WalletSession>(WalletState{}));
        app::run_wallet_scan(s.sh, *node);
        EXPECT_EQ(s.message(), "Wallet is locked.");
    }
    {
        node::PoisonLock l(node->mu);
        node->inner.loading = true;
    }
    Shared s(cached_chain_session());
    app::run_wallet_scan(s.sh, *node);
    EXPECT_EQ(s.message(), "Verifying the saved blockchain…");
    EXPECT_EQ(s.scanned_to(), 0u);
}

TEST(SyncPass, APaymentMadeDuringAPageRestartsTheCycleFromTheChangedWallet) {
    auto node = node_state(cached_chain(300));
    Shared s(cached_chain_session());
    const std::uint64_t before = s.wallet->latest()->version;
    // Declared outside the block so that the join comes after the node lock is released; joining
    // inside would wait for a pass that is itself waiting for that lock.
    std::thread pass;
    {
        // The node lock held: the pass copies the wallet, then waits on the
        // node before it can scan.
        node::PoisonLock l(node->mu);
        pass = std::thread([&] { app::run_wallet_scan(s.sh, *node); });
        // A newer view means the pass has had the session and let it go again, so its copy
        // predates the invoice added next.
        ASSERT_TRUE(eventually([&] { return s.wallet->latest()->version > before; }));
        // This succeeds while the pass is stuck on the node, which shows that it does not keep the
        // session locked while it waits.
        WalletSession::Guard g = s.wallet->lock();
        ASSERT_TRUE((*g->wallet())->add_invoice(invoice("order-7")));
    }
    pass.join();
    EXPECT_EQ(s.message(), std::nullopt);
    EXPECT_EQ(s.saved(), 300u);  // the discarded cycle's count is not added
    WalletSession::Guard g = s.wallet->lock();
    const wallet::Wallet& w = **g->wallet();
    EXPECT_EQ(w.db.scanned_to, 299u);
    // The change and the scan both.
    EXPECT_EQ(w.db.invoices.size(), 1u);
    // Adopting the page as it was would lose the invoice, and dropping it without a new cycle
    // would leave no outputs; having both needs the restart.
    EXPECT_EQ(w.db.outputs.size(), 300u);
}

// Two branches from a common start: one that pays `w` and one that does not.
struct Fork {
    wallet_test::Devnet a;
    wallet_test::Devnet b;
    Fork(const wallet::Wallet& w, std::size_t common, std::size_t a_more, std::size_t b_more) {
        a.mine_n(w.address(), common);
        // The copy is taken after the common blocks, so both branches share those exactly and
        // differ from there on.
        b = a;
        a.mine_n(w.address(), a_more);
        // These blocks pay another wallet, so the scanned one can gain nothing from this branch.
        b.mine_n(consensus::testing::wallet(40).address(), b_more);
    }
};

TEST(SyncPass, ABranchChangeBelowTheAnchorIsReconciledWithoutRelay) {
    struct Case {
        const char* name;
        std::size_t b_more;  // blocks of the other branch after the common two
        // The first branch ends at height 3. With three more blocks the other ends at 4 and is
        // scanned to there; with none it ends at 1, and the wallet goes back to that height.
        std::uint64_t scanned_after;
    };
    // A longer branch moves the block at the anchor: rescan. A shorter one
    // ends below it: rebase.
    for (const Case c : {Case{"moved", 3, 4}, Case{"shorter", 0, 1}}) {
        wallet::Wallet w = wallet_test::memory_wallet(21);
        // The fork needs the wallet's address, so it is built before the wallet is moved into the
        // session.
        Fork fork(w, 2, 2, c.b_more);
        auto node = node_state(fork.a.chain);
        Shared s(session_of(std::move(w)));
        app::run_wallet_scan(s.sh, *node);
        ASSERT_EQ(s.saved(), 4u) << c.name;
        // The first pass runs on an unchanged chain, so the single count expected later belongs to
        // the branch change.
        EXPECT_EQ(s.sh.reconcile_count->load(), 0u);
        {
            node::PoisonLock l(node->mu);
            // The chain is exchanged between two passes, so the second one finds a different
            // block, or none, at the height where the first ended.
            node->inner.chain = fork.b.chain;
        }
        app::run_wallet_scan(s.sh, *node);
        EXPECT_EQ(s.message(), std::nullopt) << c.name << ": " << s.message().value_or("");
        EXPECT_EQ(s.sh.reconcile_count->load(), 1u) << c.name;
        WalletSession::Guard g = s.wallet->lock();
        const wallet::Wallet& after = **g->wallet();
        EXPECT_EQ(after.db.scanned_to, c.scanned_after) << c.name;
        // The two outputs from the common blocks stay, and the two from the abandoned branch must
        // be gone.
        EXPECT_EQ(after.db.outputs.size(), 2u) << c.name;
    }
}

// --- releasing pending sends -------------------------------------------------

TEST(PendingSends, OnlyOldSendsTheChainCanNeverConfirmAreReleased) {
    wallet::Wallet w = wallet_test::memory_wallet(22);
    wallet_test::Devnet d;
    d.mine_n(w.address(), 3);
    // The wallet is brought to the tip first, since nothing is released for a wallet that is
    // behind the chain.
    ASSERT_TRUE(w.scan_blocks(d.from(0)));
    const wallet::Bytes32 present = w.db.outputs.at(0).commit;
    wallet::Bytes32 gone{};
    gone.fill(0x42);
    // The time is passed in and fixed, so the ages in the table are exact to the second.
    constexpr std::uint64_t NOW = 1'800'000'000;
    struct Case {
        const char* name;
        std::uint64_t age;
        std::string memo;
        wallet::Bytes32 input;
        bool released;
    };
    // The limit includes its own value: 600 seconds is released and 599 is not. The swap memo
    // keeps a send even at ten times that age, and a send whose inputs exist but which has no
    // saved transaction stays, because nothing proves it impossible.
    const std::vector<Case> cases = {
        {"an input is gone, 601 s old", 601, "", gone, true},
        {"an input is gone, 600 s old", 600, "", gone, true},
        {"an input is gone, 599 s old", 599, "", gone, false},
        {"a swap lock", 6000, "swap-lock", gone, false},
        {"every input exists, no saved transaction", 6000, "", present, false},
    };
    for (const Case& c : cases) {
        // Each row works on its own copy, because a release marks the history entry as failed.
        wallet::Wallet copy = clone(w);
        wallet::HistoryEntry e;
        e.direction = wallet::Direction::Sent;
        e.txid = "ab";
        e.memo = c.memo;
        e.timestamp = NOW - c.age;
        e.spent_commits = {c.input};
        copy.db.history.push_back(e);
        auto node = node_state(d.chain);
        WalletState state;
        state.backend = std::move(copy);
        auto n = ws::release_impossible_sends(state, *node, NOW);
        ASSERT_TRUE(n) << c.name << ": " << n.error().message;
        EXPECT_EQ(*n, c.released ? 1u : 0u) << c.name;
        // The count and the entry are checked separately, so a release that is counted but not
        // recorded would show.
        EXPECT_EQ((*state.wallet())->db.history.back().failed, c.released) << c.name;
    }
}

// Sends whose inputs all exist are judged by their saved transaction: only
// one of the three rules no later block cures releases them.
TEST(PendingSends, ASendWhoseInputsExistIsReleasedOnlyForAFaultOfItsOwn) {
    const crypto::WalletKeys keys = consensus::testing::wallet(30);
    wallet::Wallet w;
    // The wallet is built from the same seed as the keys that sign the test's payments, so the
    // mined coins belong to it and the payments spend them.
    w.keys = crypto::WalletKeys::from_seed(keys.seed.get());
    w.network = types::NetworkId::Devnet;
    wallet_test::Devnet d;
    d.mine_n(w.address(), 12);  // the devnet's coinbase matures after 10 blocks
    ASSERT_TRUE(w.scan_blocks(d.from(0)));
    const crypto::Address other = consensus::testing::wallet(31).address();
    auto payment = [&](std::size_t height, std::uint64_t lock_height) {
        const auto coin = consensus::testing::coinbase_coin(d.chain.blocks.at(height), keys);
        // Half of the coin goes to the other address with a fee of 100'000. The locked variant
        // below sends the coin less that fee, so its amounts also add up.
        if (lock_height == 0) return consensus::testing::pay(coin, keys, other, coin.value / 2, 100'000);
        return consensus::testing::spend(coin, other, {coin.value - 100'000}, 100'000, lock_height);
    };
    struct Case {
        const char* name;
        std::size_t coinbase_height;
        std::function<void(ledger::Transaction&)> damage;
        bool released;
        // Last and with a default, so only the time-locked row has to name it; 0 selects the
        // ordinary payment.
        std::uint64_t lock_height = 0;
    };
    // What separates the rows is whether waiting helps. The coinbase from height 8 matures at 18,
    // past the next height 12, and a lock at 1'000 is reached in time, so both are kept. A wrong
    // signature or a kernel posing as a coinbase stays wrong at any height.
    const std::vector<Case> cases = {
        {"sound", 0, [](ledger::Transaction&) {}, false},
        {"an immature coinbase", 8, [](ledger::Transaction&) {}, false},
        // Its lock is not reached yet (the chain's next height is 12), and
        // the rest of the rules pass: a later block confirms it.
        {"time-locked above the tip", 0, [](ledger::Transaction&) {}, false, 1'000},
        {"an input signature that fails", 0, [](ledger::Transaction& t) { t.inputs.at(0).sig.s[3] ^= 1; }, true},
        {"a kernel signature that fails", 0, [](ledger::Transaction& t) { t.kernels.at(0).excess_sig.s[3] ^= 1; },
         true},
        {"offered as a coinbase", 0,
         [](ledger::Transaction& t) { t.kernels.at(0).feature = crypto::KernelFeature::Coinbase; }, true},
    };
    constexpr std::uint64_t NOW = 1'800'000'000;
    for (const Case& c : cases) {
        ledger::Transaction tx = payment(c.coinbase_height, c.lock_height);
        // The damage is done after signing, so flipping a single bit is enough to make that
        // signature fail while the inputs still exist.
        c.damage(tx);
        wallet::Wallet copy = clone(w);
        wallet::HistoryEntry e;
        e.direction = wallet::Direction::Sent;
        e.txid = "tx";
        // 6000 seconds is well past the 600-second limit, so the age does not hold back a release
        // in any row.
        e.timestamp = NOW - 6000;
        // The entry names the transaction's real inputs, which are on the chain, so the decision
        // has to come from the saved transaction.
        for (const auto& in : tx.inputs) e.spent_commits.push_back(in.commit.bytes);
        e.raw = codec::json::to_text(tx);
        copy.db.history.push_back(e);
        WalletState state;
        state.backend = std::move(copy);
        auto node = node_state(d.chain);
        auto n = ws::release_impossible_sends(state, *node, NOW);
        ASSERT_TRUE(n) << c.name << ": " << n.error().message;
        EXPECT_EQ(*n, c.released ? 1u : 0u) << c.name;
    }
}

TEST(PendingSends, NothingIsReleasedOffTheTipOrOnAnUnsettledChain) {
    wallet::Wallet w = wallet_test::memory_wallet(23);
    wallet_test::Devnet d;
    d.mine_n(w.address(), 3);
    ASSERT_TRUE(w.scan_blocks(d.from(0)));
    wallet::HistoryEntry e;
    e.direction = wallet::Direction::Sent;
    e.txid = "cd";
    // The send is as old as it can be, so its age is not what keeps it from being released.
    e.timestamp = 1;
    e.spent_commits = {wallet::Bytes32{}};
    w.db.history.push_back(e);
    WalletState state;
    state.backend = std::move(w);
    auto node = node_state(d.chain);
    // The flag is a shared atomic: its pointer is fetched under the node lock, and afterwards it
    // can be switched without that lock.
    const std::shared_ptr<std::atomic<bool>> reorg = [&] {
        node::PoisonLock l(node->mu);
        return node->inner.reorg_in_flight;
    }();
    reorg->store(true);
    // An error would turn into 9 here, so 0 means that the call succeeded and released nothing.
    EXPECT_EQ(ws::release_impossible_sends(state, *node, 1'800'000'000).value_or(9), 0u);
    // Lowered again so that the second refusal is due to the wallet's height alone.
    reorg->store(false);
    // The chain now ends at height 3 while the wallet has scanned to 2.
    d.mine(consensus::testing::wallet(40).address());
    {
        node::PoisonLock l(node->mu);
        node->inner.chain = d.chain;  // the wallet is one block behind
    }
    EXPECT_EQ(ws::release_impossible_sends(state, *node, 1'800'000'000).value_or(9), 0u);
    EXPECT_FALSE((*state.wallet())->db.history.back().failed);
}

TEST(Settled, Table) {
    struct Case {
        const char* name;
        node::StatusSnap s;
        types::NetworkId net;
        bool settled;
    };
    auto snap = [](std::uint64_t peers, std::uint64_t best, std::uint64_t tip) {
        node::StatusSnap s;
        s.live_peers = peers;
        s.best_peer_height = best;
        s.tip_height = tip;
        return s;
    };
    // Takes the snapshot by value, so a row changes one field of its own copy.
    auto with = [](node::StatusSnap s, auto change) {
        change(s);
        return s;
    };
    const auto D = types::NetworkId::Devnet, M = types::NetworkId::Mainnet;
    // A best height of 0 means unknown. Without peers only a devnet counts as settled, and only
    // while no best height is known; with peers the tip must have reached a known one. The last
    // four rows each start from a settled snapshot and change one field, so that field alone
    // explains the result.
    const std::vector<Case> cases = {
        {"devnet alone", snap(0, 0, 5), D, true},
        {"mainnet alone", snap(0, 0, 5), M, false},
        {"devnet alone knowing a best height", snap(0, 9, 5), D, false},
        {"peers, at the best height", snap(2, 5, 5), M, true},
        {"peers, below the best height", snap(2, 6, 5), M, false},
        {"peers, best height unknown", snap(2, 0, 5), M, false},
        {"loading", with(snap(0, 0, 5), [](auto& s) { s.loading = true; }), D, false},
        {"changing branches", with(snap(2, 5, 5), [](auto& s) { s.reorg_in_flight = true; }), M, false},
        {"stalled on a fork", with(snap(2, 5, 5), [](auto& s) { s.stalled_on_fork = true; }), M, false},
        {"behind", with(snap(2, 5, 5), [](auto& s) { s.blocks_behind = 1; }), M, false},
    };
    for (const Case& c : cases) EXPECT_EQ(ws::settled(c.s, c.net), c.settled) << c.name;
}

// --- the worker thread -------------------------------------------------------

TEST(SyncWorker, ATipChangeBringsThePassThatScansTheNewBlocks) {
    auto node = node_state(cached_chain(20));
    auto tip = std::make_shared<node::TipSignal>();
    auto waker = std::make_shared<app::Waker>();
    Shared s(cached_chain_session());
    // Declared last and therefore destroyed first, before the objects it was given go out of
    // scope. Its first pass needs no tip change, as the wait below shows.
    app::SyncWorker worker(s.sh, node, tip, waker);
    ASSERT_TRUE(eventually([&] { return s.scanned_to() == 19; }));
    // A finished pass must also have woken the listener, not just moved the scanned height.
    EXPECT_TRUE(waker->take());
    {
        node::PoisonLock l(node->mu);
        node->inner.chain = cached_chain(30);
    }
    // The signal comes after the new chain is in place; in the other order the worker could run
    // its pass on the old chain and have no reason to run again.
    tip->bump();
    ASSERT_TRUE(eventually([&] { return s.scanned_to() == 29; }));
    // Only heights 20 to 29 are new. The anchor at 19 adds nothing, and the 20 outputs of the
    // first pass are not carried into this count.
    EXPECT_EQ(s.saved(), 10u);
}

TEST(SyncWorker, ABrokenTipSignalSpacesThePassesASecondApart) {
    auto node = node_state(cached_chain(5));
    auto tip = std::make_shared<node::TipSignal>();
    // Poisoned before the worker exists, so it does not get to wait on a working signal even once.
    tip->mu.poison();
    Shared s(cached_chain_session());
    // Taken before the worker starts, so the measured time cannot come out shorter than the
    // spacings between its passes.
    const auto start = Clock::now();
    std::uint64_t passes = 0;
    {
        app::SyncWorker worker(s.sh, node, tip, std::make_shared<app::Waker>());
        ASSERT_TRUE(eventually([&] { return worker.passes() >= 3; }, std::chrono::seconds(10)));
        // Copied out while the worker still exists, because the checks run after the block has
        // ended it.
        passes = worker.passes();
    }
    // Three passes take at least the two spacings between them.
    EXPECT_GE(Clock::now() - start, 2 * app::SYNC_POISONED_SPACING);
    // One further pass may slip in between the wait and the reading; more than that would mean the
    // worker runs without pausing.
    EXPECT_LE(passes, 4u);
}

}  // namespace
