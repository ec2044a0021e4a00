// The Node workspace against the App's own embedded devnet node, started
// over a 600-block chain taken from the cached chain: pruning turned on
// through its confirmation row, and Ctrl+L pressed while a rescan of an
// unlocked Vault runs, which locks at once and leaves the Vault as it was.
#include <gtest/gtest.h>

#include <thread>

#include "app_fixture.h"
#include "chain_vault_fixture.h"
#include "core/pages/node_settings.h"
#include "core/pages/rescan_job.h"
#include "core/theme/palette.h"
#include "storage/datadir.h"

namespace {

using namespace core;
using namespace core::test;
using Clock = std::chrono::steady_clock;

constexpr std::size_t BLOCKS = 600;

class NodeWorkspace : public Screen {
protected:
    void SetUp() override {
        Screen::SetUp();
        if (HasFatalFailure()) return;
        fs::create_directories(data.dir);
        ASSERT_TRUE(storage::ChainStore::save(data.dir, cached_chain(BLOCKS), node_bench::quiet_store()));
    }
    void TearDown() override {
        app.reset();  // joins the worker, then stops the node
        Screen::TearDown();
    }
    void construct() { app = App::construct(ctx(), data.lock, DEVNET, devnet_app_env({{"CORVANTIS_PROXY", "off"}})); }
    // Frame-side steps until `done`, at most a minute.
    template <class F>
    bool until(F done) {
        for (int i = 0; i < 6000 && !done(); ++i) {
            app->take_node();
            app->apply_job_result(Clock::now());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return done();
    }
    bool scanned_to_tip() { return app->view()->scanned_to == BLOCKS - 1; }
    // The Settings page as the router draws it.
    void page(ui::Ui& ui) { app->page_router(ctx(), ui); }
    void click_widget(std::string_view label) {
        screen().frame([&](ui::Ui& ui) { page(ui); });
        const auto* w = drawn().find_widget(label);
        ASSERT_NE(w, nullptr) << label;
        click(w->rect.GetCenter(), [&](ui::Ui& ui) { page(ui); });
    }
    // One frame of the whole App.
    void frame() {
        screen().frame([&](ui::Ui&) { app->update(ctx(), FrameInput{Clock::now(), true, false}); });
    }
    std::string last_toast(Color colour) const {
        if (app->toasts.items.empty()) return "(none)";
        const auto& t = app->toasts.items.back();
        const bool same = t.colour.r == colour.r && t.colour.g == colour.g && t.colour.b == colour.b;
        return same ? t.text : "(another colour) " + t.text;
    }

    DataDir data;
    std::unique_ptr<App> app;
};

TEST_F(NodeWorkspace, PruningOnThroughTheConfirmationRowKeepsTheLastFiveHundredBodies) {
    ASSERT_TRUE(storage::write_secret_file(data.dir / "core.seed", "0b" + std::string(62, '0') + "\n"));
    construct();
    ASSERT_TRUE(until([&] { return app->node || app->node_error; }));
    ASSERT_TRUE(app->node) << *app->node_error;
    ASSERT_TRUE(until([&] { return scanned_to_tip(); })) << app->view()->scanned_to;

    app->page = Page::Settings;
    click_widget("Node");
    click_widget("Prune old blocks — keep UTXO + last 500 bodies");
    ASSERT_TRUE(app->prune_confirm);
    {
        node::PoisonLock l(app->node->inner->mu);
        EXPECT_EQ(app->node->inner->inner.chain.blocks.size(), BLOCKS) << "nothing is dropped before the confirmation";
    }
    click_widget("  Prune now  ");
    EXPECT_FALSE(app->prune_confirm);
    ASSERT_TRUE(until([&] {
        app->take_prune(ctx());
        return !app->prune_job;
    }));
    EXPECT_EQ(last_toast(Palette::NOTICE), views::PRUNE_ON_TEXT);
    EXPECT_TRUE(app->prune);
    EXPECT_EQ(read_text(data.dir / "prune"), "1");
    node::PoisonLock l(app->node->inner->mu);
    const consensus::Chain& c = app->node->inner->inner.chain;
    EXPECT_EQ(c.blocks.size(), 500u);
    EXPECT_EQ(c.first_height, BLOCKS - 500);
    EXPECT_EQ(c.blocks.back().header.height, BLOCKS - 1);
}

TEST_F(NodeWorkspace, CtrlLDuringARescanLocksWithinOneFrame) {
    install_chain_vault(data);
    construct();
    app->onboarding.reset();
    // The node starts once the Vault is open.
    app->vault.password.assign(VAULT_PASSWORD);
    app->request_vault(VaultJob::Unlock);
    ASSERT_TRUE(until([&] { return !app->vault.busy; }));
    ASSERT_EQ(app->vault.custody, Custody::Unlocked) << app->vault.message.value_or("");
    ASSERT_TRUE(until([&] { return app->node || app->node_error; }));
    ASSERT_TRUE(app->node) << *app->node_error;
    ASSERT_TRUE(until([&] { return scanned_to_tip(); })) << app->view()->scanned_to;
    app->ready = true;

    // Started just after a pass, so the next one (5 s on, no tip change)
    // finds the rescan running and leaves the wallet alone.
    const std::uint64_t passes = app->sync_worker->passes();
    ASSERT_TRUE(until([&] { return app->sync_worker->passes() > passes && !app->sync_busy->load(); }));
    const std::string envelope = read_text(data.envelope());
    const std::uint64_t before = app->wallet->latest()->version;
    {
        // The node lock held: the rescan has its copy and waits to scan it.
        node::PoisonLock l(app->node->inner->mu);
        app->start_rescan(ctx());
        const auto end = Clock::now() + std::chrono::seconds(20);
        while (app->wallet->latest()->version == before && Clock::now() < end) std::this_thread::yield();
        ASSERT_NE(app->wallet->latest()->version, before) << "the rescan took its copy";

        screen().ctrl(true);
        screen().key('L', true);
        frame();
        screen().ctrl(false);
        screen().key('L', false);
        EXPECT_TRUE(app->vault.job) << "the frame that saw Ctrl+L started the lock";
        EXPECT_EQ(app->shown, Shown::None);
        frame();
        EXPECT_EQ(app->shown, Shown::VaultGate);
        // The lock needs neither the node nor the rescan.
        for (int i = 0; i < 2000 && app->vault.busy; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            frame();
        }
        EXPECT_FALSE(app->vault.busy);
        EXPECT_EQ(app->vault.custody, Custody::Locked);
        EXPECT_TRUE(app->rescan_running->load()) << "the rescan is still waiting for the node";
    }
    ASSERT_TRUE(until([&] {
        app->take_rescan(ctx());
        return !app->rescan_outcome;
    }));
    EXPECT_EQ(last_toast(Palette::DANGER), views::RESCAN_SECURING_TEXT);
    EXPECT_EQ(read_text(data.envelope()), envelope);
}

}  // namespace
