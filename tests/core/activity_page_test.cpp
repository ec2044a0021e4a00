// The Activity page in the harness: totals (sends released as failed count
// nowhere), the filter with full Unicode lower-casing, the row forms, the
// empty states, the notices about sends without a block, and the list
// that lays out only the rows in sight.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "activity_fixture.h"
#include "core/pages/activity.h"
#include "core/shell/notices.h"
#include "core/shell/palette.h"
#include "core/shell/router.h"
#include "core/theme/palette.h"
#include "core/widgets/cards.h"

namespace core::test {
namespace {

using wallet::Direction;
using wallet::HistoryEntry;

HistoryEntry entry(Direction d, std::uint64_t amount, std::optional<std::uint64_t> height, std::string memo = "",
                   std::uint64_t fee = 0) {
    HistoryEntry e;
    e.direction = d;
    e.amount = amount;
    e.fee = fee;
    e.height = height;
    e.memo = std::move(memo);
    e.txid = std::string(63, '0') + std::to_string(static_cast<int>(d));
    e.timestamp = unix_now() - 60;
    return e;
}

TEST(ActivityTotals, FailedSendsCountNowhereAndSumsSaturate) {
    constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
    HistoryEntry failed = entry(Direction::Sent, 700, std::nullopt, "", 9);
    failed.failed = true;
    const HistoryEntry pending = entry(Direction::Sent, 50, std::nullopt, "", 3);
    struct Case {
        std::vector<HistoryEntry> history;
        views::ActivityTotals totals;
    };
    const Case cases[] = {
        {{}, {}},
        {{entry(Direction::Received, 10, 1), entry(Direction::Mined, 20, 2), entry(Direction::Sent, 30, 3, "", 4)},
         {10, 20, 30, 4}},
        {{failed, pending, entry(Direction::Sent, 5, 9, "", 1)}, {0, 0, 55, 4}},
        {{entry(Direction::Received, MAX, 1), entry(Direction::Received, 2, 2), entry(Direction::Sent, 1, 3, "", MAX),
          entry(Direction::Sent, 1, 3, "", 1)},
         {MAX, 0, 2, MAX}},
    };
    for (const Case& c : cases) EXPECT_EQ(views::activity_totals(c.history), c.totals);
}

TEST(ActivityFilter, QueryLowerCasedMatchesMemoDirectionAndTxid) {
    HistoryEntry received = entry(Direction::Received, 1, 1, "Coffee beans");
    received.txid = "ab12cd" + std::string(58, 'e');
    const HistoryEntry sent = entry(Direction::Sent, 1, 2, "ПЛАТЁЖ за аренду");
    const HistoryEntry mined = entry(Direction::Mined, 1, 3, "nospace");
    struct Case {
        std::string typed;
        bool received, sent, mined;
    };
    const Case cases[] = {
        {"", true, true, true},
        {"SENT", false, true, false},
        {"eiv", true, false, false},
        {"AB12CD", true, false, false},  // an upper-case txid finds its lower-case form
        {" ", true, true, false},        // memos holding a space only
        {"платёж", false, true, false},  // the memo is lower-cased too
        {"ЗА АРЕНДУ", false, true, false},
        {"COFFEE", true, false, false},
        {"zzz", false, false, false},
    };
    for (const Case& c : cases) {
        const std::string q = shell::lower_case(c.typed);
        EXPECT_EQ(views::activity_matches(received, q), c.received) << c.typed;
        EXPECT_EQ(views::activity_matches(sent, q), c.sent) << c.typed;
        EXPECT_EQ(views::activity_matches(mined, q), c.mined) << c.typed;
    }
}

TEST(ActivityRows, AmountsAndWidths) {
    EXPECT_EQ(views::grouped_amount(123'450'000'000), "1,234.50000000");
    EXPECT_EQ(views::grouped_amount(1), "0.00000001");
    EXPECT_EQ(views::grouped_amount(std::numeric_limits<std::uint64_t>::max()), "184,467,440,737.09551615");
    struct Case {
        float available, content, amount, text;
    };
    const Case cases[] = {
        {1000.0f, 976.0f, 150.0f, 792.0f},
        {300.0f, 276.0f, 93.84f, 148.16f},
        {100.0f, 80.0f, 84.0f, 40.0f},  // a very narrow window keeps the minimums
    };
    for (const Case& c : cases) {
        const views::RowWidths w = views::activity_row_widths(c.available);
        EXPECT_FLOAT_EQ(w.content, c.content);
        EXPECT_FLOAT_EQ(w.amount, c.amount);
        EXPECT_FLOAT_EQ(w.text, c.text);
    }
}

TEST(ActivityNotices, WithheldAndStaleSets) {
    const std::uint64_t now = 1'000'000;
    const auto send = [&](std::uint64_t age, bool quarantined = false, bool failed = false) {
        HistoryEntry e = entry(Direction::Sent, 1, std::nullopt);
        e.timestamp = now - age;
        e.quarantined = quarantined;
        e.failed = failed;
        return e;
    };
    HistoryEntry future = send(0);
    future.timestamp = now + 5000;
    const std::vector<HistoryEntry> history = {
        send(1800),         // 0: not yet stale
        send(1801),         // 1: stale
        future,             // 2: never stale
        send(9000, true),   // 3: withheld, never stale
        send(9000, false, true),  // 4: failed: in no set
        entry(Direction::Sent, 1, 7),  // 5: confirmed
        entry(Direction::Received, 1, std::nullopt),  // 6: not a send
        send(7200),         // 7: stale, the oldest
        send(2400),         // 8: stale
    };
    const views::PendingSends p = views::pending_sends(history, now);
    ASSERT_EQ(p.withheld.size(), 1U);
    EXPECT_EQ(p.withheld[0], &history[3]);
    ASSERT_EQ(p.stale.size(), 3U);
    EXPECT_EQ(p.stale[0], &history[1]);
    EXPECT_EQ(p.stale[1], &history[7]);
    EXPECT_EQ(p.stale[2], &history[8]);
    EXPECT_EQ(views::oldest(p.stale), &history[7]);
    // A tie goes to the first in history order.
    const std::vector<HistoryEntry> tied = {send(4000), send(4000)};
    const views::PendingSends t = views::pending_sends(tied, now);
    EXPECT_EQ(views::oldest(t.stale), &tied[0]);
}

class ActivityPage : public ActivityScreen {};

TEST_F(ActivityPage, EmptyWalletOffersTheReceivePage) {
    for (const Custody c : {Custody::Legacy, Custody::Locked, Custody::None}) {
        show({});
        set_custody(c);
        app->page = Page::Activity;
        draw();
        EXPECT_EQ(drawn().count_text("0"), 4U);  // the four totals
        EXPECT_TRUE(text("0 entries"));
        EXPECT_TRUE(text("No transactions yet"));
        press("Receive CORVA");
        EXPECT_EQ(app->page, Page::Receive);
    }
}

TEST_F(ActivityPage, FilterThatExcludesEverythingCanBeCleared) {
    show({entry(Direction::Received, 100'000'000, 5, "rent"), entry(Direction::Sent, 1, 6, "gift", 2)});
    app->activity_filter = "nothing like it";
    draw();
    EXPECT_TRUE(text("Nothing matches that filter"));
    EXPECT_TRUE(text("2 entries"));
    EXPECT_FALSE(text("rent"));
    press("Clear filter");
    EXPECT_TRUE(app->activity_filter.empty());
    draw();
    EXPECT_TRUE(text("rent"));
    EXPECT_TRUE(text("gift"));
    // Typed into the field: capitals find the sent row, the count stays.
    press("activity-filter");
    screen().type("GIF");
    draw();
    draw();
    EXPECT_EQ(app->activity_filter, "GIF");
    EXPECT_TRUE(text("gift"));
    EXPECT_FALSE(text("rent"));
    EXPECT_TRUE(text("2 entries"));
}

TEST_F(ActivityPage, RowForms) {
    HistoryEntry failed = entry(Direction::Sent, 5, std::nullopt, "lost", 1);
    failed.failed = true;
    show({
        entry(Direction::Sent, 2, std::nullopt, "", 1),  // unconfirmed
        failed,
        entry(Direction::Received, 123'450'000'000, 12, ""),
        entry(Direction::Mined, 7, 11, "reward memo"),
    });
    draw();
    EXPECT_TRUE(text("pending"));
    EXPECT_TRUE(text("not completed"));
    EXPECT_TRUE(text("Released after chain verification · 1 min ago"));
    EXPECT_FALSE(text("lost"));  // a failed row says why instead of its memo
    EXPECT_TRUE(text("not in a block yet · 1 min ago"));
    EXPECT_TRUE(text("block 12 · 1 min ago"));
    EXPECT_TRUE(text("reward memo"));
    ASSERT_TRUE(text("+1,234.50000000"));
    EXPECT_EQ(text("+1,234.50000000")->colour, Palette::SUCCESS);
    ASSERT_TRUE(text("-0.00000002"));
    EXPECT_EQ(text("-0.00000002")->colour, Palette::DANGER);
    ASSERT_TRUE(text("+0.00000007"));
    EXPECT_EQ(text("+0.00000007")->colour, Palette::NOTICE);
    // Fee lines only where there is a fee; the failed send adds to no total.
    EXPECT_EQ(drawn().count_text("fee 0.00000001"), 2U);
    EXPECT_TRUE(text("0.00000002"));  // SENT: the pending send only
    EXPECT_TRUE(text("0.00000001"));  // FEES
    EXPECT_TRUE(text("0.00000007"));  // MINED
    // Unconfirmed entries first, then by height, whatever the stored order.
    const ui::DrawnText* pending = text("not in a block yet · 1 min ago");
    const ui::DrawnText* block12 = text("block 12 · 1 min ago");
    const ui::DrawnText* mined = text("reward memo");
    EXPECT_LT(pending->pos.y, block12->pos.y);
    EXPECT_LT(block12->pos.y, mined->pos.y);
}

TEST_F(ActivityPage, Notices) {
    const std::uint64_t now = unix_now();
    const auto send = [&](std::uint64_t age, bool quarantined) {
        HistoryEntry e = entry(Direction::Sent, 1, std::nullopt);
        e.timestamp = now - age;
        e.quarantined = quarantined;
        return e;
    };
    show({send(7200, false), send(2400, false), send(2100, false), send(100, true), send(100, true)});
    draw();
    EXPECT_TRUE(text("3 payments are still awaiting confirmation"));
    EXPECT_TRUE(text_starting("Sent 2 h ago and not yet confirmed"));
    // The withheld header starts closed; opened, it leads to the Network page.
    EXPECT_FALSE(drawn().find_widget("Connection details"));
    press("2 saved payment(s) awaiting confirmation");
    press("Connection details");
    EXPECT_EQ(app->page, Page::Network);
    // A new count is a new header, closed again.
    show({send(7200, false), send(100, true)});
    app->page = Page::Activity;
    draw();
    EXPECT_TRUE(drawn().find_widget("1 saved payment(s) awaiting confirmation"));
    EXPECT_FALSE(drawn().find_widget("Connection details"));
    EXPECT_TRUE(text("One payment is still awaiting confirmation"));
    press("Check network status");
    EXPECT_EQ(app->page, Page::Network);
    // Nothing stale, nothing withheld: no notice. The page reads the wall
    // clock itself, so the fresh send keeps a minute clear of the threshold.
    show({send(views::STALE_AFTER_S - 60, false)});
    draw();
    EXPECT_FALSE(text_starting("One payment"));
    EXPECT_FALSE(drawn().find_widget("Check network status"));
}

// Ten thousand entries: only the rows in sight are laid out, and the list
// keeps the height of all of them.
TEST_F(ActivityPage, LongHistoryLaysOutOnlyVisibleRows) {
    std::vector<HistoryEntry> history;
    for (std::uint64_t i = 0; i < 10'000; ++i) history.push_back(entry(Direction::Received, i, 20'000 - i));
    show(history);
    draw();
    draw();  // the toolkit takes the scroll extent from the frame before
    EXPECT_TRUE(text("10,000 entries"));
    const std::size_t rows = drawn().count_text("Received");
    EXPECT_GT(rows, 3U);
    EXPECT_LT(rows, 40U);
    // The page's scroll extent covers every row at the fixed pitch.
    const float pitch = views::activity_row_height(ctx()) + 4.0f;
    float max_y = 0.0f;
    ImGuiContext& g = *ctx().imgui;
    for (ImGuiWindow* w : g.Windows) max_y = std::max(max_y, w->ScrollMax.y);
    EXPECT_GT(max_y, 10'000.0f * pitch - 820.0f);
}

}  // namespace
}  // namespace core::test
