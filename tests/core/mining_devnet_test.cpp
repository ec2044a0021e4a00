// The Mining page over a real devnet node in process, driven through the
// frame loop with scripted input and checked against the node's line RPC:
// the orb, the thread slider, the GPU switch across a restart, the sound
// switch's failure notice, and two blocks mined into the wallet.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_fixture.h"
#include "core/app/node_start.h"
#include "core/pages/mining.h"
#include "core/widgets/format.h"
#include "devnet_rpc.h"
#include "loopback_port.h"
#include "node/poison_mutex.h"
#include "node/state.h"

namespace {

using namespace core;
using namespace core::test;
using Clock = std::chrono::steady_clock;

class MiningDevnet : public Screen {
protected:
    void SetUp() override {
        Screen::SetUp();
        if (HasFatalFailure()) return;
        // Tall enough that the whole page is on screen without scrolling.
        screen().set_screen(ImVec2(1280, 2600));
        data.legacy();
        p2p_port = test_ports::free_loopback_port();
        rpc_port = test_ports::free_loopback_port();
        ASSERT_NE(p2p_port, 0);
        ASSERT_NE(rpc_port, 0);
    }
    void TearDown() override {
        app.reset();
        Screen::TearDown();
    }

    void start(std::map<std::string, std::string> vars = {}) {
        AppEnv env = devnet_node_env(p2p_port, rpc_port, std::move(vars));
        app = App::construct(ctx(), data.lock, DEVNET, env);
        app->onboarding.reset();
        app->ready = true;
        app->page = Page::Mining;
        ASSERT_TRUE(frames_until([&] { return app->status && !app->status->loading; }))
            << app->node_error.value_or("no status");
    }
    void stop() { app.reset(); }

    // One frame of the App. The harness draws into a full-screen root
    // window of its own, which may sit above the frame loop's windows;
    // the page is raised so the pointer reaches it as in the program.
    void body() {
        app->update(ctx(), FrameInput{Clock::now(), true, false});
        if (ImGuiWindow* page = ImGui::FindWindowByName("##page")) ImGui::BringWindowToDisplayFront(page);
    }
    void frame() {
        screen().frame([&](ui::Ui&) { body(); });
    }
    // Frames 20 ms apart until `done`, for at most `limit`.
    template <class F>
    bool frames_until(F done, std::chrono::seconds limit = std::chrono::seconds(30)) {
        const auto deadline = Clock::now() + limit;
        while (!done() && Clock::now() < deadline) {
            frame();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return done();
    }
    bool rpc_says(const std::string& name, const std::string& value) {
        return member(rpc_status(rpc_port), name) == value;
    }
    std::uint64_t rpc_number(const std::string& name) {
        const auto v = member(rpc_status(rpc_port), name);
        return v ? std::stoull(*v) : 0;
    }
    void click_widget(std::string_view label) {
        frame();
        const auto* w = drawn().find_widget(label);
        ASSERT_NE(w, nullptr) << label;
        click(w->rect.GetCenter(), [&](ui::Ui&) { body(); });
        frame();
    }
    void tap(int key) {
        screen().key(key, true);
        frame();
        screen().key(key, false);
        frame();
    }
    bool drawn_text(std::string_view text) { return drawn().find_text(text) != nullptr; }
    bool text_containing(std::string_view part) {
        for (const auto& t : drawn().texts)
            if (t.text.find(part) != std::string::npos) return true;
        return false;
    }
    // What the sync worker does for the wallet: scans the node's blocks
    // into the session, which publishes the new view when released.
    void scan_wallet() {
        std::vector<consensus::Block> blocks;
        {
            node::PoisonLock lock(app->node->inner->mu);
            ASSERT_FALSE(lock.poisoned());
            blocks = app->node->inner->inner.chain.blocks;
        }
        WalletSession::Guard session = app->wallet->lock();
        auto w = session->wallet();
        ASSERT_TRUE(w);
        (void)(*w)->reset_scan();
        auto scanned = (*w)->scan_blocks(blocks);
        ASSERT_TRUE(scanned) << scanned.error().display();
    }

    DataDir data;
    std::uint16_t p2p_port = 0, rpc_port = 0;
    std::unique_ptr<App> app;
};

TEST_F(MiningDevnet, OrbAndThreadSliderDriveTheNode) {
    start();
    frame();
    const std::string files = data.listing();
    click_widget("Start mining");
    ASSERT_TRUE(frames_until([&] { return rpc_says("mining", "true"); }));
    frame();
    EXPECT_NE(drawn().find_widget("Stop mining"), nullptr);
    EXPECT_TRUE(drawn_text("Mining"));
    EXPECT_TRUE(text_containing(" · 1 CPU threads · no fee"));
    click_widget("Stop mining");
    ASSERT_TRUE(frames_until([&] { return rpc_says("mining", "false"); }));
    frame();
    EXPECT_NE(drawn().find_widget("Start mining"), nullptr);
    EXPECT_TRUE(drawn_text("Press the button · no fee, the whole reward is yours"));
    EXPECT_EQ(data.listing(), files) << "the orb writes no file";

    // Tab reaches the slider; the arrows move the count there and in the node.
    const std::string first = "mining-threads " + std::to_string(app->mining_threads);
    bool focused = false;
    for (int i = 0; i < 10 && !focused; ++i) {
        tap(ImGuiKey_Tab);
        const auto* s = drawn().find_widget(first);
        focused = s && s->focused;
    }
    ASSERT_TRUE(focused);
    const std::size_t before = app->mining_threads;
    tap(ImGuiKey_RightArrow);
    if (views::max_mining_threads() > static_cast<int>(before)) {
        EXPECT_EQ(app->mining_threads, before + 1);
    }
    const std::size_t after_right = app->mining_threads;
    ASSERT_TRUE(frames_until([&] { return rpc_number("mining_threads") == after_right; }));
    for (int i = 0; i < 12; ++i) tap(ImGuiKey_LeftArrow);
    EXPECT_EQ(app->mining_threads, 1u);
    ASSERT_TRUE(frames_until([&] { return rpc_number("mining_threads") == 1; }));
    frame();
    const auto* slider = drawn().find_widget("mining-threads 1");
    ASSERT_NE(slider, nullptr);
    EXPECT_TRUE(slider->focused);
}

TEST_F(MiningDevnet, GpuSwitchSurvivesARestartAndTheNodeMinesOnTheCpu) {
    start();
    click_widget("Mine with the GPU instead of CPU threads");
    EXPECT_TRUE(app->gpu_mining);
    stop();

    start();
    EXPECT_TRUE(app->gpu_mining);
    frame();
    const auto* gpu = drawn().find_widget("Mine with the GPU instead of CPU threads");
    ASSERT_NE(gpu, nullptr);
    EXPECT_TRUE(gpu->selected);
    click_widget("Start mining");
    ASSERT_TRUE(frames_until([&] { return rpc_says("mining", "true"); }));
    // No device: the node turns the GPU off and its CPU threads hash on.
    const std::uint64_t hashes = rpc_number("hashes_total");
    EXPECT_TRUE(frames_until([&] { return rpc_number("hashes_total") > hashes + 2; }, std::chrono::seconds(60)));
    EXPECT_TRUE(rpc_says("mining", "true"));
    frame();
    EXPECT_TRUE(text_containing(" · GPU · no fee"));
}

TEST_F(MiningDevnet, RewardSoundFailureShowsItsNotice) {
    start();
    std::filesystem::create_directories(data.dir / "reward_sound" / "x");
    click_widget("Mining reward sound");
    EXPECT_TRUE(app->reward_sound);
    EXPECT_TRUE(drawn_text("The sound setting could not be saved. Check the data folder permissions."));
}

TEST_F(MiningDevnet, TwoBlocksMinedReachTheCardsAndTheWallet) {
    start({{"CV_MINING_THREADS", "2"}});
    ASSERT_EQ(app->mining_threads, 2u);
    frame();
    click_widget("Start mining");
    std::uint64_t scanned_at = 0;
    bool announced = false;
    bool notice = false;
    const auto deadline = Clock::now() + std::chrono::seconds(300);
    while (Clock::now() < deadline) {
        const std::uint64_t found = rpc_number("blocks_found");
        if (found > scanned_at) {
            scanned_at = found;
            scan_wallet();
        }
        frame();
        if (app->announcement && app->announcement->first.starts_with("Block found  +") &&
            app->announcement->first.ends_with(" CORVA"))
            announced = true;
        if (drawn_text("MINING REWARD")) notice = true;
        if (found >= 2 && announced && notice) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GE(rpc_number("blocks_found"), 2u);
    click_widget("Stop mining");
    ASSERT_TRUE(frames_until([&] { return rpc_says("mining", "false"); }));
    // A cycle under way when the switch went off may still land a block:
    // wait until the page's status and the node agree and hold still.
    std::uint64_t found = 0;
    ASSERT_TRUE(frames_until([&] {
        found = rpc_number("blocks_found");
        return app->status && app->status->blocks_found == found && !app->status->mining;
    }));
    scan_wallet();
    frame();
    EXPECT_TRUE(announced) << "the island";
    EXPECT_TRUE(notice) << "the reward notice";

    // "THIS SESSION" is the node's own count.
    const auto* label = drawn().find_text("THIS SESSION");
    ASSERT_NE(label, nullptr);
    bool session_matches = false;
    for (const auto& t : drawn().texts)
        if (std::fabs(t.pos.x - label->pos.x) < 0.5f && t.pos.y > label->pos.y && t.pos.y < label->pos.y + 30.0f)
            session_matches = t.text == widgets::format_int(found);
    EXPECT_TRUE(session_matches);
    EXPECT_TRUE(drawn_text("6.00000000 CORVA"));
    EXPECT_TRUE(drawn_text("10 blocks"));

    // The rewards still locked, fewest blocks left first.
    ASSERT_TRUE(drawn_text("Rewards unlocking soon"));
    std::vector<std::pair<float, std::uint64_t>> rows;
    for (const auto& t : drawn().texts) {
        if (!t.text.ends_with(" blocks left")) continue;
        rows.emplace_back(t.pos.y, std::stoull(t.text.substr(0, t.text.find(' '))));
    }
    ASSERT_GE(rows.size(), 2u);
    std::sort(rows.begin(), rows.end());
    for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_LE(rows[i - 1].second, rows[i].second);
    EXPECT_GE(drawn().count_text("6.00000000"), rows.size());
}

}  // namespace
