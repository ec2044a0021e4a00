// The offline-signing card in the harness, on the fixture App: writing a
// request from the form fields (on the App's own clock and nonce maker),
// reading packages in the card's check order, signing on the job slot
// with the card waiting, the QR cycle, and what Clear keeps.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>

#include "app_fixture.h"
#include "core/pages/air_card.h"
#include "core/theme/palette.h"
#include "core/widgets/format.h"
#include "types/hex.h"
#include "wallet/air.h"
#include "wallet/amount_input.h"

namespace core::test {
namespace {

using wallet::Intent;

// These tests drive the card as a user would: draw a frame, find a button by its label, click it,
// then compare the App's air fields and the drawn text. Each card frame first applies finished job
// results, so a signing started by a click completes only while frames keep being drawn. Time
// comes from a clock the test can move, which is how expiry is reached without waiting. Signing
// tests first put a wallet, or a busy or failed state, into the session, and look into the wallet
// afterwards to see what was recorded.
constexpr std::uint64_t NOW = 1'800'000'000;
// In darks, and it must agree with the literal fee=100000 in REQUEST_TEXT below. The card shows it
// as 0.00100000 CORVA.
constexpr std::uint64_t FEE = 100'000;
// The anchors and the fixed field order make this the whole package: a missing, added or moved
// field fails the match. The amount and tip accept any digits, so tests check those values
// separately.
const std::regex REQUEST_TEXT(
    "^corvantis-air:intent:1\\|network=devnet\\|to=cv1[0-9a-f]{136}\\|amount=[0-9]+\\|fee=100000\\|tip=[0-9]+\\|"
    "nonce=[0-9a-f]{64}\\|expires=[0-9]+$");

// The same tag gives the same address each time, which lets a test compare against a second call.
// Tag 3 is also the wallet that fund() puts into the session, so address_of(3) is that wallet's
// own address.
crypto::Address address_of(std::uint8_t tag) { return wallet_test::memory_wallet(tag).address(); }

// Joins the fields with no checks of its own, so that a test can build packages with a short
// nonce, bad hex or an unknown field.
std::string signed_text(std::string_view network, std::string_view nonce, std::string_view tx_hex,
                        std::string_view extra = "") {
    return "corvantis-air:signed:1|network=" + std::string(network) + "|nonce=" + std::string(nonce) +
           "|tx=" + std::string(tx_hex) + std::string(extra);
}

class AirCard : public AppScreen {
protected:
    void SetUp() override {
        AppScreen::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so without this check
        // the next line could use an app that was not made.
        if (HasFatalFailure()) return;
        // The lambda reads the member on each call, so a test moves the App's time just by
        // assigning to clock.
        app->unix_now = [this] { return clock; };
        // Tall enough for the whole card.
        screen().set_screen(ImVec2(1280, 2400));
    }
    void draw() { screen().frame(body); }
    void press(std::string_view widget) {
        // The frame drawn here gives the button's current place, since the card's layout changes
        // with its contents.
        draw();
        const ui::WidgetInfo* w = drawn().find_widget(widget);
        // A fatal assertion in a helper ends only the helper. The test goes on after a missing
        // button, with no click made.
        ASSERT_TRUE(w) << widget;
        click(w->rect.GetCenter(), body);
    }
    // Frames until the signing job's outcome is applied (at most ten seconds).
    bool frames_until_signed() {
        // Drawing is what applies the outcome, through body, so sleeping alone would never end the
        // wait. The limit is 1000 rounds of 10 ms each.
        for (int i = 0; i < 1000 && app->air_signing; ++i) {
            draw();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // False means the signing was still running when the rounds ran out, so callers assert on
        // it.
        return !app->air_signing;
    }
    // A funded wallet in the session, as a legacy one: outputs of `value`
    // darks each, opened with its keys.
    void fund(std::size_t outputs, std::uint64_t value) {
        wallet::Wallet w = wallet_test::memory_wallet(3, DEVNET);
        // With outputs at 0 the loop adds nothing, which gives the "nothing to spend" case its
        // empty wallet.
        for (std::size_t i = 0; i < outputs; ++i) w.db.outputs.push_back(wallet_test::owned_output(w, value, 1));
        w.db.scanned_to = 1;
        {
            // The inner block releases the session before fund() returns. A guard kept longer
            // would make the signing job wait for it.
            WalletSession::Guard g = app->wallet->lock();
            g.state().backend = std::move(w);
        }
        app->vault.custody = Custody::Legacy;
    }
    // The session stays locked for the whole read. std::get throws if the session holds something
    // other than a wallet, such as Busy or Failed.
    template <class F>
    auto with_wallet(F&& read) {
        WalletSession::Guard g = app->wallet->lock();
        return read(std::get<wallet::Wallet>(g.state().backend));
    }
    // The expiry is worked out from clock at the time of the call, so a test that moves clock
    // afterwards brings the request nearer to its end. The result is dereferenced unchecked, so a
    // failed make is not caught here.
    Intent request(std::uint64_t amount, std::uint64_t tip = 7) {
        return *Intent::make(DEVNET, address_of(9), amount, FEE, tip, clock);
    }
    bool shown(std::string_view text) { return drawn().find_text(text) != nullptr; }

    std::uint64_t clock = NOW;
    // The order matters: the job's result is applied, the card's outcome is taken from it, and
    // only then is the card drawn, so one frame both receives an answer and shows it. The lambda
    // looks up app when it runs, which is why it can be set before SetUp.
    std::function<void(ui::Ui&)> body = [this](ui::Ui& ui) {
        ui.set_width(900.0f);
        app->apply_job_result(std::chrono::steady_clock::now());
        app->take_air();
        views::air_card(*app, ctx(), ui);
    };
};

TEST_F(AirCard, WritingARequestChecksTheRecipientFirstThenTheAmount) {
    const std::string good = address_of(9).encode();
    struct Case {
        std::string recipient, amount, error;
    };
    // The first row has a bad recipient and a bad amount, and the recipient's message wins. The
    // last row puts spaces and a newline around a good address and still gets the amount's
    // message, so the address is trimmed before it is checked.
    const Case cases[] = {
        {"cv1nothing", "1.123456789", std::string(views::AIR_BAD_RECIPIENT)},
        {"", "", std::string(views::AIR_BAD_RECIPIENT)},
        {good, "", std::string(wallet::amount_input::message(wallet::amount_input::AmountError::Empty))},
        {good, "1.123456789",
         std::string(wallet::amount_input::message(wallet::amount_input::AmountError::TooManyDecimals))},
        {"  " + good + "\n", "-1",
         std::string(wallet::amount_input::message(wallet::amount_input::AmountError::Negative))},
    };
    for (const Case& c : cases) {
        app->send_recipient = c.recipient;
        app->send_amount = c.amount;
        press("Write a request from the form above");
        EXPECT_EQ(app->air_error, c.error) << c.recipient << " / " << c.amount;
        EXPECT_FALSE(app->air_request);
        EXPECT_TRUE(app->air_frames.empty());
        EXPECT_FALSE(app->air_note);
    }
}

TEST_F(AirCard, ARequestIsWrittenFromTheFormOnTheAppsClockAndShownAsTextAndCodes) {
    app->send_recipient = " " + address_of(9).encode() + " ";
    app->send_amount = "1.5";
    // No status: the request carries tip 0.
    press("Write a request from the form above");
    ASSERT_TRUE(app->air_request);
    const Intent first = *app->air_request;
    // One CORVA is 100,000,000 darks, so 1.5 becomes 150,000,000.
    EXPECT_EQ(first.amount, 150'000'000u);
    EXPECT_EQ(first.fee, FEE);
    EXPECT_EQ(first.tip, 0u);
    // A request written by the card lasts one hour on the App's clock.
    EXPECT_EQ(first.expires, NOW + 3600);
    EXPECT_EQ(first.network, DEVNET);
    EXPECT_TRUE(std::regex_match(first.to_package(), REQUEST_TEXT)) << first.to_package();
    EXPECT_EQ(app->air_note, std::string(views::AIR_WRITTEN_NOTE));
    EXPECT_EQ(app->air_frames, *wallet::air::frames(first.to_package()));
    draw();
    EXPECT_TRUE(shown("1.50000000 CORVA to " + widgets::short_hex(address_of(9).encode())));
    EXPECT_TRUE(shown(first.to_package()));
    EXPECT_TRUE(shown("one code"));

    // Copying the text toasts; writing again replaces the nonce and the codes.
    press("Copy");
    ASSERT_FALSE(app->toasts.items.empty());
    EXPECT_EQ(app->toasts.items.back().text, "Request copied");
    EXPECT_EQ(std::string(ImGui::GetClipboardText()), first.to_package());
    node::StatusSnap s;
    // Once there is a status, the next request takes its tip from this height instead of 0.
    s.tip_height = 1234;
    set_status(s);
    press("Write a request from the form above");
    ASSERT_TRUE(app->air_request);
    EXPECT_NE(app->air_request->nonce, first.nonce);
    EXPECT_EQ(app->air_request->tip, 1234u);
    EXPECT_EQ(app->air_frames, *wallet::air::frames(app->air_request->to_package()));
}

TEST_F(AirCard, WithoutARandomNonceNoRequestIsWrittenAndTheOldOneStays) {
    app->send_recipient = address_of(9).encode();
    app->send_amount = "2";
    press("Write a request from the form above");
    ASSERT_TRUE(app->air_request);
    const Intent before = *app->air_request;
    const std::vector<std::string> frames = app->air_frames;
    // This maker always comes back empty, as when no random nonce can be had. The amount changes
    // from 2 to 3 below, so a request replaced by mistake would differ from the saved copy.
    app->make_intent = [](types::NetworkId, const crypto::Address&, std::uint64_t, std::uint64_t, std::uint64_t,
                          std::uint64_t) { return std::optional<Intent>(); };
    app->send_amount = "3";
    press("Write a request from the form above");
    EXPECT_EQ(app->air_error, "Could not write a request: this system gave no random nonce.");
    EXPECT_EQ(app->air_request, before);
    EXPECT_EQ(app->air_frames, frames);
    // The first writing left its note; the failed attempt must remove it, or the card would show
    // success beside the error.
    EXPECT_FALSE(app->air_note);
}

// Everything the reading refuses before a request is matched; nothing is
// stored by any of them.
TEST_F(AirCard, ReadingRefusesWithTheFirstFailingChecksText) {
    const std::string nonce(64, 'a');
    std::string damaged_intent = request(5).to_package();
    // This turns amount=5 into amount=x5. The card then reports the kind of package as one it does
    // not handle, not the bad number.
    damaged_intent.replace(damaged_intent.find("amount="), 7, "amount=x");
    const Intent testnet = *Intent::make(types::NetworkId::Testnet, address_of(9), 5, FEE, 1, clock);
    Intent old = request(5);
    old.expires = NOW - 1;
    struct Case {
        std::string paste, error;
    };
    // The oversized row has 64,002 hex digits, which make 32,001 bytes. The row with a well-formed
    // nonce and payload passes the format checks and fails only because no request is pending. The
    // short-nonce row takes its expected text from the parser itself, so the two cannot drift
    // apart.
    const Case cases[] = {
        {"", "That is not an offline payment package. It should begin with `corvantis-air:`."},
        {"   \n", "That is not an offline payment package. It should begin with `corvantis-air:`."},
        {damaged_intent, "This package says it is a `intent`, which this wallet does not handle."},
        {signed_text("devnet", nonce, "7b7d", "|memo=hi"),
         wallet::AirError::named(wallet::AirErrorKind::UnknownField, "memo").fmt()},
        {signed_text("devnet", nonce, "7g"), "That is not a readable frame."},
        {signed_text("devnet", nonce, ""), "There is nothing in this package."},
        {signed_text("devnet", nonce, std::string(2 * 32'001, 'a')),
         "This package is 32001 bytes, more than Air carries."},
        {signed_text("devnet", "abc", "7b7d"),
         wallet::Signed::parse(signed_text("devnet", "abc", "7b7d")).error().fmt()},
        {signed_text("devnet", nonce, "7b7d"), std::string(views::AIR_NOT_ASKED)},
        {testnet.to_package(), wallet::AirError::wrong_network(types::NetworkId::Testnet, DEVNET).fmt()},
        {old.to_package(), wallet::AirError::of(wallet::AirErrorKind::Expired, NOW - 1, NOW).fmt()},
    };
    for (const Case& c : cases) {
        app->air_paste = c.paste;
        press("Read this package");
        EXPECT_EQ(app->air_error, c.error) << c.paste.substr(0, 80);
        EXPECT_FALSE(app->air_incoming);
        EXPECT_FALSE(app->air_note);
        // Keeping the text lets the user correct it and try again without pasting it anew.
        EXPECT_EQ(app->air_paste, c.paste) << "the box survives a refusal";
    }
}

TEST_F(AirCard, AnIntentIsReadUntilItsExpirySecondAndShownAsThisWalletReadIt) {
    const Intent intent = request(123'456'789, 1'234'567);
    app->air_paste = "\n" + intent.to_package() + "  ";
    // The expiry second itself still counts as valid: the package is read at expires and refused
    // at expires + 1.
    clock = intent.expires;
    press("Read this package");
    ASSERT_TRUE(app->air_incoming);
    EXPECT_EQ(*app->air_incoming, intent);
    EXPECT_EQ(app->air_note, std::string(views::AIR_READ_NOTE));
    draw();
    EXPECT_TRUE(shown("THIS REQUEST, AS THIS WALLET READ IT"));
    EXPECT_TRUE(shown(address_of(9).encode()));
    // 123,456,789 darks with eight decimals, followed by the fee, the network and the tip with its
    // digits grouped in threes.
    EXPECT_TRUE(shown("1.23456789 CORVA"));
    EXPECT_TRUE(shown("0.00100000 CORVA"));
    EXPECT_TRUE(shown("devnet"));
    EXPECT_TRUE(shown("1,234,567"));
    EXPECT_TRUE(drawn().find_widget("Sign this payment"));

    // One second later the same package is refused.
    views::clear_air(*app);
    // Without this the request read above would still be in air_incoming, and the check for an
    // empty one would prove nothing.
    app->air_paste = intent.to_package();
    clock = intent.expires + 1;
    press("Read this package");
    EXPECT_FALSE(app->air_incoming);
    EXPECT_EQ(app->air_error, wallet::AirError::of(wallet::AirErrorKind::Expired, intent.expires, clock).fmt());
}

TEST_F(AirCard, SigningRunsOnTheJobSlotWhileTheCardWaitsThenShowsTheAnswer) {
    // One output of 50,000,000 is enough for the payment of 20,000,000 plus the fee of 100,000.
    fund(3, 50'000'000);
    const Intent intent = request(20'000'000);
    app->air_paste = intent.to_package();
    press("Read this package");
    ASSERT_TRUE(app->air_incoming);

    // The session is held elsewhere: the job waits for it, the frame does not.
    std::optional<WalletSession::Guard> held;
    // The test's own thread holds the session here, so a frame that waited for the lock would hang
    // the test instead of returning.
    held.emplace(*app->wallet);
    press("Sign this payment");
    ASSERT_TRUE(app->air_signing);
    EXPECT_FALSE(app->gate_condition()) << "the shell stays while it signs";
    draw();
    EXPECT_TRUE(shown(views::AIR_WORKING));
    // Neither button starts anything while the signing runs.
    app->air_paste = signed_text("devnet", intent.nonce, "7b7d");
    // With no request pending, this package would normally bring up an error. That none appears
    // shows the click was ignored.
    press("Read this package");
    EXPECT_FALSE(app->air_error);
    press("Sign this payment");
    EXPECT_FALSE(app->air_error);
    app->air_paste = intent.to_package();
    // From here the job can take the session and sign.
    held.reset();

    ASSERT_TRUE(frames_until_signed());
    EXPECT_FALSE(app->air_error) << *app->air_error;
    EXPECT_EQ(app->air_note, std::string(views::AIR_SIGNED_NOTE));
    EXPECT_FALSE(app->air_incoming);
    // The signed package takes the place of the request in the paste box, ready to be copied back.
    auto answer = wallet::Signed::parse(app->air_paste);
    ASSERT_TRUE(answer) << answer.error().fmt();
    EXPECT_EQ(answer->nonce, intent.nonce);
    EXPECT_EQ(answer->network, DEVNET);
    EXPECT_EQ(app->air_frames, *wallet::air::frames(app->air_paste));
    // A new set of codes starts from the first one.
    EXPECT_EQ(app->air_frame_index, 0u);
    with_wallet([&](const wallet::Wallet& w) {
        // The nonce is stored in the wallet along with the payment, and the history holds the
        // amount without the fee.
        EXPECT_EQ(w.db.air_signed.count(intent.nonce), 1u);
        ASSERT_EQ(w.db.history.size(), 1u);
        EXPECT_EQ(w.db.history[0].amount, 20'000'000u);
    });
    draw();
    EXPECT_FALSE(shown("THIS REQUEST, AS THIS WALLET READ IT"));
    EXPECT_FALSE(shown(views::AIR_WORKING));
}

// Rewards younger than mainnet's 1440 blocks are spendable on devnet when
// this program has no status (the offline machine runs no node).
TEST_F(AirCard, SigningWithoutAStatusCountsMaturityOnThisProgramsNetwork) {
    wallet::Wallet w = wallet_test::memory_wallet(3, DEVNET);
    w.db.outputs.push_back(wallet_test::owned_output(w, 300'000'000, 1, true));
    // With the scan only at 20, no output can be 1440 blocks old. Under mainnet's rule the wallet
    // would have nothing to spend and the signing would fail.
    w.db.scanned_to = 20;
    {
        WalletSession::Guard g = app->wallet->lock();
        g.state().backend = std::move(w);
    }
    // A status here would supply the network and height by another path, and the test would no
    // longer cover the offline machine.
    ASSERT_FALSE(app->status);
    // Setting the field directly skips the reading step, which other tests cover.
    app->air_incoming = request(100'000'000, 20);
    press("Sign this payment");
    ASSERT_TRUE(frames_until_signed());
    EXPECT_FALSE(app->air_error) << *app->air_error;
    EXPECT_EQ(app->air_note, std::string(views::AIR_SIGNED_NOTE));
}

TEST_F(AirCard, AnAnswerTooLargeForAirIsRefusedWithNothingRecordedOrReserved) {
    // Many small coins: the answer spends so many that it outgrows the frames.
    fund(120, 1'000'000);
    app->air_incoming = request(110'000'000);
    press("Sign this payment");
    ASSERT_TRUE(frames_until_signed());
    ASSERT_TRUE(app->air_error);
    EXPECT_NE(app->air_error->find("more than Air carries"), std::string::npos) << *app->air_error;
    EXPECT_TRUE(app->air_incoming) << "the request stays on screen";
    EXPECT_TRUE(app->air_frames.empty());
    // The size is known only once the answer exists, so the refusal has to leave the wallet as it
    // was: no history, no reserved or spent outputs, and no nonce marked as signed.
    with_wallet([&](const wallet::Wallet& w) {
        EXPECT_TRUE(w.db.history.empty());
        EXPECT_TRUE(w.db.reserved.empty());
        EXPECT_TRUE(w.db.air_signed.empty());
        EXPECT_TRUE(std::none_of(w.db.outputs.begin(), w.db.outputs.end(), [](const auto& o) { return o.spent; }));
    });
}

TEST_F(AirCard, TheSigningsRefusalsAreShownAndTheRequestStays) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string error;
    };
    // An empty error means that any message will do. The cases share one App and run in order: the
    // last two replace only the session's contents and keep the custody that fund() set earlier.
    const Case cases[] = {
        {"nothing to spend", [&] { fund(0, 0); }, ""},
        {"own address",
         [&] {
             fund(2, 50'000'000);
             app->air_incoming->to = address_of(3);
         },
         ""},
        {"a busy session",
         [&] {
             // The guard ends with the lambda, so the job finds the Busy value itself, not a lock
             // it has to wait for.
             WalletSession::Guard g = app->wallet->lock();
             g.state().backend = Busy{};
         },
         std::string(WALLET_BUSY_TEXT)},
        {"a failed session",
         [&] {
             WalletSession::Guard g = app->wallet->lock();
             g.state().backend = Failed{"the file is damaged"};
         },
         "the file is damaged"},
    };
    for (const Case& c : cases) {
        app->air_incoming = request(20'000'000);
        c.arrange();
        // Copied after arrange(), because the own-address case changes the recipient of the
        // request.
        const Intent asked = *app->air_incoming;
        press("Sign this payment");
        ASSERT_TRUE(frames_until_signed()) << c.name;
        ASSERT_TRUE(app->air_error) << c.name;
        if (!c.error.empty()) {
            EXPECT_EQ(*app->air_error, c.error) << c.name;
        }
        EXPECT_EQ(app->air_incoming, asked) << c.name;
        EXPECT_TRUE(app->air_frames.empty()) << c.name;
        EXPECT_FALSE(app->air_note) << c.name;
    }
}

TEST_F(AirCard, ASigningJobThatStopsWithoutAnAnswerSaysSo) {
    // What the slot hands over when the job died: no session, no answer.
    app->air_signing = true;
    // The result is placed in the slot by hand, so no thread is involved and a single frame is
    // enough to apply it.
    app->vault.pending = JobResult{std::nullopt, std::string(JOB_STOPPED), {}};
    app->vault.busy = true;
    draw();
    EXPECT_FALSE(app->air_signing);
    EXPECT_EQ(app->air_error, std::string(JOB_STOPPED));
}

TEST_F(AirCard, ManyFramesCycleEvery450MillisecondsOnlyWhileDrawn) {
    std::string payload;
    // 1400 characters are enough to need three codes, which the assertion below confirms before
    // the timing starts.
    for (int i = 0; i < 1400; ++i) payload += "0123456789"[i % 10];
    app->air_frames = *wallet::air::frames(payload);
    ASSERT_EQ(app->air_frames.size(), 3u);
    screen().frame(body);
    EXPECT_TRUE(shown("code 1 of 3"));
    EXPECT_TRUE(screen().wants_repaint());
    // Within 450 ms the frame stays; after them it moves on, wrapping round.
    screen().frame(body, 0.30);
    EXPECT_TRUE(shown("code 1 of 3"));
    // 0.30 + 0.20 = 0.50 seconds since the first code appeared, which is past 0.45, so the second
    // one comes up.
    screen().frame(body, 0.20);
    EXPECT_TRUE(shown("code 2 of 3"));
    // The count starts again when a code appears: 0.40 is too short, and the 0.10 that follows
    // makes 0.50 and brings the third.
    screen().frame(body, 0.40);
    EXPECT_TRUE(shown("code 2 of 3"));
    screen().frame(body, 0.10);
    EXPECT_TRUE(shown("code 3 of 3"));
    screen().frame(body, 0.50);
    EXPECT_TRUE(shown("code 1 of 3"));
    // Not drawn for a while: nothing moved meanwhile, one step when drawn.
    screen().frame([](ui::Ui&) {}, 5.0);
    EXPECT_EQ(app->air_frame_index, 0u);
    screen().frame(body);
    EXPECT_TRUE(shown("code 2 of 3"));

    app->air_frames = *wallet::air::frames("short");
    app->air_frame_index = 0;
    // The index and the time go back together, so the new set does not inherit the old one's
    // timing.
    app->air_frame_shown_at.reset();
    screen().frames(3, body, 1.0);
    EXPECT_TRUE(shown("one code"));
    // A single code has nothing to cycle to, so the card must not keep asking for new frames.
    EXPECT_FALSE(screen().wants_repaint());
    EXPECT_EQ(app->air_frame_index, 0u);
}

TEST_F(AirCard, ClearDropsTheBoxAndTheIncomingRequestButKeepsTheCodesAndThePendingRequest) {
    app->send_recipient = address_of(9).encode();
    app->send_amount = "1";
    press("Write a request from the form above");
    const Intent pending = *app->air_request;
    // These fields are filled by hand so that Clear has something to drop in each. The note is
    // already there from writing the request.
    app->air_incoming = request(7);
    app->air_paste = "whatever";
    app->air_error = "old";
    press("Clear");
    EXPECT_TRUE(app->air_paste.empty());
    EXPECT_FALSE(app->air_incoming);
    EXPECT_FALSE(app->air_error);
    EXPECT_FALSE(app->air_note);
    // The pending request must outlive Clear, because a signed answer is matched against it.
    // Without it the answer would be refused as not asked for.
    EXPECT_EQ(app->air_request, pending);
    EXPECT_EQ(app->air_frames, *wallet::air::frames(pending.to_package()));
}

TEST_F(AirCard, TheWorkspaceShowsTheFormTheFixedFeeAndTheCameraLine) {
    // A wrong fee is set first, so the check below shows that drawing the workspace itself puts it
    // back to 100,000 darks.
    app->fee_darks = 5;
    const auto workspace = [this](ui::Ui& ui) { views::air_workspace(*app, ctx(), ui); };
    screen().frame(workspace);
    EXPECT_EQ(app->fee_darks, 100'000u);
    EXPECT_TRUE(shown("0.00100000"));
    EXPECT_TRUE(
        shown("Core has no camera: the way back is the text below, or a file. The QR codes are for another "
              "device to read."));
    EXPECT_FALSE(drawn().find_text("The QR codes are for a phone to read, and the phone side does not exist yet."));
    EXPECT_TRUE(drawn().find_widget("cv1…"));
    EXPECT_TRUE(drawn().find_widget("0.00000000"));
}

}  // namespace
}  // namespace core::test
