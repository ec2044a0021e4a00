// The getting-ready screen on the fixture App: the stage line and its
// figures for each state of the node and the wallet, the stall timer on an
// injected clock, the fast-start block for every state, the cached
// receiving address, and the button row.
#include <gtest/gtest.h>

#include <thread>

#include "app_fixture.h"
#include "core/shell/getting_ready.h"
#include "core/theme/palette.h"

namespace {

using namespace core;
using namespace core::test;
using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

// Takes the place of the figures and the bar when a stage has no total to measure against. The
// dead-branch case must show neither this text nor a bar.
constexpr const char* WAITING = "Waiting for a verified chain update…";
// 139 characters: the prefix and 136 filler letters. Later views use the same shape with c or d as
// filler, so a match tells which view the drawn address was read from.
const std::string ADDRESS = "cv1" + std::string(136, 'a');

// Exact on all four channels, with no tolerance: a palette colour drawn faded or with scaled alpha
// does not match.
bool same_colour(Color a, Color b) { return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a; }

// Draws the panel alone by calling scan_wait_panel with a clock the test sets, so a wait of
// minutes costs one assignment. The last test goes through app->update instead, to cover the frame
// loop's way to the same screen.
class GettingReady : public AppScreen {
protected:
    // Both loops are bounded: 500 rounds of 10 ms, about 5 seconds each. If the work has not ended
    // by then, teardown carries on without failing the test.
    void TearDown() override {
        // A Lock job started by a test hands the session back before the
        // fixture goes.
        for (int i = 0; i < 500 && app->vault.job; ++i) {
            // No frames run during teardown, so the loop itself has to collect the result on this
            // thread; sleeping alone would leave the job pending.
            app->apply_job_result(now);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // So does a status poll the frame loop started.
        for (int i = 0; i < 500 && app->poll_in_flight; ++i) {
            app->take_status(now);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Comes last because the loops above still use app.
        AppScreen::TearDown();
    }
    // Keeps the rectangle the panel returns, which the column test measures, and hands over now,
    // so a test moves time by assigning that field before a frame.
    void body(ui::Ui&) { covered = app->scan_wait_panel(ctx(), now); }
    void frame() {
        screen().frame([&](ui::Ui& ui) { body(ui); });
    }
    // Draws a frame first so that the widget's rectangle belongs to the current state, then clicks
    // its centre with the same body. The label must match in full, surrounding spaces included. A
    // failed ASSERT here leaves this helper but not the calling test, which runs on.
    void press(std::string_view label) {
        frame();
        const auto* w = drawn().find_widget(label);
        ASSERT_NE(w, nullptr) << label;
        click(w->rect.GetCenter(), [&](ui::Ui& ui) { body(ui); });
    }
    // Builds a whole new view on each call, so nothing carries over from the one before. An
    // unreachable wallet gets no address but keeps scanned_to, which lets a test check that the
    // panel ignores that number while the wallet is busy.
    void wallet(bool reachable, std::uint64_t scanned_to, Custody custody = Custody::Legacy,
                std::string address = ADDRESS) {
        WalletView v;
        v.custody = custody;
        v.reachable = reachable;
        v.scanned_to = scanned_to;
        if (reachable) v.address = std::move(address);
        set_view(std::move(v));
    }
    // Looks for the block's heading, which is the same for both causes: a fork past the rewind
    // limit and a stalled fork. The explanation under it differs and is checked separately.
    bool dead_branch_shown() { return drawn().find_text("Stuck on a dead branch") != nullptr; }
    // The bar's fill against its track.
    float fill_fraction() {
        // The bar is recognised by its height of exactly 22 and its two colours; if several
        // rectangles fit, the last one drawn counts. No track gives -1, a track without fill gives
        // 0, so an absent bar and an empty one stay distinct. A fill 160 wide on a track of 640
        // gives 0.25.
        const ui::DrawnRect* track = nullptr;
        const ui::DrawnRect* fill = nullptr;
        for (const auto& r : drawn().rects) {
            if (r.rect.GetHeight() != 22.0f) continue;
            if (same_colour(r.fill, Palette::SURFACE)) track = &r;
            if (same_colour(r.fill, Palette::ACCENT)) fill = &r;
        }
        if (track == nullptr) return -1.0f;
        return fill == nullptr ? 0.0f : fill->rect.GetWidth() / track->rect.GetWidth();
    }

    // Read from the real clock once per test and moved on only by assignment, so the time that
    // passes while a test runs does not reach the panel.
    Clock::time_point now = Clock::now();
    ImRect covered;
};

TEST_F(GettingReady, StageLineAndItsFigures) {
    // blocks is one above tip_height, so figures such as "1,000 / 1,250 blocks" show that the
    // panel prints the height and not the count.
    node::StatusSnap base;
    base.tip_height = 1'000;
    base.blocks = 1'001;
    base.tip_hash = std::string(64, 'b');
    // One row per stage. The fraction is compared only when figures are given; without them the
    // bar must be missing altogether. The dead-branch row has to stay last, because the long text
    // after the loop is looked up in the final frame.
    const struct Case {
        const char* why;
        types::NetworkId network;
        std::optional<node::StatusSnap> status;
        bool reachable;
        std::uint64_t scanned;
        const char* label;
        std::optional<std::string> figures;  // none: the waiting text
        float fraction;
    } cases[] = {
        {"no status", DEVNET, std::nullopt, true, 0, "Starting the node", std::nullopt, 0},
        {"loading, total unknown", DEVNET,
         [&] {
             // load_total keeps its default, so there is nothing to divide by and the waiting text
             // appears although 40 blocks are already counted.
             node::StatusSnap s;
             s.loading = true;
             s.blocks = 40;
             return s;
         }(),
         true, 0, "Verifying saved blocks", std::nullopt, 0},
        {"loading", DEVNET,
         [&] {
             // While loading, the figures come from blocks and load_total: 40 / 160 = 0.25. No tip
             // height is set here.
             node::StatusSnap s;
             s.loading = true;
             s.blocks = 40;
             s.load_total = 160;
             return s;
         }(),
         true, 0, "Verifying saved blocks", "40 / 160 blocks", 0.25f},
        {"a fork being checked", types::NetworkId::Mainnet,
         [&] {
             // A reorganisation in flight picks the checking label, with the best peer's height as
             // the total: 1,000 / 1,250 = 0.8.
             node::StatusSnap s = base;
             s.live_peers = 2;
             s.reorg_in_flight = true;
             s.best_peer_height = 1'250;
             return s;
         }(),
         true, 1'000, "Checking the current chain", "1,000 / 1,250 blocks", 0.8f},
        {"catching up", types::NetworkId::Mainnet,
         [&] {
             // The total is the best peer's height, 5,000, and not the 4,000 blocks still to
             // fetch: 1,000 / 5,000 = 0.2.
             node::StatusSnap s = base;
             s.live_peers = 3;
             s.blocks_behind = 4'000;
             s.best_peer_height = 5'000;
             return s;
         }(),
         true, 1'000, "Downloading missing blocks", "1,000 / 5,000 blocks", 0.2f},
        {"devnet with no peers scans the wallet", DEVNET, base, true, 500, "Checking your wallet history",
         "500 / 1,000 blocks", 0.5f},
        {"a busy wallet reads as 0", DEVNET, base, false, 500, "Checking your wallet history", "0 / 1,000 blocks",
         0.0f},
        {"done above the total is a full bar", DEVNET, base, true, 1'200, "Checking your wallet history",
         "1,200 / 1,000 blocks", 1.0f},
        {"no peers off devnet", types::NetworkId::Testnet, base, true, 1'000, "Connecting to the network", std::nullopt,
         0},
        {"a fork beyond the rewind limit", types::NetworkId::Mainnet,
         [&] {
             // State 3 takes precedence over the connected peers and the fully scanned wallet: the
             // label says the node cannot follow the chain, and no progress is shown.
             node::StatusSnap s = base;
             s.live_peers = 4;
             s.sync.state = 3;
             s.fork_rewind = 640;
             return s;
         }(),
         true, 1'000, "This node cannot follow the network's chain", std::nullopt, 0},
    };
    // The same App goes through all rows. Network, status and view are each replaced whole before
    // the frame, so a row does not depend on the one before it.
    for (const Case& c : cases) {
        app->network = c.network;
        app->status = c.status;
        wallet(c.reachable, c.scanned);
        frame();
        EXPECT_NE(drawn().find_text(c.label), nullptr) << c.why;
        // No row sets stalled_on_fork, so the stall timer has no part here and state 3 is the sole
        // reason for the block.
        const bool dead = c.status && c.status->sync.state == 3;
        EXPECT_EQ(dead_branch_shown(), dead) << c.why;
        if (c.figures) {
            EXPECT_NE(drawn().find_text(*c.figures), nullptr) << c.why;
            EXPECT_NEAR(fill_fraction(), c.fraction, 1e-3) << c.why;
        } else {
            // Checked in both directions: the waiting text must be there for a live stage and must
            // be gone on a dead branch.
            EXPECT_EQ(drawn().find_text(WAITING) != nullptr, !dead) << c.why;
            EXPECT_EQ(fill_fraction(), -1.0f) << c.why << ": no bar";
        }
        // The peer line only with a status.
        const std::string peers = c.status ? std::to_string(c.status->live_peers) + " connected peers  ·  " +
                                                 std::string(types::fmt(c.network))
                                           : std::string();
        if (c.status) {
            EXPECT_NE(drawn().find_text(peers), nullptr) << c.why;
        } else {
            // Without a status no text may contain the phrase at all, whatever count stands before
            // it.
            for (const auto& t : drawn().texts) EXPECT_EQ(t.text.find("connected peers"), std::string::npos) << c.why;
        }
    }
    // Reads the frame left by the last row. The 640 in the text is that row's fork_rewind.
    EXPECT_NE(drawn().find_text("This copy of the chain left the network's chain 640 blocks back — past the "
                                "500-block limit a node may rewind by itself, so it will not catch up on its own. "
                                "Resync the chain file. Your seed, wallet and pending payments stay. Coins mined on "
                                "this branch do not exist on the network's chain and are gone."),
              nullptr);
}

// The count starts at the first frame that sees a stalled fork with no reorganisation running, and
// the block appears once 180 seconds have passed. The reorganisation at 201 clears it, so the new
// count starts at 202: 381 is 179 seconds in and still quiet, 382 is 180 and shows the block.
TEST_F(GettingReady, TheStallTimerRunsOnlyWhileTheForkIsStalled) {
    node::StatusSnap s;
    s.tip_height = 10;
    s.live_peers = 1;
    s.stalled_on_fork = true;
    set_status(s);
    // Steps are measured from this fixed start, since now itself is overwritten in each round.
    const Clock::time_point t0 = now;
    const struct Step {
        int at;  // seconds after t0
        bool reorg;
        bool dead;
    } steps[] = {
        {0, false, false},   {179, false, false},  // not yet
        {180, false, true},  {200, false, true},   // 180 s without a break
        {201, true, false},                        // a reorganisation restarts the count
        {202, false, false}, {381, false, false}, {382, false, true},
    };
    for (const Step& st : steps) {
        now = t0 + seconds(st.at);
        app->status->reorg_in_flight = st.reorg;
        frame();
        EXPECT_EQ(dead_branch_shown(), st.dead) << "at " << st.at << " s";
        if (st.dead) {
            EXPECT_NE(drawn().find_text("The node keeps receiving a chain it cannot switch to, so it will not catch "
                                        "up on its own. Resync the chain file. Your seed, wallet and pending payments "
                                        "stay. Coins mined only on this copy of the chain are gone."),
                      nullptr);
        }
    }
    // A fork deeper than the rewind limit needs no wait.
    app->status->stalled_on_fork = false;
    // Just one second after the last step and with the stall flag off, so the block can come from
    // the state alone and not from an elapsed wait.
    app->status->sync.state = 3;
    app->status->fork_rewind = 1'234;
    now += seconds(1);
    frame();
    EXPECT_TRUE(dead_branch_shown());
    EXPECT_FALSE(app->stall_since) << "no stalled fork: the timer is cleared";
}

// The offer stands while the tip plus 20,000 is below the target. With no peer height the target
// is 540,000: 519,999 + 20,000 = 539,999 qualifies, 520,000 does not. With a peer at 700,000 the
// target is that height, and 679,999 + 20,000 = 699,999 still falls short of it.
TEST_F(GettingReady, TheFastStartBlockForEveryState) {
    app->network = types::NetworkId::Mainnet;
    app->fast_start_offered = true;
    node::StatusSnap s;
    s.live_peers = 2;
    // texts and buttons must be drawn, while absent entries are searched for both as text and as
    // widget. The offer button's label carries two spaces on each side, which are part of the
    // match.
    const struct Case {
        const char* why;
        FastStart state;
        std::uint64_t tip, best;
        std::vector<std::string> texts;
        std::vector<std::string> buttons;
        std::vector<std::string> absent;
    } cases[] = {
        {"idle, 539,999 is below 540,000", FastStartIdle{}, 519'999, 0, {"Fast start"}, {"  Fast start  "}, {}},
        {"idle at 520,000: no offer", FastStartIdle{}, 520'000, 0, {}, {}, {"Fast start", "  Fast start  "}},
        {"idle behind a far peer", FastStartIdle{}, 679'999, 700'000, {"Fast start"}, {"  Fast start  "}, {}},
        {"looking up", FastStartLookingUp{}, 0, 0, {"Fast start: looking up the current chain file…"}, {}, {}},
        {"downloading",
         FastStartDownloading{5'500'000, 12'000'000},
         0,
         0,
         {"Fast start: downloading the chain", "5 / 12 MB"},
         {"Stop download"},
         {}},
        {"checking",
         FastStartChecking{3'000, 9'000},
         0,
         0,
         {"Fast start: checking the downloaded blocks", "3,000 / 9,000 blocks"},
         {},
         {}},
        {"finished, offer gone",
         FastStartFinished{1'234'567},
         800'000,
         0,
         {"Fast start finished: 1,234,567 blocks checked and loaded. The newest blocks now come from the network."},
         {},
         {}},
        {"failed with the offer standing",
         FastStartFailed{"release server unreachable"},
         0,
         0,
         {"Fast start did not finish: release server unreachable",
          "Nothing was changed. The wallet keeps syncing from the network."},
         {"Try again"},
         {}},
        {"failed without the offer",
         FastStartFailed{"release server unreachable"},
         600'000,
         0,
         {"Fast start did not finish: release server unreachable"},
         {},
         {"Try again"}},
    };
    for (const Case& c : cases) {
        s.tip_height = c.tip;
        s.best_peer_height = c.best;
        set_status(s);
        {
            // The state is shared with the download worker, so it is written under its mutex. The
            // inner block releases the lock before the frame that draws from the same state.
            const std::lock_guard<std::mutex> g(app->fast_start->mu);
            app->fast_start->state = c.state;
        }
        frame();
        // Megabytes are cut to whole numbers: 5,500,000 of 12,000,000 bytes read "5 / 12 MB".
        for (const auto& t : c.texts) EXPECT_NE(drawn().find_text(t), nullptr) << c.why << ": " << t;
        for (const auto& b : c.buttons) EXPECT_NE(drawn().find_widget(b), nullptr) << c.why << ": " << b;
        // The last row shows that a failure keeps its message at a tip of 600,000, where the offer
        // no longer stands, but loses the retry button.
        for (const auto& a : c.absent) {
            EXPECT_EQ(drawn().find_text(a), nullptr) << c.why << ": " << a;
            EXPECT_EQ(drawn().find_widget(a), nullptr) << c.why << ": " << a;
        }
    }

    // The downloading state's button stops the worker; the offer's button
    // without a node is refused with a toast.
    {
        const std::lock_guard<std::mutex> g(app->fast_start->mu);
        app->fast_start->state = FastStartDownloading{1, 2};
    }
    press("Stop download");
    // The test starts no worker, so the cancel flag is the effect to look for.
    EXPECT_TRUE(app->fast_start_cancel->load());
    {
        const std::lock_guard<std::mutex> g(app->fast_start->mu);
        app->fast_start->state = FastStartIdle{};
    }
    // The last row left the tip at 600,000, where there is no offer; height 0 brings the button
    // back.
    s.tip_height = 0;
    set_status(s);
    press("  Fast start  ");
    // Exactly one toast also means that neither the rows above nor the stop button put one up. The
    // ASSERT keeps the index below within range.
    ASSERT_EQ(app->toasts.items.size(), 1u);
    EXPECT_EQ(app->toasts.items[0].text, "Node is not running");
}

// Walks the four combinations of the two flags. The button needs the offer and a node that has
// finished loading, so it appears in just one of them.
TEST_F(GettingReady, NoFastStartOffWhatTheNodeAllows) {
    node::StatusSnap s;
    s.live_peers = 2;
    for (bool offered : {false, true}) {
        for (bool loading : {false, true}) {
            app->fast_start_offered = offered;
            s.loading = loading;
            set_status(s);
            frame();
            EXPECT_EQ(drawn().find_widget("  Fast start  ") != nullptr, offered && !loading)
                << "offered " << offered << ", loading " << loading;
        }
    }
    // fast_start_offered is still true from the last round, so the flag alone must not bring the
    // button up without a status.
    app->status.reset();
    frame();
    EXPECT_EQ(drawn().find_widget("  Fast start  "), nullptr) << "no status, no offer";
}

// Follows the cached address through its life: filled from the first readable view, kept while
// later views differ, dropped on locking, and filled afresh after unlocking.
TEST_F(GettingReady, TheAddressIsCachedWhileTheWalletIsReadable) {
    wallet(true, 0, Custody::Legacy);
    frame();
    EXPECT_NE(drawn().find_text("Your address"), nullptr);
    EXPECT_NE(drawn().find_text(ADDRESS), nullptr);
    press("Copy");
    EXPECT_EQ(ImGui::GetClipboardText(), ADDRESS);
    ASSERT_EQ(app->toasts.items.size(), 1u);
    EXPECT_EQ(app->toasts.items[0].text, "Address copied");
    EXPECT_TRUE(same_colour(app->toasts.items[0].colour, Palette::SUCCESS));

    // Read once: a later view does not change what is shown.
    wallet(true, 0, Custody::Legacy, "cv1" + std::string(136, 'c'));
    // The view now holds the address with c as filler, yet the one with a is still drawn, so the
    // text comes from the cache.
    frame();
    EXPECT_NE(drawn().find_text(ADDRESS), nullptr);

    // Locked: gone, and the cache with it.
    wallet(false, 0, Custody::Locked);
    frame();
    EXPECT_EQ(drawn().find_text("Your address"), nullptr);
    // Were the cache to survive the lock, the old address would come back after the next unlock
    // instead of being read again.
    EXPECT_FALSE(app->ready_address);

    // Unlocked while a job still holds the wallet: nothing to show yet.
    wallet(false, 0, Custody::Unlocked);
    frame();
    EXPECT_EQ(drawn().find_text("Your address"), nullptr);
    // A third filler letter shows that the address was read from this view and not restored from
    // before the lock.
    wallet(true, 0, Custody::Unlocked, "cv1" + std::string(136, 'd'));
    frame();
    EXPECT_NE(drawn().find_text("cv1" + std::string(136, 'd')), nullptr);
}

TEST_F(GettingReady, LockWalletAndConnectionDetails) {
    wallet(true, 0, Custody::Legacy);
    frame();
    EXPECT_EQ(drawn().find_widget("Lock wallet"), nullptr) << "a plaintext wallet has nothing to lock";

    // A scan holding scan_lock greys out "Connection details".
    app->scan_held->store(true);
    // The greyed button is still a widget with a rectangle, so press finds and clicks it; what
    // matters is that the click changes neither the page nor the dismissed flag.
    press("Connection details");
    const auto* label = drawn().find_text("Connection details");
    ASSERT_NE(label, nullptr);
    EXPECT_TRUE(same_colour(label->colour, Palette::DISABLED));
    EXPECT_FALSE(app->ready_dismissed);
    EXPECT_EQ(app->page, Page::Dashboard);
    app->scan_held->store(false);
    press("Connection details");
    // Dismissing the screen and being ready are separate flags: this button sets the first and
    // opens the network page, while the second stays false.
    EXPECT_TRUE(app->ready_dismissed);
    EXPECT_EQ(app->page, Page::Network);
    EXPECT_FALSE(app->ready) << "leaving early is not being ready";

    wallet(true, 0, Custody::Unlocked);
    press("Lock wallet");
    // The job may still be running when the test ends; TearDown collects it.
    EXPECT_TRUE(app->vault.busy) << "the Lock job runs";
    EXPECT_TRUE(app->vault.job);
}

TEST_F(GettingReady, ThePanelRepaintsClearsRevealsAndCentresItsColumn) {
    // All three flags are raised at once, and a single frame of the panel must clear each of them.
    app->recovery_reveal.words = app->recovery_reveal.seed = app->recovery_reveal.view_key = true;
    frame();
    EXPECT_FALSE(app->recovery_reveal.words || app->recovery_reveal.seed || app->recovery_reveal.view_key);
    ASSERT_TRUE(screen().wants_repaint());
    // The panel must ask for its next frame within a tenth of a second, so figures and timer move
    // without any input. The 1e-9 allows for floating-point rounding.
    EXPECT_LE(ctx().repaint_at - screen().now(), 0.1 + 1e-9);
    // 1280 wide: the 640 column in the middle, below min(0.12 × 772, 100).
    EXPECT_NEAR(covered.GetCenter().x, 640.0f, 0.5f);
    EXPECT_NEAR(covered.GetWidth(), 640.0f, 0.5f);
    // 0.12 × 772 = 92.64 stays below the cap of 100, so the column starts at 24 + 92.64 = 116.64.
    EXPECT_NEAR(covered.Min.y, 24.0f + 0.12f * 772.0f, 0.5f);
    // Narrow and tall, to reach both limits: 600 less two margins of 24 leaves 552, and 0.12 ×
    // 1,352 = 162.24 is capped at 100, giving 24 + 100 = 124.
    screen().set_screen(ImVec2(600, 1400));
    frame();
    EXPECT_NEAR(covered.GetWidth(), 552.0f, 0.5f) << "narrower windows: the whole width inside the margins";
    EXPECT_NEAR(covered.Min.y, 124.0f, 0.5f) << "the gap stops at 100";
}

TEST_F(GettingReady, TheFrameLoopDrawsItUntilTheWalletCaughtUp) {
    app->onboarding.reset();
    // Scanned to 3 with the tip at 9, so the wallet stays behind and the screen stays up for both
    // frames.
    wallet(true, 3, Custody::Legacy);
    node::StatusSnap s;
    s.tip_height = 9;
    s.tip_hash = std::string(64, 'e');
    s.stalled_on_fork = true;
    set_status(s);
    // The status is set on the node too, because a poll that finishes between the frames would
    // otherwise replace the one set on the app.
    node.set_status(s);  // what the frame loop's polls bring back
    const Clock::time_point t0 = now;
    for (int at : {0, 180}) {
        // The time travels in FrameInput, not through the fixture's now. The first frame starts
        // the stall count and the second, 180 seconds later, completes it.
        screen().frame([&](ui::Ui&) { app->update(ctx(), FrameInput{t0 + seconds(at), true, false}); });
        EXPECT_EQ(app->shown, Shown::GettingReady);
        EXPECT_NE(drawn().find_text("Your wallet is catching up"), nullptr);
        EXPECT_EQ(dead_branch_shown(), at == 180) << "the frame's own clock runs the stall timer";
    }
}

}  // namespace
