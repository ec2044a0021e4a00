// The window background, the top bar and the status island: titles and descriptions, the card's
// left edge, the node chip's busy test and dot, the lock button, the
// island's status table and the four-second announcement.
#include <gtest/gtest.h>

#include <string>

#include "app_fixture.h"
#include "core/shell/chrome.h"
#include "core/shell/wash.h"
#include "core/theme/palette.h"

namespace {

using namespace core;
using test::AppScreen;

// Checks the window's chrome by setting state on the app, drawing one part in a harness frame and
// searching what was recorded for texts, rectangles and circles. Shapes carry no names, so they
// are told apart by exact rounding or radius, and colours must match in all four channels, alpha
// included. The tables run their rows through one app, so a row sets the state it depends on
// before it draws. The wash is checked twice: its pixel buffer directly, then its upload and
// outline through drawn frames.
bool same(Color a, Color b) { return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a; }

// A snapshot the tests below treat as synced. Heights start at zero, so the block count is one
// above the tip: tip 12,344 gives the 12,345 that the labels show. Other cases start from it and
// spoil a field or two.
node::StatusSnap in_step(std::uint64_t tip) {
    node::StatusSnap s;
    s.tip_height = tip;
    s.blocks = tip + 1;
    s.live_peers = 8;
    return s;
}

class Chrome : public AppScreen {
protected:
    void scanned(std::uint64_t height) {
        WalletView v = *app->view();
        v.scanned_to = height;
        set_view(std::move(v));
    }
    void topbar() {
        screen().frame([&](ui::Ui&) { app->topbar(ctx()); });
    }
    // dt is how far the harness clock moves for this frame, so a test can cross whole seconds
    // without waiting.
    void island(double dt = 1.0 / 60.0) {
        screen().frame([&](ui::Ui&) { app->island(ctx()); }, dt);
    }
    // The fill of the circle of that radius drawn this frame.
    std::optional<Color> circle(float radius) {
        // The match is exact and the first one wins. Callers rely on distinct radii: 4.0 finds the
        // node chip's dot in the top bar, 3.5 the island's.
        for (const auto& c : drawn().circles)
            if (c.radius == radius) return c.fill;
        return std::nullopt;
    }
};

TEST_F(Chrome, TitlesAndDescriptions) {
    const struct {
        std::uint8_t page;
        const char* title;
        const char* description;
    } cases[] = {
        {0, "Dashboard", "Your balance, recent activity and network health at a glance."},
        {1, "Send", "Choose a recipient, enter an amount and review the total before sending."},
        {2, "Receive", "Your address, and the invoices you are waiting to be paid."},
        {3, "Activity", "Payments, mining rewards, confirmation status and receipts."},
        {4, "Mining", "Manage CPU usage and follow your mining performance."},
        {5, "Network", "Check connectivity, synchronization and network privacy."},
        {6, "Settings", "Manage backups, privacy and wallet maintenance."},
        {7, "Settings", "Manage backups, privacy and wallet maintenance."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shell::page_title(c.page), c.title) << int{c.page};
        EXPECT_EQ(shell::page_description(c.page), c.description) << int{c.page};
        // Page 7 lies past the last page and checks only that the two text functions fall back to
        // Settings; it is not cast to Page or drawn.
        if (c.page > 6) continue;
        app->page = static_cast<Page>(c.page);
        topbar();
        const auto* title = drawn().find_text(c.title);
        ASSERT_NE(title, nullptr) << c.title;
        EXPECT_EQ(title->font_size, 28.0f);
        EXPECT_NE(drawn().find_text(c.description), nullptr) << c.description;
    }
}

TEST_F(Chrome, CardLeftEdgeNarrowsBelow1100) {
    // 1100 and 1099 stand on the two sides of the limit: at 1100 the card still starts at 218, and
    // one point less moves its edge 16 points left, to 202.
    for (const auto& [width, left] :
         {std::pair{1280.0f, 218.0f}, std::pair{1100.0f, 218.0f}, std::pair{1099.0f, 202.0f}}) {
        screen().set_screen(ImVec2(width, 820));
        topbar();
        const ui::DrawnRect* card = nullptr;
        for (const auto& r : drawn().rects)
            if (r.rounding == 28.0f) card = &r;
        ASSERT_NE(card, nullptr);
        EXPECT_EQ(card->rect.Min.x, left) << width;
        EXPECT_EQ(card->rect.Min.y, 38.0f);
        EXPECT_EQ(card->rect.Max.y, 124.0f);
    }
}

TEST_F(Chrome, NodeChip) {
    const struct {
        const char* what;
        std::optional<node::StatusSnap> status;
        // How far the wallet has scanned. A node in step is not enough for a green dot: 12,000
        // against a tip of 12,344 mutes it.
        std::uint64_t scanned;
        // A failure changes the dot but not the label, which still follows the status alone.
        bool node_failed;
        Color dot;
        const char* label;
    } cases[] = {
        {"no node yet", std::nullopt, 0, false, Palette::MUTED, "Node starting"},
        {"node failed", std::nullopt, 0, true, Palette::DANGER, "Node starting"},
        {"in step, wallet at the tip", in_step(12'344), 12'344, false, Palette::SUCCESS, "12,345 blocks"},
        {"wallet behind the tip", in_step(12'344), 12'000, false, Palette::MUTED, "12,345 blocks"},
        {"failed node wins over a good chain", in_step(12'344), 12'344, true, Palette::DANGER, "12,345 blocks"},
        {"loading",
         [] {
             // Here and in the next two cases the wallet is scanned to the tip, 5, so the one
             // changed field is what mutes the dot.
             auto s = in_step(5);
             s.loading = true;
             return s;
         }(),
         5, false, Palette::MUTED, "6 blocks"},
        {"behind",
         [] {
             auto s = in_step(5);
             s.blocks_behind = 3;
             return s;
         }(),
         5, false, Palette::MUTED, "6 blocks"},
        {"reorganising",
         [] {
             auto s = in_step(5);
             s.reorg_in_flight = true;
             return s;
         }(),
         5, false, Palette::MUTED, "6 blocks"},
    };
    for (const auto& c : cases) {
        app->status = c.status;
        // Cleared for rows without a failure, or an earlier row's error would keep the dot red.
        app->node_error = c.node_failed ? std::optional<std::string>("bind failed") : std::nullopt;
        scanned(c.scanned);
        topbar();
        EXPECT_NE(drawn().find_text(c.label), nullptr) << c.what;
        const auto dot = circle(4.0f);
        ASSERT_TRUE(dot) << c.what;
        EXPECT_TRUE(same(*dot, c.dot)) << c.what;
    }
}

TEST_F(Chrome, LockButtonOnlyWithAnUnlockedVault) {
    for (const Custody c : {Custody::None, Custody::Legacy, Custody::Uncommitted, Custody::Locked}) {
        set_custody(c);
        topbar();
        EXPECT_EQ(drawn().find_widget("Lock wallet"), nullptr) << static_cast<int>(c);
    }
    set_custody(Custody::Unlocked);
    topbar();
    const auto* button = drawn().find_widget("Lock wallet");
    ASSERT_NE(button, nullptr);
    // The centre is worked out before click draws more frames, so the pointer into the recorder is
    // not used after that. The top bar is drawn again because the button must be there when the
    // press and release arrive.
    click(button->rect.GetCenter(), [&](ui::Ui&) { app->topbar(ctx()); });
    EXPECT_TRUE(app->lock_requested);
}

TEST_F(Chrome, IslandStatusTable) {
    const struct {
        const char* what;
        std::optional<node::StatusSnap> status;
        const char* text;
        Color colour;
    } cases[] = {
        {"no node", std::nullopt, "Node starting", Palette::MUTED},
        {"loading",
         [] {
             auto s = in_step(9);
             s.loading = true;
             return s;
         }(),
         "Loading the chain", shell::AMBER},
        {"no peers wins over behind",
         [] {
             auto s = in_step(12'344);
             // Both conditions hold in this case, which fixes the order: missing peers are
             // reported before the 40 blocks behind.
             s.live_peers = 0;
             s.blocks_behind = 40;
             return s;
         }(),
         "No peers · block 12,345", shell::AMBER},
        {"behind",
         [] {
             auto s = in_step(12'344);
             s.blocks_behind = 40;
             return s;
         }(),
         "Syncing · block 12,345", Palette::NOTICE},
        {"catching up",
         [] {
             auto s = in_step(12'344);
             s.sync.state = 2;
             return s;
         }(),
         "Syncing · block 12,345", Palette::NOTICE},
        {"synced", in_step(12'344), "Synced · block 12,345 · 8 peers", Palette::SUCCESS},
    };
    for (const auto& c : cases) {
        const auto st = shell::island_status(c.status);
        EXPECT_EQ(st.text, c.text) << c.what;
        EXPECT_TRUE(same(st.colour, c.colour)) << c.what;
        app->status = c.status;
        island();
        const auto* text = drawn().find_text(c.text);
        ASSERT_NE(text, nullptr) << c.what;
        const auto dot = circle(3.5f);
        ASSERT_TRUE(dot) << c.what;
        EXPECT_TRUE(same(*dot, c.colour)) << c.what;
    }
}

TEST_F(Chrome, AnnouncementShowsForFourSeconds) {
    app->status = in_step(10);
    island();
    app->announcement = {"Payment received", screen().now()};
    const struct {
        // Steps add up. The 0.0 step runs as a plain frame of 1/60 s, so the announcement's age is
        // about 0.02, 2.02, 3.92 and then 4.02 seconds, and only the last is past the limit.
        double advance;
        bool shown;
    } steps[] = {{0.0, true}, {2.0, true}, {1.9, true}, {0.1, false}};
    for (const auto& s : steps) {
        island(s.advance > 0.0 ? s.advance : 1.0 / 60.0);
        EXPECT_EQ(drawn().find_text("Payment received") != nullptr, s.shown) << s.advance;
        // An announcement takes the place of both the status text and its dot, so the two must
        // vanish and return together.
        EXPECT_EQ(drawn().find_text("Synced · block 11 · 8 peers") != nullptr, !s.shown) << s.advance;
        EXPECT_EQ(circle(3.5f).has_value(), !s.shown) << "no dot while announcing";
    }
    // A second announcement within four seconds counts from its own time.
    app->announcement = {"First", screen().now()};
    island(3.0);
    app->announcement = {"Second", screen().now()};
    // "Second" is 3 s old here and still shows, although 6 s have passed since "First"; the next
    // frame makes it 4 s old and it is gone.
    island(3.0);
    EXPECT_NE(drawn().find_text("Second"), nullptr);
    island(1.0);
    EXPECT_EQ(drawn().find_text("Second"), nullptr);
}

TEST_F(Chrome, IslandRepaintsOnlyWithMotion) {
    app->status = in_step(10);
    for (int i = 0; i < 30; ++i) island(0.1);
    EXPECT_TRUE(screen().wants_repaint());
    // Motion is switched off in two places, the app's own setting and the flag in fx. The 30
    // frames that follow give movement in progress 3 s to run out before the check.
    app->reduce_motion = true;
    fx::REDUCE_MOTION.store(true);
    for (int i = 0; i < 30; ++i) island(0.1);
    EXPECT_FALSE(screen().wants_repaint());
}

}  // namespace

namespace {

TEST(Wash, Pixels) {
    const auto px = core::shell::wash_pixels();
    ASSERT_EQ(px.size(), 64u * 64u * 4u);
    // Rows follow one another at four bytes a pixel, so (30, 1) starts at byte (64 + 30) * 4 =
    // 376.
    const auto at = [&](int x, int y) {
        return &px[(static_cast<std::size_t>(y) * 64 + static_cast<std::size_t>(x)) * 4];
    };
    for (std::size_t i = 3; i < px.size(); i += 4) ASSERT_EQ(px[i], 255);
    // The corners sit near the base blend; the first highlight lifts the top
    // middle towards #BDA2FF, the second the left of the middle towards #78DBEC.
    const struct {
        int x, y;
        int r, g, b;
    } corners[] = {{0, 0, 110, 79, 129}, {63, 0, 74, 101, 129}, {0, 63, 67, 48, 115}, {63, 63, 102, 72, 116}};
    for (const auto& c : corners) {
        const auto* p = at(c.x, c.y);
        EXPECT_NEAR(p[0], c.r, 3) << c.x << "," << c.y;
        EXPECT_NEAR(p[1], c.g, 3) << c.x << "," << c.y;
        EXPECT_NEAR(p[2], c.b, 3) << c.x << "," << c.y;
    }
    // Both pixels of a pair lie in one row, so only the horizontal position differs. The bytes
    // widen to int before the addition, so + 20 cannot wrap at 255.
    EXPECT_GT(at(30, 1)[2], at(0, 1)[2] + 20) << "the top highlight";
    EXPECT_GT(at(19, 35)[1], at(0, 35)[1] + 10) << "the cyan highlight";
}

class Background : public core::test::AppScreen {};

TEST_F(Background, GeneratedOnceAndOutlined) {
    int loads = 0;
    // Counts the uploads. Three frames may cause only one, so the texture has to be kept from
    // frame to frame.
    ctx().load_texture = [&](const std::uint8_t*, int w, int h) {
        ++loads;
        EXPECT_EQ(w, 64);
        EXPECT_EQ(h, 64);
        // NOLINTNEXTLINE(performance-no-int-to-ptr) a placeholder handle that nothing dereferences.
        return reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(7));
    };
    for (int i = 0; i < 3; ++i) screen().frame([&](core::ui::Ui&) { app->paint_background(ctx()); });
    EXPECT_EQ(loads, 1);
    const core::ui::DrawnRect* outline = nullptr;
    for (const auto& r : drawn().rects)
        if (r.rounding == 30.0f) outline = &r;
    ASSERT_NE(outline, nullptr);
    EXPECT_EQ(outline->rect.Min.x, 40.0f);
    EXPECT_EQ(outline->rect.Max.x, 1280.0f);
    EXPECT_EQ(outline->stroke_width, 1.0f);
}

}  // namespace
