// Node states for the wallet-sync tests: the locked node state of a running
// node, without its threads, holding a chain the test chooses, and a cached
// 5,000-block devnet chain whose every coinbase pays one wallet.
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "../../bench/node/devnet_chain_cache.h"
#include "../devnet/bare_state.h"
#include "../loopback_port.h"
#include "consensus/chain.h"
#include "core/app/app.h"
#include "core/app/node_start.h"
#include "core/app/sync_worker.h"
#include "core/wallet_state/session.h"
#include "crypto/keys.h"
#include "node/services.h"
#include "node/state.h"
#include "node/workers.h"
#include "storage/chain_store.h"
#include "wallet/wallet.h"

namespace core::test {

// A node state as a start leaves it, around `chain`, with no peers.
inline std::shared_ptr<node::NodeState> node_state(consensus::Chain chain,
                                                   std::shared_ptr<const node::NodeServices> services = nullptr) {
    return peer_test::bare_state(
        node::system_clocks(), [](const node::LogEvent&) {}, std::move(chain), std::move(services));
}

// A plaintext session around `w`.
inline std::shared_ptr<WalletSession> session_of(wallet::Wallet w) {
    WalletState s;
    s.backend = std::move(w);
    return std::make_shared<WalletSession>(std::move(s));
}

// What a pass shares, fresh, around `wallet`.
inline app::SyncShared shared_of(std::shared_ptr<WalletSession> wallet) {
    return app::SyncShared{std::move(wallet),
                           std::make_shared<SyncSignal>(),
                           std::make_shared<std::atomic<bool>>(false),
                           std::make_shared<std::atomic<bool>>(false),
                           std::make_shared<std::mutex>(),
                           std::make_shared<std::atomic<std::uint64_t>>(0),
                           std::make_shared<std::atomic<std::uint64_t>>(0),
                           std::make_shared<std::atomic<bool>>(false)};
}

// An open invoice: a change to a wallet that no scan undoes.
inline wallet::Invoice invoice(std::string reference) {
    wallet::Invoice i;
    i.reference = std::move(reference);
    i.description = "made while the wallet was being scanned";
    i.created_unix = 1'800'000'000;
    return i;
}

// The start of an App whose embedded devnet node listens on loopback ports
// the OS gave, with `vars` as its environment and `more` after its
// arguments.
inline AppEnv devnet_app_env(std::map<std::string, std::string> vars, std::vector<std::string> more = {},
                             app::NodeLauncher launch = app::embedded_node()) {
    AppEnv env;
    env.env = [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
    env.hardware_threads = 2;
    env.args = {"corvantis-core",
                "--network",
                "devnet",
                "--listen",
                "127.0.0.1:" + std::to_string(test_ports::free_loopback_port()),
                "--rpc-listen",
                "127.0.0.1:" + std::to_string(test_ports::free_loopback_port())};
    env.args.insert(env.args.end(), more.begin(), more.end());
    env.launch = std::move(launch);
    return env;
}

// The keys every coinbase of the cached chain pays.
inline crypto::WalletKeys cached_chain_keys() {
    std::array<std::uint8_t, 32> seed{};
    seed[0] = 11;
    return crypto::WalletKeys::from_seed(seed);
}

// A plaintext session around an in-memory wallet with those keys.
inline std::shared_ptr<WalletSession> cached_chain_session(std::uint64_t birth = 0) {
    wallet::Wallet w;
    w.keys = cached_chain_keys();
    w.network = types::NetworkId::Devnet;
    w.db.birth_height = birth;
    w.db.scanned_to = birth;
    WalletState s;
    s.backend = std::move(w);
    return std::make_shared<WalletSession>(std::move(s));
}

// The first n blocks (at most 10,000) of the cached chain, built once per
// machine and kept under the temporary directory.
inline consensus::Chain cached_chain(std::size_t n) {
    static const consensus::Chain full = [] {
        auto loaded = storage::ChainStore::load_or_new(node_bench::cached_chain_dir(), types::NetworkId::Devnet,
                                                       node_bench::quiet_store());
        if (!loaded) throw std::runtime_error("cached chain: " + loaded.error().message());
        return std::move(*loaded);
    }();
    consensus::Chain chain = consensus::Chain::new_fair(types::NetworkId::Devnet).value();
    for (std::size_t i = 0; i < n && i < full.blocks.size(); ++i) {
        if (!consensus::apply_block_from_own_disk(chain, full.blocks[i])) throw std::runtime_error("replay");
    }
    return chain;
}

}  // namespace core::test
