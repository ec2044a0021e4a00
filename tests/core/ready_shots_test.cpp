// The getting-ready screen in a real window, one screenshot per stage for
// review (CTest runs it under scripts/gallery.sh as core_ready_shots and
// writes the PNGs into the build tree's "ready-shots"). Without a display
// the test is skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "core/app/window.h"
#include "core/shell/getting_ready.h"
#include "wallet_fixture.h"

namespace {

using namespace core;
using namespace core::test;
using Clock = std::chrono::steady_clock;

// Renders the getting-ready panel in a fixed set of states and saves each as a PNG. A shot pairs a
// file name and a network with a function that writes the wanted state straight into the App, so
// no node or download has to reach it. The one test opens a single window, builds a fresh App for
// each shot, applies that function and then draws. It checks that the PNG was saved and is not
// empty, not what it looks like.
struct Shot {
    const char* name;
    types::NetworkId network;
    std::function<void(App&)> set;
};

// Heights start at 0, so the block count is one above the tip: synced(48'000, 6) holds 48,001
// blocks. blocks_behind keeps its default; a caller that wants a lag sets it afterwards.
node::StatusSnap synced(std::uint64_t tip, std::uint64_t peers) {
    node::StatusSnap s;
    s.tip_height = tip;
    s.blocks = tip + 1;
    s.tip_hash = std::string(64, 'c');
    s.live_peers = peers;
    return s;
}

// Catching up from far behind on mainnet, where the fast start is offered.
void far_behind(App& app) {
    node::StatusSnap s = synced(48'000, 6);
    s.best_peer_height = 612'000;
    // The lag has to agree with the other two figures: 612,000 - 48,000 = 564,000.
    s.blocks_behind = 564'000;
    app.status = s;
    app.fast_start_offered = true;
}

void fast_start(App& app, FastStart state) {
    // The state is shared under this mutex, so it is replaced with the lock held.
    const std::lock_guard<std::mutex> g(app.fast_start->mu);
    app.fast_start->state = std::move(state);
}

TEST(ReadyShots, EachStage) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    auto w = app::Window::open(app::main_window_options(types::NetworkId::Mainnet));
    if (!w) GTEST_SKIP() << w.error().message();
    app::Window& window = **w;
    const fs::path out = CV_SHOT_DIR;
    fs::create_directories(out);

    const Shot shots[] = {
        {"starting", types::NetworkId::Mainnet, [](App&) {}},
        {"verifying", types::NetworkId::Mainnet,
         [](App& a) {
             node::StatusSnap s;
             s.loading = true;
             s.blocks = 48'200;
             s.load_total = 120'000;
             a.status = s;
         }},
        {"connecting", types::NetworkId::Mainnet, [](App& a) { a.status = synced(48'000, 0); }},
        {"downloading", types::NetworkId::Mainnet, far_behind},
        {"fast-start-running", types::NetworkId::Mainnet,
         [](App& a) {
             far_behind(a);
             fast_start(a, FastStartDownloading{318'000'000, 1'240'000'000});
         }},
        {"fast-start-failed", types::NetworkId::Mainnet,
         [](App& a) {
             far_behind(a);
             fast_start(a, FastStartFailed{"the release server did not answer"});
         }},
        {"checking-wallet", types::NetworkId::Devnet,
         [](App& a) {
             // The chain is level and the wallet stands at 1,210 of 1,840, so the scan is what
             // remains.
             a.status = synced(1'840, 0);
             WalletView v;
             v.custody = Custody::Legacy;
             v.reachable = true;
             v.scanned_to = 1'210;
             v.address = "cv1" + std::string(136, '4');
             a.vault.custody = v.custody;
             a.wallet->show(std::move(v));
         }},
        {"dead-branch", types::NetworkId::Mainnet,
         [](App& a) {
             node::StatusSnap s = synced(612'000, 5);
             s.sync.state = 3;
             s.fork_rewind = 1'234;
             a.status = s;
         }},
    };
    for (const Shot& shot : shots) {
        DataDir data;
        AppEnv env;
        // Every variable reads as unset, so the pictures do not depend on the environment of the
        // machine.
        env.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
        env.hardware_threads = 2;
        auto app = App::construct(window.ctx(), data.lock, shot.network, env);
        shot.set(*app);
        // One instant serves all frames of a shot, so time does not advance for the panel while it
        // is drawn.
        const auto now = Clock::now();
        const auto frame = [&](ui::Ctx& ctx) {
            app->paint_background(ctx);
            app->scan_wait_panel(ctx, now);
            app->toasts.show(ctx);
        };
        // Immediate-mode layout can depend on sizes measured in the frame before, so three frames
        // go ahead of the captured one.
        for (int i = 0; i < 3; ++i) window.draw(frame);
        const fs::path file = out / ("getting-ready-" + std::string(shot.name) + ".png");
        bool saved = false;
        window.draw(frame, [&] { saved = static_cast<bool>(window.screenshot(file.string())); });
        EXPECT_TRUE(saved) << file;
        // file_size throws for a missing file, so absence is turned into size 0 and fails as an
        // ordinary expectation.
        EXPECT_GT(fs::exists(file) ? fs::file_size(file) : 0u, 0u) << file;
    }
}

}  // namespace
