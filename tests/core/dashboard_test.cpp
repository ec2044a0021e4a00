// The home page on the fixture App: the loading estimate and block-time
// texts, the balance odometer and its tween, the hero sky, the status lines
// and the four cards, all read from the published view and the polled
// status without taking the wallet session.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app_fixture.h"
#include "core/pages/activity.h"
#include "core/pages/dashboard.h"
#include "core/pages/hero_sky.h"
#include "core/theme/palette.h"

namespace {

using namespace core;
using test::AppScreen;

// Expected colour of the last-block figure once the tip is more than a minute old.
const Color AMBER = Color::hex(0xFFC85C);
// Amounts are whole counts of the smallest unit, 100,000,000 to a coin, so 150'000'000 below reads
// as 1.5.
constexpr std::uint64_t COIN = 100'000'000;

// The commitment is the low byte of the height repeated, so two outputs made at the same height
// also share a commitment. Tests that need distinct ones must use distinct heights.
ViewOutput output(std::uint64_t value, std::uint64_t height, bool coinbase = false) {
    ViewOutput o;
    o.value = value;
    o.height = height;
    o.coinbase = coinbase;
    o.commit.fill(static_cast<std::uint8_t>(height));
    return o;
}

// Builds a view as if the wallet had already published it. The scan height defaults to 0, so a
// test that also sets a status with a higher tip gets the scan-behind state unless it passes one.
WalletView view_with(std::vector<ViewOutput> outputs, std::vector<wallet::HistoryEntry> history = {},
                     std::uint64_t scanned = 0) {
    WalletView v;
    v.reachable = true;
    v.outputs = std::move(outputs);
    v.history_entries = std::make_shared<const std::vector<wallet::HistoryEntry>>(std::move(history));
    v.scanned_to = scanned;
    return v;
}

// A healthy node at the given tip. The block count is one above the tip height because block 0
// counts too: tip 40 means 41 blocks.
node::StatusSnap synced(std::uint64_t tip) {
    node::StatusSnap s;
    s.tip_height = tip;
    s.blocks = tip + 1;
    s.live_peers = 3;
    s.coinbase_maturity = 10;
    s.supply_invariant_ok = true;
    return s;
}

// Draws the page straight through its view function and then inspects the recorded texts, widgets
// and textures. Parts without a label of their own are told apart by font size: 46 for the whole
// coins, 21.16 for the decimals, 10.5 for the rain.
class Dashboard : public AppScreen {
protected:
    void frame(double dt = 1.0 / 60.0) {
        screen().frame([&](ui::Ui& ui) { views::dashboard(*app, ui); }, dt);
    }
    // Draws once before looking the widget up, so the click lands on a rectangle taken from the
    // current state of the page.
    void click_widget(std::string_view label) {
        frame();
        const auto* w = drawn().find_widget(label);
        ASSERT_NE(w, nullptr) << label;
        click(w->rect.GetCenter(), [&](ui::Ui& ui) { views::dashboard(*app, ui); });
    }
    // The texts drawn at one size, left to right: the odometer's faces.
    std::string texts_at(float size) {
        std::vector<const ui::DrawnText*> at;
        for (const auto& t : drawn().texts)
            if (std::abs(t.font_size - size) < 0.01f) at.push_back(&t);
        // Sorting by x makes the joined string read as it does on screen, whatever order the
        // digits and commas were drawn in.
        std::sort(at.begin(), at.end(), [](const auto* a, const auto* b) { return a->pos.x < b->pos.x; });
        std::string s;
        for (const auto* t : at) s += t->text;
        return s;
    }
    // Substring search, for a phrase inside a longer sentence or, negated, to show that no drawn
    // text holds it at all.
    bool has_text_containing(std::string_view part) {
        return std::any_of(drawn().texts.begin(), drawn().texts.end(),
                           [&](const ui::DrawnText& t) { return t.text.find(part) != std::string::npos; });
    }
};

// --- texts ------------------------------------------------------------------

TEST(DashboardTexts, LoadEstimate) {
    // 200 blocks in 20 s is 10 blocks a second.
    const struct {
        // Both minimums are inclusive: 200 blocks and 20 seconds. At 10 blocks a second, 890 left
        // is 89 s or 1.48 minutes, which rounds to one, while 53,990 left is 5,399 s and still
        // told in minutes. 54,000 left is exactly 90 minutes and switches to hours.
        std::uint64_t progressed;
        double elapsed;
        std::uint64_t left;
        std::optional<std::string> line;
    } cases[] = {
        {199, 30.0, 5'000, std::nullopt},  // not enough blocks yet
        {200, 19.9, 5'000, std::nullopt},  // not long enough yet
        {200, 20.0, 890, "about a minute left"},
        {200, 20.0, 900, "about 2 minutes left"},  // 1.5 rounds up
        {200, 20.0, 53'990, "about 90 minutes left"},
        {200, 20.0, 54'000, "about 1.5 hours left"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(views::load_eta_line(c.progressed, c.elapsed, c.left), c.line) << c.progressed << " " << c.elapsed;
}

TEST(DashboardTexts, BlockTimeAndMiningEstimate) {
    // The unit is chosen from the unrounded value, so 59.6 stays in seconds though it prints as
    // 60, and 3,599 s stays in minutes though it prints as 60.0.
    const struct {
        double seconds;
        const char* text;
    } times[] = {{59.6, "60 s"}, {60.0, "1.0 min"}, {3599.0, "60.0 min"}, {3600.0, "1.0 h"}};
    for (const auto& c : times) EXPECT_EQ(views::block_time(c.seconds), c.text) << c.seconds;

    // Expected seconds are difficulty over hashrate: 6,000 / 100 is 60 s, which the block time
    // text gives as 1.0 min.
    EXPECT_EQ(views::mining_estimate(100.0, 6'000),
              "Your hashrate \xC3\x97 this difficulty \xE2\x89\x88 one block every 1.0 min");
    // 90,000 s is 25 hours, past the one-day limit, so the sentence gives no figure.
    EXPECT_EQ(views::mining_estimate(1.0, 90'000), "A block at this hashrate is more than a day away.");
    // Without a hashrate or without a difficulty there is nothing to divide, and the caller gets
    // no line rather than a made-up one.
    EXPECT_EQ(views::mining_estimate(0.0, 90'000), std::nullopt);
    EXPECT_EQ(views::mining_estimate(5.0, 0), std::nullopt);
    // A rate below one hash a second is taken as one.
    EXPECT_EQ(views::mining_estimate(0.5, 30), views::mining_estimate(1.0, 30));
}

TEST(DashboardTexts, LastBlockAge) {
    // A fixed clock passed in by the test, so the ages below are exact and don't depend on when
    // the test runs.
    const std::uint64_t now = 1'700'000'000;
    node::StatusSnap s = synced(5);
    // The colour turns on seconds, not on the printed text: 60 s and 61 s both read as 1 min ago,
    // but only the second is amber. A zero timestamp or a node still loading gives a muted dash
    // instead of an age.
    const struct {
        std::uint64_t tip_time;
        bool loading;
        const char* text;
        Color colour;
    } cases[] = {
        {now - 60, false, "1 min ago", Palette::TEXT},
        {now - 61, false, "1 min ago", AMBER},
        {now - 5, false, "5s ago", Palette::TEXT},
        {now + 30, false, "0s ago", Palette::TEXT},  // a clock behind the tip
        {0, false, "\xE2\x80\x94", Palette::MUTED},
        {now - 5, true, "\xE2\x80\x94", Palette::MUTED},
    };
    for (const auto& c : cases) {
        s.tip_timestamp = c.tip_time;
        s.loading = c.loading;
        const views::Figure f = views::last_block_figure(s, now);
        EXPECT_EQ(f.text, c.text) << c.tip_time;
        EXPECT_EQ(f.colour, c.colour) << c.tip_time;
    }
    EXPECT_EQ(views::last_block_figure(std::nullopt, now).text, "\xE2\x80\x94");
}

TEST(DashboardTexts, SubLine) {
    // The second total is the unlocking amount and the third the pending one. The first has no
    // place in this line, as the 5 coins in the third case show. Zero parts are left out, trailing
    // zeros are dropped, and the output count is there even at zero.
    const struct {
        Balances totals;
        std::size_t free;
        const char* text;
    } cases[] = {
        {{}, 0, "0 outputs"},
        {{}, 1, "1 output"},
        {{5 * COIN, 150'000'000, 0}, 2, "1.5 unlocking  \xC2\xB7  2 outputs"},
        {{0, 0, 100'000}, 1, "0.001 pending  \xC2\xB7  1 output"},
        {{0, 1'234 * COIN, 1}, 3, "1,234 unlocking  \xC2\xB7  0.00000001 pending  \xC2\xB7  3 outputs"},
    };
    for (const auto& c : cases) EXPECT_EQ(views::hero_subline(c.totals, c.free), c.text);
}

TEST(DashboardTexts, SoonestMaturingOutput) {
    // With a maturity of 10 the mined outputs unlock at 30, 22 and 22. The last one isn't mined
    // and has no unlock to wait for.
    std::vector<ViewOutput> outs = {output(7, 20, true), output(3, 12, true), output(4, 12, true),
                                    output(9, 30, false)};
    // This one would unlock at 21, sooner than the others, so the result below holds only if spent
    // outputs are passed over.
    outs.push_back(output(1, 11, true));
    outs.back().spent = true;
    const WalletView v = view_with(outs);
    // Unlocks at 30, 22, 22: the first of the two nearest wins.
    auto m = views::soonest_maturing(v, 15, 10);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->value, 3u);
    // Unlock height 22 less the tip of 15.
    EXPECT_EQ(m->blocks_left, 7u);
    // The latest mined output unlocks at 30, which is no longer ahead of tip 30. The ordinary
    // output at height 30 would give 40 if it were wrongly counted, so this also pins that it is
    // ignored.
    EXPECT_FALSE(views::soonest_maturing(v, 30, 10)) << "unlocked at the tip";
    // A height near the top saturates instead of wrapping below the tip.
    const WalletView high = view_with({output(5, UINT64_MAX - 2, true)});
    m = views::soonest_maturing(high, 100, 10);
    ASSERT_TRUE(m);
    // Adding 10 to UINT64_MAX - 2 would wrap to 7. Held at UINT64_MAX instead, the distance from
    // tip 100 is UINT64_MAX - 100.
    EXPECT_EQ(m->blocks_left, UINT64_MAX - 100);
}

// --- the odometer -----------------------------------------------------------

TEST_F(Dashboard, OdometerDigits) {
    // With motion reduced the odometer shows its target at once, so one frame per case is enough
    // to read the final digits.
    fx::REDUCE_MOTION.store(true);
    const struct {
        std::uint64_t darks;
        const char* whole;
        const char* decimals;
    } cases[] = {
        {0, "0", ".00000000"},
        {1'234 * COIN + 50'000'000, "1,234", ".50000000"},
        {999 * COIN + 99'999'999, "999", ".99999999"},
        {types::MAX_SUPPLY_DARKS, "90,000,000", ".00000000"},
    };
    // The same odometer goes through all the cases, so each one is also a jump from the previous
    // value, with the columns growing from one digit to eight.
    for (const auto& c : cases) {
        screen().frame([&](ui::Ui& ui) { views::dashboard_balance_row(c.darks, ui); });
        EXPECT_EQ(texts_at(46.0f), c.whole) << c.darks;
        EXPECT_EQ(texts_at(21.16f), c.decimals) << c.darks;
    }
}

TEST_F(Dashboard, OdometerFacesHoldOnlyItsFigures) {
    for (const float size : {46.0f, 21.16f}) {
        const ImFont* face = ui::font_for(ctx(), ui::Text{size, Palette::INK, ui::Family::Figures});
        ASSERT_NE(face, nullptr);
        // ImGui scales a glyph when it is drawn at another size than it was baked at, which blurs
        // it. Equality here means no scaling.
        EXPECT_EQ(face->FontSize, size) << "baked at the size it is drawn";
        // The NoFallback lookup returns null for a glyph the font lacks. The plain lookup would
        // hand back the fallback glyph and hide that it is missing.
        const auto glyph = [&](char c) { return face->FindGlyphNoFallback(static_cast<ImWchar>(c)); };
        for (const char c : std::string_view("0123456789,.")) EXPECT_NE(glyph(c), nullptr) << c;
        for (const char c : std::string_view("A-CORVA ")) EXPECT_EQ(glyph(c), nullptr) << c;
        // The same size without the Figures family must resolve to another font, or ordinary text
        // at that size would lose its letters.
        EXPECT_NE(face, ui::font_for(ctx(), ui::Text{size, Palette::INK}));
    }
    // Other text at those sizes keeps the full face.
    const ImFont* label = ui::font_for(ctx(), ui::Text{22.0f, Palette::INK});
    EXPECT_NE(label->FindGlyphNoFallback('A'), nullptr);
}

TEST_F(Dashboard, OdometerRollsInTheThousandsWithoutWidening) {
    // One unit apart, 999.99999999 to 1,000.00000000: every digit changes and the number gains a
    // thousands group, the hardest step for the layout.
    const std::uint64_t before = 999 * COIN + 99'999'999;
    const std::uint64_t after = 1'000 * COIN;
    std::uint64_t target = before;
    float corva_x = 0.0f;
    // Reads the target by reference, so changing the variable between frames retargets the
    // odometer already on screen instead of making a new one.
    const auto body = [&](ui::Ui& ui) { views::dashboard_balance_row(target, ui); };
    // The unit label stands right of the digits, so its x position is a measure of how wide the
    // number is. A missing label gives -1.
    const auto corva = [&] {
        const auto* t = drawn().find_text("CORVA");
        return t ? t->pos.x : -1.0f;
    };
    screen().frame(body);
    screen().frame(body, 2.0);  // the first run is over
    ASSERT_EQ(texts_at(46.0f), "999");
    const float narrow = corva();

    target = after;
    // A frame of almost no length lets the odometer notice the new target and begin its run, so
    // the 0.3 s of the next frame are counted from that start.
    screen().frame(body, 1e-6);
    screen().frame(body, 0.3);  // every column is turning now
    const std::string mid = texts_at(46.0f);
    corva_x = corva();
    EXPECT_GT(corva_x, narrow) << "the row takes the width of 1,000 at once";
    // The width is reserved at once but the digits are not: the value is still below 1,000, so
    // neither the comma nor a leading 1 may be drawn yet.
    EXPECT_EQ(mid.find(','), std::string::npos) << "no comma before the value reaches 1,000: " << mid;
    EXPECT_NE(mid.front(), '1') << "no leading 1 yet: " << mid;

    // 1.3 s after the change, past the 1.25 s a retargeted run takes.
    screen().frame(body, 1.0);
    EXPECT_EQ(texts_at(46.0f), "1,000");
    EXPECT_EQ(texts_at(21.16f), ".00000000");
    // Compared with the position taken in mid-roll: the label moved once, when the target changed,
    // and not again as the digits settled.
    EXPECT_EQ(corva(), corva_x);
    // A finished run must stop asking for frames, or the idle page would keep redrawing.
    EXPECT_FALSE(screen().wants_repaint());
}

TEST_F(Dashboard, BalanceTooltipIsTheExactTarget) {
    const std::uint64_t balance = 12 * COIN + 50'000'000;
    const auto body = [&](ui::Ui& ui) { views::dashboard_balance_row(balance, ui); };
    screen().frame(body);
    const auto* label = drawn().find_text("CORVA");
    ASSERT_NE(label, nullptr);
    // Hover the digits, left of the unit, while they still run.
    screen().pointer(ImVec2(label->pos.x - 40.0f, label->pos.y + label->size.y * 0.5f));
    // These two frames bring the run to about 0.4 s of its 1.9, so the digits are still short of
    // 12.5 while the tooltip must already give the full amount.
    screen().frame(body, 0.2);
    screen().frame(body, 0.2);
    ASSERT_TRUE(screen().wants_repaint()) << "still running";
    const auto* tip = drawn().find_widget("12.50000000 CORVA");
    ASSERT_NE(tip, nullptr);
    EXPECT_EQ(tip->kind, "tooltip");
}

TEST_F(Dashboard, TweenFirstRunAndRetarget) {
    const ImGuiID id = ui::make_id("test", "tween");
    std::uint64_t target = 1'000'000;
    double shown = -1.0;
    // The id is what ties the frames together: the start value, the target and the time of the run
    // are kept under it from one frame to the next.
    const auto body = [&](ui::Ui& ui) { shown = fx::tween_u64(*ui.ctx, id, target); };
    // Quartic ease-out. Halfway through the time it has covered 1 - 0.5^4 = 0.9375 of the
    // distance, so a run from 0 to 1,000,000 shows 937,500.
    const auto eased = [](double p) { return 1.0 - std::pow(1.0 - p, 4.0); };

    screen().frame(body);
    EXPECT_EQ(shown, 0.0) << "the first appearance counts up from zero";
    EXPECT_TRUE(screen().wants_repaint());
    // 0.95 s is half of the 1.9 s first run.
    screen().frame(body, 0.95);
    EXPECT_NEAR(shown, 1'000'000 * eased(0.5), 1.0) << "1.9 s the first time";

    // A new target mid-run starts from the value on screen, over 1.25 s.
    const double on_screen = shown;
    target = 2'000'000;
    // Starts the new run with almost no time gone, which shows that the retarget itself causes no
    // jump.
    screen().frame(body, 1e-6);
    EXPECT_NEAR(shown, on_screen, 1.0);
    // Half of 1.25 s. From 937,500 the value has covered 0.9375 of the remaining 1,062,500 and
    // stands near 1,933,594.
    screen().frame(body, 0.625);
    EXPECT_NEAR(shown, on_screen + (2'000'000 - on_screen) * eased(0.5), 1.0);
    // 1.325 s in all, past the end, so the value must be exactly the target and not merely close.
    screen().frame(body, 0.7);
    EXPECT_DOUBLE_EQ(shown, 2'000'000.0);
    EXPECT_FALSE(screen().wants_repaint());

    // Down again: 1.25 s as well.
    target = 500'000;
    screen().frame(body, 1e-6);
    // At 1.2 of 1.25 s the rest is 0.04^4 of 1,500,000, about 4 units, so a strict comparison
    // still tells a running tween from a finished one.
    screen().frame(body, 1.2);
    EXPECT_GT(shown, 500'000.0);
    screen().frame(body, 0.1);
    EXPECT_DOUBLE_EQ(shown, 500'000.0);

    fx::REDUCE_MOTION.store(true);
    // With motion reduced a new target is reached in the same frame, with no run and no repaint
    // request.
    target = 9;
    screen().frame(body);
    EXPECT_EQ(shown, 9.0);
    EXPECT_FALSE(screen().wants_repaint());
}

// --- the hero sky -----------------------------------------------------------

TEST_F(Dashboard, SkyUnderReducedMotionIsBuiltOnce) {
    // Takes the backup reminder off the page, leaving the hero and the cards.
    app->backup_acked = true;
    fx::REDUCE_MOTION.store(true);
    frame();
    // The list holds the images uploaded in this frame only, so an empty list later means that the
    // existing texture was drawn again.
    ASSERT_EQ(drawn().textures.size(), 1u);
    EXPECT_FALSE(drawn().textures[0].replaced);
    EXPECT_EQ(drawn().textures[0].width, views::SKY_WIDTH);
    EXPECT_EQ(drawn().textures[0].height, views::SKY_HEIGHT);
    // A copy, because the next frame replaces the list this image lives in.
    const std::vector<std::uint8_t> first = drawn().textures[0].rgba;
    frame(0.5);
    EXPECT_TRUE(drawn().textures.empty()) << "reused, not rebuilt";
    EXPECT_FALSE(screen().wants_repaint());
    // The rain stands still: the same glyphs in the same places.
    std::vector<std::pair<std::string, float>> rain;
    for (const auto& t : drawn().texts)
        if (t.font_size == 10.5f) rain.emplace_back(t.text, t.pos.y);
    // Without this the comparison below would also pass on two empty lists.
    EXPECT_FALSE(rain.empty());
    frame(3.0);
    std::vector<std::pair<std::string, float>> later;
    for (const auto& t : drawn().texts)
        if (t.font_size == 10.5f) later.emplace_back(t.text, t.pos.y);
    EXPECT_EQ(rain, later);

    // The pointer light still follows the pointer, and leaves with it on
    // the next frame: the still sky is rebuilt only when its inputs change.
    const auto* spendable = drawn().find_text("SPENDABLE");
    ASSERT_NE(spendable, nullptr);
    // The offset from the label puts the pointer over the open sky of the hero.
    screen().pointer(ImVec2(spendable->pos.x + 300.0f, spendable->pos.y + 120.0f));
    frame();
    ASSERT_EQ(drawn().textures.size(), 1u) << "the light moved in";
    EXPECT_NE(drawn().textures[0].rgba, first);
    screen().pointer(ImVec2(-1.0f, -1.0f));
    frame();
    ASSERT_EQ(drawn().textures.size(), 1u) << "the light left";
    // Byte for byte the first image, though more than three seconds have passed: under reduced
    // motion, time is not one of the inputs.
    EXPECT_EQ(drawn().textures[0].rgba, first);
    frame();
    EXPECT_TRUE(drawn().textures.empty());

    // Motion back on: a new image every frame, in the same texture, and the
    // intro the still frames skipped plays now (the first image is dawn).
    fx::REDUCE_MOTION.store(false);
    frame();
    ASSERT_EQ(drawn().textures.size(), 1u);
    // Replaced means the pixels went into the texture already there. A new texture for each frame
    // would pile up in video memory.
    EXPECT_TRUE(drawn().textures[0].replaced);
    EXPECT_TRUE(screen().wants_repaint());
    const std::vector<std::uint8_t>& moving = drawn().textures[0].rgba;
    // Compares the red bytes of the first and last pixel of the top row. They agree while the dawn
    // colour, which varies only from row to row, fills the sky.
    EXPECT_EQ(moving[0], moving[(views::SKY_WIDTH - 1) * 4]) << "one dawn colour across the top row";
    EXPECT_NE(moving, first);
}

TEST_F(Dashboard, SkyIntroSweep) {
    app->backup_acked = true;
    frame();
    ASSERT_EQ(drawn().textures.size(), 1u);
    // Copied so that it outlives this frame. It is the reference for the spread sky and for the
    // return to the page at the end.
    const std::vector<std::uint8_t> dawn = drawn().textures[0].rgba;
    // Only the dawn colour at first: every row one colour, and no rain.
    for (int y = 0; y < views::SKY_HEIGHT; ++y)
        for (int x = 1; x < views::SKY_WIDTH; ++x)
            for (int c = 0; c < 3; ++c)
                ASSERT_EQ(dawn[static_cast<std::size_t>((y * views::SKY_WIDTH + x) * 4 + c)],
                          dawn[static_cast<std::size_t>(y * views::SKY_WIDTH * 4 + c)])
                    << x << "," << y;
    for (const auto& t : drawn().texts) EXPECT_NE(t.font_size, 10.5f) << "rain before the sweep: " << t.text;

    // By 1.6 s the sweep has reached both side edges, and the rain that waited for it is drawn.
    frame(1.6);
    ASSERT_EQ(drawn().textures.size(), 1u);
    const std::vector<std::uint8_t>& sky = drawn().textures[0].rgba;
    EXPECT_NE(sky[0], dawn[0]) << "the sky has spread to the left edge";
    EXPECT_NE(sky[(views::SKY_WIDTH - 1) * 4], dawn[(views::SKY_WIDTH - 1) * 4]) << "and to the right edge";
    EXPECT_TRUE(std::any_of(drawn().texts.begin(), drawn().texts.end(),
                            [](const ui::DrawnText& t) { return t.font_size == 10.5f; }));

    // Leaving and coming back does not replay the sweep.
    app->page = Page::Mining;
    // Goes through the router, so the page is really left for five seconds, as it would be in the
    // app, rather than just not drawn.
    screen().frame([&](ui::Ui& ui) { app->page_router(ctx(), ui); }, 5.0);
    app->page = Page::Dashboard;
    frame();
    EXPECT_NE(drawn().textures.at(0).rgba, dawn);
}

TEST_F(Dashboard, ArrivalTintFadesWithin115Seconds) {
    app->backup_acked = true;
    // How far the sky is from the tint's pink, summed over its pixels.
    const auto from_pink = [&] {
        const auto& rgba = drawn().textures.at(0).rgba;
        long d = 0;
        // Steps pixel by pixel over the three colour bytes and leaves out alpha. The bytes are
        // promoted to int before the subtraction, so a channel below the pink's gives a negative
        // difference, not a wrapped one.
        for (std::size_t i = 0; i < rgba.size(); i += 4)
            d += std::abs(rgba[i] - 0xE7) + std::abs(rgba[i + 1] - 0x9C) + std::abs(rgba[i + 2] - 0xEF);
        return d;
    };
    frame();
    // The intro changes the colours far more than the tint does, so it has to be over before the
    // resting distance is measured.
    frame(2.0);  // past the intro
    const long plain = from_pink();
    app->last_received_at = screen().now();
    // Almost no time passes, so the tint is seen at its start and the moving sky has hardly
    // changed since the plain measurement.
    frame(1e-6);
    const long tinted = from_pink();
    EXPECT_LT(tinted, plain - plain / 10) << "a payment tints the sky at once";
    // Just past the 1.15 s the tint lasts.
    frame(1.2);
    const long faded = from_pink();
    // The sky has drifted in those 1.2 s, so the earlier plain value is no fair baseline. Clearing
    // the arrival and drawing again at nearly the same moment gives one, and the two may differ by
    // a fiftieth of the tint's first effect.
    app->last_received_at.reset();
    frame(1e-6);
    const long untinted = from_pink();
    EXPECT_NEAR(static_cast<double>(faded), static_cast<double>(untinted), static_cast<double>(plain - tinted) / 50.0)
        << "1.2 s later nothing of the tint is left";
}

TEST(DashboardSky, PixelsFollowTheirInputs) {
    views::SkyImage a{}, b{};
    views::SkyInputs in;
    // All the images share this aspect and differ in a single input, so any change in the pixels
    // comes from that input.
    in.aspect = 4.0f;
    views::sky_pixels(in, a);
    for (std::size_t i = 3; i < a.size(); i += 4) ASSERT_EQ(a[i], 255) << "opaque";

    views::SkyInputs lit = in;
    lit.pointer = ImVec2(0.5f, 0.5f);
    views::sky_pixels(lit, b);
    // Byte offset of the pixel in row 24, column 80, four bytes to a pixel: the middle of the
    // image, where the pointer is placed.
    const std::size_t centre = (24 * views::SKY_WIDTH + 80) * 4;
    EXPECT_GT(b[centre] + b[centre + 1] + b[centre + 2], a[centre] + a[centre + 1] + a[centre + 2])
        << "lighter under the pointer";

    views::SkyInputs tinted = in;
    tinted.tint = 0.02f;  // too faint to show
    views::sky_pixels(tinted, b);
    // A tint of 0.02 must leave every byte as it was, so the last trace of a fading tint doesn't
    // alter the sky.
    EXPECT_EQ(a, b);
    tinted.tint = 1.0f;
    views::sky_pixels(tinted, b);
    EXPECT_NE(a, b);
}

TEST_F(Dashboard, NarrowHeroHasNoRain) {
    const auto rain = [&] {
        return std::count_if(drawn().texts.begin(), drawn().texts.end(),
                             [](const ui::DrawnText& t) { return t.font_size == 10.5f; });
    };
    // Draws the hero alone in a rectangle 256 high, so its width can be set freely, without the
    // page's layout.
    const auto hero = [&](float width) {
        return
            [width](ui::Ui& ui) { views::dashboard_hero(ui, ImRect(ImVec2(10, 10), ImVec2(10 + width, 266)), 0.0f); };
    };
    screen().frame(hero(900.0f));
    screen().frame(hero(900.0f), 2.0);  // the sweep is done
    // Shows that rain falls at 900 wide. Without it the zero counts below would prove nothing.
    ASSERT_GT(rain(), 0);
    // The widths go down to zero, where the hero must still draw without failing and without
    // placing a glyph.
    for (const float width : {47.7f, 30.0f, 0.0f}) {
        screen().frame(hero(width), 4.0);
        EXPECT_EQ(rain(), 0) << width;
    }
}

// --- the page ---------------------------------------------------------------

TEST_F(Dashboard, WithoutAStatus) {
    // A mined output of 5 and an ordinary one of 1. With no status the tip is taken as 0 and the
    // mined one is far from its unlock.
    set_view(view_with({output(5 * COIN, 3, true), output(COIN, 2)}));
    fx::REDUCE_MOTION.store(true);
    frame();
    EXPECT_NE(drawn().find_text("SPENDABLE"), nullptr);
    EXPECT_NE(drawn().find_text("DEVNET"), nullptr);
    EXPECT_NE(drawn().find_text("No peers \xC2\xB7 local block 0"), nullptr);
    EXPECT_TRUE(has_text_containing("Local Devnet: zero peers is expected."));
    // Tip 0: the mined output is still unlocking.
    EXPECT_NE(drawn().find_text("5 unlocking  \xC2\xB7  2 outputs"), nullptr);
    // Only the ordinary coin is spendable. The 5 mined ones stay out of the large figure and
    // appear in the line below it.
    EXPECT_EQ(texts_at(46.0f), "1");
    // Without a status there is no tip to compare the scan with, so no progress is claimed for
    // either the scan or the chain.
    EXPECT_FALSE(has_text_containing("Wallet scan"));
    EXPECT_FALSE(has_text_containing("Loading the chain"));
    EXPECT_EQ(drawn().count_text("\xE2\x80\x94"), 4u) << "last block, network hash, share and the supply";
}

TEST_F(Dashboard, SupplyCardWaitsForALoadedStatus) {
    // Before any status nothing has been checked: no failed proof, no zero.
    frame();
    EXPECT_EQ(drawn().find_text("Supply proof FAILED"), nullptr);
    EXPECT_FALSE(has_text_containing("0.00000000 CORVA"));
    bool muted_dash = false;
    // The supply figure is recognised by its size of 20, since other cards draw dashes too. If
    // several match, the last one drawn decides.
    for (const auto& t : drawn().texts)
        if (t.text == "\xE2\x80\x94" && t.font_size == 20.0f) muted_dash = t.colour == Palette::MUTED;
    EXPECT_TRUE(muted_dash);

    const struct {
        bool loading;
        // The figure shown is minted less burned: 1.5 - 0.5 gives 1.00000000, and its share of
        // 90,000,000 rounds to 0.0000%. 900'000'000'000'000 units are 9,000,000 coins, a tenth of
        // the maximum. In the last case 10 - 20 stops at zero, where an unsigned subtraction would
        // wrap to a huge supply.
        std::uint64_t minted, burned;
        bool ok;
        std::vector<std::string> shown;
        std::vector<std::string> hidden;
    } cases[] = {
        {true,
         5 * COIN,
         0,
         true,
         {"Hidden until the chain file is in memory. Not zero."},
         {"Supply proof verified", "5.00000000 CORVA"}},
        {false,
         150'000'000,
         50'000'000,
         true,
         {"1.00000000 CORVA", "of 90,000,000 max \xC2\xB7 0.0000% issued", "Supply proof verified", "1.50000000",
          "0.50000000"},
         {"Hidden until the chain file is in memory. Not zero."}},
        {false,
         900'000'000'000'000,
         0,
         false,
         {"9,000,000.00000000 CORVA", "of 90,000,000 max \xC2\xB7 10.0000% issued", "Supply proof FAILED"},
         {}},
        {false, 10, 20, true, {"0.00000000 CORVA"}, {}},  // more burned than minted
    };
    for (const auto& c : cases) {
        node::StatusSnap s = synced(4);
        s.loading = c.loading;
        s.minted = c.minted;
        s.burned_fees = c.burned;
        s.supply_invariant_ok = c.ok;
        set_status(s);
        frame();
        for (const auto& text : c.shown) EXPECT_NE(drawn().find_text(text), nullptr) << text;
        for (const auto& text : c.hidden) EXPECT_EQ(drawn().find_text(text), nullptr) << text;
    }
}

TEST_F(Dashboard, MaturityPerNetworkBeforeAStatus) {
    // One reward mined at height 5 and nothing else: its unlock depends on
    // the network's own maturity, not mainnet's.
    set_view(view_with({output(2 * COIN, 5, true)}));
    // Blocks left are height 5 plus the maturity, from tip 0, at 15 s a block. Devnet: 15 blocks,
    // 225 s, 3.8 min. Testnet: 65 blocks, 975 s, 16.2 min. Mainnet: 1,445 blocks, 21,675 s, 6.0 h.
    const struct {
        types::NetworkId network;
        const char* line;
        const char* next_unlock;
    } cases[] = {
        {types::NetworkId::Devnet, "Mining rewards unlock after 10 blocks.", "2 \xC2\xB7 3.8 min"},
        {types::NetworkId::Testnet, "Mining rewards unlock after 60 blocks.", "2 \xC2\xB7 16.2 min"},
        {types::NetworkId::Mainnet, "Mining rewards unlock after 1440 blocks.", "2 \xC2\xB7 6.0 h"},
    };
    for (const auto& c : cases) {
        app->network = c.network;
        frame();
        EXPECT_TRUE(has_text_containing(c.line)) << c.line;
        EXPECT_NE(drawn().find_text(c.next_unlock), nullptr) << c.next_unlock;
    }
    // With a status its maturity holds.
    node::StatusSnap s = synced(6);
    // Differs from the default of every network above, so the text can only come from the status.
    // The reward then unlocks at 8, two blocks past tip 6, which makes 30 s.
    s.coinbase_maturity = 3;
    set_status(s);
    frame();
    EXPECT_TRUE(has_text_containing("Mining rewards unlock after 3 blocks."));
    EXPECT_NE(drawn().find_text("2 \xC2\xB7 30 s"), nullptr);
}

TEST_F(Dashboard, StatusLines) {
    // "In sync" takes peers, sync state 0 and a scan that has reached the tip together; one block
    // short is enough to lose it. The scan line counts tip less scanned, with the singular for 1.
    // While loading, the row gives the 41 blocks read, not the tip of 40, and the scan line is
    // held back though the scan is behind.
    const struct {
        const char* name;
        std::uint64_t live_peers;
        std::uint8_t sync_state;
        bool loading;
        std::uint64_t scanned;
        const char* row;
        const char* scan_line;  // nullptr: none
    } cases[] = {
        {"in sync", 2, 0, false, 40, "In sync \xC2\xB7 block 40", nullptr},
        {"catching up", 2, 1, false, 40, "Connected \xC2\xB7 updating automatically", nullptr},
        {"scan behind", 2, 0, false, 39, "Connected \xC2\xB7 updating automatically",
         "Wallet scan 39 / 40 \xE2\x80\x94 coins in the last 1 block are still being looked for."},
        {"scan far behind", 2, 0, false, 10, "Connected \xC2\xB7 updating automatically",
         "Wallet scan 10 / 40 \xE2\x80\x94 coins in the last 30 blocks are still being looked for."},
        {"no peers", 0, 0, false, 40, "No peers \xC2\xB7 local block 40", nullptr},
        {"loading", 0, 0, true, 10, "Loading chain \xC2\xB7 local block 41", nullptr},
    };
    for (const auto& c : cases) {
        // Starts from the healthy status again in each case, so nothing carries over from the one
        // before.
        node::StatusSnap s = synced(40);
        s.live_peers = c.live_peers;
        s.sync.state = c.sync_state;
        s.loading = c.loading;
        set_status(s);
        set_view(view_with({}, {}, c.scanned));
        frame();
        EXPECT_NE(drawn().find_text(c.row), nullptr) << c.name;
        if (c.scan_line)
            EXPECT_NE(drawn().find_text(c.scan_line), nullptr) << c.name;
        else
            EXPECT_FALSE(has_text_containing("Wallet scan")) << c.name;
    }
}

TEST_F(Dashboard, LoadingPanel) {
    node::StatusSnap s;
    s.loading = true;
    s.blocks = 1'500;
    // The total isn't known yet, so the panel can only count blocks, with no percentage and no
    // estimate.
    s.load_total = 0;
    set_status(s);
    frame();
    EXPECT_NE(drawn().find_text("Loading the chain from disk"), nullptr);
    EXPECT_NE(drawn().find_text("1,500 blocks read"), nullptr);
    EXPECT_FALSE(app->load_eta_start) << "no estimate without a total";

    s.load_total = 4'000;
    set_status(s);
    frame();
    // 1,500 of 4,000 is 37.5%, rounded up to 38.
    EXPECT_NE(drawn().find_text("1,500 of 4,000 blocks \xC2\xB7 38%"), nullptr);
    ASSERT_TRUE(app->load_eta_start);
    // The first frame with a known total records the time and the blocks read so far. Speed is
    // measured from there, so blocks loaded earlier don't count towards it.
    EXPECT_EQ(app->load_eta_start->second, 1'500u);
    EXPECT_FALSE(has_text_containing(" left"));

    // 1,000 blocks in the last 100 s: 1,500 to go at 10 a second.
    app->load_eta_start = std::make_pair(std::chrono::steady_clock::now() - std::chrono::seconds(100), 1'500u);
    // 1,000 blocks beyond the recorded start. The 1,500 left take 150 s, or 2.5 minutes, which
    // rounds up to 3. The few milliseconds the test itself takes only push the value further above
    // the half.
    s.blocks = 2'500;
    set_status(s);
    frame();
    EXPECT_NE(drawn().find_text("about 3 minutes left"), nullptr);

    s.blocks = 4'000;
    set_status(s);
    frame();
    EXPECT_FALSE(has_text_containing(" left")) << "a finished load has no estimate";
    EXPECT_EQ(drawn().find_text("Wallet scan"), nullptr);
}

TEST_F(Dashboard, MiningLinesAndShare) {
    node::StatusSnap s = synced(40);
    s.mining = true;
    // The network rate is difficulty over the 15 s block time: 3,000 / 15 is 200.
    s.difficulty = 3'000;  // 200 H/s for the network
    set_status(s);
    set_view(view_with({}, {}, 40));
    // 50 of the network's 200 H/s is a share of 25%, and 3,000 / 50 is one block in 60 s.
    app->hashrate_smoothed = 50.0f;
    frame();
    EXPECT_TRUE(has_text_containing("one block every 1.0 min"));
    EXPECT_NE(drawn().find_text("25.00%"), nullptr);
    EXPECT_NE(drawn().find_text("200 H/s"), nullptr);

    // The node can be set to mine and still be holding off. The reason it gives is put into the
    // line as it stands.
    s.mining_hold = "waiting to catch up with the network";
    set_status(s);
    frame();
    EXPECT_NE(drawn().find_text("Not mining right now \xE2\x80\x94 waiting to catch up with the network"), nullptr);

    // No node calls: no mining lines and no share.
    app->node_ops = NodeOps{};
    // The status still says mining. The lines go because the app has no node to act on, so both
    // conditions are needed.
    frame();
    EXPECT_FALSE(has_text_containing("one block every"));
    EXPECT_EQ(drawn().find_text("25.00%"), nullptr);
}

TEST_F(Dashboard, DeadBranchNotice) {
    node::StatusSnap s = synced(40);
    // The notice depends on the sync state, not on the rewind depth alone: state 2 further down
    // keeps the same 1,234 blocks and shows nothing.
    s.sync.state = 3;
    s.fork_rewind = 1'234;
    set_status(s);
    frame();
    EXPECT_NE(drawn().find_text("Stuck on a dead branch"), nullptr);
    EXPECT_TRUE(has_text_containing("left the network's chain 1,234 blocks back \xE2\x80\x94 past the 500-block"));
    s.sync.state = 2;
    set_status(s);
    frame();
    EXPECT_EQ(drawn().find_text("Stuck on a dead branch"), nullptr);
}

TEST_F(Dashboard, OpenBackupLandsOnRecoveryWithTheWordsHidden) {
    // Set beforehand so the check below proves that the button hides the words, rather than
    // finding them hidden already.
    app->recovery_reveal.words = true;
    frame();
    ASSERT_NE(drawn().find_text(std::string(views::BACKUP_TITLE)), nullptr);
    click_widget("Open Backup");
    EXPECT_EQ(app->page, Page::Settings);
    EXPECT_FALSE(app->recovery_reveal.words);
    // The Settings page keeps its open workspace in the UI memory under this id. The button writes
    // it in advance, so Settings opens on Recovery, index 1, without having been drawn here.
    const std::uint32_t* workspace = ctx().memory.get<std::uint32_t>(ui::make_id("page-workspace", "settings"));
    ASSERT_NE(workspace, nullptr);
    EXPECT_EQ(*workspace, 1u);

    app->page = Page::Dashboard;
    app->backup_acked = true;
    frame();
    EXPECT_EQ(drawn().find_text(std::string(views::BACKUP_TITLE)), nullptr);
}

TEST_F(Dashboard, HeroButtons) {
    app->backup_acked = true;
    click_widget("Send");
    EXPECT_EQ(app->page, Page::Send);
    app->page = Page::Dashboard;
    click_widget("Receive");
    EXPECT_EQ(app->page, Page::Receive);
}

TEST_F(Dashboard, RecentActivityShowsTheSixNewest) {
    // Entries come newest first, with falling heights, and each memo carries its index so a row
    // can be traced back to its entry.
    const auto history = [](std::size_t n) {
        std::vector<wallet::HistoryEntry> h(n);
        for (std::size_t i = 0; i < n; ++i) {
            h[i].memo = "entry " + std::to_string(i);
            h[i].amount = COIN;
            h[i].height = 100 - i;
        }
        return h;
    };
    const auto card = [&](ui::Ui& ui) { views::recent_activity_card(*app, ui); };
    // Covers more than six, exactly six, fewer and none. The empty case has to stay last: the
    // Receive button clicked after the loop belongs to the empty card it leaves on screen.
    const struct {
        std::size_t entries;
        std::size_t rows;
    } cases[] = {{10, 6}, {6, 6}, {3, 3}, {0, 0}};
    for (const auto& c : cases) {
        set_view(view_with({}, history(c.entries)));
        screen().frame(card);
        std::size_t rows = 0;
        for (std::size_t i = 0; i < c.entries; ++i)
            if (drawn().find_text("entry " + std::to_string(i))) {
                EXPECT_LT(i, c.rows) << "only the newest";
                ++rows;
            }
        EXPECT_EQ(rows, c.rows) << c.entries;
        // The link to the full list and the empty message exclude each other, whatever the number
        // of entries.
        EXPECT_EQ(drawn().find_widget("View all activity") != nullptr, c.rows > 0) << c.entries;
        EXPECT_EQ(drawn().find_text("Nothing yet") != nullptr, c.rows == 0) << c.entries;
    }
    const auto* receive = drawn().find_widget("Receive");
    ASSERT_NE(receive, nullptr);
    click(receive->rect.GetCenter(), card);
    EXPECT_EQ(app->page, Page::Receive);

    // Entries are needed again, since the link isn't drawn on an empty card.
    set_view(view_with({}, history(2)));
    screen().frame(card);
    const auto* all = drawn().find_widget("View all activity");
    ASSERT_NE(all, nullptr);
    click(all->rect.GetCenter(), card);
    EXPECT_EQ(app->page, Page::Activity);
}

TEST_F(Dashboard, ActivityRowMarks) {
    // No height is set, so the row is marked by its state instead of a block number.
    wallet::HistoryEntry pending;
    pending.direction = wallet::Direction::Sent;
    pending.amount = 1'234 * COIN + 50'000'000;
    pending.fee = 100'000;
    // A copy that differs only in the failed flag. Amount and fee are therefore drawn twice, and
    // only the mark tells the rows apart.
    wallet::HistoryEntry failed = pending;
    failed.failed = true;
    wallet::HistoryEntry mined;
    mined.direction = wallet::Direction::Mined;
    mined.amount = 50 * COIN;
    mined.height = 77;
    // The row is drawn with a clock of 1,030, so its age is 30 s.
    mined.timestamp = 1'000;
    screen().frame([&](ui::Ui& ui) {
        views::activity_row(ui, pending, 1'000);
        views::activity_row(ui, failed, 1'000);
        views::activity_row(ui, mined, 1'030);
    });
    EXPECT_EQ(drawn().count_text("-1,234.50000000"), 2u);
    EXPECT_EQ(drawn().count_text("fee 0.00100000"), 2u);
    EXPECT_NE(drawn().find_text("pending"), nullptr);
    EXPECT_NE(drawn().find_text("not completed"), nullptr);
    EXPECT_TRUE(has_text_containing("Released after chain verification"));
    EXPECT_NE(drawn().find_text("block 77 \xC2\xB7 30s ago"), nullptr);
    EXPECT_NE(drawn().find_text("+50.00000000"), nullptr);
}

TEST_F(Dashboard, CardsStackBelow664) {
    app->backup_acked = true;
    const auto kicker_y = [&](std::string_view name) {
        const auto* t = drawn().find_text(name);
        return t ? t->pos.y : -1.0f;
    };
    // Either side of the limit: at exactly 664 the cards still stand side by side.
    for (const float width : {663.9f, 664.0f}) {
        screen().frame([&](ui::Ui& ui) {
            ui.set_width(width);
            views::dashboard(*app, ui);
        });
        // Stacked cards put the second heading lower than the first; side by side, both have the
        // same y.
        const bool stacked = kicker_y("Hashrate") > kicker_y("This node");
        EXPECT_EQ(stacked, width < 664.0f) << width;
        EXPECT_GT(kicker_y("Recent activity"), kicker_y("Hashrate"));
    }
}

TEST_F(Dashboard, NoWaitOnABusySession) {
    // A job holds the session: the frame reads the view and finishes, with
    // the balance the view last showed.
    set_status(synced(40));
    set_view(view_with({output(3 * COIN, 2)}, {}, 40));
    fx::REDUCE_MOTION.store(true);
    // The first promise tells the test that the lock is held, the second tells the holder to let
    // go.
    std::promise<void> held, done;
    std::thread holder([&] {
        WalletSession::Guard g = app->wallet->lock();
        held.set_value();
        // The time limit frees the session after 10 s even if nobody signals, so a frame that did
        // wait for it would fail the test and not hang it.
        done.get_future().wait_for(std::chrono::seconds(10));
    });
    // Drawing before the lock is really taken would pass without testing anything.
    held.get_future().wait();
    // Drawn on a second thread so that this one can time it. The one second allowed is far below
    // the 10 s hold, so a frame that waits for the session can't finish within it.
    auto drawing = std::async(std::launch::async, [&] { frame(); });
    EXPECT_EQ(drawing.wait_for(std::chrono::seconds(1)), std::future_status::ready);
    // Released and joined whatever the result. The check above is an EXPECT for this reason:
    // returning early would destroy a thread not yet joined, which ends the process.
    done.set_value();
    holder.join();
    // The recorded texts are written by the drawing thread, so they may be read only after it has
    // finished.
    drawing.wait();
    EXPECT_EQ(texts_at(46.0f), "3");
}

}  // namespace
