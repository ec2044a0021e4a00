// Review screenshots of the Receive and Activity pages in a real window:
// Receive over a plaintext wallet, and Activity with confirmed, pending,
// failed, withheld and long-unconfirmed entries. Written as PNGs into the
// build's "payment-shots" directory. Needs a display (CTest runs it under
// scripts/gallery.sh as core_payment_shots); without one it is skipped.
#include <gtest/gtest.h>

#include <chrono>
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

std::vector<wallet::HistoryEntry> sample_history() {
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    const auto make = [&](wallet::Direction d, std::uint64_t amount, std::optional<std::uint64_t> height,
                          std::string memo, std::uint64_t fee, std::uint64_t age) {
        wallet::HistoryEntry e;
        e.direction = d;
        e.amount = amount;
        e.fee = fee;
        e.height = height;
        e.memo = std::move(memo);
        e.txid = std::string(60, 'b') + std::to_string(1000 + age % 9000);
        e.timestamp = now - age;
        return e;
    };
    std::vector<wallet::HistoryEntry> h;
    h.push_back(make(wallet::Direction::Sent, 250'000'000, std::nullopt, "", 100'000, 7'300));
    h.back().quarantined = true;
    h.push_back(make(wallet::Direction::Sent, 75'000'000, std::nullopt, "Rent share", 100'000, 7'200));
    h.push_back(make(wallet::Direction::Sent, 5'000'000, std::nullopt, "", 100'000, 2'700));
    h.push_back(make(wallet::Direction::Sent, 40'000'000, std::nullopt, "", 100'000, 86'400));
    h.back().failed = true;
    h.push_back(make(wallet::Direction::Received, 123'450'000'000, 1'203, "Invoice 17", 0, 600));
    h.push_back(make(wallet::Direction::Mined, 5'000'000'000, 1'190, "", 0, 3'600));
    h.push_back(make(wallet::Direction::Sent, 12'000'000, 1'150, "", 100'000, 20'000));
    return h;
}

TEST(PaymentShots, ReceiveAndActivity) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    auto window = open_shot_window();
    if (!window) GTEST_SKIP() << window.error().message();
    DataDir data;
    data.legacy(3);
    auto app = shot_app(**window, data);
    fx::REDUCE_MOTION.store(true);  // the same picture on every run
    const fs::path dir = CV_SHOT_DIR;
    fs::create_directories(dir);
    const auto shoot = [&](Page page, const std::string& name) {
        app->page = page;
        shoot_page(**window, *app, (dir / (name + ".png")).string());
    };
    shoot(Page::Receive, "receive");
    WalletView v = *app->view();
    v.history_entries = std::make_shared<const std::vector<wallet::HistoryEntry>>(sample_history());
    app->wallet->show(std::move(v));
    shoot(Page::Activity, "activity");
    fx::REDUCE_MOTION.store(false);
    app.reset();
}

}  // namespace
}  // namespace core::test
