// The retry of withheld payments on the Activity page: which sends can be
// retried, the one open confirmation, what keeps "Confirm one retry" from
// starting anything, the order handed to the payment job through the job
// slot, and a retry's outcome in the frame (toasted as a payment's, the
// Send draft and the page left alone, no celebration).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "activity_fixture.h"
#include "core/app/payment_job.h"
#include "core/pages/activity.h"
#include "core/shell/router.h"
#include "core/theme/palette.h"
#include "core/widgets/cards.h"
#include "devnet/devnet_node.h"

namespace core::test {
namespace {

using wallet::Direction;
using wallet::HistoryEntry;

// A send without a block, `tag` giving its txid.
HistoryEntry send(char tag, bool quarantined, std::optional<std::string> raw, std::string memo = "") {
    HistoryEntry e;
    e.direction = Direction::Sent;
    e.amount = 150'000'000;
    e.fee = 100'000;
    e.txid = std::string(64, tag);
    e.timestamp = unix_now() - 60;
    e.quarantined = quarantined;
    e.raw = std::move(raw);
    e.memo = std::move(memo);
    return e;
}

TEST(ActivityRetry, RetryableSet) {
    HistoryEntry failed = send('5', true, "{}");
    failed.failed = true;
    HistoryEntry confirmed = send('6', true, "{}");
    confirmed.height = 9;
    const std::vector<HistoryEntry> history = {
        send('1', true, "{}", "rent"),      // retryable
        send('2', true, "{}", "swap-lock"),  // withheld, a swap's lock: never retried here
        send('3', true, std::nullopt),       // withheld, nothing saved to broadcast
        send('4', false, "{}"),              // ordinary pending send
        failed,                              // in no set
        confirmed,                           // in no set
        send('7', true, "{}", "Swap-lock"),  // only the exact memo is a swap's
    };
    const views::PendingSends p = views::pending_sends(history, unix_now());
    EXPECT_EQ(p.withheld, (std::vector<const HistoryEntry*>{&history[0], &history[1], &history[2], &history[6]}));
    EXPECT_EQ(p.retryable, (std::vector<const HistoryEntry*>{&history[0], &history[6]}));

    App app;
    const PaymentJob job = views::retry_order(app, history[0]);
    EXPECT_EQ(job.retry, history[0].txid);
    EXPECT_TRUE(job.to.empty());
    EXPECT_TRUE(job.memo.empty());
    EXPECT_EQ(job.amount, 0u);
    EXPECT_EQ(job.fee, 0u);
    EXPECT_FALSE(job.node);  // no node, none handed on
}

class RetryPage : public ActivityScreen {
protected:
    void open_list() {
        draw();
        press("Review withheld payments");
        draw();
    }
};

TEST_F(RetryPage, OneConfirmationOpenAtATimeAndNothingStartsWithoutANode) {
    show({send('a', true, "{}", "rent"), send('b', true, "{}"), send('c', true, "{}", "swap-lock"),
          send('d', true, std::nullopt)});
    open_list();
    EXPECT_TRUE(drawn().find_widget("4 saved payment(s) awaiting confirmation"));
    EXPECT_EQ(count_widgets("Review retry"), 2U);
    EXPECT_TRUE(text("1.50000000 CORVA · fee 0.00100000 CORVA"));
    EXPECT_TRUE(text(std::string(64, 'a')));
    EXPECT_TRUE(text("rent"));
    EXPECT_FALSE(text(std::string(64, 'c')));  // the swap's lock is counted, not listed

    press("Review retry");
    draw();
    EXPECT_EQ(app->retry_confirm, std::string(64, 'a'));
    EXPECT_TRUE(text("Broadcast this exact saved payment to its original recipient?"));
    EXPECT_EQ(count_widgets("Review retry"), 1U);
    // The other entry's review closes the first question.
    press("Review retry");
    draw();
    EXPECT_EQ(app->retry_confirm, std::string(64, 'b'));
    EXPECT_EQ(count_widgets("Confirm one retry"), 1U);

    // No node: the confirmation is disabled and stays open.
    press("Confirm one retry");
    EXPECT_EQ(app->retry_confirm, std::string(64, 'b'));
    EXPECT_FALSE(app->vault.job);
    EXPECT_FALSE(app->retry_in_flight);
    press("Cancel");
    EXPECT_FALSE(app->retry_confirm);
    EXPECT_FALSE(app->vault.job);

    // The entry leaving the set takes its question with it; the txid stays.
    app->retry_confirm = std::string(64, 'a');
    show({send('b', true, "{}")});
    draw();
    EXPECT_FALSE(text("Broadcast this exact saved payment to its original recipient?"));
    EXPECT_EQ(app->retry_confirm, std::string(64, 'a'));
}

// The frame's handling of a retry's end: the same toasts as a payment's
// (the few-peers one too), and nothing of a new payment's aftermath.
TEST_F(RetryPage, ARetrysOutcomeIsToastedAndLeavesTheSendDraftAndThePage) {
    app->onboarding.reset();
    app->ready = true;
    app->vault.custody = Custody::Legacy;
    app->page = Page::Activity;
    app->send_recipient = "cv1draft";
    app->send_amount = "2";
    app->send_memo = "another payment";
    struct Case {
        std::optional<std::string> failure;
        std::vector<std::string> toasts;
    };
    const Case cases[] = {
        {std::nullopt,
         {"Submitted — aaaaaaaaaa…aaaaaa · waiting for a block",
          "Only 0 peer(s) connected. Confirmation may be delayed. The pending payment is saved for retry; check "
          "Activity before creating another payment."}},
        {std::string(RETRY_GONE_TEXT), {std::string(RETRY_GONE_TEXT)}},
    };
    for (const Case& c : cases) {
        app->toasts.items.clear();
        app->retry_in_flight = true;
        app->vault.payment =
            PaymentOutcome{c.failure, c.failure ? std::vector<std::uint8_t>{} : std::vector<std::uint8_t>(32, 0xaa)};
        screen().frame([&](ui::Ui&) { app->update(ctx(), FrameInput{std::chrono::steady_clock::now(), true, false}); });
        std::vector<std::string> texts;
        for (const auto& t : app->toasts.items) texts.push_back(t.text);
        EXPECT_EQ(texts, c.toasts);
        EXPECT_FALSE(app->retry_in_flight);
        EXPECT_EQ(app->page, Page::Activity);
        EXPECT_EQ(app->send_recipient, "cv1draft");
        EXPECT_EQ(app->send_amount, "2");
        EXPECT_EQ(app->send_memo, "another payment");
        EXPECT_FALSE(app->confetti.last_celebration);
        EXPECT_FALSE(app->announcement);
    }
}

// With a running node the confirmation hands the order to the payment job
// once, through the job slot; the job's own refusal is the outcome.
TEST_F(RetryPage, ConfirmedRetryRunsThePaymentJobOnce) {
    auto devnet = devnet_test::DevnetNode::start({});
    app.reset();
    data.legacy();
    {
        auto w = wallet::Wallet::open_at(data.dir, DEVNET, "core.seed");
        ASSERT_TRUE(w);
        w->db.history = {send('a', true, "not a transaction")};
        ASSERT_TRUE(w->save());
    }
    AppEnv env;
    env.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    env.hardware_threads = 4;
    app = App::construct(ctx(), data.lock, DEVNET, env);
    app->node = devnet->handle();
    app->vault.custody = Custody::Legacy;
    open_list();

    // A job in the slot keeps the confirmation from starting another.
    press("Review retry");
    draw();
    app->vault.job = std::make_shared<JobSlot>();
    press("Confirm one retry");
    EXPECT_EQ(app->retry_confirm, std::string(64, 'a'));
    EXPECT_FALSE(app->retry_in_flight);
    app->vault.job.reset();
    // A sync error disables it.
    app->sync_error = "scan failed";
    press("Confirm one retry");
    EXPECT_FALSE(app->vault.job);
    app->sync_error.reset();

    int started = 0;
    app->vault.payment_thread = [&](std::function<void()> run) {
        ++started;
        std::thread(std::move(run)).detach();
    };
    press("Confirm one retry");
    EXPECT_EQ(started, 1);
    EXPECT_FALSE(app->retry_confirm);
    EXPECT_TRUE(app->retry_in_flight);
    EXPECT_TRUE(app->vault.job);
    for (int i = 0; i < 1000 && (app->vault.job || app->vault.pending || app->vault.payment); ++i) {
        screen().frame([&](ui::Ui&) { app->update(ctx(), FrameInput{std::chrono::steady_clock::now(), true, false}); });
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(started, 1);
    EXPECT_FALSE(app->retry_in_flight);
    ASSERT_EQ(app->toasts.items.size(), 1U);
    EXPECT_EQ(app->toasts.items[0].colour, Palette::DANGER);
    EXPECT_EQ(app->view()->custody, Custody::Legacy) << "the session came back";
    app.reset();
}

}  // namespace
}  // namespace core::test
