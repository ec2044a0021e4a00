// The navigation panel: its geometry on wide, narrow and short windows,
// the dot field's free-space rule, the selection indicator's stretch and
// accent fade, the supply and network rows, row activation, the mining
// bars, and reduced motion standing everything still.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <vector>

#include "app_fixture.h"
#include "core/shell/sidebar.h"
#include "core/theme/palette.h"
#include "core/theme/theme.h"

namespace {

using namespace core;
using test::AppScreen;

bool same(Color a, Color b) { return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a; }

class Sidebar : public AppScreen {
protected:
    void TearDown() override {
        // The handle below is a bare flag holder, not a started node.
        app->node.reset();
        AppScreen::TearDown();
    }
    void draw(double dt = 1.0 / 60.0) {
        screen().frame([&](ui::Ui&) { app->float_sidebar(ctx()); }, dt);
    }
    void mining(bool on) {
        auto handle = std::make_shared<node::NodeHandle>();
        handle->mining = std::make_shared<std::atomic<bool>>(on);
        app->node = handle;
    }
    const ui::DrawnRect* panel() {
        for (const auto& r : drawn().rects)
            if (r.rounding == 28.0f && same(r.fill, Color::hex(0x362D4F))) return &r;
        return nullptr;
    }
    // The indicator's body: the only 16-rounded fill of its colour.
    const ui::DrawnRect* indicator() {
        for (const auto& r : drawn().rects)
            if (r.rounding == 16.0f && same(r.fill, Color::hex(0x463C65, 232))) return &r;
        return nullptr;
    }
    // The accent bar: the one fan of 37 vertices.
    const ui::DrawnMesh* accent() {
        for (const auto& m : drawn().meshes)
            if (m.points.size() == 37) return &m;
        return nullptr;
    }
    std::vector<ui::DrawnCircle> dots() {
        std::vector<ui::DrawnCircle> out;
        for (const auto& c : drawn().circles)
            if (c.radius < 1.55f) out.push_back(c);
        return out;
    }
    std::size_t bars() {
        std::size_t n = 0;
        for (const auto& r : drawn().rects)
            if (r.rounding == 1.5f && r.rect.GetWidth() == 3.0f) ++n;
        return n;
    }
};

TEST_F(Sidebar, Geometry) {
    const struct {
        ImVec2 screen;
        float top, width, height;
    } cases[] = {
        {{1280, 820}, 120.0f, 224.0f, 618.0f},
        {{1100, 820}, 120.0f, 224.0f, 618.0f},
        {{1099, 820}, 120.0f, 208.0f, 618.0f},
        {{1280, 300}, 78.0f, 224.0f, 240.0f},   // margin at its floor, height at its minimum
        {{1280, 2000}, 158.0f, 224.0f, 1722.0f},  // margin at its ceiling
    };
    for (const auto& c : cases) {
        const ImRect r = shell::sidebar_rect(c.screen);
        EXPECT_EQ(r.Min.x, 6.0f) << c.screen.x << "x" << c.screen.y;
        EXPECT_EQ(r.Min.y, c.top) << c.screen.x << "x" << c.screen.y;
        EXPECT_EQ(r.GetWidth(), c.width) << c.screen.x << "x" << c.screen.y;
        EXPECT_EQ(r.GetHeight(), c.height) << c.screen.x << "x" << c.screen.y;
        screen().set_screen(c.screen);
        draw();
        const auto* drawn_panel = panel();
        ASSERT_NE(drawn_panel, nullptr);
        EXPECT_EQ(drawn_panel->rect.Min.x, r.Min.x);
        EXPECT_EQ(drawn_panel->rect.Max.y, r.Max.y);
        EXPECT_EQ(drawn_panel->rect.GetWidth(), c.width);
        // The rows fill the content width: the panel less 14 on each side.
        const auto* row = drawn().find_widget("Settings");
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->rect.GetWidth(), c.width - 28.0f);
        EXPECT_EQ(row->rect.GetHeight(), 32.0f);
    }
}

TEST_F(Sidebar, RowsInTableOrderUnderTheirHeadings) {
    draw();
    float last = 0.0f;
    for (const PageRow& row : PAGES) {
        const auto* w = drawn().find_widget(row.name);
        ASSERT_NE(w, nullptr) << row.name;
        EXPECT_EQ(w->kind, "selectable");
        EXPECT_EQ(w->selected, row.page == Page::Dashboard) << row.name;
        EXPECT_GT(w->rect.Min.y, last) << row.name;
        last = w->rect.Min.y;
    }
    for (const auto& [heading, below] :
         {std::pair{"Wallet", "Dashboard"}, std::pair{"Tools", "Mining"}, std::pair{"Preferences", "Settings"}}) {
        const auto* h = drawn().find_text(heading);
        ASSERT_NE(h, nullptr) << heading;
        EXPECT_EQ(h->font_size, 11.5f);
        // Directly above its row: 2 points of space and the row spacing.
        EXPECT_NEAR(drawn().find_widget(below)->rect.Min.y - (h->pos.y + h->size.y), 4.0f, 0.01f) << heading;
    }
}

// The field needs more than 30 points between the last row (plus 18) and
// the status region (less 12); find the height where it first appears and
// check the free space on either side of it.
TEST_F(Sidebar, DotsOnlyWithMoreThan30PointsFree) {
    const auto free_space = [&]() {
        const ImRect p = panel()->rect;
        const float y0 = p.Min.y + 18.0f;
        const float y1 = p.Max.y - 18.0f;
        const float boundary = y1 - std::min(0.3f * (y1 - y0), 122.0f);
        const float after_rows = drawn().find_widget("Settings")->rect.Max.y + 2.0f;
        return (boundary - 12.0f) - (after_rows + 18.0f);
    };
    std::optional<float> first;
    float free_before = 0.0f;
    for (float h = 400.0f; h <= 1000.0f && !first; h += 1.0f) {
        screen().set_screen(ImVec2(1280, h));
        draw();
        const std::size_t n = dots().size();
        ASSERT_TRUE(n == 0 || n == shell::TWINKLE_DOTS) << h;
        if (n == 0) {
            free_before = free_space();
            EXPECT_LE(free_before, 30.0f) << h;
        } else {
            first = h;
            EXPECT_GT(free_space(), 30.0f) << h;
        }
    }
    ASSERT_TRUE(first) << "no height showed the dots";
    EXPECT_GT(free_before, 27.0f) << "the boundary lies between two tried heights";

    // Every dot lies inside its field, 8 points in from the content edges.
    screen().set_screen(ImVec2(1280, 820));
    draw();
    const ImRect p = panel()->rect;
    for (const auto& d : dots()) {
        EXPECT_GE(d.centre.x, p.Min.x + 14.0f + 8.0f);
        EXPECT_LE(d.centre.x, p.Max.x - 14.0f - 8.0f);
    }
}

TEST_F(Sidebar, TwinkleTable) {
    // Dot 0: k = 0, R = 0x68E31DA4.
    const shell::Twinkle d0 = shell::twinkle(0, 0.0f);
    EXPECT_FLOAT_EQ(d0.at.x, static_cast<float>(0x1DA4) / 65535.0f);
    EXPECT_FLOAT_EQ(d0.at.y, static_cast<float>(0x68E3) / 65535.0f);
    EXPECT_FLOAT_EQ(d0.radius, 0.6f + 0.3f * static_cast<float>((0x68E31DA4u >> 9) & 3u));
    EXPECT_EQ(d0.alpha, 55);  // 20 + 70·0.5, truncated
    // Dot 1: k = 0x9E3779B1, rotated left by 5 = 0xC6EF3633.
    const std::uint32_t r1 = 0xC6EF3633u ^ 0x68E31DA4u;
    const shell::Twinkle d1 = shell::twinkle(1, 0.0f);
    EXPECT_FLOAT_EQ(d1.at.x, static_cast<float>(r1 & 0xFFFFu) / 65535.0f);
    EXPECT_FLOAT_EQ(d1.at.y, static_cast<float>(r1 >> 16) / 65535.0f);
    EXPECT_EQ(d1.alpha, static_cast<std::uint8_t>(20.0f + 70.0f * (0.5f + 0.5f * std::sin(1.0f))));
    // Opacity stays within 20…90 however the time runs.
    for (std::uint32_t i = 0; i < shell::TWINKLE_DOTS; ++i)
        for (const float t : {0.3f, 17.0f, 1234.5f}) {
            const auto d = shell::twinkle(i, t);
            EXPECT_GE(d.alpha, 20) << i;
            EXPECT_LE(d.alpha, 90) << i;
            EXPECT_GE(d.at.x, 0.0f);
            EXPECT_LE(d.at.y, 1.0f);
        }
}

TEST_F(Sidebar, IndicatorStretchAndAccentOpacity) {
    const struct {
        float y, prev;
        float top, bottom, opacity;
    } cases[] = {
        {100, 100, 100, 132, 1.0f},      // at rest
        {103, 100, 98.2f, 135, 0.5f},    // moving down: the top trails
        {100, 103, 100, 136.8f, 0.5f},   // moving up: the bottom trails
        {110, 100, 94, 142, 0.0f},       // fast: the accent is gone
        {100, 150, 100, 150, 0.0f},      // the stretch stops at 18
        {150, 100, 132, 182, 0.0f},
    };
    for (const auto& c : cases) {
        const shell::IndicatorSpan s = shell::indicator_span(c.y, c.prev, 32.0f);
        EXPECT_NEAR(s.top, c.top, 1e-4) << c.y << " from " << c.prev;
        EXPECT_NEAR(s.bottom, c.bottom, 1e-4) << c.y << " from " << c.prev;
        EXPECT_NEAR(s.accent_opacity, c.opacity, 1e-6) << c.y << " from " << c.prev;
    }
}

TEST_F(Sidebar, IndicatorSpringsToTheNewRow) {
    draw();
    const ImRect home = drawn().find_widget("Dashboard")->rect;
    ASSERT_NE(indicator(), nullptr);
    EXPECT_EQ(indicator()->rect.Min.y, home.Min.y);
    EXPECT_EQ(indicator()->rect.Max.y, home.Max.y);
    ASSERT_NE(accent(), nullptr);
    EXPECT_EQ(accent()->colours.front().a, theme::brand_gradient(0.5f).a);

    app->page = Page::Settings;
    draw();
    // Moving down fast: stretched on its trailing (upper) edge, no accent.
    const ImRect target = drawn().find_widget("Settings")->rect;
    const ImRect body = indicator()->rect;
    EXPECT_LT(body.Max.y, target.Max.y);
    EXPECT_GT(body.GetHeight(), 32.0f + 6.0f);
    ASSERT_NE(accent(), nullptr);
    for (const Color& c : accent()->colours) EXPECT_EQ(c.a, 0);

    // The stretch peaks at 18 points on the way.
    float tallest = 0.0f;
    for (int i = 0; i < 120; ++i) {
        draw();
        tallest = std::max(tallest, indicator()->rect.GetHeight());
    }
    EXPECT_NEAR(tallest, 32.0f + 18.0f, 1e-3);
    EXPECT_EQ(indicator()->rect.Min.y, target.Min.y);
    EXPECT_EQ(indicator()->rect.Max.y, target.Max.y);
    // At rest the accent bar runs the brand gradient top to bottom.
    const ui::DrawnMesh* bar = accent();
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->points.front().x, target.Min.x + 4.0f);
    EXPECT_EQ(bar->colours.at(1).a, 255);
}

TEST_F(Sidebar, SupplyRowTable) {
    const auto snap = [](bool loading, bool ok) {
        node::StatusSnap s;
        s.loading = loading;
        s.supply_invariant_ok = ok;
        return s;
    };
    const struct {
        std::optional<node::StatusSnap> status;
        const char* text;
        Color colour;
        bool pulse;
    } cases[] = {
        {std::nullopt, "Waiting for node", Palette::MUTED, false},
        {snap(true, false), "Checking supply…", Palette::MUTED, true},
        {snap(true, true), "Checking supply…", Palette::MUTED, true},  // loading comes first
        {snap(false, true), "Supply verified", Palette::SUCCESS, false},
        {snap(false, false), "Supply not verified", Palette::DANGER, false},
    };
    for (const auto& c : cases) {
        const shell::SupplyRow row = shell::supply_row(c.status);
        EXPECT_EQ(row.text, c.text);
        EXPECT_TRUE(same(row.colour, c.colour)) << c.text;
        EXPECT_EQ(row.pulse, c.pulse) << c.text;
        app->status = c.status;
        draw();
        const auto* t = drawn().find_text(c.text);
        ASSERT_NE(t, nullptr) << c.text;
        EXPECT_TRUE(same(t->colour, c.colour)) << c.text;
        EXPECT_EQ(t->font_size, 11.5f);
        // The lowest item of the panel: 18 of margin and 2 of space below.
        EXPECT_NEAR(panel()->rect.Max.y - (t->pos.y + t->size.y), 20.0f, 1.0f) << c.text;
    }
}

TEST_F(Sidebar, NetworkRow) {
    draw();
    EXPECT_NE(drawn().find_text("DEVNET"), nullptr);
    const auto* proto = drawn().find_text("protocol v8");
    ASSERT_NE(proto, nullptr);
    EXPECT_TRUE(same(proto->colour, Palette::DISABLED));
    EXPECT_LT(proto->pos.y, drawn().find_text("Waiting for node")->pos.y);
}

TEST_F(Sidebar, ActivatingARowClearsTheReveals) {
    for (const Page from : {Page::Dashboard, Page::Network}) {
        app->page = from;
        app->recovery_reveal = RecoveryReveal{true, true, true};
        draw();
        const ImVec2 at = drawn().find_widget("Network")->rect.GetCenter();
        click(at, [&](ui::Ui&) { app->float_sidebar(ctx()); });
        EXPECT_EQ(app->page, Page::Network);
        EXPECT_FALSE(app->recovery_reveal.words || app->recovery_reveal.seed || app->recovery_reveal.view_key)
            << "from page " << static_cast<int>(from);
    }
}

TEST_F(Sidebar, MiningBarsOnlyWhileTheNodeMines) {
    draw();
    EXPECT_EQ(bars(), 0u) << "no node";
    mining(false);
    draw();
    EXPECT_EQ(bars(), 0u) << "node not mining";
    mining(true);
    draw();
    ASSERT_EQ(bars(), 3u);
    const ImRect row = drawn().find_widget("Mining")->rect;
    for (const auto& r : drawn().rects)
        if (r.rounding == 1.5f && r.rect.GetWidth() == 3.0f) {
            EXPECT_EQ(r.rect.Max.y, row.GetCenter().y + 6.0f);
            EXPECT_GE(r.rect.GetHeight(), 4.0f);
            EXPECT_LE(r.rect.GetHeight(), 12.0f);
        }
}

TEST_F(Sidebar, ReduceMotionStandsStillAndAsksNoRepaint) {
    // Everything that animates at once: a hovered row, mining bars, dots
    // and a loading chain's pulsing dot.
    mining(true);
    node::StatusSnap loading;
    loading.loading = true;
    app->status = loading;
    draw();
    screen().pointer(drawn().find_widget("Send")->rect.GetCenter());
    draw();
    EXPECT_TRUE(screen().wants_repaint());

    fx::REDUCE_MOTION.store(true);
    draw();
    const std::vector<ui::DrawnCircle> first = dots();
    ASSERT_EQ(first.size(), shell::TWINKLE_DOTS);
    draw(0.7);
    EXPECT_FALSE(screen().wants_repaint());
    const std::vector<ui::DrawnCircle> later = dots();
    ASSERT_EQ(later.size(), first.size());
    for (std::size_t i = 0; i < first.size(); ++i) EXPECT_TRUE(same(first[i].fill, later[i].fill)) << i;
    // The bars stand at their t = 0 heights.
    std::vector<float> heights;
    for (const auto& r : drawn().rects)
        if (r.rounding == 1.5f && r.rect.GetWidth() == 3.0f) heights.push_back(r.rect.GetHeight());
    ASSERT_EQ(heights.size(), 3u);
    EXPECT_NEAR(heights[0], 8.0f, 1e-4);
    EXPECT_NEAR(heights[1], 4.0f + 8.0f * (0.5f + 0.5f * std::sin(1.7f)), 1e-4);
    EXPECT_NEAR(heights[2], 4.0f + 8.0f * (0.5f + 0.5f * std::sin(3.4f)), 1e-4);
}

}  // namespace
