// The Send page in the harness: the recipient field's addresses, requests
// and web links, the amount field with MAX and the balance rule, the ready
// flag's hints, the review window and its slide, and the send step's
// refusals (which leave the window open).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_fixture.h"
#include "core/app/app.h"
#include "core/pages/send.h"
#include "core/shell/router.h"
#include "core/theme/palette.h"
#include "crypto/keys.h"
#include "wallet/payment_request.h"

namespace core::test {
namespace {

using views::RecipientCheck;
// Amounts are counted in darks, and one CORVA is 100,000,000 of them, which gives the eight
// decimals. An amount of 1.5 is 150,000,000 darks.
constexpr std::uint64_t CORVA = 100'000'000;
// Expected in two places, so it is written once: as the message under the amount field, and as the
// toast when a slide reaches the send step with such an amount.
const std::string TOO_MANY_DECIMALS =
    "CORVA has 8 decimal places and this has more. The extra would have to be dropped, and dropping part of an "
    "amount quietly is not something this wallet does.";

// The number becomes the first byte of an otherwise zero seed, so the same number gives the same
// address on every run and the tests can name a payee by a small integer.
crypto::Address address_of(std::uint8_t n) {
    std::array<std::uint8_t, 32> seed{};
    seed[0] = n;
    return crypto::WalletKeys::from_seed(seed).address();
}
// Number 1 is the wallet's own address in this suite and number 2 the payee. Both are built during
// static initialisation, before any test body runs.
const std::string OWN = address_of(1).encode();
const std::string OTHER = address_of(2).encode();

// The first three characters stay as they are and only the rest is raised. The cast to unsigned
// char is needed because toupper is undefined for negative char values.
std::string upper_hex(std::string a) {
    for (std::size_t i = 3; i < a.size(); ++i) a[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(a[i])));
    return a;
}

// A readable wallet with `darks` spendable in one output.
WalletView holding(std::uint64_t darks) {
    WalletView v;
    v.custody = Custody::Legacy;
    v.reachable = true;
    // The own-address refusal compares the recipient with this address, so the view has to carry
    // OWN for the "own" cases on the page to trigger.
    v.address = OWN;
    v.scanned_to = 10;
    ViewOutput o;
    o.value = darks;
    o.height = 1;
    v.outputs.push_back(o);
    return v;
}

// Draws the Send page over a wallet holding 10 CORVA. The helpers look things up in the last frame
// drawn, so a test that changes the app's state directly has to call draw() before it asks what is
// shown or presses a widget.
class SendPage : public AppScreen {
protected:
    void SetUp() override {
        AppScreen::SetUp();
        // A fatal failure in the base SetUp returns only from that function, so it has to be
        // checked here before the view is set on an app that may not exist.
        if (HasFatalFailure()) return;
        set_view(holding(10 * CORVA));
    }
    // Runs even when SetUp failed, hence the null check. The handle is dropped before the base
    // class takes the rest of the app down.
    void TearDown() override {
        if (app) app->node.reset();  // a handle without a running node is not stopped
        AppScreen::TearDown();
    }
    void draw() { screen().frame(body); }
    bool shows(std::string_view text) { return drawn().find_text(text) != nullptr; }
    const ui::DrawnText* text(std::string_view t) { return drawn().find_text(t); }
    // Finds the widget by its label in the last frame and clicks its centre. A missing widget ends
    // this helper only. The calling test goes on, and its next expectations may fail as well.
    void press(std::string_view widget) {
        const ui::WidgetInfo* w = drawn().find_widget(widget);
        ASSERT_TRUE(w) << widget;
        click(w->rect.GetCenter(), body);
    }
    // Drags the knob from its rest to `share` of its travel and lets go.
    void slide(float share) {
        // Tests often set send_hold directly, so a frame is drawn first to bring up the review
        // window with the knob in it.
        draw();
        const ui::WidgetInfo* knob = drawn().find_widget(views::SLIDE_LABEL);
        ASSERT_TRUE(knob);
        // The knob cannot cross the full width of the track. Its travel is the width less one
        // track height, and `share` is a fraction of that, which is how 0.95 and 0.85 fall on
        // either side of the 90 % threshold.
        const float travel = track_width() - views::SLIDE_TRACK_H;
        const ImVec2 start = knob->rect.GetCenter();
        // Hover, press, each move and release get a frame of their own, so the knob sees them as
        // separate events in that order. Merging them could lose the press or the drag.
        screen().pointer(start);
        draw();
        screen().press();
        draw();
        // A few steps, as a hand would move.
        for (int i = 1; i <= 4; ++i) {
            // Each position is computed from the start point and not from the previous step. A
            // share of 0.95 passes through 0.2375, 0.475 and 0.7125 of the travel before it
            // arrives.
            screen().pointer(ImVec2(start.x + travel * share * static_cast<float>(i) / 4.0f, start.y));
            draw();
        }
        // Whether the payment is sent is decided in the frame that sees the release, so that frame
        // is drawn before the helper returns.
        screen().release();
        draw();
    }
    // The track is recognised by its corner rounding together with its height. ADD_FAILURE is used
    // because the fatal assertions cannot return from a function with a result. The zero returned
    // then makes the travel negative.
    float track_width() {
        for (const ui::DrawnRect& r : drawn().rects)
            if (r.rounding == 28.0f && r.rect.GetHeight() == views::SLIDE_TRACK_H) return r.rect.GetWidth();
        ADD_FAILURE() << "no track";
        return 0.0f;
    }
    // Copies the texts in order, so a test can compare the whole list and notice an extra toast as
    // well as a missing one.
    std::vector<std::string> toasts() const {
        std::vector<std::string> out;
        for (const auto& t : app->toasts.items) out.push_back(t.text);
        return out;
    }
    // A form that passes every check: 1.5 CORVA and the fee fit the 10 CORVA set in SetUp. The
    // memo is spaces only, which the review is expected to leave out.
    void ready_form() {
        app->send_recipient = OTHER;
        app->send_amount = "1.5";
        app->send_memo = "  ";
    }

    // Reads app and ctx() when a frame is drawn, not when the fixture is constructed, so it can be
    // a member initialiser. The fixed width keeps the layout the same for every test.
    std::function<void(ui::Ui&)> body = [this](ui::Ui& ui) {
        ui.set_width(720.0f);
        views::send(*app, ctx(), ui);
    };
};

// An address gives Valid or Invalid. Blank text and payment requests give Nothing, because neither
// is a faulty address and a request is handled by its own card on the page.
TEST(SendChecks, RecipientOutcomes) {
    std::string typo = OTHER;
    // Replaces one character with a different hex digit, so the text keeps its length and alphabet
    // and fails on the checksum instead of being malformed.
    typo[20] = typo[20] == 'a' ? 'b' : 'a';
    const struct {
        const char* name;
        std::string text;
        RecipientCheck::Kind kind;
        std::string message;
    } cases[] = {
        {"empty", "", RecipientCheck::Kind::Nothing, ""},
        {"spaces", "  \t ", RecipientCheck::Kind::Nothing, ""},
        {"own", OWN, RecipientCheck::Kind::Invalid, "This is your own address"},
        {"own with spaces", "  " + OWN + "\n", RecipientCheck::Kind::Invalid, "This is your own address"},
        // Byte for byte: the job compares the keys and refuses it.
        {"own in capitals", upper_hex(OWN), RecipientCheck::Kind::Valid, ""},
        {"another", OTHER, RecipientCheck::Kind::Valid, ""},
        {"checksum typo", typo, RecipientCheck::Kind::Invalid, "address checksum mismatch — check for a typo"},
        {"not an address", "hello", RecipientCheck::Kind::Invalid, "malformed address"},
        {"request", "corvantis:" + OTHER + "?network=devnet", RecipientCheck::Kind::Nothing, ""},
        {"request in capitals", "CORVANTIS:" + OTHER, RecipientCheck::Kind::Nothing, ""},
        // A web link whose prefix differs in case is no request, and no address either.
        {"link in capitals", "HTTPS://WALLET.CORVANTIS.EXAMPLE/#pay=x", RecipientCheck::Kind::Invalid,
         "malformed address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RecipientCheck r = views::check_recipient(c.text, OWN);
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(r.message, c.message);
        // The decoded address is present exactly when the kind is Valid, so callers can go by
        // either.
        EXPECT_EQ(r.address.has_value(), c.kind == RecipientCheck::Kind::Valid);
    }
}

// The flag turns on thousands grouping, and the eight decimals are always written out.
// 123,400,100,000 darks is 1234.001 CORVA. The largest 64-bit value checks that nothing overflows
// or is rounded on the way.
TEST(SendChecks, AmountForms) {
    EXPECT_EQ(views::amount_text(123'400'100'000, true), "1,234.00100000");
    EXPECT_EQ(views::amount_text(123'400'100'000, false), "1234.00100000");
    EXPECT_EQ(views::amount_text(0, true), "0.00000000");
    EXPECT_EQ(views::amount_text(std::numeric_limits<std::uint64_t>::max(), true), "184,467,440,737.09551615");
}

// The arguments are the deadline and the current time, in seconds. A deadline equal to now already
// counts as passed. 90,061 seconds is 25 hours (90,000), one minute and one second.
TEST(SendChecks, Deadlines) {
    EXPECT_EQ(views::deadline_text(1000, 1000), "Deadline passed · late payments still count");
    EXPECT_EQ(views::deadline_text(1000, 1001), "Deadline passed · late payments still count");
    // Hours are not capped at a day.
    EXPECT_EQ(views::deadline_text(1000 + 90'061, 1000), "Deadline in 25h 1m 1s · payee policy");
}

// The rule of the slide without any drawing. Dragging adds the movement and clamps it to 0 and the
// end: 290 + 25 stops at 300, and 5 - 25 stops at 0. A release puts the offset back to 0 whether
// it sends or not. When disabled, neither a release nor a key has any effect and the offset stays
// at 270.
TEST(SendChecks, SlideSteps) {
    // With a travel of 300 the 90 % threshold lies at 270, and 267 is the 89 % case just below it.
    const float max = 300.0f;
    const struct {
        const char* name;
        float offset;
        views::SlideFrame in;
        float offset_after;
        bool send;
    } cases[] = {
        {"dragging", 10.0f, {true, true, false, false, 25.0f}, 35.0f, false},
        {"dragging past the end", 290.0f, {true, true, false, false, 25.0f}, 300.0f, false},
        {"dragging before the start", 5.0f, {true, true, false, false, -25.0f}, 0.0f, false},
        {"released at 89 %", 267.0f, {true, false, true, false, 0.0f}, 0.0f, false},
        {"released at 90 %", 270.0f, {true, false, true, false, 0.0f}, 0.0f, true},
        {"released at the end", 300.0f, {true, false, true, false, 0.0f}, 0.0f, true},
        {"Enter or Space with focus", 0.0f, {true, false, false, true, 0.0f}, 0.0f, true},
        {"disabled", 270.0f, {false, false, true, true, 0.0f}, 270.0f, false},
        {"idle", 0.0f, {true, false, false, false, 0.0f}, 0.0f, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const views::SlideStep s = views::slide_step(c.offset, max, c.in);
        EXPECT_EQ(s.offset, c.offset_after);
        EXPECT_EQ(s.send, c.send);
    }
}

TEST_F(SendPage, RecipientLinesAndTheirColours) {
    // The typo keeps the first 138 characters and ends in a different digit, so the checksum is
    // what fails. It has to stay the last case, since the check after the loop relies on it still
    // being in the field.
    const struct {
        const char* name;
        std::string text;
        std::string line;
        Color colour;
    } cases[] = {
        {"empty", "", "Paste an address, corvantis: request or HTTPS payment link.", Palette::MUTED},
        {"own", OWN, "This is your own address", Palette::DANGER},
        {"another", OTHER, "Valid address · " + address_of(2).short_form(), Palette::SUCCESS},
        {"typo", OTHER.substr(0, 138) + (OTHER.back() == '0' ? "1" : "0"),
         "address checksum mismatch — check for a typo", Palette::DANGER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app->send_recipient = c.text;
        draw();
        const ui::DrawnText* line = text(c.line);
        ASSERT_TRUE(line);
        EXPECT_EQ(line->colour, c.colour);
    }
    EXPECT_TRUE(shows("Enter a valid recipient address to continue.")) << "the typo leaves the form not ready";
}

// Every refused case has a single fault, so its message can come from one rule only. `%41` is an
// escaped "A", a letter that needs no escape. The last two cases must stay usable: the scheme is
// matched in any letter case, and a memo given once may be empty.
TEST_F(SendPage, RequestsAndTheirRefusals) {
    const std::string uri = "corvantis:" + OTHER;
    const struct {
        const char* name;
        std::string text;
        std::string shown;  // a refusal in DANGER, or empty for a usable request
    } cases[] = {
        {"leading zero", uri + "?network=devnet&amount=007",
         "The amount must be a whole number of darks, with no sign, decimal point or spaces."},
        {"no network", uri + "?amount=5",
         "This request does not say which network it is for. A Corvantis address looks the same on every network, "
         "so without that it is impossible to tell real coins from test coins. Ask for a new request."},
        {"unknown network", uri + "?network=moon", "This request names a network this wallet does not know: moon."},
        {"twice", uri + "?network=devnet&memo=a&memo=b",
         "This request gives `memo` more than once, so what it asks for is ambiguous."},
        {"unknown key", uri + "?network=devnet&tip=1",
         "This request contains `tip`, which this wallet does not understand. It may be asking for something newer "
         "than this version can honour, so nothing has been prepared. Update the wallet, or ask the payee for a "
         "plain request."},
        {"escaped letter", uri + "?network=devnet&memo=%41",
         "This request contains characters that cannot be decoded."},
        {"bad address", "corvantis:cv1nothing?network=devnet",
         "The address in this request is not a valid Corvantis address."},
        {"too large", uri + "?network=devnet&amount=9000000000000000001",
         "The amount is larger than every coin that will ever exist."},
        {"capital scheme", "CORVANTIS:" + OTHER + "?network=devnet&amount=5", ""},
        {"empty memo counts once", uri + "?network=devnet&memo=&amount=5", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app->send_recipient = c.text;
        draw();
        // The card is drawn for refused requests too. What a refusal takes away is the button that
        // would fill the form.
        EXPECT_TRUE(shows("Payment request"));
        if (c.shown.empty()) {
            EXPECT_TRUE(drawn().find_widget("Use this request"));
        } else {
            const ui::DrawnText* t = text(c.shown);
            ASSERT_TRUE(t);
            EXPECT_EQ(t->colour, Palette::DANGER);
            EXPECT_FALSE(drawn().find_widget("Use this request"));
        }
    }
}

// The request itself is well formed, so its rows are listed, with 250,000,000 darks shown as
// 2.50000000. The button is missing solely because the network differs from the wallet's.
TEST_F(SendPage, AnotherNetworksRequestShowsItsRowsAndNoButton) {
    app->send_recipient = "corvantis:" + OTHER + "?network=testnet&amount=250000000&memo=tea&id=inv-7";
    draw();
    EXPECT_TRUE(shows(OTHER));
    EXPECT_TRUE(shows("2.50000000 CORVA"));
    EXPECT_TRUE(shows("tea"));
    EXPECT_TRUE(shows("inv-7"));
    EXPECT_TRUE(shows("testnet"));
    EXPECT_TRUE(
        shows("This request is for testnet and this wallet is on devnet. Paying it here would send the wrong "
              "kind of coin to an address that would accept it."));
    EXPECT_FALSE(drawn().find_widget("Use this request"));
}

TEST_F(SendPage, UseThisRequestFillsTheFormAndKeepsWhatItDoesNotName) {
    app->send_memo = "kept";
    // This request names an amount and an id but no memo, so the memo already typed has to
    // survive. 123,450,000,000 darks becomes 1234.50000000.
    app->send_recipient = "corvantis:" + OTHER + "?network=devnet&amount=123450000000&id=ref";
    draw();
    EXPECT_TRUE(shows("Fills in the address and amount below. Nothing is sent yet."));
    press("Use this request");
    EXPECT_EQ(app->send_recipient, OTHER);
    EXPECT_EQ(app->send_amount, "1234.50000000") << "no grouping in an input";
    EXPECT_EQ(app->send_memo, "kept");
    // The recipient is now a plain address, so the next frame replaces the request card with the
    // ordinary address line.
    draw();
    EXPECT_FALSE(shows("Payment request"));
    EXPECT_TRUE(shows("Valid address · " + address_of(2).short_form()));

    // Zero is a request's to give, and the amount field's to refuse.
    app->send_recipient = "corvantis:" + OTHER + "?network=devnet&amount=0&memo=tea";
    draw();
    press("Use this request");
    EXPECT_EQ(app->send_amount, "0.00000000");
    EXPECT_EQ(app->send_memo, "tea");
    draw();
    EXPECT_TRUE(shows("Enter an amount greater than zero."));
}

TEST_F(SendPage, WebLinksAtAndOverTheirLimit) {
    // Empty query pieces are skipped: "&" pads the request inside the link
    // to its 2,048-byte limit.
    std::string base = "corvantis:" + OTHER + "?network=devnet";
    // Pads to exactly the limit. This relies on the request being shorter than that, since resize
    // would otherwise cut it.
    base.resize(wallet::MAX_REQUEST_URI_BYTES, '&');
    // Encoding makes the link longer than the request it carries, as ":" alone becomes "%3A". A
    // request of exactly 2,048 bytes still passes, so that limit applies to the decoded request
    // and the link has a separate one.
    const auto link = [](const std::string& uri) {
        return std::string(wallet::PAYMENT_LINK_PREFIX) + wallet::payment_request::encode_component(uri);
    };
    app->send_recipient = link(base);
    draw();
    EXPECT_TRUE(drawn().find_widget("Use this request"));
    app->send_recipient = link(base + "&");
    draw();
    EXPECT_TRUE(shows("This payment request is too long to be genuine."));
    EXPECT_FALSE(drawn().find_widget("Use this request"));
    // The link itself over its byte limit, whatever it carries.
    app->send_recipient = std::string(wallet::PAYMENT_LINK_PREFIX) + std::string(wallet::MAX_PAYMENT_LINK_BYTES, 'a');
    draw();
    EXPECT_TRUE(shows("This payment request is too long to be genuine."));
    // A lower-case escape is not the canonical form.
    std::string lower = link(base);
    // Changes the first escape only, the colon after the scheme, and one such escape is enough for
    // a refusal.
    lower.replace(lower.find("%3A"), 3, "%3a");
    app->send_recipient = lower;
    draw();
    EXPECT_TRUE(shows("This request contains characters that cannot be decoded."));
}

// The balance is 2 CORVA and the fee 0.001. An amount of 1.999 uses it up exactly and is ready,
// while 1.99900001 would need 2.00000001. An empty field is not ready but shows no message, since
// nothing wrong has been typed yet.
TEST_F(SendPage, AmountMessagesAndTheBalanceRule) {
    set_view(holding(2 * CORVA));
    app->send_recipient = OTHER;
    const struct {
        const char* name;
        std::string amount;
        std::optional<std::string> message;
        bool ready;
    } cases[] = {
        {"empty", "", std::nullopt, false},
        {"leading zeros", "001", std::nullopt, true},
        {"too many decimals", "0.123456789", TOO_MANY_DECIMALS, false},
        {"all but the fee", "1.999", std::nullopt, true},
        {"one dark more", "1.99900001", "Not enough — 2.00000001 needed including fee", false},
        {"zero", "0", "Enter an amount greater than zero.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app->send_amount = c.amount;
        const views::SendChecks checks = views::send_checks(*app);
        EXPECT_EQ(checks.amount_message, c.message);
        EXPECT_EQ(checks.ready, c.ready);
        draw();
        if (c.message) {
            ASSERT_TRUE(text(*c.message));
            EXPECT_EQ(text(*c.message)->colour, Palette::DANGER);
        }
        // The button is drawn whether the form is ready or not. Readiness decides only what a
        // press does.
        EXPECT_EQ(drawn().find_widget("Review payment") != nullptr, true);
    }
}

// The fee is 100,000 darks. A balance below or equal to it gives zero, so the unsigned subtraction
// must not wrap for 50,000. 123,450,000,000 less the fee is 123,449,900,000, written as
// 1234.49900000.
TEST_F(SendPage, MaxWritesTheBalanceLessTheFeeUngrouped) {
    const struct {
        std::uint64_t available;
        std::string written;
    } cases[] = {
        {50'000, "0.00000000"},
        {100'000, "0.00000000"},
        {123'450'000'000, "1234.49900000"},
    };
    for (const auto& c : cases) {
        set_view(holding(c.available));
        draw();
        press("MAX");
        EXPECT_EQ(app->send_amount, c.written);
    }
}

// Several obstacles can stand at once and one hint is shown. A payment in flight comes before a
// sync error, which is why the second hint changes while sync_error is still set. Both are cleared
// before the amount hints are checked.
TEST_F(SendPage, TheHintNamesTheFirstThingInTheWay) {
    ready_form();
    draw();
    EXPECT_TRUE(views::send_checks(*app).ready);
    EXPECT_EQ(app->fee_darks, 100'000u);
    app->sync_error = "scan failed";
    EXPECT_EQ(views::send_checks(*app).hint, "Updating your wallet in the background…");
    app->payment_in_flight = true;
    draw();
    EXPECT_TRUE(shows("A payment is already being prepared."));
    press("Review payment");
    EXPECT_FALSE(app->send_hold) << "a form that is not ready does not open the review";
    app->sync_error.reset();
    app->payment_in_flight = false;
    app->send_amount = "abc";
    EXPECT_EQ(views::send_checks(*app).hint, "Enter a valid amount to continue.");
    // A well-formed amount that exceeds the balance of 10 CORVA, so this hint differs from the one
    // for text that is no amount.
    app->send_amount = "100";
    EXPECT_EQ(views::send_checks(*app).hint, "The amount and fee must fit your available balance.");
}

// Drawing the page cuts the stored memo itself, not just what is displayed. The limit counts
// characters and not bytes: 64 times "é" is 128 bytes in UTF-8 and stays whole.
TEST_F(SendPage, AMemoIsCutAtSixtyFourCharacters) {
    app->send_memo = std::string(70, 'x');
    draw();
    EXPECT_EQ(app->send_memo.size(), 64u);
    std::string wide;
    for (int i = 0; i < 64; ++i) wide += "é";
    app->send_memo = wide;
    draw();
    EXPECT_EQ(app->send_memo, wide);
    EXPECT_TRUE(shows("64/64"));
}

TEST_F(SendPage, TheAddressBookFillsTheRecipient) {
    app->address_book.entries.push_back({std::string(50, 'n'), OTHER});
    draw();
    // The entry's name has 50 characters, but its button is found under the first 40.
    press(std::string(40, 'n'));
    EXPECT_EQ(app->send_recipient, OTHER);
}

TEST_F(SendPage, TheReviewShowsTheWholePaymentOverADimmedForm) {
    ready_form();
    draw();
    press("Review payment");
    ASSERT_TRUE(app->send_hold);
    // The press only sets send_hold. The review window appears in the next frame.
    draw();
    EXPECT_TRUE(shows("Confirm payment"));
    EXPECT_TRUE(shows("1.50000000"));
    EXPECT_TRUE(shows(OTHER)) << "the whole recipient";
    // The total: 1.5 plus the fee of 0.001.
    EXPECT_TRUE(shows("1.50100000"));
    EXPECT_EQ(drawn().count_text("Memo"), 1u) << "a memo of spaces is not listed, only the form's label shows";
    EXPECT_TRUE(shows("Payments cannot be reversed. Check the address once more."));
    // The form behind takes no input.
    app->send_amount.clear();
    // The button is still drawn behind the window, so the press finds it. Had the click gone
    // through, it would have written 9.99900000 into the cleared field.
    press("MAX");
    EXPECT_TRUE(app->send_amount.empty());
    app->send_amount = "1.5";
    press("Cancel");
    EXPECT_FALSE(app->send_hold);
    // Reopened directly to try the second way out. Escape is held for one drawn frame, as a key
    // stroke would be.
    app->send_hold = true;
    draw();
    screen().key(ImGuiKey_Escape, true);
    draw();
    screen().key(ImGuiKey_Escape, false);
    EXPECT_FALSE(app->send_hold);
}

// Each slide passes the 90 % threshold, so the send step runs and has to refuse by itself. A
// missing node and a bad amount are explained in a toast, while a busy job slot or a held sync
// refuses silently. No refusal closes the window.
TEST_F(SendPage, ASlideWithoutANodeOrWithABusySlotLeavesTheWindowOpen) {
    ready_form();
    app->send_hold = true;
    slide(0.95f);
    EXPECT_EQ(toasts(), std::vector<std::string>{"Node is not running"});
    EXPECT_TRUE(app->send_hold);

    app->toasts.items.clear();
    // An empty handle is enough to get past the node check, so the following refusals come from
    // the later conditions.
    app->node = std::make_shared<node::NodeHandle>();
    app->vault.job = std::make_shared<JobSlot>();
    slide(0.95f);
    EXPECT_TRUE(toasts().empty());
    EXPECT_TRUE(app->send_hold);
    EXPECT_FALSE(app->payment_in_flight);
    app->vault.job.reset();

    app->sync_hold->store(true);
    slide(0.95f);
    EXPECT_TRUE(app->send_hold);
    EXPECT_FALSE(app->payment_in_flight);
    app->sync_hold->store(false);

    app->send_amount = "1.123456789";
    slide(0.95f);
    // Comparing the whole list also shows that the slide during the held sync added no toast,
    // since the list was not cleared in between.
    EXPECT_EQ(toasts(), std::vector<std::string>{TOO_MANY_DECIMALS});
    EXPECT_TRUE(app->send_hold);
}

// No node is set here, so a working slider would raise "Node is not running". An empty toast list
// therefore shows that the send step was not reached. Each pass leaves just one of the two causes
// in place.
TEST_F(SendPage, TheSliderIsDisabledWhileASyncErrorStandsOrAPaymentRuns) {
    ready_form();
    app->send_hold = true;
    for (const bool in_flight : {true, false}) {
        app->payment_in_flight = in_flight;
        if (in_flight) {
            app->sync_error.reset();
        } else {
            app->sync_error = "scan failed";
        }
        slide(1.0f);
        EXPECT_TRUE(toasts().empty()) << "nothing was attempted";
        EXPECT_TRUE(shows(views::SLIDE_LABEL));
        const ui::DrawnText* label = text(views::SLIDE_LABEL);
        ASSERT_TRUE(label);
        EXPECT_EQ(label->colour, Palette::DISABLED);
    }
}

TEST_F(SendPage, EnterWithFocusOnTheKnobSends) {
    ready_form();
    app->send_hold = true;
    draw();
    const ui::WidgetInfo* knob = nullptr;
    // Tab moves the focus one widget at a time, with key down and key up in separate frames so
    // that each pass counts as one stroke. The bound of 40 ends the loop if the knob cannot be
    // focused.
    for (int i = 0; i < 40; ++i) {
        screen().key(ImGuiKey_Tab, true);
        draw();
        screen().key(ImGuiKey_Tab, false);
        draw();
        knob = drawn().find_widget(views::SLIDE_LABEL);
        if (knob && ctx().imgui->NavId == knob->id) break;
    }
    ASSERT_TRUE(knob && ctx().imgui->NavId == knob->id) << "Tab reaches the knob";
    screen().key(ImGuiKey_Enter, true);
    draw();
    screen().key(ImGuiKey_Enter, false);
    draw();
    // With no node set, this toast is the visible trace that Enter got as far as the send step.
    EXPECT_EQ(toasts(), std::vector<std::string>{"Node is not running"}) << "the send step ran";
}

TEST_F(SendPage, ReleasingShortOfNinetyPercentSendsNothing) {
    ready_form();
    app->send_hold = true;
    slide(0.85f);
    EXPECT_TRUE(toasts().empty());
    draw();
    // The knob is drawn back towards the start.
    for (int i = 0; i < 120; ++i) draw();
    const ui::WidgetInfo* knob = drawn().find_widget(views::SLIDE_LABEL);
    ASSERT_TRUE(knob);
    // An impossibly large start value, so that the position check fails if no track was drawn.
    float track_left = 1e9f;
    for (const ui::DrawnRect& r : drawn().rects)
        if (r.rounding == 28.0f && r.rect.GetHeight() == views::SLIDE_TRACK_H) track_left = r.rect.Min.x;
    // At rest the knob sits 4 pixels inside the track's left edge. The half pixel of tolerance
    // allows for the remainder of the movement back.
    EXPECT_NEAR(knob->rect.Min.x, track_left + 4.0f, 0.5f);
}

}  // namespace
}  // namespace core::test
