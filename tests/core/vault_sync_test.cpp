// The scan, the sync pass's adoption and the rescan on a Vault session: each
// lands in the committed envelope (read back by opening the Vault again),
// and a commit the disk refuses leaves both the envelope and the session's
// wallet exactly as they were.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "chain_vault_fixture.h"
#include "core/app/app.h"
#include "core/app/sync_worker.h"
#include "core/pages/rescan_job.h"
#include "core/wallet_state/chain_scan.h"

namespace {

using namespace core;
using namespace core::test;
namespace ws = core::wallet_state;

// An unlocked session over the chain's Vault beside a 30-block node whose
// every coinbase pays it.
struct VaultRig {
    DataDir data;
    std::shared_ptr<node::NodeState> node = node_state(cached_chain(30));
    app::SyncShared sh;

    VaultRig() {
        install_chain_vault(data);
        sh = shared_of(std::make_shared<WalletSession>(open()));
    }
    WalletState open() const {
        auto opened = WalletState::open_vault(data.lock, DEVNET);
        if (!opened) throw std::runtime_error(opened.error().message);
        if (auto r = std::get<wallet::VaultStore>(opened->backend).unlock(VAULT_PASSWORD); !r) {
            throw std::runtime_error(r.error().message());
        }
        return std::move(*opened);
    }
    std::string envelope() const { return read_text(data.envelope()); }
    // Every rename of the store fails from now on (the envelope's
    // replacement is one).
    void refuse_commits() {
        WalletSession::Guard g = sh.wallet->lock();
        std::get<wallet::VaultStore>(g->backend).seam.before = [](storage::FileStep step, const fs::path&) {
            return step == storage::FileStep::Rename ? EIO : 0;
        };
    }
    // A committed change: an output the chain never held.
    void add_stale_output() {
        WalletSession::Guard g = sh.wallet->lock();
        auto r = g->change([](wallet::Wallet& w) -> types::Result<void, SessionError> {
            w.db.outputs.push_back(wallet_test::fake_output(9, 7, 3));
            return {};
        });
        if (!r) throw std::runtime_error(r.error().message);
    }
    wallet::WalletFile session_db() {
        WalletSession::Guard g = sh.wallet->lock();
        return (*g->wallet())->db;
    }
    // What the envelope holds, read by a new session once this one is gone.
    wallet::WalletFile committed_db() {
        sh.wallet.reset();
        WalletState again = open();
        return (*again.wallet())->db;
    }
};

struct Operation {
    const char* name;
    // Prepares the wallet (committed), then runs; the error text, if any.
    std::function<void(VaultRig&)> arrange;
    std::function<std::optional<std::string>(VaultRig&)> run;
};

std::vector<Operation> operations() {
    return {
        {"scan", [](VaultRig&) {},
         [](VaultRig& r) -> std::optional<std::string> {
             WalletSession::Guard g = r.sh.wallet->lock();
             auto s = ws::scan_without_relay(g.state(), *r.node, std::numeric_limits<std::uint64_t>::max());
             if (!s) return s.error().message;
             return std::nullopt;
         }},
        {"sync pass", [](VaultRig&) {},
         [](VaultRig& r) -> std::optional<std::string> {
             app::run_wallet_scan(r.sh, *r.node);
             const std::lock_guard<std::mutex> g(r.sh.signal->mu);
             return r.sh.signal->message;
         }},
        {"rescan", [](VaultRig& r) { r.add_stale_output(); },
         [](VaultRig& r) -> std::optional<std::string> {
             auto s = views::rescan_wallet(r.sh, *r.node);
             if (!s) return s.error();
             return std::nullopt;
         }},
    };
}

TEST(VaultSync, EachOperationCommitsTheScannedWallet) {
    for (const Operation& op : operations()) {
        VaultRig rig;
        op.arrange(rig);
        const std::string before = rig.envelope();
        const std::optional<std::string> error = op.run(rig);
        ASSERT_EQ(error, std::nullopt) << op.name;
        EXPECT_NE(rig.envelope(), before) << op.name;
        const wallet::WalletFile live = rig.session_db();
        const wallet::WalletFile committed = rig.committed_db();
        // Every coinbase found, the stale output gone, the anchor at the tip.
        EXPECT_EQ(committed.outputs.size(), 30u) << op.name;
        EXPECT_EQ(committed.scanned_to, 29u) << op.name;
        EXPECT_FALSE(committed.scanned_tip.empty()) << op.name;
        EXPECT_TRUE(wallet::vault_store::same_database(committed, live)) << op.name;
    }
}

TEST(VaultSync, ARefusedCommitLeavesTheVaultAndTheSessionAsTheyWere) {
    for (const Operation& op : operations()) {
        VaultRig rig;
        op.arrange(rig);
        const std::string before = rig.envelope();
        const wallet::WalletFile held = rig.session_db();
        rig.refuse_commits();
        // What the store itself says of a refused commit: each operation
        // passes that text on.
        const std::string store_text = [&] {
            WalletSession::Guard g = rig.sh.wallet->lock();
            auto r = g->change([](wallet::Wallet&) -> types::Result<void, SessionError> { return {}; });
            return r ? std::string() : r.error().message;
        }();
        ASSERT_FALSE(store_text.empty());
        const std::optional<std::string> error = op.run(rig);
        EXPECT_EQ(error, store_text) << op.name;
        EXPECT_EQ(rig.envelope(), before) << op.name;
        EXPECT_TRUE(wallet::vault_store::same_database(rig.session_db(), held)) << op.name;
        EXPECT_EQ(rig.session_db().scanned_to, held.scanned_to) << op.name;
    }
}

}  // namespace
