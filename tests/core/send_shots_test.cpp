// Review screenshots of the Send page in a real window: the payment form
// filled in from a pasted request, and the review window with its slide
// over the dimmed form. Written as PNGs into the build's "payment-shots"
// directory. Needs a display (CTest runs it under scripts/gallery.sh as
// core_send_shots); without one it is skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/app/app.h"
#include "core/app/window.h"
#include "core/fx/motion.h"
#include "core/pages/air_card.h"
#include "core/ui/panel.h"
#include "shot_window.h"
#include "wallet/air.h"
#include "wallet_fixture.h"

namespace core::test {
namespace {

namespace fs = std::filesystem;

std::string address_of(std::uint8_t n) {
    std::array<std::uint8_t, 32> seed{};
    seed[0] = n;
    return crypto::WalletKeys::from_seed(seed).address().encode();
}

TEST(SendShots, FormAndReview) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    auto window = open_shot_window();
    if (!window) GTEST_SKIP() << window.error().message();
    DataDir data;
    data.legacy(3);
    auto app = shot_app(**window, data);
    WalletView v;
    v.custody = Custody::Legacy;
    v.reachable = true;
    v.address = address_of(1);
    ViewOutput o;
    o.value = 1'234'500'000'000;
    o.height = 10;
    v.outputs.push_back(o);
    app->wallet->show(std::move(v));
    app->address_book.entries.push_back({"Corner bakery", address_of(3)});
    app->address_book.entries.push_back({"Mira (rent)", address_of(4)});
    fx::REDUCE_MOTION.store(true);  // the same picture on every run
    const fs::path dir = CV_SHOT_DIR;
    fs::create_directories(dir);
    const auto shoot = [&](const std::string& name) {
        app->page = Page::Send;
        shoot_page(**window, *app, (dir / (name + ".png")).string());
    };
    app->send_recipient = "corvantis:" + address_of(2) + "?network=devnet&amount=2500000000&memo=Invoice%2017";
    shoot("send-request");
    app->send_recipient = address_of(2);
    app->send_amount = "25";
    app->send_memo = "Invoice 17";
    shoot("send-form");
    app->send_hold = true;
    shoot("send-review");
    app->send_hold = false;

    // Both roles of offline signing: the online copy's written request with
    // its QR frames, and the offline copy's request read for signing, in a
    // window tall enough for the whole card.
    app.reset();
    window->reset();
    window = open_shot_window(1900);
    if (!window) GTEST_SKIP() << window.error().message();
    app = shot_app(**window, data);
    const auto air = [&](const std::string& name) {
        const auto body = [&](ui::Ctx& ctx) {
            app->paint_background(ctx);
            const ImVec2 screen = ctx.screen_size();
            ui::Panel panel(ctx, "##air-shot", ImRect(ImVec2(28, 28), ImVec2(screen.x - 28, screen.y - 28)));
            views::air_workspace(*app, ctx, panel.ui());
        };
        test::shoot(**window, body, (dir / (name + ".png")).string());
    };
    const auto to = crypto::Address::decode(address_of(2));
    ASSERT_TRUE(to);
    const std::optional<wallet::Intent> intent =
        wallet::Intent::make(types::NetworkId::Devnet, *to, 2'500'000'000, 100'000, 1'204, 1'800'000'000);
    ASSERT_TRUE(intent);
    app->air_request = intent;
    auto frames = wallet::air::frames(intent->to_package());
    ASSERT_TRUE(frames);
    app->air_frames = *frames;
    air("air-request");
    app->air_request.reset();
    app->air_frames.clear();
    app->air_incoming = intent;
    air("air-sign");
    fx::REDUCE_MOTION.store(false);
    app.reset();
}

}  // namespace
}  // namespace core::test
