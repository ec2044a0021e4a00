// Two devnet nodes on loopback: the desktop's own node dials another one,
// whose chain it downloads, and a payment to the desktop's plaintext wallet
// mined there shows in the wallet after the next tip.
#include <gtest/gtest.h>

#include <thread>

#include "devnet_app.h"
#include "loopback_port.h"
#include "sync_fixture.h"

namespace {

using namespace core;
using namespace core::test;
using Clock = std::chrono::steady_clock;

class TwoNodes : public Screen {
protected:
    std::unique_ptr<App> desktop(const std::string& peer) {
        return App::construct(ctx(), data.lock, DEVNET,
                              devnet_app_env({{"CORVANTIS_PROXY", "off"}}, {"--connect", peer}));
    }
    template <class F>
    bool frames_until(App& a, F done) {
        for (int i = 0; i < 3000 && !done(); ++i) {
            const auto t = Clock::now();
            a.take_node();
            a.take_status(t);
            a.poll_status(t);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return done();
    }
    DataDir data;
};

TEST_F(TwoNodes, APaymentMinedOnThePeerReachesTheDesktopWalletAfterTheNextTip) {
    data.legacy();
    // The other node's chain pays its coinbases to the fixture's keys; the
    // first one is mature once 10 blocks follow it.
    auto other = devnet_test::DevnetNode::start({.blocks = 15});
    auto app = desktop(other->addr());
    ASSERT_TRUE(frames_until(*app, [&] { return app->node || app->node_error; }));
    ASSERT_TRUE(app->node) << *app->node_error;
    ASSERT_TRUE(frames_until(*app, [&] { return app->view()->scanned_to == 14; })) << app->view()->scanned_to;
    EXPECT_EQ(app->view()->outputs.size(), 0u);

    ASSERT_TRUE(mine_payment(*other, *crypto::Address::decode(app->view()->address), 250'000'000));
    ASSERT_TRUE(frames_until(*app, [&] { return app->view()->scanned_to == 15; }));
    ASSERT_EQ(app->view()->outputs.size(), 1u);
    EXPECT_EQ(app->view()->outputs[0].value, 250'000'000u);
    EXPECT_EQ(app->view()->outputs[0].height, 15u);
    app.reset();
}

}  // namespace
