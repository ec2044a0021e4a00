// Buttons, switches, segmented controls and the QR card through the harness.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/theme/palette.h"
#include "core/widgets/buttons.h"
#include "core/widgets/qr.h"
#include "core_fixture.h"

namespace {

using namespace core;
using Controls = test::Screen;

// Drives single widgets through the harness and checks both what they return and what they draw. A
// body lambda runs again on each frame and writes its result into captured variables, so a
// response read afterwards is that of the latest frame. A first frame is needed to learn where a
// widget lies; only then can the pointer be placed, pressed and released, with a frame drawn after
// each step. The QR tests encode a text first and then hold the drawn squares against that symbol.
TEST_F(Controls, DisabledPrimaryIsFlatAndNeverClicks) {
    ui::Response r;
    auto body = [&](ui::Ui& ui) { r = widgets::primary_button_width(ui, "Send", false, true, 120.0f); };
    screen().frame(body);
    const ImVec2 centre = r.rect.GetCenter();
    click(centre, body);
    EXPECT_FALSE(r.clicked);
    screen().press();
    screen().frames(2, body);
    EXPECT_FALSE(r.clicked);
    EXPECT_FALSE(r.held);
    ASSERT_EQ(drawn().rects.size(), 1u);  // no halo
    EXPECT_EQ(drawn().rects[0].fill, Color::hex(0x443A62));
    EXPECT_EQ(drawn().rects[0].rect.GetWidth(), 120.0f);  // not scaled
    EXPECT_TRUE(drawn().meshes.empty());
    EXPECT_EQ(drawn().find_text("Send")->colour, Palette::DISABLED);
}

TEST_F(Controls, EnabledPrimaryClicksOnceAndPressesIn) {
    ui::Response r;
    int clicks = 0;
    auto body = [&](ui::Ui& ui) {
        r = widgets::primary_button_width(ui, "Send", true, true, 120.0f);
        // Summed over all frames, so a click reported a second time would show up as 2.
        clicks += r.clicked ? 1 : 0;
    };
    screen().frame(body);
    screen().pointer(r.rect.GetCenter());
    screen().frames(2, body);
    screen().press();
    screen().frames(10, body);
    EXPECT_TRUE(drawn().find_widget("Send")->held);
    // The body is drawn scaled towards 0.95 of the allocated size.
    ASSERT_FALSE(drawn().meshes.empty());
    float lo = 1e9f, hi = -1e9f;
    for (const ImVec2& p : drawn().meshes[0].points) {
        lo = std::min(lo, p.x);
        hi = std::max(hi, p.x);
    }
    // Full scaling would give 120 * 0.95 = 114. Anything under 118 passes, so the press animation
    // need not have finished.
    EXPECT_LT(hi - lo, 120.0f - 2.0f);
    EXPECT_EQ(clicks, 0);
    screen().release();
    screen().frame(body);
    // The click comes with the release, not the press: the count was still 0 after ten held
    // frames.
    EXPECT_EQ(clicks, 1);
    screen().frames(3, body);
    EXPECT_EQ(clicks, 1);
}

TEST_F(Controls, PrimaryWidthRules) {
    const float text = ui::measure(ctx(), "Go", ui::Text{14.0f, Palette::INK}).x;
    const struct {
        float row;
        // The natural width is the text plus 44. In a row of 50 it is capped at 72, which is still
        // wider than the row; a text 20 wide would give 64 in both cases.
        float expected;
    } cases[] = {
        {50.0f, std::min(text + 44.0f, 72.0f)},  // may be wider than the row
        {400.0f, text + 44.0f},
    };
    for (const auto& c : cases) {
        ui::Response r;
        screen().frame([&](ui::Ui& ui) {
            ui.set_width(c.row);
            r = widgets::primary_button_width(ui, "Go", true, false, 0.0f);
        });
        EXPECT_FLOAT_EQ(r.rect.GetWidth(), c.expected) << c.row;
        EXPECT_FLOAT_EQ(r.rect.GetHeight(), 38.0f);
    }
}

TEST_F(Controls, ButtonRowSharesTheWidth) {
    const std::string_view labels[] = {"Confirm", "Edit", "Cancel"};
    float widest = 0.0f;
    for (auto l : labels) widest = std::max(widest, ui::measure(ctx(), l, ui::Text{14.0f, Palette::TEXT}).x);
    for (float row : {300.0f, 150.0f}) {
        screen().frame([&](ui::Ui& ui) {
            ui.set_width(row);
            widgets::button_row(ui, labels);
        });
        // The buttons share one width: the widest label plus 44, capped by an equal share after
        // two gaps of 10, where the share never falls below 72. A row of 300 gives (300 - 20) / 3
        // = 93.3; a row of 150 gives 43.3, so 72 applies and the three buttons run past the row.
        const float expected = std::min(widest + 44.0f, std::max(72.0f, (row - 2 * 10.0f) / 3));
        for (auto l : labels) {
            const auto* w = drawn().find_widget(l);
            ASSERT_TRUE(w) << l;
            EXPECT_FLOAT_EQ(w->rect.GetWidth(), expected) << row << " " << l;
        }
    }
}

TEST_F(Controls, ButtonRowReportsTheClickedIndex) {
    const std::string_view labels[] = {"One", "Two"};
    std::optional<std::size_t> got;
    std::optional<std::size_t> seen;
    auto body = [&](ui::Ui& ui) {
        got = widgets::button_row(ui, labels);
        // got is overwritten on each frame and is empty without a click, so the index is kept here
        // for the check after the last frame.
        if (got) seen = got;
    };
    screen().frame(body);
    click(drawn().find_widget("Two")->rect.GetCenter(), body);
    EXPECT_EQ(seen, 1u);
}

TEST_F(Controls, SwitchTogglesOnClickOnlyAndStretchesWhileHeld) {
    bool value = false;
    int toggles = 0;
    auto body = [&](ui::Ui& ui) { toggles += widgets::check(ui, value, "Reduce motion") ? 1 : 0; };
    screen().frame(body);
    const ImRect row = drawn().find_widget("Reduce motion")->rect;
    screen().pointer(ImVec2(row.Max.x - 20, row.GetCenter().y));
    screen().frame(body);
    screen().press();
    screen().frames(3, body);
    // Holding must not change the value; the toggle belongs to the frame of the release.
    EXPECT_FALSE(value);
    // The knob (white, rounding 10.5) is 26 wide while held.
    bool stretched = false;
    for (const auto& r : drawn().rects)
        if (r.rounding == 10.5f && r.fill == Color::rgb(255, 255, 255)) stretched = r.rect.GetWidth() == 26.0f;
    EXPECT_TRUE(stretched);
    screen().release();
    screen().frame(body);
    EXPECT_TRUE(value);
    EXPECT_EQ(toggles, 1);
    screen().frames(3, body);
    EXPECT_EQ(toggles, 1);
    EXPECT_TRUE(drawn().find_widget("Reduce motion")->selected);
}

TEST_F(Controls, SegmentedKnobClampsAndWorkspaceRemembers) {
    const std::string_view options[] = {"Send", "Offline"};
    // Without motion the knob can be compared with its segment in the very first frame.
    fx::REDUCE_MOTION.store(true);
    // Index 7 with two options is clamped to the last one, 1.
    screen().frame([&](ui::Ui& ui) { widgets::segmented(ui, "seg", options, 7); });
    // The knob sits on the last segment.
    const auto* last = drawn().find_widget("Offline");
    ASSERT_TRUE(last);
    EXPECT_TRUE(last->selected);
    const auto knob = std::find_if(drawn().rects.begin(), drawn().rects.end(), [](const ui::DrawnRect& r) {
        return r.fill == Palette::CONTROL && r.rounding == 12.0f;
    });
    ASSERT_NE(knob, drawn().rects.end());
    EXPECT_FLOAT_EQ(knob->rect.Min.x, last->rect.Min.x);

    // A stored index beyond the options shows and returns the last one.
    ctx().memory.put(ui::make_id("page-workspace", "receive"), std::uint32_t{3});
    std::size_t sel = 0;
    auto body = [&](ui::Ui& ui) { sel = views::workspace_switch(ui, "receive", options); };
    screen().frame(body);
    EXPECT_EQ(sel, 1u);
    click(drawn().find_widget("Send")->rect.GetCenter(), body);
    EXPECT_EQ(sel, 0u);
    EXPECT_EQ(*ctx().memory.get<std::uint32_t>(ui::make_id("page-workspace", "receive")), 0u);
}

TEST_F(Controls, TextFieldIsMaskedAndBounded) {
    widgets::SecretText secret;
    secret.assign("correct horse battery");
    screen().frame([&](ui::Ui& ui) { widgets::text_field(ui, "pw", "Vault password", "At least 12", secret); });
    const auto* w = drawn().find_widget("Vault password");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->kind, "text_edit");
    EXPECT_EQ(drawn().find_text("Vault password")->colour, Palette::MUTED);
    // The recorder keeps drawn texts as strings, so an unmasked password would be found here.
    EXPECT_FALSE(drawn().find_text("correct horse battery"));
    secret.clear();
    EXPECT_TRUE(secret.view().empty());
}

// The QR card: geometry, module squares and finder marks.
class Qr : public test::Screen {};

TEST_F(Qr, EmptyTextIsVersionOne) {
    const auto sym = widgets::qr_encode("");
    ASSERT_TRUE(sym);
    EXPECT_EQ(sym->size, 21);
}

TEST_F(Qr, TooLongTextShowsUnavailableAndNoCard) {
    // Lower-case letters need byte mode, which holds at most 2,953 bytes even in the largest
    // symbol, so 3,000 cannot be encoded.
    const std::string text(3000, 'x');
    EXPECT_FALSE(widgets::qr_encode(text));
    screen().frame([&](ui::Ui& ui) { widgets::qr_code(ui, text, 240.0f); });
    const auto* t = drawn().find_text("QR unavailable");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->colour, Palette::MUTED);
    EXPECT_TRUE(drawn().rects.empty());
}

TEST_F(Qr, ModulesQuietZoneAndFinders) {
    const std::string text = "cv1";
    const auto sym = widgets::qr_encode(text);
    ASSERT_TRUE(sym);
    ASSERT_EQ(sym->size, 21);
    ImRect area;
    screen().frame([&](ui::Ui& ui) {
        // Taken before qr_code draws, since drawing may move the cursor that marks the card's
        // corner.
        area = ImRect(ui.cursor, ImVec2(ui.cursor.x + 240, ui.cursor.y + 240));
        widgets::qr_code(ui, text, 240.0f);
    });
    // 21 modules and a quiet zone of 4 on both sides make 29 across the card.
    const float m = 240.0f / 29.0f;
    EXPECT_NEAR(m, 8.28f, 0.01f);
    std::size_t dark_outside_finders = 0;
    for (int r = 0; r < 21; ++r)
        for (int k = 0; k < 21; ++k)
            if (sym->dark(r, k) && !widgets::in_finder(21, r, k)) ++dark_outside_finders;

    std::size_t modules = 0, accents = 0;
    bool card = false, shadow = false;
    for (const auto& r : drawn().rects) {
        if (r.fill == Palette::INK && r.rounding == 0.0f) {
            ++modules;
            // Squares are rounded up from 8.28 to 9 points while their spacing stays 8.28, so
            // neighbours overlap slightly and leave no gaps.
            EXPECT_FLOAT_EQ(r.rect.GetWidth(), std::ceil(m));
            // Turns a position back into a module index: a square 33.1 points in is 33.1 / 8.28 =
            // 4 modules from the edge, which is column 0 after the quiet zone.
            const int col = static_cast<int>(std::lround((r.rect.Min.x - area.Min.x) / m)) - 4;
            const int row = static_cast<int>(std::lround((r.rect.Min.y - area.Min.y) / m)) - 4;
            ASSERT_TRUE(col >= 0 && col < 21 && row >= 0 && row < 21);
            EXPECT_TRUE(sym->dark(row, col));
            EXPECT_FALSE(widgets::in_finder(21, row, col));
            // The quiet zone is 4 modules: 33.1 points on each side.
            EXPECT_GE(r.rect.Min.x - area.Min.x, 4 * m - 0.01f);
        }
        if (r.fill == Palette::ACCENT) {
            ++accents;
            // The accent squares are the 3 by 3 centres of the finders, about 24.8 points wide,
            // one for each of the three corners.
            EXPECT_NEAR(r.rect.GetWidth(), 3 * m, 1e-3);
            EXPECT_NEAR(r.rounding, m, 1e-4);
        }
        card = card || (r.fill == Color::rgb(255, 255, 255) && r.rounding == 18.0f && r.rect.GetWidth() == 240.0f);
        shadow = shadow || (r.blur == 34.0f && r.fill == Color::hex(0x7650D8, 150));
    }
    // The loop showed that what is drawn is dark in the symbol; the equal count adds that no dark
    // module was left out.
    EXPECT_EQ(modules, dark_outside_finders);
    EXPECT_EQ(accents, 3u);
    EXPECT_TRUE(card);
    EXPECT_TRUE(shadow);
    EXPECT_NEAR(4 * m, 33.1f, 0.01f);
}

TEST_F(Qr, VersionGrowsWithTheText) {
    const auto small = widgets::qr_encode("hello");
    const auto big = widgets::qr_encode(std::string(500, 'a'));
    ASSERT_TRUE(small && big);
    EXPECT_EQ(small->size, 21);
    EXPECT_GT(big->size, 21);
    // A symbol grows by 4 modules per version, from 21 to 25, 29 and so on, so the excess over 21
    // divides by 4.
    EXPECT_EQ((big->size - 21) % 4, 0);
}

}  // namespace
