// A review screenshot of the Counter in a real window: invoices waiting,
// confirming, confirmed, overpaid, short with an unquoted payment, past
// their deadline and closed, with the removal confirmation open on one.
// Written as a PNG into the build's "counter-shots" directory. Needs a
// display (CTest runs it under scripts/gallery.sh as core_counter_shots);
// without one it is skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/app/app.h"
#include "core/app/window.h"
#include "core/fx/motion.h"
#include "core/ui/panel.h"
#include "shot_window.h"
#include "wallet_fixture.h"

namespace core::test {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t NOW = 1'800'000'000;
constexpr std::uint64_t COIN = 100'000'000;

wallet::Invoice invoice(std::string ref, std::optional<std::uint64_t> amount, std::string what) {
    wallet::Invoice i;
    i.reference = std::move(ref);
    i.amount_darks = amount;
    i.description = std::move(what);
    i.created_unix = NOW - 7'200;
    return i;
}

wallet::HistoryEntry received(std::string memo, std::uint64_t amount, std::optional<std::uint64_t> height) {
    wallet::HistoryEntry e;
    e.direction = wallet::Direction::Received;
    e.memo = std::move(memo);
    e.amount = amount;
    e.height = height;
    e.timestamp = NOW - 600;
    e.txid = std::string(60, 'c') + std::to_string(amount % 10'000);
    return e;
}

TEST(CounterShots, InvoicesInEveryState) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    auto window = open_shot_window();
    if (!window) GTEST_SKIP() << window.error().message();
    DataDir data;
    data.legacy(1);
    auto app = shot_app(**window, data);
    app->counter.clock = [] { return NOW; };
    app->till_confirmations = 6;
    app->counter_reference = "A-21";
    app->counter_amount = "4.20";
    app->counter_deadline_hours = 24;

    std::vector<wallet::Invoice> invoices = {
        invoice("A-17", 150'000'000, "Two coffees"), invoice("A-18", 3 * COIN, "Lunch for three"),
        invoice("A-19", 2 * COIN, "Box of tea"),     invoice("A-20", std::nullopt, "Tip jar"),
        invoice("B-4", 12 * COIN, "Bicycle repair"), invoice("B-5", 5 * COIN, "Deposit"),
        invoice("C-1", COIN, "Postcards"),
    };
    invoices[1].expires_unix = NOW + 5'400;
    invoices[5].expires_unix = NOW - 60;
    invoices[6].closed_note = "closed at the counter";
    WalletView v = *app->view();
    v.invoices = invoices;
    v.history_entries = std::make_shared<const std::vector<wallet::HistoryEntry>>(std::vector<wallet::HistoryEntry>{
        received("A-17", 150'000'000, 1'190),
        received("A-19", 2 * COIN + COIN / 4, 1'202),
        received("A-20", 70'000'000, std::nullopt),
        received("B-4", 8 * COIN, 1'100),
        received("", 12 * COIN, 1'150),
    });
    app->wallet->show(std::move(v));
    app->counter.remove_confirm = "C-1";
    app->page = Page::Receive;

    fx::REDUCE_MOTION.store(true);  // the same picture on every run
    const fs::path dir = CV_SHOT_DIR;
    fs::create_directories(dir);
    // The Receive page's second workspace, the Counter.
    shoot_page(**window, *app, (dir / "counter.png").string(),
               [](ui::Ctx& ctx) { ctx.memory.put(ui::make_id("page-workspace", "receive"), std::uint32_t{1}); });
    fx::REDUCE_MOTION.store(false);
    app.reset();
}

}  // namespace
}  // namespace core::test
