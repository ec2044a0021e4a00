#include <gtest/gtest.h>

#include <cmath>

#include "core/fx/motion.h"
#include "core/theme/palette.h"
#include "core_fixture.h"

namespace {

using namespace core;
using Motion = test::Screen;

TEST_F(Motion, SpringJumpsUnderReducedMotion) {
    fx::REDUCE_MOTION.store(true);
    const ImGuiID id = ui::make_id("t", "spring");
    float v = 0.0f;
    screen().frame([&](ui::Ui&) {
        fx::spring(ctx(), id, 0.0f);
        v = fx::spring(ctx(), id, 5.0f);
    });
    EXPECT_EQ(v, 5.0f);
    EXPECT_FALSE(screen().wants_repaint());
}

TEST_F(Motion, SpringMovesOverSeveralFramesAndSettlesExactly) {
    const ImGuiID id = ui::make_id("t", "spring");
    float v = 0.0f;
    screen().frame([&](ui::Ui&) { v = fx::spring(ctx(), id, 0.0f); });
    EXPECT_EQ(v, 0.0f);  // first call starts at the target
    EXPECT_FALSE(screen().wants_repaint());
    screen().frame([&](ui::Ui&) { v = fx::spring(ctx(), id, 1.0f); });
    EXPECT_GT(v, 0.0f);
    EXPECT_LT(v, 1.0f);
    EXPECT_TRUE(screen().wants_repaint());
    int frames = 1;
    while (v != 1.0f && frames < 200) {
        screen().frame([&](ui::Ui&) { v = fx::spring(ctx(), id, 1.0f); });
        ++frames;
    }
    EXPECT_EQ(v, 1.0f);
    EXPECT_GT(frames, 5);
    EXPECT_FALSE(screen().wants_repaint());
}

TEST_F(Motion, SpringCapsTheTimeStep) {
    // One frame of 2 s moves the same as one of 1/30 s.
    const ImGuiID a = ui::make_id("t", "a"), b = ui::make_id("t", "b");
    float va = 0.0f, vb = 0.0f;
    screen().frame([&](ui::Ui&) { fx::spring(ctx(), a, 0.0f); });
    screen().frame([&](ui::Ui&) { va = fx::spring(ctx(), a, 1.0f); }, 2.0);
    screen().frame([&](ui::Ui&) { fx::spring(ctx(), b, 0.0f); });
    screen().frame([&](ui::Ui&) { vb = fx::spring(ctx(), b, 1.0f); }, 1.0 / 30.0);
    EXPECT_FLOAT_EQ(va, vb);
    // Two half-steps of h = 1/60: v = h·190 = 3.1667, p = h·v; then again.
    const float h = 1.0f / 60.0f;
    float p = 0.0f, v = 0.0f;
    for (int i = 0; i < 2; ++i) {
        v += h * ((1.0f - p) * 190.0f - v * 19.0f);
        p += h * v;
    }
    EXPECT_FLOAT_EQ(va, p);
}

TEST_F(Motion, EaseTable) {
    double start = 0.0;
    screen().frame([&](ui::Ui&) { start = ctx().now(); });
    const struct {
        double after;
        float value;
        bool repaint;
    } cases[] = {
        {0.0, 0.0f, true},
        {0.21, 0.875f, true},
        {0.42, 1.0f, false},
        {5.0, 1.0f, false},
    };
    for (const auto& c : cases) {
        float e = -1.0f;
        ui::begin_frame(ctx());
        // Evaluate at start + after without running a frame.
        const double saved = ctx().imgui->Time;
        ctx().imgui->Time = start + c.after;
        e = fx::ease_since(ctx(), start);
        ctx().imgui->Time = saved;
        EXPECT_NEAR(e, c.value, 1e-5) << c.after;
        EXPECT_EQ(std::isfinite(ctx().repaint_at), c.repaint) << c.after;
    }
    fx::REDUCE_MOTION.store(true);
    EXPECT_EQ(fx::ease_since(ctx(), ctx().now()), 1.0f);
}

TEST(RadialShape, ClipKeepsEveryVertexInside) {
    const ImRect clip(10, 10, 30, 25);
    const widgets::Mesh m = widgets::radial_shape(ImVec2(20, 20), 50.0f, Palette::NOTICE, clip);
    ASSERT_EQ(m.points.size(), 65u);
    ASSERT_EQ(m.indices.size(), 64u * 3);
    for (const ImVec2& p : m.points) EXPECT_TRUE(p.x >= 10 && p.x <= 30 && p.y >= 10 && p.y <= 25);
    EXPECT_EQ(m.colours[0], Palette::NOTICE);
    for (std::size_t i = 1; i < m.colours.size(); ++i) EXPECT_EQ(m.colours[i], TRANSPARENT);
    // The last triangle closes back to the first rim vertex.
    EXPECT_EQ(m.indices[m.indices.size() - 1], 1);
}

TEST(LandPoints, MaskPolesAndCount) {
    for (std::size_t c = 0; c < 360; ++c) {
        EXPECT_FALSE(fx::land_at(0, c));
        EXPECT_TRUE(fx::land_at(179, c));
    }
    const auto& pts = fx::land_points();
    EXPECT_EQ(&pts, &fx::land_points());  // built once
    EXPECT_GT(pts.size(), 2'500u);
    EXPECT_LT(pts.size(), 4'500u);
    for (const auto& p : pts) EXPECT_NEAR(p[0] * p[0] + p[1] * p[1] + p[2] * p[2], 1.0f, 1e-4f);
}

// The odometer: which digits and separators each frame paints.
class Odometer : public test::Screen {
protected:
    std::string painted_integer_part(float baseline_tolerance = 0.5f) {
        // Big glyphs that sit on the baseline, left to right.
        std::vector<const ui::DrawnText*> big;
        for (const auto& t : drawn().texts)
            if (t.font_size == 46.0f) big.push_back(&t);
        std::sort(big.begin(), big.end(), [](auto* a, auto* b) { return a->pos.x < b->pos.x; });
        std::string s;
        for (auto* t : big)
            if (std::fabs(t->pos.y - base_top) < baseline_tolerance) s += t->text;
        return s;
    }
    std::string painted_fraction() {
        std::vector<const ui::DrawnText*> small;
        for (const auto& t : drawn().texts)
            if (t.font_size == 21.16f && t.text != "." && std::fabs(t.pos.y - small_top) < 0.5f) small.push_back(&t);
        std::sort(small.begin(), small.end(), [](auto* a, auto* b) { return a->pos.x < b->pos.x; });
        std::string s;
        for (auto* t : small) s += t->text;
        return s;
    }
    void draw(std::uint64_t value, double dt = 1.0 / 60.0) {
        screen().frame(
            [&](ui::Ui& ui) {
                const ui::Response r = fx::odometer(ui, value, 8, Palette::INK);
                rect = r.rect;
                base_top = r.rect.Max.y - 5.52f - 46.0f;
                small_top = r.rect.Max.y - 5.52f - 21.16f;
            },
            dt);
    }
    ImRect rect;
    float base_top = 0.0f;
    float small_top = 0.0f;
};

TEST_F(Odometer, ReducedMotionShowsTheValueAtOnce) {
    fx::REDUCE_MOTION.store(true);
    draw(1'234'50000000ull);  // 1,234.5 with 8 decimals
    EXPECT_EQ(painted_integer_part(), "1,234");
    EXPECT_EQ(painted_fraction(), "50000000");
    EXPECT_FALSE(screen().wants_repaint());
    // Width: digit cells, the separator, the point and eight small cells.
    const float big = fx::odometer_digit_width(ctx(), ui::Text{46.0f, Palette::INK});
    const float small = fx::odometer_digit_width(ctx(), ui::Text{21.16f, Palette::INK});
    const float comma = ui::glyph_advance(ctx(), ui::Text{46.0f, Palette::INK}, ',');
    const float point = ui::glyph_advance(ctx(), ui::Text{21.16f, Palette::INK}, '.');
    EXPECT_NEAR(rect.GetWidth(), 4 * big + comma + point + 8 * small, 1e-3);
    EXPECT_FLOAT_EQ(rect.GetHeight(), 51.52f);
}

TEST_F(Odometer, FirstRunRollsFromZeroIn1Point9Seconds) {
    const std::uint64_t value = 1'234'50000000ull;
    draw(value);
    EXPECT_TRUE(screen().wants_repaint());
    const float width_at_start = rect.GetWidth();
    // Early on the leading digits are hidden and so is the separator, yet the
    // widget already has its final width.
    draw(value, 0.05);
    EXPECT_EQ(rect.GetWidth(), width_at_start);
    EXPECT_EQ(painted_integer_part().find(','), std::string::npos);
    for (int i = 0; i < 200 && screen().now() < 1.85; ++i) draw(value, 0.05);
    EXPECT_TRUE(screen().wants_repaint());
    for (int i = 0; i < 10; ++i) draw(value, 0.05);
    EXPECT_GE(screen().now(), 1.9);
    EXPECT_FALSE(screen().wants_repaint());
    EXPECT_EQ(painted_integer_part(), "1,234");
}

TEST_F(Odometer, SeparatorAppearsOnceTheValueReachesAThousand) {
    // Roll from 999 to 1,000 whole units: the separator slot exists all along
    // (the text is of the larger value) but is painted only at 1,000.
    fx::REDUCE_MOTION.store(true);
    draw(999'00000000ull);
    EXPECT_EQ(painted_integer_part(), "999");
    fx::REDUCE_MOTION.store(false);
    draw(1'000'00000000ull);  // a change: 1.25 s roll from 999
    EXPECT_EQ(painted_integer_part().find(','), std::string::npos);
    EXPECT_TRUE(screen().wants_repaint());
    for (int i = 0; i < 40; ++i) draw(1'000'00000000ull, 0.05);
    EXPECT_FALSE(screen().wants_repaint());
    EXPECT_EQ(painted_integer_part(), "1,000");
}

TEST_F(Odometer, ALaterChangeRollsFromTheShownValueIn1Point25Seconds) {
    fx::REDUCE_MOTION.store(true);
    draw(5'00000000ull);
    fx::REDUCE_MOTION.store(false);
    const double t0 = screen().now();
    draw(6'00000000ull, 0.0);
    int frames = 0;
    while (screen().wants_repaint() && frames < 400) {
        draw(6'00000000ull, 0.01);
        ++frames;
    }
    const double took = screen().now() - t0;
    EXPECT_GT(took, 1.0);
    EXPECT_LE(took, 1.26);
    EXPECT_EQ(painted_integer_part(), "6");
}

TEST_F(Odometer, ColumnTurnsOnlyWhileEverythingBelowReadsNine) {
    // u = 1299.5 with no decimals: the ones, tens and hundreds all read 9…9
    // below them and turn half-way; the thousands do not turn.
    const ui::Text style{46.0f, Palette::INK};
    struct Case {
        std::uint32_t k;
        double u;
        std::vector<std::string> digits;  // painted, in paint order
    } cases[] = {
        {0, 1299.5, {"9", "0"}},   // fraction 0.5: both halves visible
        {1, 1299.5, {"9", "0"}},   // 99.5 − 99 = 0.5
        {2, 1299.5, {"2", "3"}},   // 299.5 − 299 = 0.5
        {3, 1299.5, {"1"}},        // 299.5 − 999 clamps to 0: the thousands rest
        {4, 1299.5, {}},           // a leading zero above the decimals stays hidden
        {1, 1250.0, {"5"}},        // not turning: only the current digit
    };
    for (const auto& c : cases) {
        screen().frame([&](ui::Ui& ui) {
            fx::odometer_digit(ui, fx::DigitColumn{c.k, c.u, 0, 100.0f, 0.0f, 30.0f, 46.0f, style, 255});
        });
        std::vector<std::string> got;
        for (const auto& t : drawn().texts) got.push_back(t.text);
        EXPECT_EQ(got, c.digits) << "k=" << c.k << " u=" << c.u;
    }
}

}  // namespace
