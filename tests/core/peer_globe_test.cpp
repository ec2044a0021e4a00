// The peer globe: its geometry and spin as pure steps, and what a frame
// draws with and without motion, with many peers and with no land points.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "core/fx/motion.h"
#include "core/fx/peer_globe.h"
#include "core_fixture.h"

namespace core::test {
namespace {

using fx::GlobeSpin;

TEST(PeerGlobeGeometry, RadiusAndDotFactorFollowTheWidth) {
    struct Case {
        float width, radius, dots;
    };
    for (const Case c : {Case{400.0f, 128.0f, 1.6f}, Case{500.0f, 159.6f, 1.995f}, Case{900.0f, 159.6f, 1.995f},
                         Case{100.0f, 32.0f, 0.9f}}) {
        const fx::GlobeFrame f = fx::globe_frame(ImRect(0, 0, c.width, 380), c.width);
        EXPECT_FLOAT_EQ(f.radius, c.radius) << c.width;
        EXPECT_FLOAT_EQ(f.dot_factor, c.dots) << c.width;
        EXPECT_FLOAT_EQ(f.centre.y, 194.0f);
    }
}

TEST(PeerGlobeGeometry, SpinDragInertiaAndClampedSteps) {
    // A 100-point drag turns by 0.8 rad, whatever the step.
    GlobeSpin s = fx::spin_step({}, true, 100.0f, 1.0f / 60.0f);
    EXPECT_FLOAT_EQ(s.yaw, 0.8f);
    EXPECT_FLOAT_EQ(s.speed, 48.0f);
    // A step below 1/120 divides by 1/120.
    EXPECT_FLOAT_EQ(fx::spin_step({}, true, 100.0f, 1.0f / 240.0f).speed, 96.0f);
    // Released: the speed carries the yaw on and decays.
    const GlobeSpin next = fx::spin_step(s, false, 0.0f, 0.02f);
    EXPECT_FLOAT_EQ(next.yaw, 0.8f + 48.0f * 0.02f);
    EXPECT_FLOAT_EQ(next.speed, 48.0f * (1.0f - 2.4f * 0.02f));
    // A stalled frame counts as 0.05 s; a negative step as none.
    EXPECT_FLOAT_EQ(fx::globe_dt(0.3f), 0.05f);
    EXPECT_FLOAT_EQ(fx::spin_step(GlobeSpin{0.0f, 10.0f}, false, 0.0f, 0.3f).yaw, 0.5f);
    EXPECT_FLOAT_EQ(fx::spin_step(GlobeSpin{0.0f, 10.0f}, false, 0.0f, -1.0f).yaw, 0.0f);
    // Inertia dies out: bounded frames bring the speed under the repaint limit.
    int frames = 0;
    while (std::fabs(s.speed) > 0.001f && frames < 1000) {
        s = fx::spin_step(s, false, 0.0f, 1.0f / 60.0f);
        ++frames;
    }
    EXPECT_LT(frames, 1000);
}

TEST(PeerGlobeGeometry, ArcOnTheHomePointIsASpikeWithoutNaN) {
    const fx::Vec3 h{0.0f, 1.0f, 0.0f};
    const auto arc = fx::arc_points(h, h);
    for (std::size_t k = 0; k < arc.size(); ++k) {
        const float u = static_cast<float>(k) / fx::GLOBE_ARC_STEPS;
        const float scale = 1.0f + 0.08f * std::sin(std::numbers::pi_v<float> * u);
        EXPECT_FALSE(std::isnan(arc[k][1]));
        EXPECT_NEAR(arc[k][0], 0.0f, 1e-6f);
        EXPECT_NEAR(arc[k][1], scale, 1e-5f);
    }
    // A quarter turn apart: ends on the points, lifted in the middle.
    const fx::Vec3 p{1.0f, 0.0f, 0.0f};
    const auto quarter = fx::arc_points(h, p);
    EXPECT_NEAR(quarter.back()[0], 1.0f, 1e-5f);
    const auto& mid = quarter[fx::GLOBE_ARC_STEPS / 2];
    EXPECT_NEAR(std::hypot(mid[0], mid[1], mid[2]), 1.0f + 0.5f * 0.22f + 0.08f, 1e-4f);
}

TEST(PeerGlobeGeometry, PlacementDependsOnTheIndexOnly) {
    const std::size_t n = fx::land_points().size();
    ASSERT_GT(n, 0U);
    EXPECT_EQ(fx::home_index(n), 340628425U % n);
    EXPECT_EQ(fx::light_index(0, n), fx::light_index(0, n));
    // g(0) = rotl(1810039509, 13) ^ 2654435769, in 32 bits.
    const std::uint32_t g0 = ((1810039509u << 13) | (1810039509u >> 19)) ^ 2654435769u;
    EXPECT_EQ(fx::light_index(0, n), g0 % n);
}

class PeerGlobeFrame : public Screen {
protected:
    void draw(std::uint64_t peers, std::uint64_t reachable, const std::vector<fx::Vec3>& land, double dt = 1.0 / 60.0) {
        screen().frame(
            [&](ui::Ui& ui) {
                const ImRect region = ui.allocate(ImVec2(ui.available_width(), fx::GLOBE_HEIGHT));
                const ui::Response r = ui.interact(region, ui::make_id("peer-globe", "region"), ui::Sense::Click);
                fx::peer_globe_over(ui, region, r, peers, reachable, land);
            },
            dt);
    }
    // White filled circles of that radius: packet heads (1.8), home (4.2).
    std::size_t white_circles(float radius) {
        std::size_t n = 0;
        for (const auto& c : drawn().circles) {
            if (std::fabs(c.radius - radius) < 1e-4f && c.fill == Color::white(255)) ++n;
        }
        return n;
    }
    std::size_t lights() {
        std::size_t n = 0;
        for (const auto& c : drawn().circles) {
            if (std::fabs(c.radius - 2.8f) < 1e-4f && c.fill.a == 255) ++n;
        }
        return n;
    }
    std::vector<ui::DrawnCircle> stars() {
        std::vector<ui::DrawnCircle> out;
        for (const auto& c : drawn().circles) {
            if (c.radius <= 1.65f && c.radius >= 0.6f && c.fill.r == c.fill.g && c.fill.g == c.fill.b) out.push_back(c);
        }
        return out;
    }
};

TEST_F(PeerGlobeFrame, ManyPeersLightUpAtMost48) {
    draw(60, 5, fx::land_points());
    // Lights stand on facing points only, so count the packet heads
    // instead: at most one per light.
    EXPECT_GT(white_circles(1.8f), 0U);
    EXPECT_LE(white_circles(1.8f), 48U);
    EXPECT_GT(lights(), 0U);
    EXPECT_LE(lights(), 48U);
    EXPECT_TRUE(drawn().find_text(fx::GLOBE_CAPTION));
    EXPECT_LT(screen().ctx().repaint_at, screen().now() + 0.05);
}

TEST_F(PeerGlobeFrame, ReduceMotionStopsTimeButNotTheDrag) {
    fx::REDUCE_MOTION.store(true);
    draw(48, 0, fx::land_points());
    const auto first = stars();
    EXPECT_EQ(white_circles(1.8f), 0U);  // no packets
    draw(48, 0, fx::land_points(), 0.5);
    const auto later = stars();
    ASSERT_EQ(first.size(), later.size());
    for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i].fill, later[i].fill);  // no twinkle
    EXPECT_FALSE(screen().wants_repaint());
    // A drag still turns the globe and leaves inertia behind.
    screen().pointer(ImVec2(640, 190));
    draw(0, 0, fx::land_points());
    screen().press();
    draw(0, 0, fx::land_points());
    screen().pointer(ImVec2(700, 190));
    draw(0, 0, fx::land_points());
    screen().release();
    draw(0, 0, fx::land_points());
    const auto* spin = screen().ctx().memory.get<ui::SpringState>(ui::make_id("peer-globe", "spin"));
    ASSERT_TRUE(spin);
    // 60 points: 0.48 rad at 28.8 rad/s; the release frame coasts 1/60 s on.
    EXPECT_NEAR(spin->position, 0.48f + 28.8f / 60.0f, 1e-3f);
    EXPECT_NEAR(spin->velocity, 28.8f * (1.0f - 2.4f / 60.0f), 1e-3f);
    EXPECT_TRUE(screen().wants_repaint());  // the coasting spin asks for frames
}

TEST_F(PeerGlobeFrame, NoLandPointsLeavesOutPeersHomeAndCaption) {
    draw(10, 3, {});
    EXPECT_FALSE(drawn().find_text(fx::GLOBE_CAPTION));
    EXPECT_FALSE(drawn().find_text("This node"));
    EXPECT_EQ(lights(), 0U);
    EXPECT_EQ(white_circles(4.2f), 0U);
    EXPECT_FALSE(stars().empty());  // the sky is still there
}

}  // namespace
}  // namespace core::test
