// The Dashboard in a real window: the hero sky reaches the screen through
// the renderer's texture replacement (a sky that never changes on screen
// would stay at its first, all-dawn image), and review screenshots of the
// page idle, in the middle of a balance tween and during the hero's intro.
// Needs a display (CTest runs it under scripts/gallery.sh); without one the
// tests are skipped.
#include <gtest/gtest.h>

#include <GL/gl.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/app/app.h"
#include "core/app/window.h"
#include "core/fx/motion.h"
#include "core/ui/panel.h"
#include "wallet_fixture.h"

#ifndef CV_SHOT_DIR
#define CV_SHOT_DIR "dashboard-shots"
#endif

namespace {

using namespace core;
namespace fs = std::filesystem;

constexpr std::uint64_t COIN = 100'000'000;

WalletView wallet_view(std::uint64_t spendable) {
    WalletView v;
    v.reachable = true;
    ViewOutput o;
    o.value = spendable;
    o.height = 2;
    v.outputs.push_back(o);
    ViewOutput mined;
    mined.value = 50 * COIN;
    mined.height = 40;
    mined.coinbase = true;
    mined.commit.fill(7);
    v.outputs.push_back(mined);
    std::vector<wallet::HistoryEntry> h(3);
    h[0].direction = wallet::Direction::Mined;
    h[0].amount = 50 * COIN;
    h[0].height = 40;
    h[1].direction = wallet::Direction::Received;
    h[1].amount = spendable;
    h[1].height = 2;
    h[1].memo = "from the faucet";
    h[2].direction = wallet::Direction::Sent;
    h[2].amount = COIN / 4;
    h[2].fee = 100'000;
    v.history_entries = std::make_shared<const std::vector<wallet::HistoryEntry>>(std::move(h));
    v.scanned_to = 42;
    return v;
}

class DashboardWindow : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
        app::WindowOptions options = app::main_window_options(types::NetworkId::Devnet);
        options.fixed_step = 1.0 / 60.0;  // scripted time: 60 frames are one second
        auto w = app::Window::open(options);
        if (!w) GTEST_SKIP() << w.error().message();
        window = std::move(*w);
        fx::REDUCE_MOTION.store(false);
        AppEnv env;
        env.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
        env.hardware_threads = 4;
        shell = App::construct(window->ctx(), data.lock, test::DEVNET, env);
        node::StatusSnap s;
        s.tip_height = 42;
        s.blocks = 43;
        s.live_peers = 2;
        s.coinbase_maturity = 10;
        s.difficulty = 45'000;
        s.minted = 2'150 * COIN;
        s.supply_invariant_ok = true;
        shell->status = s;
        shell->wallet->show(wallet_view(12 * COIN + 50'000'000));
        fs::create_directories(CV_SHOT_DIR);
    }
    void TearDown() override {
        fx::REDUCE_MOTION.store(false);
        shell.reset();
        window.reset();
    }

    void draw(const std::function<void()>& after = {}) {
        window->draw(
            [&](ui::Ctx& ctx) {
                shell->paint_background(ctx);
                ui::Panel root(ctx, "##dashboard-window", ImRect(ImVec2(40, 40), ctx.screen_size()), 18.0f);
                shell->page_body(ctx, root.ui(), 1.0f);
            },
            after);
    }
    void frames(int n) {
        for (int i = 0; i < n; ++i) draw();
    }
    // The whole window as the frame loop draws it: the shell around the page.
    void shell_frames(int n, const std::function<void()>& after = {}) {
        for (int i = 0; i < n; ++i)
            window->draw([&](ui::Ctx& ctx) { shell->update(ctx, FrameInput{}); }, i + 1 == n ? after : nullptr);
    }
    void shot(const std::string& name) {
        shell_frames(1, [&] { ASSERT_TRUE(window->screenshot(std::string(CV_SHOT_DIR) + "/" + name)); });
    }
    // The back buffer's pixels of one row of the hero, left to right.
    std::vector<std::uint8_t> hero_row() {
        std::vector<std::uint8_t> row;
        draw([&] {
            GLint viewport[4] = {0, 0, 0, 0};
            glGetIntegerv(GL_VIEWPORT, viewport);
            const int w = viewport[2];
            const int h = viewport[3];
            // Inside the hero, between the balance and the sub-line, scaled
            // to framebuffer pixels (rows run bottom-up).
            const float scale = static_cast<float>(w) / window->ctx().screen_size().x;
            const int y = h - static_cast<int>((40.0f + 18.0f + 112.0f) * scale);
            row.resize(static_cast<std::size_t>(w) * 4);
            glPixelStorei(GL_PACK_ALIGNMENT, 1);
            glReadBuffer(GL_BACK);
            glReadPixels(0, y, w, 1, GL_RGBA, GL_UNSIGNED_BYTE, row.data());
        });
        return row;
    }

    test::DataDir data;
    std::unique_ptr<app::Window> window;
    std::unique_ptr<App> shell;
};

TEST_F(DashboardWindow, TheSkyMovesOnScreen) {
    shell->backup_acked = true;  // the hero at the top of the page
    const std::vector<std::uint8_t> dawn = hero_row();
    frames(100);  // the intro sweep is over
    const std::vector<std::uint8_t> sky = hero_row();
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    ASSERT_EQ(dawn.size(), sky.size());
    std::size_t changed = 0;
    for (std::size_t i = 0; i < sky.size(); i += 4)
        if (sky[i] != dawn[i] || sky[i + 1] != dawn[i + 1] || sky[i + 2] != dawn[i + 2]) ++changed;
    EXPECT_GT(changed, sky.size() / 4 / 3) << "the replaced sky image reached the screen";
}

TEST_F(DashboardWindow, ReviewScreenshots) {
    // The shell as a running program shows it, past the getting-ready screen.
    shell->onboarding.reset();
    shell->ready = true;
    shell->vault.custody = Custody::Legacy;
    WalletView v = wallet_view(12 * COIN + 50'000'000);
    v.custody = Custody::Legacy;
    shell->wallet->show(v);
    shell_frames(47);  // 0.8 s: half of the intro sweep
    shot("dashboard-hero-intro.png");
    shell_frames(99);  // the first count-up is over
    shot("dashboard-idle.png");
    v = wallet_view(1'234 * COIN + 56'789'012);
    v.custody = Custody::Legacy;
    shell->wallet->show(v);
    shell_frames(29);  // 0.5 s of the 1.25 s run
    shot("dashboard-tween.png");
    shell->reduce_motion = true;
    shell_frames(2);
    shot("dashboard-reduced-motion.png");
    for (const char* name :
         {"dashboard-hero-intro.png", "dashboard-idle.png", "dashboard-tween.png", "dashboard-reduced-motion.png"})
        EXPECT_GT(fs::file_size(fs::path(CV_SHOT_DIR) / name), 10'000u) << name;
}

}  // namespace
