// The Receive page in the harness: the address card with its QR code and
// both copy paths, the placeholder texts of a wallet that cannot be read
// (never encoded or copyable), the scan-status figures with the
// catching-up rule, and the two-column break.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "app_fixture.h"
#include "core/pages/receive.h"
#include "core/shell/router.h"
#include "core/theme/palette.h"
#include "core/widgets/format.h"

namespace core::test {
namespace {

// Draws the Receive page frame by frame in the test harness and checks the recorded texts,
// widgets, rectangles and clipboard. Most tests hand the App a made-up wallet view and node
// status; the last page tests build the App again over real wallet files, to see the page follow
// the session's custody. Every press uses positions from the last drawn frame, so a test draws
// before it clicks. The catching-up rule is also called directly, at the ends of its integer
// range.
const std::string ADDRESS = "cv1" + std::string(136, 'a');
constexpr Color WARNING = Color::hex(0xFFC85C);

// Only the number of outputs matters to these tests, so the entries stay default-made.
WalletView readable(std::uint64_t scanned, std::size_t outputs) {
    WalletView v;
    v.custody = Custody::Legacy;
    v.reachable = true;
    v.address = ADDRESS;
    v.scanned_to = scanned;
    v.outputs.resize(outputs);
    return v;
}

class ReceivePage : public AppScreen {
protected:
    void draw() { screen().frame(body); }
    void press(std::string_view widget) {
        // The widget is looked up in the frame drawn last. The assertion leaves only this helper,
        // so a test goes on after a miss and its own checks fail as well.
        const ui::WidgetInfo* w = drawn().find_widget(widget);
        ASSERT_TRUE(w) << widget;
        click(w->rect.GetCenter(), body);
    }
    bool qr_drawn() {
        // The QR code is recognised by its backing: a pure white rectangle with a corner radius of
        // 18. A change to that look in the page has to be made here too, or the checks that no
        // code is drawn would pass without meaning anything.
        for (const ui::DrawnRect& r : drawn().rects)
            if (r.fill == Color::rgb(255, 255, 255) && r.rounding == 18.0f) return true;
        return false;
    }
    // The App again, over what the data directory now holds.
    void rebuild() {
        AppEnv env;
        env.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
        env.hardware_threads = 4;
        app = App::construct(ctx(), data.lock, DEVNET, env);
    }
    std::string clipboard() {
        // ImGui may return null, and a std::string must not be made from a null pointer.
        const char* t = ImGui::GetClipboardText();
        return t == nullptr ? "" : t;
    }

    float width = 1200.0f;
    // width is read each time the body runs, so a test can change it between two draws.
    std::function<void(ui::Ui&)> body = [this](ui::Ui& ui) {
        ui.set_width(width);
        views::receive(*app, ctx(), ui);
    };
};

TEST_F(ReceivePage, BothCopyPathsPutTheAddressOnTheClipboardAndToast) {
    set_view(readable(10, 1));
    draw();
    EXPECT_TRUE(qr_drawn());
    EXPECT_TRUE(drawn().find_text("Scan to receive CORVA"));
    for (const char* widget : {"Copy address", "Copy"}) {
        // Both are emptied for each path, so the second button cannot pass on what the first one
        // left behind.
        ImGui::SetClipboardText("");
        app->toasts.items.clear();
        press(widget);
        EXPECT_EQ(clipboard(), ADDRESS) << widget;
        ASSERT_EQ(app->toasts.items.size(), 1U) << widget;
        EXPECT_EQ(app->toasts.items.back().text, "Address copied");
        EXPECT_EQ(app->toasts.items.back().colour, Palette::SUCCESS);
    }
}

// A wallet that cannot be read says why, and its text is neither encoded
// nor copyable: a payer could otherwise scan or paste "(no wallet)".
TEST_F(ReceivePage, UnreadableWalletShowsWhyWithNothingToCopy) {
    struct Case {
        Custody custody;
        std::string failure;
        std::string shown;
    };
    const Case cases[] = {
        {Custody::None, "", "Wallet is busy"},
        {Custody::Uncommitted, "", "Wallet is locked"},
        {Custody::Locked, "", "Wallet is locked"},
        {Custody::Failed, "Vault commit outcome is uncertain", "Vault commit outcome is uncertain"},
    };
    for (const Case& c : cases) {
        WalletView v;
        v.custody = c.custody;
        v.unavailable = c.failure;
        v.scanned_to = 500;  // stale figures of an unreadable wallet are not shown
        v.outputs.resize(3);
        set_view(v);
        set_status(node::StatusSnap{});
        // The tip must not be 0 here: it would be drawn as a third "0" and upset the count of two
        // at the end of the loop.
        app->status->tip_height = 1000;
        ImGui::SetClipboardText("before");
        app->toasts.items.clear();
        draw();
        EXPECT_TRUE(drawn().find_text(c.shown)) << c.shown;
        EXPECT_FALSE(drawn().find_text(NO_WALLET_TEXT));
        EXPECT_FALSE(qr_drawn()) << c.shown;
        EXPECT_FALSE(drawn().find_text("Scan to receive CORVA"));
        EXPECT_FALSE(drawn().find_widget("Copy")) << c.shown;
        // The button keeps its place in the disabled colour, and the press below lands on it.
        // "before" still on the clipboard shows that the click did nothing.
        ASSERT_TRUE(drawn().find_text("Copy address"));
        EXPECT_EQ(drawn().find_text("Copy address")->colour, Palette::DISABLED);
        press("Copy address");
        EXPECT_EQ(clipboard(), "before") << c.shown;
        EXPECT_TRUE(app->toasts.items.empty()) << c.shown;
        EXPECT_EQ(drawn().count_text("0"), 2U) << c.shown;  // scanned to and outputs found
    }
}

TEST_F(ReceivePage, ScanStatusAgainstTheTip) {
    struct Case {
        std::optional<std::uint64_t> tip;  // none: no status yet
        std::uint64_t scanned;
        std::string scanned_text;
        bool behind;
    };
    // A lag of two blocks still counts as level: 1000 - 998 = 2 is not behind, 1000 - 997 = 3 is.
    // Without a status the tip shows as 0, and a wallet at 40 is then ahead of it and not behind.
    const Case cases[] = {
        {1000, 998, "998", false},         {1000, 997, "997", true}, {std::nullopt, 40, "40", false},
        {1'234'567, 1'234, "1,234", true}, {2, 0, "0", false},
    };
    const std::string level = "The wallet is level with the chain. A payment shows up as soon as it is in a block.";
    const std::string reading =
        "The wallet is still reading older blocks. A payment that has already arrived will appear once the scan "
        "catches up — nothing is lost.";
    for (const Case& c : cases) {
        // 1,001 outputs also test the thousands separator, and the figure differs from every tip
        // and scan height in the table.
        set_view(readable(c.scanned, 1'001));
        app->status.reset();
        if (c.tip) {
            set_status(node::StatusSnap{});
            app->status->tip_height = *c.tip;
        }
        draw();
        const std::string tip_text = c.tip ? widgets::format_int(*c.tip) : "0";
        EXPECT_TRUE(drawn().find_text(tip_text)) << tip_text;
        EXPECT_TRUE(drawn().find_text("1,001"));
        const ui::DrawnText* scanned = drawn().find_text(c.scanned_text);
        // Fatal, because the colour is read through this pointer next.
        ASSERT_TRUE(scanned) << c.scanned_text;
        EXPECT_EQ(scanned->colour, c.behind ? WARNING : Palette::SUCCESS) << c.scanned_text;
        EXPECT_TRUE(drawn().find_text(c.behind ? reading : level)) << c.scanned_text;
        EXPECT_FALSE(drawn().find_text(c.behind ? level : reading)) << c.scanned_text;
    }
}

TEST_F(ReceivePage, CardsStandSideBySideFromTheBreakWidth) {
    set_view(readable(0, 0));
    for (const float w : {783.0f, 784.0f}) {
        width = w;
        draw();
        const ui::DrawnText* address = drawn().find_text("Your address");
        const ui::DrawnText* status = drawn().find_text("Receiving status");
        ASSERT_TRUE(address && status);
        // The status title has to start more than a third of the width to the right of the address
        // title, about 261 at a width of 784. Stacked cards fail that and must instead stand one
        // below the other.
        const bool side_by_side = status->pos.x > address->pos.x + w / 3;
        EXPECT_EQ(side_by_side, w >= views::RECEIVE_TWO_COLUMNS_FROM) << w;
        if (!side_by_side) {
            EXPECT_GT(status->pos.y, address->pos.y);
        }
    }
}

// A real session: a plaintext wallet's address and outputs, then the
// session taken out by a job (busy) and a committed Vault not unlocked.
TEST_F(ReceivePage, RealSessionsThroughTheirCustody) {
    // The App from SetUp goes first, then the wallet is written, then a new App reads it; the
    // order matters because the session comes from the files on disk.
    app.reset();
    data.legacy(2);
    rebuild();
    draw();
    const std::string address = views::receive_address(*app->view()).text;
    EXPECT_TRUE(std::regex_match(address, std::regex("^cv1[0-9a-f]{136}$"))) << address;
    EXPECT_TRUE(qr_drawn());
    EXPECT_TRUE(drawn().find_text("2"));  // outputs found
    press("Copy address");
    EXPECT_EQ(clipboard(), address);

    // take moves the session out of the App, as a job would, and the page reads as busy until
    // put_back returns it.
    WalletState taken = app->wallet->take();
    draw();
    EXPECT_TRUE(drawn().find_text("Wallet is busy"));
    EXPECT_FALSE(qr_drawn());
    app->wallet->put_back(std::move(taken));
    draw();
    EXPECT_TRUE(qr_drawn());
}

TEST_F(ReceivePage, LockedVaultOffersNoAddress) {
    app.reset();
    data.vault();
    rebuild();
    // Fatal, so that the texts below are checked against a locked Vault and not some other
    // unreadable state.
    ASSERT_EQ(app->view()->custody, Custody::Locked);
    draw();
    EXPECT_TRUE(drawn().find_text("Wallet is locked"));
    EXPECT_FALSE(qr_drawn());
    EXPECT_FALSE(drawn().find_widget("Copy"));
}

TEST(ReceiveRules, CatchingUpNeverWraps) {
    // Adding the allowance of two to the scanned height would wrap here: UINT64_MAX + 2 becomes 1,
    // which is below 1000 and would read as behind.
    EXPECT_FALSE(views::scan_catching_up(UINT64_MAX, 1000));
    // Taking the two from the tip would wrap the other way, since 0 - 2 is a huge unsigned number.
    EXPECT_FALSE(views::scan_catching_up(0, 0));
    EXPECT_FALSE(views::scan_catching_up(0, 2));
    EXPECT_TRUE(views::scan_catching_up(0, 3));
    // A lag of three still counts at the very top of the range.
    EXPECT_TRUE(views::scan_catching_up(UINT64_MAX - 3, UINT64_MAX));
}

}  // namespace
}  // namespace core::test
