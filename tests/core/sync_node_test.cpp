// The sync worker of the desktop's own node: a real devnet node started from
// a data directory holding a saved chain whose coinbases pay the desktop's
// plaintext wallet, scanned to the tip without a frame waiting on it, and a
// worker that is stopped with the App.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "app_fixture.h"
#include "loopback_port.h"
#include "storage/datadir.h"
#include "sync_fixture.h"

namespace {

using namespace core;
using namespace core::test;
using Clock = std::chrono::steady_clock;

class SyncedNode : public Screen {
protected:
    void SetUp() override {
        Screen::SetUp();
        if (HasFatalFailure()) return;
        // The wallet of the cached chain's keys, as a plaintext wallet file.
        ASSERT_TRUE(storage::write_secret_file(data.dir / "core.seed", "0b" + std::string(62, '0') + "\n"));
        node_bench::copy_chain(data.dir);
        p2p_port = test_ports::free_loopback_port();
        rpc_port = test_ports::free_loopback_port();
    }
    std::unique_ptr<App> construct() {
        AppEnv env;
        env.env = [](const char* name) -> std::optional<std::string> {
            if (std::string_view(name) == "CORVANTIS_PROXY") return "off";
            return std::nullopt;
        };
        env.hardware_threads = 2;
        env.args = {"corvantis-core",
                    "--network",
                    "devnet",
                    "--listen",
                    "127.0.0.1:" + std::to_string(p2p_port),
                    "--rpc-listen",
                    "127.0.0.1:" + std::to_string(rpc_port)};
        env.launch = app::embedded_node();
        return App::construct(ctx(), data.lock, DEVNET, env);
    }
    template <class F>
    bool frames_until(App& a, F done, int frames = 6000) {
        for (int i = 0; i < frames && !done(); ++i) {
            const auto t = Clock::now();
            a.take_node();
            EXPECT_LT(Clock::now() - t, std::chrono::seconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return done();
    }
    DataDir data;
    std::uint16_t p2p_port = 0, rpc_port = 0;
};

TEST_F(SyncedNode, TheWorkerScansTheWalletToTheTipAndStopsWithTheApp) {
    auto app = construct();
    ASSERT_TRUE(frames_until(*app, [&] { return app->node || app->node_error; }));
    ASSERT_TRUE(app->node) << *app->node_error;
    ASSERT_TRUE(app->sync_worker);
    ASSERT_TRUE(frames_until(*app, [&] { return app->view()->scanned_to == node_bench::kChainBlocks - 1; }))
        << app->view()->scanned_to;
    EXPECT_EQ(app->view()->outputs.size(), node_bench::kChainBlocks);
    EXPECT_TRUE(app->waker->take());
    ASSERT_TRUE(frames_until(*app, [&] {
        const std::lock_guard<std::mutex> g(app->sync_signal->mu);
        return app->sync_signal->saved.has_value();
    }));
    app.reset();  // joins the worker, then stops the node

    // The scan was saved by the plaintext wallet itself.
    auto w = wallet::Wallet::open_at(data.dir, DEVNET, "core.seed");
    ASSERT_TRUE(w) << w.error().display();
    EXPECT_EQ(w->db.scanned_to, node_bench::kChainBlocks - 1);
}

}  // namespace
