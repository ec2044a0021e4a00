// The Mining page on the fixture App: its figures, the block strip, the
// hashrate chart, the orb, the thread slider, the GPU and sound switches
// and the list of rewards still locked.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "app_fixture.h"
#include "consensus/params.h"
#include "core/pages/mining.h"
#include "core/shell/notices.h"
#include "core/shell/router.h"
#include "core/theme/palette.h"

namespace {

using namespace core;
using test::AppScreen;
namespace fs = std::filesystem;

// Tests the page in two layers. The first part calls the views functions with plain values and
// compares exact results; the MiningPage part draws views::mining on an App and reads back the
// recorded texts, widgets and meshes. Data runs from the App's fields, status and wallet view into
// a frame, and from a click or key back into those fields, the setting files in data.dir and the
// test node's counters. drawn() shows the latest frame, so a change of state needs another frame
// before it can be checked. Thread counts reach the node beside the frames and have to be waited
// for.
constexpr std::uint64_t CORVA = 100'000'000;

// --- pure figures -------------------------------------------------------------

TEST(MiningFigures, BlockTimeEstimate) {
    // The estimate is the difficulty divided by the rate: 1,500 at 100 H/s is 15 s. Seconds are
    // used below 60, minutes below an hour, then hours up to 90,000 s: 8,999,999 at 100 is
    // 89,999.99 s and still prints 25.0 h, while 9,000,000 gives the fixed sentence. NaN needs its
    // own row because every ordered comparison with it is false, so a plain test for zero or less
    // would let it through.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        std::uint64_t difficulty;
        double rate;
        std::string text;
    } cases[] = {
        {1'500, 100.0, "≈ one block every 15 s"},
        {5'900, 100.0, "≈ one block every 59 s"},
        {6'000, 100.0, "≈ one block every 1.0 min"},
        {90'000, 100.0, "≈ one block every 15.0 min"},
        {360'000, 100.0, "≈ one block every 1.0 h"},
        {8'999'999, 100.0, "≈ one block every 25.0 h"},
        {9'000'000, 100.0, "Block time beyond a day at this hashrate"},
        {30, 0.25, "≈ one block every 30 s"},  // below 1 H/s counts as 1
        {1'500, 0.0, "Start mining to estimate your block time"},
        {1'500, -3.0, "Start mining to estimate your block time"},
        {1'500, nan, "Start mining to estimate your block time"},
        {0, 100.0, "≈ one block every 0 s"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(views::block_time_text(c.difficulty, c.rate), c.text) << c.difficulty << " at " << c.rate;
}

// The full form has eight decimals and grouped thousands; the compact form drops trailing zeros,
// and the point too when nothing follows it, so 150,000,000 reads 1.5 and 600,000,000 reads 6. The
// largest 64-bit value must keep all its 20 digits, which a detour through double would lose.
TEST(MiningFigures, AmountTexts) {
    const struct {
        std::uint64_t darks;
        std::string full;
        std::string compact;
    } cases[] = {
        {0, "0.00000000", "0"},
        {1, "0.00000001", "0.00000001"},
        {600'000'000, "6.00000000", "6"},
        {150'000'000, "1.50000000", "1.5"},
        {123'456'789'012, "1,234.56789012", "1,234.56789012"},
        {std::numeric_limits<std::uint64_t>::max(), "184,467,440,737.09551615", "184,467,440,737.09551615"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(views::grouped_amount(c.darks), c.full) << c.darks;
        EXPECT_EQ(views::corva_compact(c.darks), c.compact) << c.darks;
    }
}

// A processor count of zero or less is treated as unknown and gives 8; any other is capped at 64,
// so 200 becomes 64.
TEST(MiningFigures, ThreadLimitFromProcessors) {
    const struct {
        long online;
        int max;
    } cases[] = {{-1, 8}, {0, 8}, {1, 1}, {6, 6}, {64, 64}, {200, 64}};
    for (const auto& c : cases) EXPECT_EQ(views::max_mining_threads(c.online), c.max) << c.online;
    // Without an argument the result depends on the machine running the test, so just the lower
    // bound can be checked.
    EXPECT_GE(views::max_mining_threads(), 1);
}

// The view has to be marked reachable, since the unlocking card stays away for a wallet that
// cannot be read.
WalletView outputs_view(const std::vector<ViewOutput>& outputs) {
    WalletView v;
    v.custody = Custody::Legacy;
    v.reachable = true;
    v.outputs = outputs;
    return v;
}

// The spent mark is left at its default; a test that needs a spent or an ordinary output changes
// the returned copy.
ViewOutput coinbase(std::uint64_t value, std::uint64_t height) {
    ViewOutput o;
    o.value = value;
    o.height = height;
    o.coinbase = true;
    return o;
}

TEST(MiningFigures, UnlockingListKeepsEightInStableOrder) {
    // Maturity 1000 at tip 1000: an output at height h has h blocks left.
    const std::uint64_t lefts[] = {5, 3, 3, 900, 12, 7, 1, 44, 2};
    std::vector<ViewOutput> outs;
    // The value is the output's place in the wallet, so an expected pair reads as place and blocks
    // left: {7, 1} is the seventh output with 1 block to go. Nine outputs go in and eight may come
    // out, so the one furthest from unlocking is cut after sorting.
    for (std::size_t i = 0; i < std::size(lefts); ++i) outs.push_back(coinbase(i + 1, lefts[i]));
    const std::vector<views::Unlocking> got = views::unlocking(outputs_view(outs), 1000, 1000);
    // The two with 3 left keep wallet order (values 2 then 3); 900 drops out.
    const std::vector<views::Unlocking> want = {{7, 1}, {9, 2}, {2, 3}, {3, 3}, {1, 5}, {6, 7}, {5, 12}, {8, 44}};
    EXPECT_EQ(got, want);
}

TEST(MiningFigures, UnlockingSkipsWhatIsSpendableOrNotCoinbase) {
    // At height 95 both this output and the next would have 95 + 10 − 100 = 5 blocks left, so they
    // are missing from the result for their marks alone.
    ViewOutput spent = coinbase(10, 95);
    spent.spent = true;
    ViewOutput plain = coinbase(20, 95);
    plain.coinbase = false;
    const std::vector<ViewOutput> outs = {
        coinbase(1, 90),  // unlocks at the tip: spendable, not listed
        coinbase(2, 91),  // one above the tip
        spent,
        plain,
        coinbase(3, std::numeric_limits<std::uint64_t>::max() - 2),  // the unlock height saturates
    };
    // With tip 100 and maturity 10, height 91 unlocks at 101 and has 1 block left. For the last
    // output height plus maturity would wrap round to 7 and look long spendable; held at the
    // 64-bit maximum, it leaves the maximum minus 100.
    const std::vector<views::Unlocking> want = {{2, 1}, {3, std::numeric_limits<std::uint64_t>::max() - 100}};
    EXPECT_EQ(views::unlocking(outputs_view(outs), 100, 10), want);
}

// Two of the three mined entries have a height, so the total is 6 + 3 = 9 CORVA. The second amount
// is smaller than the first, which shows that the entries' own amounts are added up.
TEST(MiningFigures, LifetimeCountsMinedEntriesWithAHeight) {
    auto history = std::make_shared<std::vector<wallet::HistoryEntry>>();
    const struct {
        wallet::Direction direction;
        std::uint64_t amount;
        std::optional<std::uint64_t> height;
    } entries[] = {
        {wallet::Direction::Mined, 6 * CORVA, 3},
        {wallet::Direction::Mined, 6 * CORVA, std::nullopt},  // not in a block yet
        {wallet::Direction::Received, 9 * CORVA, 4},
        {wallet::Direction::Mined, 3 * CORVA, 7'500'001},
    };
    for (const auto& e : entries) {
        wallet::HistoryEntry h;
        h.direction = e.direction;
        h.amount = e.amount;
        h.height = e.height;
        history->push_back(h);
    }
    // No outputs are set: the lifetime total has to come from the history, which still holds
    // rewards that were spent since.
    WalletView v;
    v.history_entries = history;
    EXPECT_EQ(views::lifetime_mined(v), 9 * CORVA);
}

// --- block strip ----------------------------------------------------------------

TEST(BlockStrip, Geometry) {
    // A tile is (available − 84) / 7.6 wide, held between 48 and 120; 500 gives about 54.7. With
    // no room at all the formula goes negative and the lower limit applies. The ticker's length
    // follows the tile's width, from 4 characters at 48 to 14 at 120.
    const struct {
        float available;
        float tile;
        std::size_t ticker;
    } cases[] = {
        {440.0f, 48.0f, 4},  // (440 − 84) / 7.6 ≈ 46.8, the lower clamp
        {500.0f, (500.0f - 84.0f) / 7.6f, 5},
        {1000.0f, 120.0f, 14},  // ≈ 120.5, the upper clamp
        {0.0f, 48.0f, 4},
    };
    for (const auto& c : cases) {
        const float w = views::strip_tile_width(c.available);
        EXPECT_FLOAT_EQ(w, c.tile) << c.available;
        EXPECT_EQ(views::strip_ticker(w, 3.0f).size(), c.ticker) << c.available;
    }
    // The ticker flickers with time and holds under a still clock.
    EXPECT_NE(views::strip_ticker(120.0f, 1.0f), views::strip_ticker(120.0f, 1.5f));
    // A negative time counts as 0, and a time far beyond any integer's range must still give a
    // ticker of full length.
    EXPECT_EQ(views::strip_ticker(120.0f, -5.0f), views::strip_ticker(120.0f, 0.0f));
    EXPECT_EQ(views::strip_ticker(120.0f, 1e30f).size(), 14u);
}

// The change of tip is added to the present offset and the sum is held within two pitches either
// way: 1.5 + 1 stops at 2, −0.5 + 1 gives 0.5. The direction has to be settled before subtracting,
// because the heights are unsigned: going from the maximum to 0 would otherwise wrap to a step of
// +1 instead of −2.
TEST(BlockStrip, KicksByTheTipChangeWithinTwoPitches) {
    const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    const struct {
        float position;
        std::uint64_t last;
        std::uint64_t now;
        float want;
    } cases[] = {
        {0.0f, 10, 11, 1.0f}, {0.0f, 10, 15, 2.0f},  {0.0f, 15, 10, -2.0f}, {0.0f, 11, 10, -1.0f},
        {1.5f, 10, 11, 2.0f}, {-0.5f, 10, 11, 0.5f}, {0.0f, 0, top, 2.0f},  {0.0f, top, 0, -2.0f},
    };
    for (const auto& c : cases)
        EXPECT_FLOAT_EQ(views::strip_kick(c.position, c.last, c.now), c.want) << c.last << " → " << c.now;
}

// A tile's number is the tip minus its place, 100 − 7 = 93. Past genesis there is no number, where
// an unsigned subtraction would wrap to a huge height.
TEST(BlockStrip, TilesCountDownFromTheTipAndStopAtGenesis) {
    EXPECT_EQ(views::strip_tile_number(0, 0), std::optional<std::uint64_t>(0));
    EXPECT_EQ(views::strip_tile_number(0, 1), std::nullopt);
    EXPECT_EQ(views::strip_tile_number(3, 3), std::optional<std::uint64_t>(0));
    EXPECT_EQ(views::strip_tile_number(3, 4), std::nullopt);
    EXPECT_EQ(views::strip_tile_number(100, 7), std::optional<std::uint64_t>(93));
}

// --- hashrate chart -------------------------------------------------------------

TEST(HashrateChart, CurvePointsAndScale) {
    const ImRect rect(ImVec2(10, 100), ImVec2(410, 196));
    const std::vector<float> full(120, 5.0f);
    // Each gap between two samples gives six points, plus one to close: 119 × 6 + 1 = 715. Two
    // samples are too few for a curve, and a history of zeros has no peak to scale by.
    EXPECT_EQ(views::hashrate_curve(full, rect).size(), 715u);
    EXPECT_TRUE(views::hashrate_curve(std::vector<float>{4.0f, 5.0f}, rect).empty());
    EXPECT_TRUE(views::hashrate_curve(std::vector<float>(10, 0.0f), rect).empty());

    // A flat history runs along the top margin.
    for (const ImVec2& p : views::hashrate_curve(std::vector<float>(5, 7.0f), rect))
        EXPECT_FLOAT_EQ(p.y, rect.Min.y + 6.0f);
    // A sample of 0 lies on the bottom margin; the peak on the top one; the
    // curve stays inside the rectangle horizontally and ends on the last sample.
    const std::vector<float> hist = {0.0f, 10.0f, 4.0f, 10.0f};
    const auto curve = views::hashrate_curve(hist, rect);
    // Four samples make 3 × 6 + 1 = 19 points, so index 6 is exactly the second sample, the peak
    // of 10.
    ASSERT_EQ(curve.size(), 19u);
    EXPECT_FLOAT_EQ(curve.front().y, rect.Max.y - 4.0f);
    EXPECT_FLOAT_EQ(curve[6].y, rect.Min.y + 6.0f);
    EXPECT_FLOAT_EQ(curve.back().x, rect.Max.x);
    for (const ImVec2& p : curve) EXPECT_LE(p.y, rect.Max.y);
    // Above 60 % of the peak the floor is 60 % of it: the low sample stays up.
    const auto high = views::hashrate_curve(std::vector<float>{9.0f, 10.0f, 8.0f}, rect);
    EXPECT_LT(high.back().y, rect.Max.y - 4.0f);
    // The floor is 60 % of 10, so 6, and the sample 8 lies at (8 − 6) / (10 − 6) = 0.5. The plot
    // is 96 high less the margins of 6 and 4, so the point sits half of 86 above the bottom
    // margin.
    EXPECT_FLOAT_EQ(high.back().y, rect.Max.y - 4.0f - (96.0f - 10.0f) * 0.5f);
}

// --- thread slider --------------------------------------------------------------

TEST(ThreadSlider, Counts) {
    // A track for max counts has max − 1 steps: with max 3 each step is 150 wide, so x = 175 is
    // half a step in and rounds up to 2. With max 1 there are no steps, and the result must not
    // come from dividing by them. Without a pointer or an arrow the current count is still brought
    // into 1 to max.
    const float left = 100.0f, right = 400.0f;
    const struct {
        int current;
        views::SliderInput in;
        int max;
        int want;
    } cases[] = {
        {1, {250.0f, false, false}, 1, 1},             // max 1 offers only 1
        {1, {400.0f, false, false}, 2, 2},             // the ends of a two-step track
        {2, {100.0f, false, false}, 2, 1},
        {1, {175.0f, false, false}, 3, 2},             // halfway between 1 and 2: the higher
        {4, {20.0f, false, false}, 8, 1},              // left of the track
        {4, {900.0f, false, false}, 8, 8},             // right of it
        {4, {std::nullopt, true, true}, 8, 4},         // both arrows cancel
        {4, {std::nullopt, false, true}, 8, 5},
        {1, {std::nullopt, true, false}, 8, 1},        // stops at 1
        {8, {std::nullopt, false, true}, 8, 8},        // and at max
        {64, {std::nullopt, false, false}, 8, 8},      // a stored count above max
        {0, {std::nullopt, false, false}, 8, 1},
        {-5, {std::nullopt, false, false}, 8, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(views::slider_count(c.current, c.in, left, right, c.max), c.want) << c.current << " max " << c.max;
}

// --- the page on the fixture App ----------------------------------------------

class MiningPage : public AppScreen {
protected:
    // A fatal failure in the base setup returns from that call only, so it is looked up here
    // before the screen is used.
    void SetUp() override {
        AppScreen::SetUp();
        if (HasFatalFailure()) return;
        // Tall enough that every control is on screen without scrolling.
        screen().set_screen(ImVec2(1280, 2400));
    }
    // Draws the page alone, without the shell round it, so every recorded text and widget comes
    // from the page.
    void body(ui::Ui& ui) { views::mining(*app, ctx(), ui); }
    void frame() {
        screen().frame([&](ui::Ui& ui) { body(ui); });
    }
    // The frame before the search makes sure the label matches the present state, since labels
    // such as the slider's change with it; the frame after it lets drawn() show what the click
    // did.
    void click_widget(std::string_view label) {
        frame();
        const auto* w = drawn().find_widget(label);
        ASSERT_NE(w, nullptr) << label;
        click(w->rect.GetCenter(), [&](ui::Ui& ui) { body(ui); });
        frame();
    }
    // Press and release fall in separate frames, so repeated taps are seen as separate key
    // presses.
    void tap(int key) {
        screen().key(key, true);
        frame();
        screen().key(key, false);
        frame();
    }
    // The value drawn under a metric label.
    std::string metric(std::string_view label) {
        // The value has no label of its own and is found by place: the same left edge within half
        // a pixel and less than 30 pixels lower. When nothing fits, the returned marker makes the
        // comparison fail with a readable message.
        const auto* l = drawn().find_text(label);
        if (!l) return "<none>";
        for (const auto& t : drawn().texts)
            if (std::fabs(t.pos.x - l->pos.x) < 0.5f && t.pos.y > l->pos.y && t.pos.y < l->pos.y + 30.0f) return t.text;
        return "<none>";
    }
    // The pointer leads into the recorded frame, so use it before drawing the next one.
    const ui::DrawnText* text_starting(std::string_view prefix) {
        for (const auto& t : drawn().texts)
            if (t.text.starts_with(prefix)) return &t;
        return nullptr;
    }
    // A file that is missing reads as an empty string, so the comparison fails instead of
    // throwing.
    std::string read(const std::string& name) {
        std::ifstream in(data.dir / name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Waits (bounded) for the node to hold `n` threads.
    void await_node_threads(std::size_t n) {
        // Gives up after about 5 seconds without reporting it, so the caller checks node.threads()
        // itself afterwards.
        for (int i = 0; i < 500 && node.threads() != n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
};

TEST_F(MiningPage, FiguresFromTheStatus) {
    node::StatusSnap s;
    s.blocks = 12;
    s.tip_height = 11;
    s.blocks_found = 1234;
    s.hashes_total = 9'876'543;
    s.difficulty = 1'500;
    s.coinbase_maturity = 10;
    set_status(s);
    // The page takes its rate from this field and not from the status; with difficulty 1,500 it
    // leads to the 15 s estimate below.
    app->hashrate_smoothed = 100.0f;
    frame();
    EXPECT_EQ(metric("THIS SESSION"), "1,234");
    EXPECT_EQ(metric("TOTAL HASHES"), "9,876,543");
    EXPECT_EQ(metric("LIFETIME MINED"), "0");
    EXPECT_NE(drawn().find_text("1,500"), nullptr);
    EXPECT_NE(drawn().find_text("≈ one block every 15 s"), nullptr);
    EXPECT_NE(drawn().find_text("6.00000000 CORVA"), nullptr);
    EXPECT_NE(drawn().find_text("10 blocks"), nullptr);
    // Not mining: the rate is muted and there is no orb caption of a miner.
    ASSERT_NE(drawn().find_text("HASHRATE"), nullptr);
    // The rate is looked up by place first and then by its text, because the colour is stored with
    // the drawn text.
    const std::string rate = metric("HASHRATE");
    EXPECT_EQ(rate, "100 H/s");
    for (const auto& t : drawn().texts) {
        if (t.text == rate) {
            EXPECT_EQ(t.colour, Palette::MUTED);
        }
    }
    EXPECT_NE(drawn().find_text("Press the button · no fee, the whole reward is yours"), nullptr);
}

// The subsidy is 6 CORVA halved once per 7,500,000 blocks, with the block count as the next
// block's height: 7,499,999 still pays 6, 7,500,000 pays 3. At 480,000,000 the number of halvings
// reaches 64, the width of the integer, where a plain shift would be undefined, so rows stand on
// both sides of it.
TEST_F(MiningPage, SubsidyFollowsTheEmissionRuleAndTheCap) {
    const struct {
        std::uint64_t blocks;
        std::uint64_t minted;
        std::string text;
    } cases[] = {
        {0, 0, "6.00000000 CORVA"},
        {7'499'999, 0, "6.00000000 CORVA"},
        {7'500'000, 0, "3.00000000 CORVA"},
        {15'000'000, 0, "1.50000000 CORVA"},
        {479'999'999, 0, "0.00000000 CORVA"},
        {480'000'000, 0, "0.00000000 CORVA"},
        {std::numeric_limits<std::uint64_t>::max(), 0, "0.00000000 CORVA"},
        // Near the cap the next block mints only what is left.
        {100, consensus::MAX_SUPPLY_DARKS - 25, "0.00000025 CORVA"},
        {100, consensus::MAX_SUPPLY_DARKS, "0.00000000 CORVA"},
    };
    for (const auto& c : cases) {
        node::StatusSnap s;
        s.blocks = c.blocks;
        s.minted = c.minted;
        set_status(s);
        frame();
        EXPECT_NE(drawn().find_text(c.text), nullptr) << c.blocks << " minted " << c.minted;
    }
    // Without a status the page falls back to the subsidy of the first era.
    app->status.reset();
    frame();
    EXPECT_NE(drawn().find_text("6.00000000 CORVA"), nullptr);
}

TEST_F(MiningPage, MaturityWithoutAStatusIsTheNetworksRule) {
    const struct {
        types::NetworkId network;
        std::string text;
    } cases[] = {
        {types::NetworkId::Mainnet, "1440 blocks"},
        {types::NetworkId::Testnet, "60 blocks"},
        {types::NetworkId::Devnet, "10 blocks"},
    };
    // One devnet reward at height 5 with tip 0 has 15 blocks left, not 1,445.
    set_view(outputs_view({coinbase(6 * CORVA, 5)}));
    // Devnet has to stay the last row: the App keeps that network after the loop, and the locked
    // reward checked below counts with its maturity, 5 + 10 − 0 = 15.
    for (const auto& c : cases) {
        app->network = c.network;
        frame();
        EXPECT_NE(drawn().find_text(c.text), nullptr) << c.text;
    }
    EXPECT_NE(drawn().find_text("15 blocks left"), nullptr);
    EXPECT_EQ(drawn().find_text("1,445 blocks left"), nullptr);
}

TEST_F(MiningPage, StripNumbersTilesFromTheTip) {
    node::StatusSnap s;
    s.blocks = 4;
    s.tip_height = 3;
    set_status(s);
    frame();
    // A tip of 3 fills four tiles and leaves the remaining places without a number; each number
    // may appear once.
    for (const char* n : {"#0", "#1", "#2", "#3"}) EXPECT_EQ(drawn().count_text(n), 1u) << n;
    EXPECT_EQ(drawn().find_text("#4"), nullptr) << "block 4 does not exist yet";
    EXPECT_EQ(text_starting("#-"), nullptr);
    // Without a status the tip counts as 0, so genesis is the one numbered tile.
    app->status.reset();
    frame();
    EXPECT_EQ(drawn().count_text("#0"), 1u);
    EXPECT_EQ(drawn().find_text("#1"), nullptr);
}

TEST_F(MiningPage, StripSlidesWhenTheTipGrows) {
    node::StatusSnap s;
    s.tip_height = 20;
    set_status(s);
    frame();
    // The position is copied out at once because the next frame replaces the recorded texts.
    const float rest = drawn().find_text("#20")->pos.x;
    frame();
    EXPECT_FLOAT_EQ(drawn().find_text("#20")->pos.x, rest) << "nothing slides on the first frames";
    s.tip_height = 21;
    set_status(s);
    frame();
    // The new tile starts about a pitch to the right of where #20 rested … and
    // eases back.
    const float kicked = drawn().find_text("#21")->pos.x;
    // A pitch is at least the narrowest tile of 48, so a limit of 40 leaves room for what the
    // first frame already eases back. In the end the new tile rests where #20 had been.
    EXPECT_GT(kicked, rest + 40.0f);
    for (int i = 0; i < 120; ++i) frame();
    EXPECT_NEAR(drawn().find_text("#21")->pos.x, rest, 1.0f);
}

TEST_F(MiningPage, ChartDrawsOnlyWithAHistory) {
    // Two samples are too few for a curve, so this frame's mesh count is the baseline for a page
    // without a chart. A full history of zeros must give the same count.
    app->hashrate_history = {3.0f, 4.0f};
    frame();
    const std::size_t without = drawn().meshes.size();
    app->hashrate_history.assign(120, 0.0f);
    frame();
    EXPECT_EQ(drawn().meshes.size(), without);
    app->hashrate_history.clear();
    for (int i = 0; i < 120; ++i) app->hashrate_history.push_back(static_cast<float>(1 + i % 7));
    frame();
    // The fill has two vertices per curve point, 2 × 715 = 1,430, which tells this mesh from the
    // others on the page.
    std::size_t found = 0;
    for (const auto& m : drawn().meshes)
        if (m.points.size() == 1'430) ++found;
    EXPECT_EQ(found, 1u) << "one fill mesh of 715 curve points";
}

TEST_F(MiningPage, OrbSwitchesTheNodeAndWritesNothing) {
    frame();
    // The listing is compared after switching on and off again: mining is a state of the node and
    // is not stored as a setting.
    const std::string before = data.listing();
    const auto* orb = drawn().find_widget("Start mining");
    ASSERT_NE(orb, nullptr);
    // The orb is recorded as a checkbox, so its on or off state can be read from selected as well
    // as from the changing label.
    EXPECT_EQ(orb->kind, "checkbox");
    EXPECT_FALSE(orb->selected);
    click_widget("Start mining");
    EXPECT_TRUE(node.mining());
    const auto* stop = drawn().find_widget("Stop mining");
    ASSERT_NE(stop, nullptr);
    EXPECT_TRUE(stop->selected);
    EXPECT_NE(drawn().find_text("Mining"), nullptr);
    EXPECT_NE(text_starting("0 H/s · " + std::to_string(app->mining_threads) + " CPU threads · no fee"), nullptr);
    EXPECT_NE(drawn().find_text("Working on the next block"), nullptr);
    click_widget("Stop mining");
    EXPECT_FALSE(node.mining());
    EXPECT_NE(drawn().find_widget("Start mining"), nullptr);
    EXPECT_EQ(data.listing(), before);

    // Without a node the orb shows off and a click changes nothing.
    app->node_ops = NodeOps{};
    click_widget("Start mining");
    EXPECT_NE(drawn().find_widget("Start mining"), nullptr);
    EXPECT_FALSE(node.mining());
}

TEST_F(MiningPage, WaitingLineOnlyWhileMiningWithAReason) {
    // The node's switch and the status are set alike in each row, so the line depends on the pair:
    // the reason alone does not show it when mining is off.
    const struct {
        bool mining;
        std::string hold;
        bool shown;
    } cases[] = {
        {true, "waiting to catch up with the network", true},
        {true, "", false},
        {false, "waiting to catch up with the network", false},
    };
    for (const auto& c : cases) {
        (void)app->node_ops.set_mining(c.mining);
        node::StatusSnap s;
        s.mining = c.mining;
        s.mining_hold = c.hold;
        set_status(s);
        frame();
        EXPECT_EQ(text_starting("Waiting: ") != nullptr, c.shown) << c.mining << " '" << c.hold << "'";
    }
}

TEST_F(MiningPage, OrbFrameRequests) {
    (void)app->node_ops.set_mining(true);
    // The orb is drawn by itself, so a repaint asked for here cannot come from another moving part
    // of the page.
    const auto orb_only = [&](ui::Ui& ui) { views::mining_orb(*app, ui, true); };
    screen().frames(60, orb_only);
    ASSERT_TRUE(screen().wants_repaint());
    EXPECT_NEAR(ctx().repaint_at - screen().now(), 1.0 / 30.0, 1e-6) << "a spaced frame, not every frame";

    // Mining stays switched on, so the missing repaint request is due to this setting and not to
    // an idle orb.
    fx::REDUCE_MOTION.store(true);
    screen().frame(orb_only);
    EXPECT_FALSE(screen().wants_repaint());
    app->last_reward_at = screen().now();  // a reward pulse is not drawn either
    screen().frame(orb_only);
    EXPECT_FALSE(screen().wants_repaint());
    // The swirl still shows, standing still.
    EXPECT_GT(drawn().circles.size(), 100u);
}

TEST_F(MiningPage, SliderByKeyboardKeepsFocusAndStopsAtOne) {
    app->mining_threads = 2;
    frame();
    const ui::WidgetInfo* slider = nullptr;
    // The slider's label carries its count, so it is searched again after every tap; the limit of
    // 40 keeps a slider that cannot be reached from looping for good.
    for (int i = 0; i < 40; ++i) {
        tap(ImGuiKey_Tab);
        slider = drawn().find_widget("mining-threads 2");
        if (slider && slider->focused) break;
    }
    ASSERT_TRUE(slider && slider->focused) << "Tab reaches the slider";
    tap(ImGuiKey_RightArrow);
    EXPECT_EQ(app->mining_threads, 3u);
    EXPECT_EQ(read("mining_threads"), "3");
    const auto* moved = drawn().find_widget("mining-threads 3");
    ASSERT_NE(moved, nullptr);
    EXPECT_TRUE(moved->focused) << "the arrow stayed with the slider";
    // From 3, two taps reach 1 and the other four have to change nothing.
    for (int i = 0; i < 6; ++i) tap(ImGuiKey_LeftArrow);
    EXPECT_EQ(app->mining_threads, 1u);
    EXPECT_EQ(read("mining_threads"), "1");
    ASSERT_NE(drawn().find_widget("mining-threads 1"), nullptr);
    EXPECT_TRUE(drawn().find_widget("mining-threads 1")->focused);
    EXPECT_NE(drawn().find_text("1 × 32 MiB RAM"), nullptr);
    // The node ends on the last change; a burst may reach it in fewer calls.
    await_node_threads(1);
    EXPECT_EQ(node.threads(), 1u);
    EXPECT_GE(node.thread_calls(), 1);
    // The counts 3, 2 and 1 are three changes, so three calls is the most; more would mean that
    // taps at the lower end still reach the node.
    EXPECT_LE(node.thread_calls(), 3);
}

TEST_F(MiningPage, TabStepsThroughThePageControlsAndWraps) {
    // The label is built from the current count because the number of threads at the start is not
    // fixed here.
    const std::string slider = "mining-threads " + std::to_string(app->mining_threads);
    const std::vector<std::string> order = {"Mining reward sound", "Start mining", slider,
                                            "Mine with the GPU instead of CPU threads"};
    const auto focused = [&]() -> std::string {
        for (const auto& w : drawn().widgets)
            if (w.focused) return w.label;
        return "";
    };
    frame();
    std::vector<std::string> seen;
    // Five taps over four controls pass the end of the order at least once, wherever the first one
    // lands.
    for (int i = 0; i < 5; ++i) {
        tap(ImGuiKey_Tab);
        seen.push_back(focused());
    }
    // The first press starts from the first control the toolkit chose.
    const auto at = std::find(order.begin(), order.end(), seen[0]);
    ASSERT_NE(at, order.end()) << seen[0];
    for (std::size_t i = 1; i < seen.size(); ++i) {
        // The expected place is the first one plus the taps since, modulo 4: starting at place 1,
        // the third tap after it is back at 0.
        const std::size_t want = (static_cast<std::size_t>(at - order.begin()) + i) % order.size();
        EXPECT_EQ(seen[i], order[want]) << i;
    }
    // With the palette open the page leaves Tab alone.
    const std::string before = focused();
    app->palette_query = "";
    tap(ImGuiKey_Tab);
    EXPECT_EQ(focused(), before);
}

TEST_F(MiningPage, SliderBringsAStoredCountIntoRangeOnce) {
    app->mining_threads = 64;
    // The limit of 8 is passed in, so the result does not depend on the processors of the machine
    // running the test.
    const auto slider = [&](ui::Ui& ui) { views::mining_threads_slider(*app, ui, 8); };
    screen().frame(slider);
    EXPECT_EQ(app->mining_threads, 8u);
    EXPECT_EQ(read("mining_threads"), "8");
    await_node_threads(8);
    EXPECT_EQ(node.threads(), 8u);
    screen().frames(3, slider);
    // Gives a surplus call, which would arrive beside the frames, time to show up before the calls
    // are counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(node.thread_calls(), 1) << "the count already stored calls nothing";
}

TEST_F(MiningPage, SliderNeverWaitsOnTheNode) {
    // While held, a call to set the threads cannot finish. The two frames with different limits
    // then produce two changes, 64 to 8 and 8 to 2, and must both return without waiting for the
    // first to land.
    node.hold();  // the node's lock is taken elsewhere
    app->mining_threads = 64;
    const auto start = std::chrono::steady_clock::now();
    screen().frame([&](ui::Ui& ui) { views::mining_threads_slider(*app, ui, 8); });
    screen().frame([&](ui::Ui& ui) { views::mining_threads_slider(*app, ui, 2); });
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(app->mining_threads, 2u);
    // The release has to come before the wait below, since no count can land while the node is
    // held. One call may be stuck with 8 and a second brings 2, hence at most two.
    node.release();
    await_node_threads(2);
    EXPECT_EQ(node.threads(), 2u) << "the newest count lands last";
    EXPECT_LE(node.thread_calls(), 2);
}

TEST_F(MiningPage, SliderDragPicksTheCountUnderThePointer) {
    app->mining_threads = 1;
    const auto slider = [&](ui::Ui& ui) { views::mining_threads_slider(*app, ui, 8); };
    screen().frame(slider);
    const auto* w = drawn().find_widget("mining-threads 1");
    ASSERT_NE(w, nullptr);
    // The track is inset by 12 from both ends of the widget, and the pointer positions below are
    // measured along the track.
    const float left = w->rect.Min.x + 12.0f, right = w->rect.Max.x - 12.0f;
    screen().pointer(ImVec2(left + 2.0f, w->rect.GetCenter().y));
    screen().frame(slider);
    screen().press();
    screen().frame(slider);
    // The pointer leaves the widget with the button still down: the drag stays with the slider and
    // the count stops at the end of the track.
    screen().pointer(ImVec2(right + 50.0f, w->rect.GetCenter().y));
    screen().frame(slider);
    EXPECT_EQ(app->mining_threads, 8u);
    // Eight counts make seven steps, so three sevenths of the way is 1 + 3 = 4.
    screen().pointer(ImVec2(left + (right - left) * 3.0f / 7.0f, w->rect.GetCenter().y));
    screen().frame(slider);
    screen().release();
    screen().frame(slider);
    EXPECT_EQ(app->mining_threads, 4u);
    EXPECT_EQ(read("mining_threads"), "4");
}

TEST_F(MiningPage, GpuSwitchWritesItsFileAndTellsTheNode) {
    click_widget("Mine with the GPU instead of CPU threads");
    EXPECT_TRUE(app->gpu_mining);
    EXPECT_EQ(read("gpu_mining"), "1");
    EXPECT_EQ(node.gpu_calls(), 1);
    EXPECT_TRUE(node.gpu());

    // Without a node the switch and its file still change; no call is made.
    app->node_ops = NodeOps{};
    click_widget("Mine with the GPU instead of CPU threads");
    EXPECT_FALSE(app->gpu_mining);
    EXPECT_EQ(read("gpu_mining"), "0");
    // The counter is still 1 from the first click, so the second one changed the App and the file
    // but not the node.
    EXPECT_EQ(node.gpu_calls(), 1);

    // While mining on the GPU the orb names it.
    app->node_ops = node.ops();
    app->gpu_mining = true;
    (void)app->node_ops.set_mining(true);
    frame();
    EXPECT_NE(text_starting("0 H/s · GPU · no fee"), nullptr);
}

TEST_F(MiningPage, RewardSoundFailureKeepsTheOldChoice) {
    ASSERT_TRUE(app->reward_sound);
    // A directory where the file goes: the save fails even as root.
    fs::create_directories(data.dir / "reward_sound" / "x");
    click_widget("Mining reward sound");
    // The choice is kept in memory only if it could be saved; otherwise the App and the file would
    // disagree after a restart.
    EXPECT_TRUE(app->reward_sound);
    ASSERT_TRUE(app->mining_notice);
    EXPECT_NE(drawn().find_text("The sound setting could not be saved. Check the data folder permissions."), nullptr);
    const auto* sw = drawn().find_widget("Mining reward sound");
    ASSERT_NE(sw, nullptr);
    EXPECT_TRUE(sw->selected) << "the switch springs back";

    // With the obstacle gone the same click succeeds, and the success also has to clear the notice
    // left by the failure.
    fs::remove_all(data.dir / "reward_sound");
    click_widget("Mining reward sound");
    EXPECT_FALSE(app->reward_sound);
    EXPECT_FALSE(app->mining_notice);
    EXPECT_EQ(read("reward_sound"), "0");
    EXPECT_EQ(drawn().find_text("The sound setting could not be saved. Check the data folder permissions."), nullptr);
}

TEST_F(MiningPage, UnlockingCardListsLockedRewards) {
    node::StatusSnap s;
    s.tip_height = 100;
    s.blocks = 101;
    s.coinbase_maturity = 10;
    set_status(s);
    frame();
    EXPECT_EQ(drawn().find_text("Rewards unlocking soon"), nullptr) << "no card without locked rewards";

    // With tip 100 and maturity 10 these have 7, 5 and 0 blocks left. They are given out of order,
    // so the card has to sort them, and the immature total is 6 + 6 = 12 without the last one.
    set_view(outputs_view({coinbase(6 * CORVA, 97), coinbase(6 * CORVA, 95), coinbase(3 * CORVA, 90)}));
    frame();
    ASSERT_NE(drawn().find_text("Rewards unlocking soon"), nullptr);
    const auto* first = drawn().find_text("5 blocks left");
    const auto* second = drawn().find_text("7 blocks left");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_LT(first->pos.y, second->pos.y);
    EXPECT_EQ(drawn().count_text("6.00000000"), 2u);
    EXPECT_EQ(drawn().find_text("0 blocks left"), nullptr) << "the height-90 reward is spendable";
    EXPECT_NE(drawn().find_text("12.00000000"), nullptr) << "the immature total";

    // A wallet that cannot be read shows neither the card nor a total.
    WalletView locked = outputs_view({coinbase(6 * CORVA, 97)});
    // The view still holds a locked output; this mark alone has to keep the card away, so stale
    // figures are not shown as current.
    locked.reachable = false;
    set_view(locked);
    frame();
    EXPECT_EQ(drawn().find_text("Rewards unlocking soon"), nullptr);
}

}  // namespace
