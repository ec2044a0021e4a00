// Review screenshots of the Mining page in a real window, idle and mining,
// over a scripted node. Needs a display (CTest runs it under
// scripts/gallery.sh as core_mining_shots); without one it is skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app_fixture.h"
#include "core/app/window.h"

#ifndef CV_MINING_SHOT_DIR
#define CV_MINING_SHOT_DIR "mining-shots"
#endif

namespace {

using namespace core;
using namespace core::test;
namespace fs = std::filesystem;

TEST(MiningShots, IdleAndMining) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    app::WindowOptions options = app::main_window_options(DEVNET);
    options.fixed_step = 1.0 / 60.0;
    auto w = app::Window::open(options);
    if (!w) GTEST_SKIP() << w.error().message();
    auto& window = **w;

    // The order of these locals matters: the app is declared after the window, data directory and
    // node it draws on, so it is destroyed before them.
    DataDir data;
    data.legacy();
    FakeNode node;
    AppEnv env;
    // Every lookup through this hook finds nothing, so variables set on the host cannot reach the
    // app by this route.
    env.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    env.hardware_threads = 4;
    auto app = App::construct(window.ctx(), data.lock, DEVNET, env);
    app->node_ops = node.ops();
    app->onboarding.reset();
    app->ready = true;
    app->page = Page::Mining;
    node::StatusSnap s;
    s.blocks = 128;
    s.tip_height = 127;
    s.difficulty = 2'400;
    s.coinbase_maturity = 10;
    s.hashes_total = 48'211;
    s.blocks_found = 3;
    node.set_status(s);  // what the frame loop's poll reads
    app->status = s;
    WalletView v = *app->view();
    v.reachable = true;
    // With the tip at 127 these coinbases lie 6, 3 and 1 blocks below it, all short of the
    // maturity of 10; their number matches blocks_found.
    for (const std::uint64_t h : {121u, 124u, 126u}) {
        ViewOutput o;
        o.value = 600'000'000;
        o.height = h;
        o.coinbase = true;
        v.outputs.push_back(o);
    }
    app->wallet->show(std::move(v));

    const fs::path dir = CV_MINING_SHOT_DIR;
    fs::create_directories(dir);
    const auto shoot = [&](const std::string& name) {
        // Captures s by reference, so setting s.mining between the shots is enough to start the
        // count growing.
        const auto body = [&](ui::Ctx& ctx) {
            // A miner's hash count grows between polls.
            if (s.mining) {
                s.hashes_total += 3;
                node.set_status(s);
            }
            app->update(ctx, FrameInput{});
        };
        for (int i = 0; i < 90; ++i) window.draw(body);
        std::optional<std::string> error;
        window.draw(body, [&] {
            if (auto r = window.screenshot((dir / name).string()); !r) error = r.error().message();
        });
        // The streamed *error is evaluated only when the check fails, which is when it holds a
        // message.
        EXPECT_FALSE(error) << *error;
        EXPECT_GT(fs::file_size(dir / name), 10'000u) << name;
    };
    shoot("mining-idle.png");

    (void)app->node_ops.set_mining(true);
    s.mining = true;
    node.set_status(s);
    // Gives a repeatable sawtooth between 140 and 179: i = 5 yields 175, then i = 6 wraps to 142.
    for (int i = 0; i < 60; ++i) app->hashrate_history.push_back(140.0f + static_cast<float>((i * 7) % 40));
    shoot("mining-on.png");
}

}  // namespace
