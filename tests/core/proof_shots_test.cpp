// A review screenshot of a Proof Card in a real window: the Activity page's
// Proof Cards workspace holding a signed "received" receipt, with its
// verdict and both statement cards. Written as "proof-card.png" into the
// build's "payment-shots" directory. Needs a display (CTest runs it under
// scripts/gallery.sh as core_proof_shots); without one it is skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/app/app.h"
#include "core/app/window.h"
#include "core/fx/motion.h"
#include "core/pages/proof_cards.h"
#include "core/ui/panel.h"
#include "shot_window.h"
#include "wallet_fixture.h"

namespace core::test {
namespace {

namespace fs = std::filesystem;

TEST(ProofShots, ProofCard) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    auto window = open_shot_window();
    if (!window) GTEST_SKIP() << window.error().message();
    DataDir data;
    data.legacy();
    AppEnv env;
    env.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    env.hardware_threads = 4;
    auto app = App::construct((*window)->ctx(), data.lock, types::NetworkId::Devnet, env);
    wallet::Wallet w = wallet_test::memory_wallet(51);
    wallet::OwnedOutput got = wallet_test::owned_output(w, 123'450'000'000, 1'203);
    got.memo = "Invoice 17";
    w.db.outputs = {got};
    app->receipt_text = w.prove_output(wallet_test::hex(got.commit))->to_json();
    views::check_receipt(*app);
    ASSERT_TRUE(std::holds_alternative<ProofCard>(app->proof_card));
    app->page = Page::Activity;
    (*window)->ctx().memory.put(ui::make_id("page-workspace", "activity"), std::uint32_t{1});
    fx::REDUCE_MOTION.store(true);  // the same picture on every run
    const fs::path dir = CV_SHOT_DIR;
    fs::create_directories(dir);
    shoot_page(**window, *app, (dir / "proof-card.png").string());
    fx::REDUCE_MOTION.store(false);
    app.reset();
}

}  // namespace
}  // namespace core::test
