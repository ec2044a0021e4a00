// The page body: the node-error box and its legacy pruned-chain banner,
// dispatch over the seven pages, and the Settings page's workspaces with
// the secrets of hidden ones wiped.
#include <gtest/gtest.h>

#include <string>

#include "app_fixture.h"
#include "core/shell/router.h"
#include "core/theme/palette.h"
#include "core/widgets/buttons.h"

namespace {

using namespace core;
using test::AppScreen;

bool same_colour(Color a, Color b) { return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a; }

// A text only that page draws: its name while it is a stub, else its own.
std::string_view landmark(const PageRow& row) {
    if (row.page == Page::Receive) return "Your address";
    if (row.page == Page::Activity) return "Find a transaction";
    if (row.page == Page::Mining) return "The latest blocks";
    if (row.page == Page::Send) return "Address or payment request";
    return row.name;
}

class Router : public AppScreen {
protected:
    void body(ui::Ui& ui) { app->page_router(ctx(), ui); }
    void frame() {
        screen().frame([&](ui::Ui& ui) { body(ui); });
    }
    void click_widget(std::string_view label) {
        frame();
        const auto* w = drawn().find_widget(label);
        ASSERT_NE(w, nullptr) << label;
        click(w->rect.GetCenter(), [&](ui::Ui& ui) { body(ui); });
        frame();  // drawn as the click left it
    }
    // The first text drawn at or below y.
    float first_text_y() {
        float y = 1e9f;
        for (const auto& t : drawn().texts) y = std::min(y, t.pos.y);
        return y;
    }
};

TEST_F(Router, DispatchesToOnePage) {
    for (const auto& row : PAGES) {
        app->page = row.page;
        frame();
        if (row.page == Page::Dashboard) {  // a built page, with Send and Receive buttons of its own
            EXPECT_NE(drawn().find_text("SPENDABLE"), nullptr);
            continue;
        }
        for (const auto& other : PAGES) {
            if (other.page == Page::Settings && row.page == Page::Settings) continue;
            EXPECT_EQ(drawn().count_text(landmark(other)), other.page == row.page ? 1u : 0u)
                << "on " << row.name << ": " << landmark(other);
        }
    }
}

TEST_F(Router, NodeErrorBox) {
    const Color box_fill = Color::unmultiplied(0x3A, 0x2E, 0x51, 0xF6);
    const auto box = [&]() -> const ui::DrawnRect* {
        for (const auto& r : drawn().rects)
            if (r.rounding == 28.0f && r.fill == box_fill) return &r;
        return nullptr;
    };
    app->page = Page::Send;  // a page that starts with its workspace switch
    frame();
    const auto* plain = drawn().find_text("Payment");
    ASSERT_NE(plain, nullptr);
    const float plain_y = plain->pos.y;
    EXPECT_EQ(drawn().count_text("Node error: "), 0u);
    EXPECT_EQ(box(), nullptr) << "no box without an error";

    app->node_error = "cannot bind the peer port";
    frame();
    const auto* line = drawn().find_text("Node error: cannot bind the peer port");
    ASSERT_NE(line, nullptr);
    ASSERT_NE(box(), nullptr);
    EXPECT_EQ(line->pos.y, box()->rect.Min.y + 14.0f) << "inside the box's margin";
    EXPECT_EQ(drawn().count_text(std::string(shell::LEGACY_PRUNED_TEXT)), 0u);
    const auto* page = drawn().find_text("Payment");
    ASSERT_NE(page, nullptr);
    // The box: 14 + line + 14, then the item spacing and 12 points before the page.
    EXPECT_NEAR(page->pos.y, plain_y + 14.0f + line->size.y + 14.0f + ui::ITEM_SPACING + 12.0f, 0.5f);
}

TEST_F(Router, LegacyPrunedBannerStates) {
    app->node_error = "Legacy pruned chain needs a backed-up resync";
    app->legacy_recovery_pending = true;
    frame();
    EXPECT_EQ(shell::legacy_banner(*app), shell::LegacyBanner::Offering);
    EXPECT_NE(drawn().find_text(std::string(shell::LEGACY_PRUNED_TEXT)), nullptr);

    click_widget("Recover legacy pruned chain (keep wallet)");
    EXPECT_TRUE(app->legacy_confirm);
    frame();
    EXPECT_NE(drawn().find_text("The original chain will be backed up; it will not be deleted. Continue?"), nullptr);
    click_widget("Cancel");
    EXPECT_FALSE(app->legacy_confirm);
    EXPECT_EQ(shell::legacy_banner(*app), shell::LegacyBanner::Offering);

    app->legacy_confirm = true;
    click_widget("Back up chain and resync");
    EXPECT_TRUE(app->legacy_recovery_requested);

    app->legacy_recovery_running->store(true);
    frame();
    EXPECT_EQ(shell::legacy_banner(*app), shell::LegacyBanner::Running) << "running wins over confirming";
    EXPECT_NE(drawn().find_text("Creating verified genesis and backup…"), nullptr);
    EXPECT_EQ(drawn().find_widget("Back up chain and resync"), nullptr);

    app->legacy_recovery_pending = false;
    frame();
    EXPECT_EQ(drawn().find_text(std::string(shell::LEGACY_PRUNED_TEXT)), nullptr) << "the error line alone";
}

TEST_F(Router, SettingsWorkspaces) {
    app->page = Page::Settings;
    frame();
    // Opens on Vault.
    const auto* vault = drawn().find_widget("Vault");
    ASSERT_NE(vault, nullptr);
    EXPECT_TRUE(vault->selected);

    // A half-typed password is gone once another workspace shows.
    app->vault.password.assign("hunter2");
    app->recovery_reveal.words = true;
    frame();
    EXPECT_FALSE(app->recovery_reveal.words) << "Recovery reveals are wiped while Vault shows";
    EXPECT_EQ(app->vault.password.view(), "hunter2");
    click_widget("Recovery");
    EXPECT_TRUE(drawn().find_widget("Recovery")->selected);
    EXPECT_TRUE(app->vault.password.view().empty());

    // Recovery keeps its reveals while it shows; Contacts wipes them.
    app->recovery_reveal.seed = true;
    frame();
    EXPECT_TRUE(app->recovery_reveal.seed);
    click_widget("Contacts");
    EXPECT_FALSE(app->recovery_reveal.seed);

    // The selection lasts across pages; an index stored above 4 is About.
    app->page = Page::Dashboard;
    frame();
    app->page = Page::Settings;
    frame();
    EXPECT_TRUE(drawn().find_widget("Contacts")->selected);
    ctx().memory.put(ui::make_id("page-workspace", "settings"), std::uint32_t{9});
    frame();
    EXPECT_TRUE(drawn().find_widget("About")->selected);
}

}  // namespace

namespace {

TEST_F(Router, WalletErrorScreen) {
    app->wallet_error = "the seed is missing: core.seed";
    screen().frame([&](ui::Ui&) { app->wallet_error_screen(ctx()); });
    const char* order[] = {
        "WALLET FILES PRESERVED",
        "Wallet could not be opened",
        "the seed is missing: core.seed",
        "No replacement wallet was created. Keep the original wallet files and resolve this error before restarting.",
        ("Do not delete a vault directory to bypass this protection. Use a compatible build and preserve the original "
         "files for recovery."),
    };
    float y = -1.0f;
    for (const char* text : order) {
        const auto* t = drawn().find_text(text);
        ASSERT_NE(t, nullptr) << text;
        EXPECT_GT(t->pos.y, y) << text;
        y = t->pos.y;
    }
    EXPECT_TRUE(same_colour(drawn().find_text("the seed is missing: core.seed")->colour, Palette::DANGER));
    for (const auto& w : drawn().widgets) EXPECT_NE(w.kind, "button") << "the screen offers no action";
}

}  // namespace

namespace {

TEST_F(Router, PageColumnWidthsAndScroll) {
    const auto body = [&](ui::Ui& ui) { app->page_body(ctx(), ui, 1.0f); };
    for (const auto& row : PAGES) {
        app->page = row.page;
        screen().frame(body);
        std::string_view first = landmark(row);
        if (row.page == Page::Settings) first = "Vault";
        if (row.page == Page::Dashboard) first = "SPENDABLE";
        if (row.page == Page::Mining) first = "Mining reward sound";
        const auto* kicker = drawn().find_text(first);
        ASSERT_NE(kicker, nullptr) << row.name;
        const bool narrow = row.page == Page::Send || row.page == Page::Settings;
        // A 1280-point screen: the 720-point column is centred, the others start at the left.
        EXPECT_EQ(kicker->pos.x > 200.0f, narrow) << row.name;
        EXPECT_EQ(page_max_width(row.page).has_value(), narrow) << row.name;
    }

    // Scroll positions are kept per page: the child window of each page's
    // scroll area is its own.
    const auto scroll_window = [&]() -> ImGuiWindow* {
        ImGuiWindow* found = nullptr;
        for (ImGuiWindow* w : ctx().imgui->Windows)
            if ((w->Flags & ImGuiWindowFlags_ChildWindow) && w->Active) found = w;
        return found;
    };
    app->page = Page::Dashboard;
    screen().frame(body);
    ImGuiWindow* dashboard = scroll_window();
    app->page = Page::Mining;
    screen().frame(body);
    ImGuiWindow* mining = scroll_window();
    ASSERT_NE(dashboard, nullptr);
    ASSERT_NE(mining, nullptr);
    EXPECT_NE(dashboard->ID, mining->ID);
}

}  // namespace
