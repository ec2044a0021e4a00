// The shared chain notices: compact coin amounts, the reason under a peer
// count of zero on each network, and the dead-branch banner's two-step
// resync confirmation on the fixture App.
#include <gtest/gtest.h>

#include <thread>

#include "app_fixture.h"
#include "core/shell/notices.h"

namespace {

using namespace core;
using namespace core::test;

// Checks the wording of the chain notices and the App state behind the banner's buttons. Amounts
// and peer reasons are plain tables of input and expected text. The banner is drawn into frames,
// its widgets are found by label, and clicks at their centres lead to the confirmation flag, the
// toasts and the calls counted by the fake node. Amounts have eight decimals: 123,456,789,012
// splits into 1,234 and 56789012, and the largest 64-bit value keeps the leading zero of its
// fraction, 09551615.
TEST(CorvaCompact, WholeGroupedFractionTrimmed) {
    const struct {
        std::uint64_t darks;
        const char* text;
    } cases[] = {
        {0, "0"},
        {1, "0.00000001"},
        {99'999'999, "0.99999999"},
        {100'000'000, "1"},
        {100'000'001, "1.00000001"},
        {150'000'000, "1.5"},
        {1'000'000'000'000, "10,000"},
        {123'456'789'012, "1,234.56789012"},
        {18'446'744'073'709'551'615ull, "184,467,440,737.09551615"},
    };
    for (const auto& c : cases) EXPECT_EQ(views::corva_compact(c.darks), c.text) << c.darks;
}

constexpr const char* DEVNET_TEXT =
    "Local Devnet: zero peers is expected. Start mining to create Devnet test coins; this app does not sync Mainnet "
    "and test coins have no value.";

// The wanted text for a node with at most one block; the port is the only part that differs by
// network.
std::string genesis_text(int port) {
    return "This node is still at genesis. Allow outbound TCP " + std::to_string(port) +
           " through your firewall. Other listeners are available from directory.corvantis.example/peers.";
}
std::string no_socket_text(int port) {
    const std::string p = std::to_string(port);
    return "No live socket. Outbound to a seed on port " + p +
           " is enough — you do not have to be reachable. If this stays at zero, " + p +
           " is blocked or the compiled seed is full; Core asks https://directory.corvantis.example/peers for other "
           "listeners.";
}

using PeersZero = AppScreen;

TEST_F(PeersZero, FirstRuleThatApplies) {
    // The snapshot says 12,345 blocks while its case passes 7, so the text shows which of the two
    // is used.
    node::StatusSnap loading;
    loading.loading = true;
    loading.blocks = 12'345;
    // A dial error is no rule of its own: it is put in front of the genesis or the socket text,
    // whichever applies.
    node::StatusSnap dialled;
    dialled.last_dial_error = "connection refused";
    const node::StatusSnap plain;
    // The rows follow the order of the rules. Live peers give no text on any network; Devnet is
    // decided before the status is looked at, so it has a text even without one; then come a
    // missing status, loading, and the block count, where 0 and 1 mean genesis and 2 does not.
    const struct Case {
        const char* why;
        types::NetworkId network;
        const node::StatusSnap* status;
        std::uint64_t live, blocks;
        std::optional<std::string> text;
    } cases[] = {
        {"peers on mainnet", types::NetworkId::Mainnet, &plain, 1, 0, std::nullopt},
        {"peers on testnet", types::NetworkId::Testnet, &plain, 3, 9, std::nullopt},
        {"peers on devnet", DEVNET, &plain, 2, 9, std::nullopt},
        {"devnet before any status", DEVNET, nullptr, 0, 0, DEVNET_TEXT},
        {"no status yet", types::NetworkId::Mainnet, nullptr, 0, 0, std::nullopt},
        {"loading names the snapshot's blocks", types::NetworkId::Mainnet, &loading, 0, 7,
         "P2P is closed until the chain file is loaded. Last tip on disk: block 12,345."},
        {"one block is genesis", types::NetworkId::Mainnet, &plain, 0, 1, genesis_text(17891)},
        {"two blocks is past it", types::NetworkId::Mainnet, &plain, 0, 2, no_socket_text(17891)},
        {"testnet's port", types::NetworkId::Testnet, &plain, 0, 0, genesis_text(17892)},
        {"a dial error before the genesis text", types::NetworkId::Mainnet, &dialled, 0, 0,
         "Last dial failed: connection refused. " + genesis_text(17891)},
        {"a dial error before the socket text", types::NetworkId::Testnet, &dialled, 0, 500,
         "Last dial failed: connection refused. " + no_socket_text(17892)},
    };
    for (const Case& c : cases) {
        app->network = c.network;
        if (c.status) {
            set_status(*c.status);
        } else {
            // Without this the status of an earlier row would remain and the rows with no status
            // would test something else.
            app->status.reset();
        }
        EXPECT_EQ(views::peers_zero_reason(*app, c.live, c.blocks), c.text) << c.why;
    }
}

class DeadBranch : public AppScreen {
protected:
    void TearDown() override {
        // Waits up to 500 * 10 ms = 5 s for a running resync to end before the fixture it works
        // with is taken down.
        for (int i = 0; i < 500 && app->resync_running->load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        AppScreen::TearDown();
    }
    // Reads both fields on every draw, so a test can change them between two frames.
    void body(ui::Ui& ui) { views::dead_branch_notice(*app, ui, has_depth, depth); }
    void frame() {
        screen().frame([&](ui::Ui& ui) { body(ui); });
    }
    // Draws first because the rectangle to click comes from the last frame. The click draws the
    // same body again, so the button is there to receive it. A missing label ends only this
    // helper, not the test.
    void press(std::string_view label) {
        frame();
        const auto* w = drawn().find_widget(label);
        ASSERT_NE(w, nullptr) << label;
        click(w->rect.GetCenter(), [&](ui::Ui& ui) { body(ui); });
    }
    bool has_depth = true;
    // Above the 500-block limit, and large enough to show the thousands separator.
    std::uint64_t depth = 1'234;
};

TEST_F(DeadBranch, BodiesNameTheDepthAndTheLimit) {
    frame();
    EXPECT_NE(drawn().find_text("Stuck on a dead branch"), nullptr);
    EXPECT_NE(drawn().find_text("This copy of the chain left the network's chain 1,234 blocks back — past the "
                                "500-block limit a node may rewind by itself, so it will not catch up on its own. "
                                "Resync the chain file. Your seed, wallet and pending payments stay. Coins mined on "
                                "this branch do not exist on the network's chain and are gone."),
              nullptr);
    // With no known depth the text must name neither a number of blocks nor the limit.
    has_depth = false;
    frame();
    EXPECT_NE(drawn().find_text("The node keeps receiving a chain it cannot switch to, so it will not catch up on its "
                                "own. Resync the chain file. Your seed, wallet and pending payments stay. Coins mined "
                                "only on this copy of the chain are gone."),
              nullptr);
}

TEST_F(DeadBranch, TheFirstClickArmsCancelDisarmsTheSecondResyncsOnce) {
    press("Resync chain, keep wallet");
    EXPECT_TRUE(app->resync_confirm);
    EXPECT_EQ(node.calls(), 0) << "the first click only arms the resync";
    frame();
    EXPECT_NE(drawn().find_widget("  Resync now  "), nullptr);
    EXPECT_NE(drawn().find_widget("Cancel"), nullptr);
    // The armed state replaces the first button, so a repeated click on it cannot start the
    // resync.
    EXPECT_EQ(drawn().find_widget("Resync chain, keep wallet"), nullptr);

    press("Cancel");
    EXPECT_FALSE(app->resync_confirm);
    EXPECT_EQ(node.calls(), 0);
    frame();
    EXPECT_NE(drawn().find_widget("Resync chain, keep wallet"), nullptr);

    press("Resync chain, keep wallet");
    press("  Resync now  ");
    // The call is made in the background; counting before the flag drops could miss it.
    for (int i = 0; i < 500 && app->resync_running->load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Counts the whole test: arming twice and cancelling once added no call.
    EXPECT_EQ(node.calls(), 1);
    EXPECT_FALSE(app->resync_confirm) << "a started resync closes the confirmation";
    ASSERT_FALSE(app->toasts.items.empty());
    EXPECT_EQ(app->toasts.items.back().text.rfind("Chain resync started.", 0), 0u);
}

TEST_F(DeadBranch, ARefusedResyncKeepsTheConfirmationOpen) {
    // This pending state makes the App refuse an ordinary resync.
    app->legacy_recovery_pending = true;
    // Arms the confirmation directly, so the single press below is already the second step.
    app->resync_confirm = true;
    press("  Resync now  ");
    // A refusal leaves the question on screen, calls no node and explains itself in one toast.
    EXPECT_TRUE(app->resync_confirm);
    EXPECT_EQ(node.calls(), 0);
    ASSERT_EQ(app->toasts.items.size(), 1u);
    EXPECT_EQ(app->toasts.items[0].text, "Use the legacy pruned recovery confirmation instead");
}

}  // namespace
