// Review screenshots of the Network page in a real window: no peers, one
// peer, and 48 peers from a fixture status, each written as a PNG into the
// build's "network-shots" directory. Needs a display (CTest runs it under
// scripts/gallery.sh as core_network_shots); without one it is skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/app/app.h"
#include "core/app/window.h"
#include "core/fx/motion.h"
#include "core/ui/panel.h"
#include "shot_window.h"
#include "wallet_fixture.h"

namespace core::test {
namespace {

namespace fs = std::filesystem;

TEST(NetworkShots, ZeroOneAndFortyEightPeers) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    auto window = open_shot_window();
    if (!window) GTEST_SKIP() << window.error().message();
    DataDir data;
    AppEnv env;
    env.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    env.hardware_threads = 4;
    auto app = App::construct((*window)->ctx(), data.lock, types::NetworkId::Devnet, env);
    app->page = Page::Network;
    fx::REDUCE_MOTION.store(true);  // the same picture on every run
    const fs::path dir = CV_SHOT_DIR;
    fs::create_directories(dir);
    for (const std::uint64_t peers : {0U, 1U, 48U}) {
        node::StatusSnap s;
        s.blocks = 1'205;
        s.tip_height = 1'204;
        s.tip_hash = "9c1f0e7a3b5d2c4e6f8a0b1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f7a8b9c0d1e";
        s.utxo_root = "4be0c1d2e3f405162738495a6b7c8d9eafb0c1d2e3f405162738495a6b7c8d9e";
        s.utxos = 2'410;
        s.counts_known = true;
        s.kernels = 1'388;
        s.supply_invariant_ok = true;
        s.total_work = 5'123'456'789;
        s.live_peers = peers;
        s.reachable_nodes = peers / 4;
        for (std::uint64_t i = 0; i < peers; ++i) {
            s.peer_versions["10.0.0." + std::to_string(i) + ":17893"] =
                i % 5 == 0 ? "corvantis/2.0.0" : "corvantis/2.0.1";
        }
        app->status = s;
        node::PeerView v;
        v.listen_port = 17893;
        for (std::uint64_t i = 0; i < std::min<std::uint64_t>(peers, 14); ++i)
            v.dial_targets.push_back("10.0.0." + std::to_string(i) + ":17893");
        app->peers = v;
        shoot_page(**window, *app, (dir / ("network-" + std::to_string(peers) + "-peers.png")).string());
    }
    fx::REDUCE_MOTION.store(false);
    app.reset();
}

}  // namespace
}  // namespace core::test
