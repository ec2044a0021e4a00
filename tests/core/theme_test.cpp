/*
 * Checks the colour arithmetic, the two gradients, the installed style and one themed button. The
 * colour tests build premultiplied values and compare stored channels exactly, or allow a
 * tolerance where eight bits lose detail. The style tests need a harness, because the theme is
 * written into the ImGui style of its context and is read back from there. The button test goes
 * one step further and reads the fill that was recorded while a frame was drawn.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "core/theme/palette.h"
#include "core/theme/theme.h"
#include "core/ui/harness.h"
#include "core/widgets/buttons.h"
#include "core/widgets/rows.h"

namespace {

using namespace core;

TEST(Color, UnmultipliedIsPremultipliedInLinearLight) {
    // Opaque and transparent are exact; half-transparent white is sRGB-encoded
    // half light (188), not the gamma-space 128.
    EXPECT_EQ(Color::unmultiplied(12, 34, 56, 255), Color::rgb(12, 34, 56));
    EXPECT_EQ(Color::unmultiplied(12, 34, 56, 0), TRANSPARENT);
    EXPECT_EQ(Color::unmultiplied(255, 255, 255, 128), Color::premultiplied(188, 188, 188, 128));
    // The hex form puts red in the top byte and takes alpha as a separate argument, so it must
    // agree with the three-channel form.
    EXPECT_EQ(Color::hex(0x3E345A, 205), Color::unmultiplied(0x3E, 0x34, 0x5A, 205));
    const Color card = Palette::CARD;
    EXPECT_EQ(card.a, 205);
    // The stored red is below the 0x3E the card was given, because premultiplying by 205/255
    // darkens it.
    EXPECT_LT(card.r, 0x3E);
}

TEST(Color, DrawColourUndoesThePremultiply) {
    for (int alpha : {1, 30, 128, 205, 254}) {
        const auto a = static_cast<std::uint8_t>(alpha);
        const Color c = Color::unmultiplied(0xBD, 0xA2, 0xFF, a);
        // The packed draw value holds alpha in the top byte and red in the lowest, the reverse of
        // the hex notation: rgb(1, 2, 3) packs to 0xFF030201.
        const std::uint32_t d = c.to_draw();
        EXPECT_EQ(d >> 24, a);
        // Low alphas lose precision in eight bits; the hue stays close.
        const int tol = a < 30 ? 40 : 3;
        EXPECT_NEAR(static_cast<int>(d & 0xFF), 0xBD, tol) << int(a);
        EXPECT_NEAR(static_cast<int>((d >> 8) & 0xFF), 0xA2, tol) << int(a);
        EXPECT_NEAR(static_cast<int>((d >> 16) & 0xFF), 0xFF, tol) << int(a);
    }
    // With alpha 0 there is nothing to divide by, so this case needs its own defined result of
    // zero.
    EXPECT_EQ(TRANSPARENT.to_draw(), 0u);
    EXPECT_EQ(Color::rgb(1, 2, 3).to_draw(), 0xFF030201u);
}

TEST(Color, ScaledMultipliesEveryStoredChannel) {
    // Alpha is scaled with the colours and results are rounded: 255 × 0.14 = 35.7 gives 36.
    EXPECT_EQ(Color::premultiplied(100, 200, 50, 255).scaled(0.14f), Color::premultiplied(14, 28, 7, 36));
    // A half rounds up here: 50 × 0.45 = 22.5 gives 23.
    EXPECT_EQ(Color::premultiplied(100, 200, 50, 255).scaled(0.45f), Color::premultiplied(45, 90, 23, 115));
    // Scaling above 1 saturates: alpha would be 510 and stays at 255, while 10 doubles to 20.
    EXPECT_EQ(Color::rgb(10, 10, 10).scaled(2.0f), Color::premultiplied(20, 20, 20, 255));
}

TEST(LerpColor, EndsClampingAndTransparency) {
    const Color a = Color::hex(0x112233), b = Color::hex(0xAABBCC);
    EXPECT_EQ(theme::lerp_color(a, b, 0.0f), a);
    EXPECT_EQ(theme::lerp_color(a, b, 1.0f), b);
    EXPECT_EQ(theme::lerp_color(a, b, -4.0f), a);
    EXPECT_EQ(theme::lerp_color(a, b, 9.0f), b);
    // Truncation toward zero: 0x11 + (0xAA − 0x11)/2 = 93.5 → 93.
    EXPECT_EQ(theme::lerp_color(a, b, 0.5f).r, 93);
    // Two ends with alpha 0 mix to plain TRANSPARENT, so the leftover colour channels 9 and 200 do
    // not leak into the result.
    EXPECT_EQ(theme::lerp_color(Color::premultiplied(9, 9, 9, 0), Color::premultiplied(200, 1, 3, 0), 0.5f),
              TRANSPARENT);
    // A half-transparent mix is premultiplied again from the mixed values.
    const Color m = theme::lerp_color(Color::premultiplied(200, 200, 200, 255), TRANSPARENT, 0.5f);
    // Alpha 255 × 0.5 = 127.5 is truncated to 127, and the colour 200 mixes with 0 to 100 before
    // the result is premultiplied.
    EXPECT_EQ(m, Color::unmultiplied(100, 100, 100, 127));
}

TEST(Gradients, StopsAndClamping) {
    // A zero in brand or hero means that the row has no expectation for that gradient. The inner
    // stops differ, 0.55 for brand and 0.5 for hero, so each has its own row.
    const struct {
        float t;
        std::uint32_t brand;
        std::uint32_t hero;
    } cases[] = {
        {0.0f, 0xBDA2FF, 0x6A43D6}, {1.0f, 0x78DBEC, 0x2B7A96}, {-3.0f, 0xBDA2FF, 0x6A43D6},
        {7.0f, 0x78DBEC, 0x2B7A96}, {0.5f, 0, 0x8A3DAE},        {0.55f, 0xE79CEF, 0},
    };
    for (const auto& c : cases) {
        if (c.brand) {
            EXPECT_EQ(theme::brand_gradient(c.t), Color::hex(c.brand)) << c.t;
        }
        if (c.hero) {
            EXPECT_EQ(theme::hero_gradient(c.t), Color::hex(c.hero)) << c.t;
        }
        EXPECT_EQ(theme::brand_gradient(c.t).a, 255);
    }
    // Mid-segment: start + (end − start)·s, truncated.
    EXPECT_EQ(theme::hero_gradient(0.25f), Color::rgb(0x7A, 0x40, 0xC2));
}

TEST(ThemeApply, IsIdempotentAndInstallsTheHouseColours) {
    auto h = ui::Harness::create();
    ASSERT_TRUE(h) << h.error().message();
    ui::Ctx& ctx = (*h)->ctx();
    theme::apply(ctx);
    // The style is copied by value after the first apply, so the second one cannot change the
    // reference it is compared with.
    const ImGuiStyle once = ctx.imgui->Style;
    theme::apply(ctx);
    // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison) the style is trivially copyable and copied whole, padding and all; any changed member shows.
    EXPECT_EQ(std::memcmp(&once, &ctx.imgui->Style, sizeof(ImGuiStyle)), 0);
    const ImGuiStyle& s = ctx.imgui->Style;
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(s.Colors[ImGuiCol_Text]), Palette::TEXT.to_draw());
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(s.Colors[ImGuiCol_FrameBg]), Palette::CARD.to_draw());
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(s.Colors[ImGuiCol_ButtonHovered]), Palette::CONTROL_HOVER.to_draw());
    // Alpha 0 makes the separators invisible.
    EXPECT_EQ(s.Colors[ImGuiCol_Separator].w, 0.0f);
    EXPECT_EQ(s.ItemSpacing.x, 10.0f);
    EXPECT_EQ(s.FramePadding.y, 9.0f);
    EXPECT_EQ(s.WindowRounding, 28.0f);
    EXPECT_EQ(theme::text_size(theme::TextStyle::Heading), 24.0f);
    EXPECT_EQ(theme::text_size(theme::TextStyle::Small), 11.5f);
    EXPECT_EQ(theme::text_family(theme::TextStyle::Monospace), ui::Family::Monospace);
}

TEST(ThemeApply, GhostButtonRestsOnControlAndHoversLighter) {
    auto h = ui::Harness::create();
    ASSERT_TRUE(h);
    ui::Harness& harness = **h;
    // Filled by body on each frame, so a frame must run before fill_of or the pointer position
    // uses it.
    ImRect button;
    auto body = [&](ui::Ui& ui) { button = widgets::ghost_button(ui, "Ghost").rect; };
    harness.frame(body);
    // Finds the button's background by the exact top-left corner of its rect. If no rect matches,
    // TRANSPARENT comes back and fails the comparisons below.
    auto fill_of = [&]() {
        for (const auto& r : harness.recorder().rects)
            if (r.rect.Min.x == button.Min.x && r.rect.Min.y == button.Min.y) return r.fill;
        return TRANSPARENT;
    };
    EXPECT_EQ(fill_of(), Palette::CONTROL);
    EXPECT_EQ(button.GetHeight(), 38.0f);
    harness.pointer(button.GetCenter());
    harness.frames(2, body);
    EXPECT_EQ(fill_of(), Palette::CONTROL_HOVER);
    ASSERT_TRUE(harness.recorder().find_widget("Ghost"));
    EXPECT_TRUE(harness.recorder().find_widget("Ghost")->hovered);
    // Labels without their own colour draw in TEXT.
    EXPECT_EQ(harness.recorder().find_text("Ghost")->colour, Palette::TEXT);
}

}  // namespace
