// Cards, rows and the metric grid, measured through the screen harness.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/theme/palette.h"
#include "core/theme/theme.h"
#include "core/widgets/cards.h"
#include "core/widgets/rows.h"
#include "core_fixture.h"

namespace {

using namespace core;
using Layout = test::Screen;

// Card bases: the sheet's CARD rectangle with corner rounding 28.
std::vector<ImRect> card_bases(const ui::Recorder& rec) {
    // The blur test keeps shadows out, leaving one rectangle per card. A card is 44 taller than
    // its content, so contents of 100 and 160 give the 144 and 204 expected below.
    std::vector<ImRect> out;
    for (const auto& r : rec.rects)
        if (r.fill == Palette::CARD && r.rounding == 28.0f && r.blur == 0.0f) out.push_back(r.rect);
    // Sorted by left edge, so index 0 is the left card of a pair. Stacked cards share that edge,
    // and the narrow test sorts again by top.
    std::sort(out.begin(), out.end(), [](const ImRect& a, const ImRect& b) { return a.Min.x < b.Min.x; });
    return out;
}

// Recognises a shadow by its blur of exactly 16, which gives a count of the cards that cast one.
std::size_t shadows(const ui::Recorder& rec) {
    return static_cast<std::size_t>(
        std::count_if(rec.rects.begin(), rec.rects.end(), [](const ui::DrawnRect& r) { return r.blur == 16.0f; }));
}

// Returns a body that can be drawn frame after frame. The heights are captured by value, since the
// parameters are gone by the time it runs. The fixed id ties the frames together, so heights
// measured in one can serve as the floor in the next.
auto pair_of(float left, float right) {
    return [=](ui::Ui& ui) {
        widgets::paired_cards(
            ui, "test-pair", [&](ui::Ui& col) { widgets::card(col, [&](ui::Ui& c) { c.allocate(ImVec2(10, left)); }); },
            [&](ui::Ui& col) { widgets::card(col, [&](ui::Ui& c) { c.allocate(ImVec2(10, right)); }); });
    };
}

// A card's height is known only after it has been drawn, so the first frame shows 144 and 204 as
// they are, and the taller one becomes the floor for the following frame.
TEST_F(Layout, PairedCardsShareTheTallerHeightFromTheSecondFrame) {
    const auto body = pair_of(100.0f, 160.0f);
    screen().frame(body);
    auto cards = card_bases(drawn());
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_FLOAT_EQ(cards[0].GetHeight(), 144.0f);
    EXPECT_FLOAT_EQ(cards[1].GetHeight(), 204.0f);
    // Two equal columns 24 apart over the whole width.
    EXPECT_FLOAT_EQ(cards[1].Min.x - cards[0].Max.x, 24.0f);
    EXPECT_FLOAT_EQ(cards[0].GetWidth(), cards[1].GetWidth());
    // Two more frames show that the floor is stable: a card raised to 204 is not measured as
    // something taller and does not grow from frame to frame.
    for (int frame = 0; frame < 2; ++frame) {
        screen().frame(body);
        cards = card_bases(drawn());
        ASSERT_EQ(cards.size(), 2u);
        EXPECT_FLOAT_EQ(cards[0].GetHeight(), 204.0f);
        EXPECT_FLOAT_EQ(cards[1].GetHeight(), 204.0f);
    }
}

// The left card is the shorter one, so its height tells whether a floor is in force: 204 with it,
// 144 without.
TEST_F(Layout, PairedCardsMeasureAgainAfterAQuarterPointResize) {
    const auto body = pair_of(100.0f, 160.0f);
    screen().frames(2, body);
    EXPECT_FLOAT_EQ(card_bases(drawn())[0].GetHeight(), 204.0f);
    // A quarter point changes the width key: one frame without the floor.
    screen().set_screen(ImVec2(1280.25f, 820));
    screen().frame(body);
    EXPECT_FLOAT_EQ(card_bases(drawn())[0].GetHeight(), 144.0f);
    screen().frame(body);
    EXPECT_FLOAT_EQ(card_bases(drawn())[0].GetHeight(), 204.0f);
    // A smaller change keeps the key and the floor.
    screen().set_screen(ImVec2(1280.3f, 820));
    screen().frame(body);
    EXPECT_FLOAT_EQ(card_bases(drawn())[0].GetHeight(), 204.0f);
}

// Cards under one another have no common row to fill, so each keeps its own height.
TEST_F(Layout, NarrowPairsStackWithoutEqualising) {
    screen().set_screen(ImVec2(600, 820));
    const auto body = pair_of(100.0f, 160.0f);
    // Three frames, because a floor would show from the second one on.
    screen().frames(3, body);
    auto cards = card_bases(drawn());
    ASSERT_EQ(cards.size(), 2u);
    // Both cards start at the same left edge, so the order from card_bases says nothing here.
    std::sort(cards.begin(), cards.end(), [](const ImRect& a, const ImRect& b) { return a.Min.y < b.Min.y; });
    EXPECT_FLOAT_EQ(cards[0].GetHeight(), 144.0f);
    EXPECT_FLOAT_EQ(cards[1].GetHeight(), 204.0f);
    // 24 points of space, plus the item spacing after the first card.
    EXPECT_FLOAT_EQ(cards[1].Min.y - cards[0].Max.y, 24.0f + 10.0f);
}

// The left column holds a card inside a card, the right one a single tall card. The inner card
// must stay out of the pairing: no shadow, no floor, and no entry among the measured heights.
TEST_F(Layout, NestedCardHasNoShadowIgnoresTheFloorAndIsNotRecorded) {
    // The second frame is the one to inspect, as the floor is first applied there.
    screen().frames(2, [&](ui::Ui& ui) {
        widgets::paired_cards(
            ui, "nested",
            [&](ui::Ui& col) {
                widgets::card(col,
                              [&](ui::Ui& c) { widgets::card(c, [&](ui::Ui& in) { in.allocate(ImVec2(5, 20)); }); });
            },
            [&](ui::Ui& col) { widgets::card(col, [&](ui::Ui& c) { c.allocate(ImVec2(5, 300)); }); });
    });
    EXPECT_EQ(shadows(drawn()), 2u);  // outermost only
    // One entry for each column of the pair; the inner card would have made a third.
    EXPECT_EQ(widgets::ROW_HEIGHTS.size(), 2u);
    std::vector<float> heights;
    for (const ImRect& r : card_bases(drawn())) heights.push_back(r.GetHeight());
    std::sort(heights.begin(), heights.end());
    ASSERT_EQ(heights.size(), 3u);
    // The inner card is 20 + 44 = 64. The outer left one would be 64 + 44 = 108 on its own but is
    // raised to the right card's 300 + 44 = 344.
    EXPECT_FLOAT_EQ(heights[0], 64.0f);   // the inner card keeps its own height
    EXPECT_FLOAT_EQ(heights[1], 344.0f);  // the outer left card reaches the floor
    EXPECT_FLOAT_EQ(heights[2], 344.0f);
    // Depth and floor live outside the cards and are shared between them. Both must be back at
    // zero after the frame, or the next card drawn would count as nested or be stretched.
    EXPECT_EQ(widgets::CARD_DEPTH, 0u);
    EXPECT_EQ(widgets::CARD_FLOOR, 0.0f);
}

TEST_F(Layout, CardSheetSheenRadiusAndHalo) {
    // Inside the sheet, which spans 50 to 450 across and 10 to 50 down; the halo depends on the
    // pointer being over it.
    screen().pointer(ImVec2(100, 30));
    screen().frames(2, [&](ui::Ui& ui) { widgets::card_sheet(ui, ImRect(50, 10, 450, 50), true); });
    // The sheen of a 40-tall sheet has corner radius 20: its outline's first
    // point sits 20 below the top on the left edge.
    ASSERT_GE(drawn().meshes.size(), 2u);
    const auto& sheen = drawn().meshes[0];
    // Index 1 is where the outline starts. A radius of 28 would not fit a sheet 40 tall, so half
    // the height, 20, is used: 10 + 20 = 30.
    EXPECT_FLOAT_EQ(sheen.points[1].x, 50.0f);
    EXPECT_FLOAT_EQ(sheen.points[1].y, 30.0f);
    EXPECT_EQ(drawn().meshes[1].points.size(), 65u);  // the pointer halo
    // The flag is read while drawing, so the very next frame, with the same sheet and pointer,
    // drops the halo and keeps the sheen.
    fx::REDUCE_MOTION.store(true);
    screen().frame([&](ui::Ui& ui) { widgets::card_sheet(ui, ImRect(50, 10, 450, 50), true); });
    EXPECT_EQ(drawn().meshes.size(), 1u);  // no halo under reduced motion
}

TEST_F(Layout, MetricGridColumnsByWidth) {
    const std::array<widgets::StatCell, 4> cells = {
        widgets::StatCell{"A", "1", Palette::TEXT}, widgets::StatCell{"B", "2", Palette::TEXT},
        widgets::StatCell{"C", "3", Palette::TEXT}, widgets::StatCell{"D", "4", Palette::TEXT}};
    // Each limit is tested on both sides: four columns from 780, two from 280, one below that.
    // There is no three-column step, so 779 goes straight to two.
    const struct {
        float width;
        int rows;
        int per_row;
    } cases[] = {{780.0f, 1, 4}, {779.0f, 2, 2}, {280.0f, 2, 2}, {279.0f, 4, 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(widgets::metric_columns(c.width), c.per_row);
        screen().frame([&](ui::Ui& ui) {
            ui.set_width(c.width);
            widgets::metric_grid(ui, cells);
        });
        std::vector<float> tops;
        // Rows are counted by the labels' tops, as cells in one row share the same y.
        for (const char* label : {"A", "B", "C", "D"}) {
            const auto* t = drawn().find_text(label);
            ASSERT_TRUE(t) << label;
            EXPECT_EQ(t->colour, Palette::MUTED);
            tops.push_back(t->pos.y);
        }
        std::sort(tops.begin(), tops.end());
        // unique removes neighbouring equals only, which is why the tops are sorted first.
        tops.erase(std::unique(tops.begin(), tops.end()), tops.end());
        EXPECT_EQ(static_cast<int>(tops.size()), c.rows) << c.width;
        // Rows are 46 tall cells with 12 points between them (plus item spacing).
        if (tops.size() > 1) {
            // The distance from one row to the next is 46 + 12 + 10 = 68.
            EXPECT_FLOAT_EQ(tops[1] - tops[0], 46.0f + 12.0f + 10.0f) << c.width;
        }
        const auto* v = drawn().find_text("1");
        ASSERT_TRUE(v);
        EXPECT_EQ(v->font_size, 17.0f);
    }
}

TEST_F(Layout, KvSpacingAndElision) {
    float first = 0.0f, second = 0.0f;
    // Far too long for a column of 300, so the value has to be cut.
    const std::string long_value(400, 'x');
    screen().frame([&](ui::Ui& ui) {
        ui::Ui col = ui.child(ui::Dir::TopDown, 300.0f);
        const float top = col.cursor.y;
        widgets::kv(col, "Key one", "v1");
        // Read in the middle of the frame: the recorder already holds the text once kv returns.
        // Positions are taken relative to the cursor before each row, so the column's own place
        // does not matter.
        first = drawn().find_text("Key one")->pos.y - top;
        const float after_first = col.cursor.y;
        widgets::kv(col, "Key two", long_value);
        second = drawn().find_text("Key two")->pos.y - after_first;
        ui.adopt(col);
    });
    // Rows are 38 tall with the key centred in them.
    const float centre = (38.0f - 13.5f) / 2;
    // The key sits (38 - 13.5) / 2 = 12.25 below the top of its row, giving 21.25 for the first
    // row and 31.25 for the second, which starts 10 further from the cursor.
    EXPECT_FLOAT_EQ(first, 9.0f + centre);
    EXPECT_FLOAT_EQ(second, 19.0f + centre);
    bool elided = false;
    for (const auto& t : drawn().texts)
        if (t.text.size() > 3 && t.text.ends_with("…")) {
            elided = true;
            // The ellipsis takes three bytes in UTF-8, so the size test above asks for at least
            // one character in front of it. The cut text must end inside the column, with 0.01
            // allowed for rounding.
            EXPECT_LE(t.pos.x + t.size.x, 300.0f + 0.01f);
        }
    EXPECT_TRUE(elided);
}

// Both rows hold one short line, so their heights differ only by the gap of one point that the
// last row leaves out.
TEST_F(Layout, DataRowWrapsAndOnlyTheLastSkipsTheGap) {
    float gap_not_last = 0.0f, gap_last = 0.0f;
    screen().frame([&](ui::Ui& ui) {
        float y = ui.cursor.y;
        widgets::data_row(ui, "A", "short", false);
        gap_not_last = ui.cursor.y - y;
        y = ui.cursor.y;
        widgets::data_row(ui, "B", "short", true);
        gap_last = ui.cursor.y - y;
    });
    EXPECT_FLOAT_EQ(gap_not_last - gap_last, 1.0f);
    std::string value;
    for (int i = 0; i < 60; ++i) value += "word ";
    // 300 characters in a width of 400 cannot stay on one line.
    screen().frame([&](ui::Ui& ui) {
        ui.set_width(400.0f);
        widgets::data_row(ui, "Memo", value, true);
    });
    // The lookup uses the whole value, so wrapped text is recorded as one entry whose height
    // covers all its lines, and nothing has been cut off.
    const auto* t = drawn().find_text(value);
    ASSERT_TRUE(t);
    EXPECT_GT(t->size.y, 14.0f * 2);  // wrapped onto several lines
}

// The draw order matters to the checks: the badge comes first and so owns the first rectangle, and
// the fill meshes follow the order of the bars.
TEST_F(Layout, BadgeDotAndProgress) {
    screen().frame([&](ui::Ui& ui) {
        widgets::badge(ui, "OK", Palette::SUCCESS);
        widgets::dot(ui, Palette::DANGER, false);
        widgets::progress(ui, "", 1.7f);
        widgets::progress(ui, "", -0.2f);
        widgets::progress(ui, "Half", 0.5f);
    });
    const auto& rects = drawn().rects;
    ASSERT_FALSE(rects.empty());
    EXPECT_EQ(rects[0].rounding, 999.0f);
    EXPECT_EQ(rects[0].fill, Palette::SUCCESS.scaled(0.14f));
    EXPECT_EQ(rects[0].stroke, Palette::SUCCESS.scaled(0.45f));
    EXPECT_EQ(drawn().find_text("OK")->colour, Palette::SUCCESS);
    ASSERT_EQ(drawn().circles.size(), 1u);
    EXPECT_EQ(drawn().circles[0].fill, Palette::DANGER);  // not live: full colour
    // A dot that is not live has nothing to animate, so the frame must not ask for another one.
    EXPECT_FALSE(screen().wants_repaint());
    // Fill meshes: the full bar for 1.7, none for −0.2, half for 0.5.
    ASSERT_EQ(drawn().meshes.size(), 2u);
    // Measures a mesh's width over its outline, starting at index 1 because index 0 is not part of
    // it.
    auto span = [](const ui::DrawnMesh& m) {
        float lo = 1e9f, hi = -1e9f;
        for (std::size_t i = 1; i < m.points.size(); ++i) {
            lo = std::min(lo, m.points[i].x);
            hi = std::max(hi, m.points[i].x);
        }
        return hi - lo;
    };
    // 1.7 is clamped to 1 and fills the full 1280. -0.2 is clamped to 0 and leaves no mesh, so the
    // second mesh belongs to the half bar: 640.
    EXPECT_NEAR(span(drawn().meshes[0]), 1280.0f, 0.01f);
    EXPECT_NEAR(span(drawn().meshes[1]), 640.0f, 0.01f);
    // The fill runs through the brand ramp up to 0.6 across its own length.
    EXPECT_EQ(drawn().meshes[1].colours[1], theme::brand_gradient(0.0f));
    EXPECT_EQ(drawn().find_text("Half")->colour, Palette::MUTED);
}

// The counterpart of the still dot above: a live one has to request frames by itself, or its
// animation would stop without input.
TEST_F(Layout, LiveDotKeepsRepainting) {
    screen().frame([&](ui::Ui& ui) { widgets::dot(ui, Palette::SUCCESS, true); });
    EXPECT_TRUE(screen().wants_repaint());
}

TEST_F(Layout, PageAndNarrowColumnWidths) {
    screen().set_screen(ImVec2(1200, 820));
    ImRect settings, dashboard, narrow_small, narrow_big;
    // Makes a page body that notes the area it was given. It writes through a reference, so the
    // rectangle must outlive the frame. The one-point allocation gives the column some content.
    auto probe = [](ImRect& out) {
        return [&out](ui::Ui& col) {
            out = col.max_rect;
            col.allocate(ImVec2(1, 1));
        };
    };
    // A progress of 1 means the transition is over, so no slide or fade affects the page.
    screen().frame([&](ui::Ui& ui) { widgets::page_column(ui, "settings", 720.0f, 1.0f, probe(settings)); });
    screen().frame([&](ui::Ui& ui) { widgets::page_column(ui, "dashboard", std::nullopt, 1.0f, probe(dashboard)); });
    EXPECT_FLOAT_EQ(settings.GetWidth(), 720.0f);
    // The space left over is split evenly: (1200 - 720) / 2 = 240. Without a maximum width the
    // page takes all 1200.
    EXPECT_FLOAT_EQ(settings.Min.x, (1200.0f - 720.0f) / 2);
    EXPECT_FLOAT_EQ(dashboard.GetWidth(), 1200.0f);
    screen().set_screen(ImVec2(500, 820));
    screen().frame([&](ui::Ui& ui) { widgets::narrow_column(ui, probe(narrow_small)); });
    screen().set_screen(ImVec2(900, 820));
    screen().frame([&](ui::Ui& ui) { widgets::narrow_column(ui, probe(narrow_big)); });
    EXPECT_FLOAT_EQ(narrow_small.GetWidth(), 500.0f);
    EXPECT_FLOAT_EQ(narrow_big.GetWidth(), 620.0f);
    // A window of 500 is used in full, while at 900 the column stops at 620 and is centred: (900 -
    // 620) / 2 = 140.
    EXPECT_FLOAT_EQ(narrow_big.Min.x, 140.0f);
}

TEST_F(Layout, PageColumnSlidesAndFadesInDuringTheTransition) {
    // The alphas of the vertices the page drew, the kit's label and a
    // rectangle painted straight into the draw list alike, read after the
    // frame, when the column has applied its fade.
    struct Drawn {
        float top = 0.0f;
        std::vector<int> label, raw;
    };
    // Draws one frame at the given progress and returns copies of the alphas. The copies matter,
    // because the next call draws a new frame and the vertices of this one are gone.
    const auto draw = [&](float progress) {
        Drawn out;
        ImDrawList* dl = nullptr;
        // Vertex counts taken around the two drawing steps: from a to b lies the label, from b to
        // c the raw rectangle.
        int a = 0, b = 0, c = 0;
        screen().frame([&](ui::Ui& ui) {
            widgets::page_column(ui, "p", std::nullopt, progress, [&](ui::Ui& col) {
                out.top = col.cursor.y;
                dl = col.painter;
                a = dl->VtxBuffer.Size;
                ui::label(col, "Hello", ui::Text{14.0f, Palette::TEXT});
                b = dl->VtxBuffer.Size;
                dl->AddRectFilled(col.cursor, ImVec2(col.cursor.x + 10, col.cursor.y + 10), IM_COL32(255, 0, 0, 200));
                c = dl->VtxBuffer.Size;
            });
        });
        // Picks the alpha byte out of a packed vertex colour. It runs after the frame has ended,
        // since inside the body the fade has not been applied yet.
        const auto alpha = [&](int i) { return static_cast<int>((dl->VtxBuffer[i].col >> IM_COL32_A_SHIFT) & 0xFF); };
        for (int i = a; i < b; ++i) out.label.push_back(alpha(i));
        for (int i = b; i < c; ++i) out.raw.push_back(alpha(i));
        return out;
    };
    const Drawn mid = draw(0.5f);
    // drawn() still holds the half-way frame here, so this check must come before the next draw.
    EXPECT_EQ(drawn().find_text("Hello")->pos.y, mid.top) << "the layout moved with the rise";
    const Drawn end = draw(1.0f);
    EXPECT_FLOAT_EQ(mid.top - end.top, 13.0f);
    // Guards the loop below, which would pass without comparing anything if the label had left no
    // vertices.
    ASSERT_FALSE(end.label.empty());
    ASSERT_EQ(mid.label.size(), end.label.size());
    // Alphas are whole numbers, so half of an odd one may land 0.5 to either side.
    for (std::size_t i = 0; i < end.label.size(); ++i) EXPECT_NEAR(mid.label[i], end.label[i] / 2.0, 0.5) << i;
    // A plain filled rectangle without rounding is four vertices. At full progress they keep their
    // alpha of 200, half way they have 100.
    ASSERT_EQ(end.raw.size(), 4u);
    for (int a : end.raw) EXPECT_EQ(a, 200);
    for (int a : mid.raw) EXPECT_EQ(a, 100) << "raw draw-list colours fade too";
}

TEST_F(Layout, ScreenHeaderItemsReadLeftToRightAtTheRightEdge) {
    const std::pair<std::string_view, Color> items[] = {{"Locked", Palette::MUTED}, {"Auto-lock", Palette::NOTICE}};
    ImRect frame;
    screen().frame([&](ui::Ui& ui) {
        // Taken before the header is drawn, because drawing it moves the cursor. The rectangle has
        // no height; its right edge is what the checks need.
        frame = ImRect(ui.cursor, ImVec2(ui.max_rect.Max.x, ui.cursor.y));
        widgets::screen_header(ui, "VAULT", items);
    });
    const auto* first = drawn().find_text("Locked");
    const auto* second = drawn().find_text("Auto-lock");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(second->colour, Palette::NOTICE);
    EXPECT_EQ(first->font_size, 11.5f);
    // 24 points of frame margin, then 16 after each item.
    EXPECT_NEAR(second->pos.x + second->size.x, frame.Max.x - 24.0f - 16.0f, 0.01f);
    EXPECT_NEAR(first->pos.x + first->size.x, second->pos.x - 16.0f, 0.01f);
    ASSERT_TRUE(drawn().find_text("VAULT"));
    EXPECT_EQ(drawn().find_text("VAULT")->colour, Color::hex(0x78DBEC));
    // The frame behind it: #362D4F, rounding 28.
    const bool strip = std::any_of(drawn().rects.begin(), drawn().rects.end(), [](const ui::DrawnRect& r) {
        return r.fill == Color::hex(0x362D4F) && r.rounding == 28.0f;
    });
    EXPECT_TRUE(strip);
}

// The gutter takes 40 points on the left and nothing on the other sides, so the page keeps the
// full height and reaches the right edge.
TEST_F(Layout, GuttersLeaveTheRestOfTheScreenToThePage) {
    ImRect page;
    screen().frame([&](ui::Ui&) { page = widgets::plate_gutters(ctx(), ImRect(ImVec2(0, 0), ImVec2(1280, 820))); });
    EXPECT_FLOAT_EQ(page.Min.x, 40.0f);
    EXPECT_FLOAT_EQ(page.Max.x, 1280.0f);
    EXPECT_FLOAT_EQ(page.Min.y, 0.0f);
    EXPECT_FLOAT_EQ(page.Max.y, 820.0f);
    EXPECT_TRUE(drawn().rects.empty());  // empty and unfilled
}

}  // namespace
