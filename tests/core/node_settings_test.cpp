// The Settings page's Node, Window and About workspaces on the fixture App:
// the scan figures from the published view, the pruned notice, the rescan
// and prune behind their confirmations, the UPnP and window switches with
// their files, and the About facts.
#include <gtest/gtest.h>

#include <string>

#include "app_fixture.h"
#include "core/pages/node_settings.h"
#include "core/pages/rescan_job.h"
#include "core/theme/palette.h"

namespace {

using namespace core;
using test::AppScreen;
using test::read_text;

bool same_colour(Color a, Color b) { return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a; }

// Tests name widgets by label and read results from the last drawn frame: body chooses what a
// frame shows, click_widget draws, presses and draws again, and has and last_toast then look at
// what came out of it.
class NodeSettings : public AppScreen {
protected:
    // The whole page, or the Window card alone (it sits below the fold).
    void body(ui::Ui& ui) {
        if (window_only)
            views::window_card(*app, ui);
        else
            app->page_router(ctx(), ui);
    }
    // Read by body on each draw, so a test may flip it between clicks. While it is set the page
    // router does not run, and the page chosen by open has no effect on what is drawn.
    bool window_only = false;
    void frame() {
        screen().frame([&](ui::Ui& ui) { body(ui); });
    }
    // The page is set directly, but the workspace is reached by pressing its own widget, so the
    // page's own click handling makes the switch.
    void open(std::string_view workspace) {
        app->page = Page::Settings;
        click_widget(workspace);
    }
    // The first frame gives the widget's place in the current layout, and the last one draws what
    // the press changed. Without that last frame, has would still see the screen from before the
    // press.
    void click_widget(std::string_view label) {
        frame();
        const auto* w = drawn().find_widget(label);
        // A fatal assertion leaves only this helper. The calling test goes on, so its later
        // expectations may fail as well when a label is missing.
        ASSERT_NE(w, nullptr) << label;
        click(w->rect.GetCenter(), [&](ui::Ui& ui) { body(ui); });
        frame();
    }
    // Draws nothing itself: the caller must have drawn a frame since the state last changed.
    bool has(std::string_view text) { return drawn().find_text(text) != nullptr; }
    // The newest toast's text when it has this colour, else empty.
    std::string last_toast(Color colour) {
        // A toast in the wrong colour comes back with a prefix instead of as empty text, so the
        // comparison fails and the failure output still shows what the toast said.
        if (app->toasts.items.empty()) return {};
        const auto& t = app->toasts.items.back();
        return same_colour(t.colour, colour) ? t.text : std::string("(another colour) ") + t.text;
    }
    // "(none)" keeps a setting that was never written apart from a file with empty content. The
    // error_code overload makes a failed lookup count as missing instead of throwing.
    std::string setting(std::string_view name) {
        std::error_code ec;
        if (!std::filesystem::exists(data.dir / name, ec)) return "(none)";
        return read_text(data.dir / name);
    }
};

TEST_F(NodeSettings, ChainAndScanReadsThePublishedView) {
    // Starts from a copy of the published view, so fields this test does not set keep the
    // fixture's values.
    WalletView v = *app->view();
    v.reachable = true;
    v.scanned_to = 1'234'567;
    // The count of outputs is expected without a separator, \"1234\", while the scanned height
    // 1234567 is expected as \"1,234,567\".
    v.outputs.resize(1234);
    set_view(std::move(v));
    open("Node");
    EXPECT_TRUE(has("1,234,567"));
    EXPECT_TRUE(has("1234"));
    // Before the first status poll: no pruned notice and none of the rows
    // the status fills.
    EXPECT_FALSE(has("Bodies from"));
    EXPECT_FALSE(has("Router"));
    EXPECT_FALSE(has("Reachable nodes known"));
    EXPECT_NE(drawn().find_widget("Rescan from genesis"), nullptr);
}

TEST_F(NodeSettings, APrunedNodeNamesItsFirstBodyAndOffersNoRescan) {
    node::StatusSnap s;
    s.pruned = true;
    s.first_height = 530'000;
    s.upnp_status = "off: this node keeps its address private";
    s.reachable_nodes = 12'345;
    // Set before the page is opened, so the first frame already draws from the pruned status; the
    // height 530000 must appear in the notice as 530,000.
    set_status(s);
    open("Node");
    EXPECT_TRUE(
        has("This node is pruned. Bodies start at height 530,000. Rescan from genesis needs an archive node "
            "or a light-client wallet."));
    EXPECT_TRUE(has("Bodies from"));
    EXPECT_TRUE(has("off: this node keeps its address private"));
    EXPECT_TRUE(has("12,345"));
    // click_widget fails on a missing label, so this also shows that the disabled button is still
    // drawn.
    click_widget("Rescan from genesis");
    EXPECT_FALSE(app->rescan_confirm) << "the button is disabled";
}

TEST_F(NodeSettings, RescanAsksFirstAndToastsARefusal) {
    app->ready = true;
    // Values that differ from a fresh start, so the checks at the end can tell whether the refused
    // rescan touched them.
    app->last_scan_ok_at = 7;
    open("Node");
    click_widget("Rescan from genesis");
    ASSERT_TRUE(app->rescan_confirm);
    // The confirmation takes the button's place while it is open. The second press below works
    // only because Cancel brought the button back.
    EXPECT_EQ(drawn().find_widget("Rescan from genesis"), nullptr);
    click_widget("Cancel");
    EXPECT_FALSE(app->rescan_confirm);
    click_widget("Rescan from genesis");
    // The label is given with its padding spaces. No node is attached here, so confirming closes
    // the question and ends in the refusal toast, with no job left running.
    click_widget("  Rescan now  ");
    EXPECT_FALSE(app->rescan_confirm);
    EXPECT_EQ(last_toast(Palette::DANGER), views::NO_NODE_TEXT);
    EXPECT_FALSE(app->rescan_running->load());
    // Readiness is left to the adoption.
    EXPECT_TRUE(app->ready);
    EXPECT_EQ(app->last_scan_ok_at, 7u);
}

TEST_F(NodeSettings, PruneWithoutANodeChangesOnlyTheSwitchAndItsFile) {
    open("Node");
    click_widget("Prune old blocks — keep UTXO + last 500 bodies");
    EXPECT_FALSE(app->prune) << "turning it on asks first";
    EXPECT_TRUE(app->prune_confirm);
    // Only turning the switch on goes through a confirmation; the later press that turns it off
    // acts at once and writes \"0\".
    click_widget("  Prune now  ");
    EXPECT_TRUE(app->prune);
    EXPECT_EQ(setting("prune"), "1");
    EXPECT_TRUE(app->toasts.items.empty());
    click_widget("Prune old blocks — keep UTXO + last 500 bodies");
    EXPECT_FALSE(app->prune);
    EXPECT_EQ(setting("prune"), "0");

    // Off while the status says pruned: refused, nothing changes.
    app->prune = true;
    // The step before left \"0\" in the file. Field and file are both put back to on, so a refusal
    // that still changed either one would show.
    app::save_flag(data.dir, "prune", true);
    node::StatusSnap s;
    s.pruned = true;
    set_status(s);
    click_widget("Prune old blocks — keep UTXO + last 500 bodies");
    EXPECT_TRUE(app->prune);
    EXPECT_EQ(setting("prune"), "1");
    EXPECT_EQ(last_toast(Palette::DANGER), views::PRUNE_REFUSED_TEXT);
}

TEST_F(NodeSettings, UpnpAndWindowSwitchesWriteTheirFiles) {
    open("Node");
    struct Case {
        const char* label;
        const char* file;
        std::optional<std::string_view> toast_on, toast_off;
    };
    // A toast of nullopt means that no toast is checked for that switch, not that none may appear.
    const std::vector<Case> cases = {
        {"Open the P2P port on my router automatically (UPnP)", "upnp", views::UPNP_ON_TEXT, views::UPNP_OFF_TEXT},
        {"Closing minimises instead of quitting — mining keeps running", "close_to_tray", std::nullopt, std::nullopt},
        {"Reduce motion", "reduce_motion", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        // The UPnP switch is pressed on the Node workspace opened above; the other two are pressed
        // on the Window card drawn alone.
        window_only = std::string_view(c.file) != "upnp";
        // Cleared so that last_toast cannot pick up a toast left by the case before.
        app->toasts.items.clear();
        click_widget(c.label);
        EXPECT_EQ(setting(c.file), "1") << c.label;
        if (c.toast_on) EXPECT_EQ(last_toast(Palette::NOTICE), *c.toast_on);
        click_widget(c.label);
        EXPECT_EQ(setting(c.file), "0") << c.label;
        if (c.toast_off) EXPECT_EQ(last_toast(Palette::NOTICE), *c.toast_off);
    }
    // Each switch was pressed twice, so all three must be off again in memory as well as in their
    // files.
    EXPECT_FALSE(app->upnp || app->close_to_tray || app->reduce_motion);
}

TEST_F(NodeSettings, AMotionPreferenceThatCannotBeSavedStillHolds) {
    // A directory with the setting's name stands where the file would go, so the write cannot
    // succeed. The press must still change the running App and leave the directory in place.
    std::filesystem::create_directory(data.dir / "reduce_motion");
    window_only = true;
    click_widget("Reduce motion");
    EXPECT_TRUE(app->reduce_motion);
    EXPECT_TRUE(std::filesystem::is_directory(data.dir / "reduce_motion"));
}

TEST_F(NodeSettings, AboutStatesTheFacts) {
    open("About");
    for (const char* text : {"2.0.1", "devnet", "90,000,000 CORVA", "0", "100% burned", "Pedersen + Bulletproofs",
                             "Corvahash-v2 · Argon2id 32 MiB", "Not independently audited."}) {
        EXPECT_TRUE(has(text)) << text;
    }
    EXPECT_TRUE(same_colour(drawn().find_text("100% burned")->colour, Color::hex(0xFFC85C)));
}

}  // namespace
