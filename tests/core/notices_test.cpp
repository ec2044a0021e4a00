// Toasts, reward notices and confetti: stacking, timing and motion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "core/reward/reward.h"
#include "core/theme/palette.h"
#include "core/theme/theme.h"
#include "core/widgets/toasts.h"
#include "core_fixture.h"

namespace {

using namespace core;
using Notices = test::Screen;

// The toast frames drawn this frame: fill lerp(RAISED, colour, 0.1), radius 20.
std::vector<ui::DrawnRect> toast_frames(const ui::Recorder& rec) {
    std::vector<ui::DrawnRect> out;
    // Drawing order is kept, so index 0 is the first toast drawn; the stacking test relies on
    // that. The blur test keeps out any blurred rectangle that has the same radius, so a toast
    // counts once.
    for (const auto& r : rec.rects)
        if (r.rounding == 20.0f && r.blur == 0.0f) out.push_back(r);
    return out;
}

// Walks one toast through its four seconds of life. Each row gives seconds since its creation and
// what must be true then, so the rows have to stay in ascending order: the clock can only go
// forward.
TEST_F(Notices, ToastTimeline) {
    widgets::Toasts toasts;
    screen().frame([&](ui::Ui&) { toasts.push(ctx(), "Copied", Palette::SUCCESS); });
    const double t0 = toasts.items.at(0).created;
    const ImVec2 screen_size(1280, 820);
    const struct {
        double at;
        bool drawn;
        bool full;
        bool in_place;
    } cases[] = {
        {0.10, true, false, false},  // sliding in from the right, fading in with it
        {0.45, true, true, true},   {2.00, true, true, true},
        {3.40, true, true, true},   {3.70, true, false, true},  // fading
        {3.99, true, false, true},  {4.00, false, false, false},
    };
    // Each step is the gap between the row's time and the clock. From 0.10 to 0.45 that is 0.35 s.
    // The added nanosecond keeps rounding from stopping just short of a limit: at 4.00 the toast
    // must already have expired.
    double now = t0;
    for (const auto& c : cases) {
        screen().frame([&](ui::Ui&) { toasts.show(ctx()); }, c.at - (now - t0) + 1e-9);
        now = screen().now();
        const auto frames = toast_frames(drawn());
        ASSERT_EQ(frames.size(), c.drawn ? 1u : 0u) << c.at;
        // A repaint is asked for as long as the toast is alive, even while it stands still,
        // because its fade and expiry depend on later frames.
        EXPECT_EQ(screen().wants_repaint(), c.drawn) << c.at;
        if (!c.drawn) {
            // Expiry takes the entry out of the list, rather than just skipping its drawing.
            EXPECT_TRUE(toasts.items.empty());
            continue;
        }
        const auto* text = drawn().find_text("Copied");
        ASSERT_TRUE(text);
        // Comparing two booleans makes a false row demand the opposite: at 0.10 and 3.70 the text
        // must be less than opaque, and at 0.10 the right edge must be away from its resting place
        // at 1280 - 24 = 1256.
        EXPECT_EQ(text->colour.a == 255, c.full) << c.at;
        EXPECT_EQ(std::fabs(frames[0].rect.Max.x - (screen_size.x - 24.0f)) < 0.05f, c.in_place) << c.at;
        // The bottom edge rests at 820 - 24 = 796 from the first drawn row on, so the slide is
        // horizontal.
        EXPECT_FLOAT_EQ(frames[0].rect.Max.y, screen_size.y - 24.0f);
        if (c.full) {
            EXPECT_EQ(frames[0].stroke.a, 50);
        }
    }
}

TEST_F(Notices, ToastsStackNewestLowestTenPointsApart) {
    widgets::Toasts toasts;
    screen().frame([&](ui::Ui&) {
        toasts.push(ctx(), "first", Palette::SUCCESS);
        toasts.push(ctx(), "second", Palette::DANGER);
    });
    // One second is past the slide, which is over by 0.45 s, and before the fade, so positions and
    // fills can be compared exactly.
    screen().frame([&](ui::Ui&) { toasts.show(ctx()); }, 1.0);
    const auto* first = drawn().find_text("first");
    const auto* second = drawn().find_text("second");
    ASSERT_TRUE(first && second);
    // Screen y grows downwards, so the larger value is the lower toast.
    EXPECT_GT(second->pos.y, first->pos.y);
    const auto frames = toast_frames(drawn());
    ASSERT_EQ(frames.size(), 2u);
    // Newest is drawn first, at the bottom; the older one 10 points above it.
    EXPECT_FLOAT_EQ(frames[0].rect.Min.y - frames[1].rect.Max.y, 10.0f);
    // The danger colour belongs to the second push, which ties the first frame drawn to the newest
    // toast.
    EXPECT_EQ(frames[0].fill, theme::lerp_color(Palette::RAISED, Palette::DANGER, 0.1f));
}

// Pushes and shows within one frame, so the toast has no age. With motion on, it would still be
// sliding and transparent at 0.10 s.
TEST_F(Notices, ReducedMotionDrawsANewToastInPlace) {
    fx::REDUCE_MOTION.store(true);
    widgets::Toasts toasts;
    screen().frame([&](ui::Ui&) {
        toasts.push(ctx(), "Copied", Palette::SUCCESS);
        toasts.show(ctx());
    });
    const auto frames = toast_frames(drawn());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_FLOAT_EQ(frames[0].rect.Max.x, 1280.0f - 24.0f);
    EXPECT_EQ(drawn().find_text("Copied")->colour.a, 255);
}

TEST_F(Notices, ToastWidthFollowsTheWindow) {
    fx::REDUCE_MOTION.store(true);
    const std::string long_text(300, 'w');
    // The limit is the window width less 48, held between 120 and 420. A 300 wide window gives 252
    // and 468 gives exactly 420, while 160 would give 112 and is raised to 120.
    const struct {
        float screen_width;
        float max_width;
    } cases[] = {{160.0f, 120.0f}, {468.0f, 420.0f}, {1280.0f, 420.0f}, {300.0f, 252.0f}};
    for (const auto& c : cases) {
        screen().set_screen(ImVec2(c.screen_width, 820));
        widgets::Toasts toasts;
        screen().frame([&](ui::Ui&) {
            toasts.push(ctx(), long_text, Palette::NOTICE);
            toasts.show(ctx());
        });
        const auto frames = toast_frames(drawn());
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_LE(frames[0].rect.GetWidth(), c.max_width + 0.01f) << c.screen_width;
        // The lower bound shows that the long text really fills the toast, so that a narrow frame
        // cannot pass the upper bound by accident.
        EXPECT_GT(frames[0].rect.GetWidth(), c.max_width - 30.0f) << c.screen_width;
    }
}

TEST_F(Notices, ShortWindowDrawsOnlyTheToastsThatFit) {
    fx::REDUCE_MOTION.store(true);
    screen().set_screen(ImVec2(800, 200));
    widgets::Toasts toasts;
    screen().frame([&](ui::Ui&) {
        for (int i = 0; i < 8; ++i) toasts.push(ctx(), "toast " + std::to_string(i), Palette::NOTICE);
        toasts.show(ctx());
    });
    const auto frames = toast_frames(drawn());
    // The count is bounded on both sides rather than fixed, since how many fit depends on the
    // height of the text.
    EXPECT_LT(frames.size(), 8u);
    EXPECT_GE(frames.size(), 2u);
    EXPECT_EQ(toasts.items.size(), 8u);  // the others still expire by time
    // The walk goes from newest to oldest, so toast 7 is drawn and toast 0 is left out for lack of
    // room.
    ASSERT_TRUE(drawn().find_text("toast 7"));
    EXPECT_FALSE(drawn().find_text("toast 0"));
    // Every drawn toast but the last one that broke the walk starts below the limit.
    for (std::size_t i = 0; i + 1 < frames.size(); ++i) EXPECT_GE(frames[i].rect.Min.y - 10.0f, 24.0f);
}

TEST_F(Notices, NoToastsCostNothing) {
    widgets::Toasts toasts;
    screen().frame([&](ui::Ui&) { toasts.show(ctx()); });
    EXPECT_FALSE(screen().wants_repaint());
    EXPECT_TRUE(drawn().rects.empty());
}

TEST_F(Notices, RewardNoticeLivesTwoPointEightSeconds) {
    // A value inherited from the environment would silence the chime and fail the counts below.
    unsetenv("CORVANTIS_UI_SHOTS");
    reward::Rewards rewards;
    int chimes = 0;
    rewards.start_chime = [&] { ++chimes; };
    rewards.queue.push_back(reward::Reward{250'000'000, 3});
    rewards.queue.push_back(reward::Reward{100'000'000, 1});
    std::optional<reward::Reward> started;
    // The reward is returned in the frame that starts its notice. An amount of 250'000'000 shows
    // as 2.5, so one coin is 100'000'000 units, and three blocks put the count and the plural in
    // the heading.
    screen().frame([&](ui::Ui&) { started = rewards.show(ctx(), true, false); });
    ASSERT_TRUE(started);
    EXPECT_EQ(started->blocks, 3u);
    EXPECT_EQ(chimes, 1);
    EXPECT_TRUE(drawn().find_text("3 MINING REWARDS"));
    EXPECT_TRUE(drawn().find_text("+2.5 CORVA"));
    EXPECT_TRUE(screen().wants_repaint());
    // Quiet: nothing drawn, nothing advances.
    screen().frame([&](ui::Ui&) { started = rewards.show(ctx(), true, true); }, 5.0);
    EXPECT_FALSE(started);
    EXPECT_TRUE(drawn().texts.empty());
    screen().frame([&](ui::Ui&) { started = rewards.show(ctx(), true, false); });
    // The quiet frame kept the start time, and the clock went on: the first
    // notice is past 2.8 s, so the second starts in this same frame.
    ASSERT_TRUE(started);
    EXPECT_EQ(started->blocks, 1u);
    EXPECT_TRUE(drawn().find_text("MINING REWARD"));
    EXPECT_EQ(chimes, 2);
}

TEST_F(Notices, RewardNoticeSilentWithoutSoundOrUnderScreenshots) {
    reward::Rewards rewards;
    int chimes = 0;
    rewards.start_chime = [&] { ++chimes; };
    rewards.queue.push_back(reward::Reward{1, 1});
    screen().frame([&](ui::Ui&) { rewards.show(ctx(), false, false); });
    EXPECT_EQ(chimes, 0);
    setenv("CORVANTIS_UI_SHOTS", "1", 1);
    // Without this the first notice would still hold its place for 2.8 s, the second would not
    // start, and the count would stay zero whatever the variable did.
    rewards.current.reset();
    rewards.queue.push_back(reward::Reward{1, 1});
    screen().frame([&](ui::Ui&) { rewards.show(ctx(), true, false); });
    unsetenv("CORVANTIS_UI_SHOTS");
    EXPECT_EQ(chimes, 0);
}

TEST_F(Notices, ConfettiSpacingAndReducedMotion) {
    fx::Confetti confetti;
    const Color colours[] = {Palette::SUCCESS, Palette::NOTICE};
    screen().frame([&](ui::Ui&) { fx::celebrate(confetti, ctx(), colours, ImVec2(400, 300)); });
    ASSERT_EQ(confetti.bits.size(), 70u);
    // Colours alternate through the given list and every third particle is a star, hence the
    // checks on indexes 0, 1 and 3.
    EXPECT_EQ(confetti.bits[0].colour, Palette::SUCCESS);
    EXPECT_EQ(confetti.bits[1].colour, Palette::NOTICE);
    EXPECT_TRUE(confetti.bits[0].star);
    EXPECT_FALSE(confetti.bits[1].star);
    EXPECT_TRUE(confetti.bits[3].star);
    // 10 s later: no second burst.
    screen().frame([&](ui::Ui&) { fx::celebrate(confetti, ctx(), colours, ImVec2(400, 300)); }, 10.0);
    // Still 70 rather than 140, and not zero either, though 10 s exceeds a particle's life: ageing
    // happens in show, which has not run yet.
    EXPECT_EQ(confetti.bits.size(), 70u);
    // Particles live at most 1.6 s.
    for (int i = 0; i < 60; ++i) screen().frame([&](ui::Ui&) { confetti.show(ctx()); }, 1.0 / 30.0);
    // Sixty frames of 1/30 s make 2 s, longer than the longest life.
    EXPECT_TRUE(confetti.bits.empty());
    // Reduced motion: no particles, but the spacing counts from the suppressed burst.
    fx::REDUCE_MOTION.store(true);
    screen().frame([&](ui::Ui&) { fx::celebrate(confetti, ctx(), colours, ImVec2(1, 1)); }, 30.0);
    EXPECT_TRUE(confetti.bits.empty());
    const double suppressed = *confetti.last_celebration;
    fx::REDUCE_MOTION.store(false);
    screen().frame([&](ui::Ui&) { fx::celebrate(confetti, ctx(), colours, ImVec2(1, 1)); }, 5.0);
    EXPECT_TRUE(confetti.bits.empty());
    // A refused attempt must not move the recorded time, or frequent attempts would keep pushing
    // the next burst away.
    EXPECT_EQ(*confetti.last_celebration, suppressed);
}

TEST_F(Notices, ConfettiParticlesFallAndFade) {
    fx::Confetti confetti;
    const Color colours[] = {Palette::SUCCESS};
    screen().frame([&](ui::Ui&) { fx::celebrate(confetti, ctx(), colours, ImVec2(400, 300)); });
    // A copy, because show changes the particles in place. Index 1 is a strip, not a star.
    const fx::Bit before = confetti.bits[1];
    screen().frame([&](ui::Ui&) { confetti.show(ctx()); }, 1.0 / 60.0);
    const fx::Bit& after = confetti.bits[1];
    const float dt = 1.0f / 60.0f;
    // Gravity is added before drag. From a speed of 0, one step gives 900 / 60 = 15, then 15 *
    // 0.985 = 14.775; the other order would give 15.
    EXPECT_NEAR(after.vy, (before.vy + 900.0f * dt) * (1.0f - 0.9f * dt), 1e-3);
    EXPECT_NEAR(after.life, 1.0f - dt / 1.6f, 1e-6);
    // Each particle is painted as one fan: 4 corners for a strip, 10 for a star.
    ASSERT_EQ(drawn().meshes.size(), 70u);
    // One point more than the corners, for the centre of the fan: 10 + 1 here and 4 + 1 below.
    EXPECT_EQ(drawn().meshes[0].points.size(), 11u);
    EXPECT_EQ(drawn().meshes[1].points.size(), 5u);
}

}  // namespace
