// Proof Cards: the check of receipt texts (every version, opening and
// signature case with the card's verdict and statements), and in the
// harness the "Receipt" button of a real wallet's rows through the Proof
// Card, the refusal of an altered receipt and the failure toast.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "activity_fixture.h"
#include "core/pages/activity.h"
#include "core/pages/proof_cards.h"
#include "core/shell/router.h"
#include "core/theme/palette.h"
#include "core/widgets/cards.h"
#include "crypto/generators.h"
#include "crypto/schnorr.h"
#include "wallet/receipt.h"

namespace core::test {
namespace {

using wallet::Direction;
using wallet::HistoryEntry;
using wallet::PaymentReceipt;
using wallet::ReceiptKind;
namespace receipt = wallet::receipt;

// The colour expected for the Sent verdict. It is written out here, while the other verdict
// colours are taken from Palette.
constexpr Color WARNING = Color::hex(0xFFC85C);

// These four statements are compared whole and in order with what not_proven returns, so a change
// of wording or order on the page fails the table below. This first one is expected on every card
// in it.
const std::string IN_CHAIN =
    "That this payment is in the chain. Verification never contacts a node, so inclusion and confirmation depth "
    "are a separate question.";
// Expected exactly on the cards whose opening_proven is false.
const std::string NO_COMMITMENT =
    "That the amount is what the receipt says. There is no commitment here to check it against.";
// Expected on version 1 cards only, whose signature leaves out kind and timestamp.
const std::string OLD_FIELDS =
    "That kind and timestamp are what the signer wrote. This is an older receipt whose signature does not cover "
    "them, so they can be changed without breaking it. Ask for a new receipt if that matters.";
// Expected only when the kind is Received and the opening is proven. Without an opening,
// NO_COMMITMENT stands in its place.
const std::string SENDER_CAN_SIGN =
    "That the signer received it. The sender of an output knows its opening and can sign a \"received\" receipt "
    "for an output it sent.";

// Gives `w` a received output and a mined one, each with its history
// entry, and a send.
struct Owned {
    wallet::OwnedOutput got;
    wallet::OwnedOutput mined;
};
// Replaces whatever outputs and history the wallet had. The memo is set on o.got before the copy
// into w.db.outputs, so the stored output and the returned one agree. The send has a history entry
// but no output of its own.
Owned give_history(wallet::Wallet& w) {
    Owned o{wallet_test::owned_output(w, 250'000'000, 12), wallet_test::owned_output(w, 600'000'000, 13, true)};
    o.got.memo = "table 4";
    w.db.outputs = {o.got, o.mined};
    const auto entry = [](Direction d, const wallet::OwnedOutput& out) {
        HistoryEntry e;
        e.direction = d;
        e.amount = out.value;
        e.memo = out.memo;
        e.height = out.height;
        e.txid = wallet_test::hex(out.commit);  // an owned output's entry names its commitment
        e.timestamp = 1'700'000'123;
        return e;
    };
    HistoryEntry sent;
    sent.direction = Direction::Sent;
    sent.amount = 99'000;
    sent.fee = 100'000;
    sent.height = 14;
    // Sixty-four characters, as long as a 32-byte hash in hex. The receipt table finds the send
    // again through prove_history with this same string.
    sent.txid = std::string(64, 'e');
    sent.timestamp = 1'700'000'500;
    // The order is by falling height: 14, 13, 12. The page test relies on it when it takes the
    // lowest "Receipt" button for the received row.
    w.db.history = {sent, entry(Direction::Mined, o.mined), entry(Direction::Received, o.got)};
    return o;
}

// A wallet with its history, ready to issue receipts. The order of the members matters: w is
// initialised first because give_history(w) needs it built.
struct Signer {
    wallet::Wallet w = wallet_test::memory_wallet(51);
    Owned o = give_history(w);

    // The output is looked up by the hex of its commitment, so this depends on give_history having
    // stored it in the wallet.
    PaymentReceipt received() const { return *w.prove_output(wallet_test::hex(o.got.commit)); }
    // Signed again as it stands, at version 2.
    std::string resigned(PaymentReceipt p) const {
        // p is the caller's receipt by copy, so tests can alter a field, sign the result and keep
        // the original. With the signature valid again, a refusal must come from some other check.
        receipt::sign_receipt(w.keys, p);
        return p.to_json();
    }
    // Signed as an older wallet did: version 1, six parts.
    PaymentReceipt version_one(PaymentReceipt p) const {
        // The version must be in place before the digest is taken, because it decides which fields
        // the signature covers. The later cases show it: a changed kind or timestamp passes at
        // version 1, a changed memo does not.
        p.v = 1;
        const types::Hash256 d = receipt::receipt_digest(p);
        const crypto::SchnorrSig sig = crypto::schnorr::sign(w.keys.spend.get(), crypto::G(), d.bytes);
        p.sig_r = wallet_test::hex(sig.r);
        p.sig_s = wallet_test::hex(sig.s);
        return p;
    }
};

// Replaces the raw JSON value after a key and leaves the signature alone. With "amount_darks" and
// "250000001", the text between the colon's space and the comma goes from 250000000 to 250000001.
// The key must be present, and its old value must hold no comma, since the value is taken to end
// at the first one.
std::string with_field(std::string json, const std::string& key, const std::string& value) {
    const std::string k = "\"" + key + "\": ";
    const std::size_t at = json.find(k) + k.size();
    // A newline ends the value too, because the last field has no comma after it.
    const std::size_t end = json.find_first_of(",\n", at);
    return json.replace(at, end - at, value);
}

// The key's line taken out; the last key takes the comma before it along.
std::string without_field(std::string json, const std::string& key) {
    // Relies on the pretty layout: one key to a line, indented by two spaces.
    std::size_t at = json.find("  \"" + key + "\"");
    std::size_t end = json.find('\n', at) + 1;
    // A closing brace at the start of the next line means the key was the last one. The cut then
    // starts at the comma ending the line before and stops short of this line's own newline, so
    // what is left is the earlier value, a newline and the brace, which is still valid JSON.
    if (json.compare(end, 1, "}") == 0) {
        at -= 2;  // ",\n"
        end -= 1;
    }
    return json.erase(at, end - at);
}

// Every row starts from a receipt signed by the same key, altered before or after signing. The
// rows with a raised amount also fix the order of the checks: with a blind, the opening is refused
// first, although the signature no longer fits either; without one, the signature is what refuses
// it.
TEST(ProofCheck, ReceiptTable) {
    const Signer s;
    const PaymentReceipt good = s.received();
    PaymentReceipt no_blind = good;
    no_blind.blind.clear();
    PaymentReceipt short_commit = good;
    // 62 hex digits are 31 bytes. The length only matters when there is a blind to open with: the
    // same short commitment with an empty blind still gets a card.
    short_commit.commit.resize(62);
    PaymentReceipt short_unblinded = short_commit;
    short_unblinded.blind.clear();
    PaymentReceipt capital = good;
    // Kinds are matched by exact case. The receipt is signed again with this spelling, so it
    // passes the checks and only its kind is unrecognised.
    capital.kind = "Received";
    PaymentReceipt mined = *s.w.prove_output(wallet_test::hex(s.o.mined.commit));
    const PaymentReceipt v1 = s.version_one(good);
    // This copy and v1_memo are changed after signing and keep the old signature, which shows what
    // version 1 does and does not cover.
    PaymentReceipt v1_rekinded = v1;
    v1_rekinded.kind = "mined";
    v1_rekinded.timestamp = 42;
    PaymentReceipt v1_memo = v1;
    v1_memo.memo = "table 5";
    // One unit more, 250000001 against 250000000, is the smallest change the opening has to catch.
    const std::string raised = std::to_string(good.amount_darks + 1);

    struct Card {
        ReceiptKind kind;
        std::uint32_t version;
        bool opening_proven;
        std::vector<std::string> statements;
    };
    struct Case {
        std::string name;
        std::string text;
        std::optional<std::string> refusal;  // else the card below
        std::optional<Card> card;
    };
    // Each row fills exactly one of the last two fields; the empty braces leave the other without
    // a value.
    const std::vector<Case> cases = {
        {"v2 received", good.to_json(), {}, Card{ReceiptKind::Received, 2, true, {IN_CHAIN, SENDER_CAN_SIGN}}},
        {"v2 mined", mined.to_json(), {}, Card{ReceiptKind::Mined, 2, true, {IN_CHAIN}}},
        {"sent, no blind",
         s.w.prove_history(std::string(64, 'e'))->to_json(),
         {},
         Card{ReceiptKind::Sent, 2, false, {IN_CHAIN, NO_COMMITMENT}}},
        // Nothing to open: the signer's word on the amount, and no claim
        // about who was paid to be weakened.
        {"empty blind", s.resigned(no_blind), {}, Card{ReceiptKind::Received, 2, false, {IN_CHAIN, NO_COMMITMENT}}},
        {"31-byte commit", s.resigned(short_commit), "commit must be 32 bytes", {}},
        {"31-byte commit, no blind",
         s.resigned(short_unblinded),
         {},
         Card{ReceiptKind::Received, 2, false, {IN_CHAIN, NO_COMMITMENT}}},
        {"raised amount",
         with_field(good.to_json(), "amount_darks", raised),
         "commitment does not open to the stated amount",
         {}},
        {"raised amount, no blind",
         with_field(s.resigned(no_blind), "amount_darks", raised),
         "receipt signature is not valid for this address",
         {}},
        {"capital R", s.resigned(capital), {}, Card{ReceiptKind::Unrecognised, 2, true, {IN_CHAIN}}},
        {"v1", v1.to_json(), {}, Card{ReceiptKind::Received, 1, true, {IN_CHAIN, OLD_FIELDS, SENDER_CAN_SIGN}}},
        // Version 1 signs neither kind nor timestamp, but does sign the memo.
        {"v1, kind and timestamp changed",
         v1_rekinded.to_json(),
         {},
         Card{ReceiptKind::Mined, 1, true, {IN_CHAIN, OLD_FIELDS}}},
        {"v1, memo changed", v1_memo.to_json(), "receipt signature is not valid for this address", {}},
        {"version 3",
         with_field(good.to_json(), "v", "3"),
         "This receipt is version 3, which this wallet does not know how to check. A newer version may say more "
         "than this one can read, so it is refused rather than half-understood.",
         {}},
        {"white space around",
         " \n\t" + good.to_json() + "\n  ",
         {},
         Card{ReceiptKind::Received, 2, true, {IN_CHAIN, SENDER_CAN_SIGN}}},
    };
    for (const Case& c : cases) {
        const ProofCheck check = views::check_receipt(c.text);
        if (c.refusal) {
            const auto* refusal = std::get_if<std::string>(&check);
            // A fatal check, because the next line dereferences the pointer.
            ASSERT_TRUE(refusal) << c.name;
            EXPECT_EQ(*refusal, *c.refusal) << c.name;
            continue;
        }
        const auto* card = std::get_if<ProofCard>(&check);
        // When a card was expected but a refusal came, its text is printed so the failing row
        // explains itself.
        ASSERT_TRUE(card) << c.name << ": "
                          << (std::holds_alternative<std::string>(check) ? std::get<std::string>(check) : "");
        EXPECT_EQ(card->kind, c.card->kind) << c.name;
        EXPECT_EQ(card->version, c.card->version) << c.name;
        EXPECT_EQ(card->opening_proven, c.card->opening_proven) << c.name;
        // The whole list is compared, so an extra statement fails as surely as a missing one.
        EXPECT_EQ(views::not_proven(*card), c.card->statements) << c.name;
        EXPECT_EQ(card->address, s.w.address_string()) << c.name;
    }
}

// Text that cannot be read gives a refusal, while blank text gives neither a refusal nor a card
// but the empty alternative of ProofCheck.
TEST(ProofCheck, UnreadableAndEmptyTexts) {
    const Signer s;
    const std::string good = s.received().to_json();
    const ProofCheck missing = views::check_receipt(without_field(good, "sig_s"));
    const auto* refusal = std::get_if<std::string>(&missing);
    ASSERT_TRUE(refusal);
    const std::string prefix = "This is not a receipt this wallet can read: ";
    EXPECT_TRUE(refusal->starts_with(prefix)) << *refusal;
    EXPECT_GT(refusal->size(), prefix.size());  // the reader's own message follows
    // The rest of the message is not fixed word for word, only that it names the field that was
    // taken out.
    EXPECT_NE(refusal->find("sig_s"), std::string::npos) << *refusal;
    for (const std::string_view blank : {"", "   ", "\n\t \r\n"})
        EXPECT_TRUE(std::holds_alternative<std::monostate>(views::check_receipt(blank))) << '"' << blank << '"';
}

TEST(ProofCheck, VerdictsAndWhatIsProven) {
    struct Case {
        ReceiptKind kind;
        std::string_view text;
        Color colour;
    };
    const Case cases[] = {
        {ReceiptKind::Received, "Received", Palette::SUCCESS},
        {ReceiptKind::Mined, "Mined", Palette::SUCCESS},
        {ReceiptKind::Sent, "Sent — the signer's own account", WARNING},
        {ReceiptKind::Unrecognised, "Unrecognised kind", Palette::DANGER},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(views::verdict(c.kind).text, c.text);
        EXPECT_EQ(views::verdict(c.kind).colour, c.colour) << c.text;
    }
    // The card is filled in by hand, since proves_text and not_proven work from its fields alone
    // and need no signed receipt.
    ProofCard card;
    card.address = "cv1abc";
    card.opening_proven = true;
    EXPECT_EQ(views::proves_text(card),
              "The holder of cv1abc's spend key signed this, and the commitment opens to exactly the amount shown.");
    card.opening_proven = false;
    EXPECT_EQ(views::proves_text(card),
              "The holder of cv1abc's spend key signed this. The amount is their own statement: this kind of receipt "
              "carries no commitment to open, so nothing here confirms the figure.");
    // One unsigned field reads in the singular.
    card.unsigned_fields = {"kind"};
    // The table covers the plural wording for two fields. For this card the statement about
    // unsigned fields comes last, hence back().
    EXPECT_EQ(views::not_proven(card).back(),
              "That kind is what the signer wrote. This is an older receipt whose signature does not cover it, so it "
              "can be changed without breaking it. Ask for a new receipt if that matters.");
}

// The Activity page over a real plaintext wallet: a received row, a mined
// row and a send.
class ProofCardsPage : public ActivityScreen {
protected:
    void SetUp() override {
        ActivityScreen::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it has to be
        // looked for here.
        if (HasFatalFailure()) return;
        // The App made by the base is dropped first. The wallet is then written to the same
        // directory, and a new App is built that starts from those files.
        app.reset();
        {
            auto w = wallet::Wallet::open_at(data.dir, DEVNET, "core.seed");
            ASSERT_TRUE(w) << w.error().display();
            got = give_history(*w).got;
            // Matches the height of the newest history entry, the send at 14.
            w->db.scanned_to = 14;
            ASSERT_TRUE(w->save());
            address = w->address_string();
        }
        AppEnv env;
        // Every variable reads as unset, so the machine's own environment does not reach the App
        // through this hook.
        env.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
        env.hardware_threads = 4;
        app = App::construct(ctx(), data.lock, DEVNET, env);
        app->page = Page::Activity;
    }

    // Frames until the receipt job has been taken (at most about 5 s).
    void settle() {
        // 1000 rounds of 5 ms make the limit. The pause gives the job time to run, and draw() is
        // what lets the App collect its result.
        for (int i = 0; i < 1000 && app->receipt_job; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            draw();
        }
        ASSERT_FALSE(app->receipt_job);
        draw();
    }
    std::string clipboard() {
        // ImGui may return null when there is no clipboard text, and a std::string cannot be built
        // from that.
        const char* t = ImGui::GetClipboardText();
        return t == nullptr ? "" : t;
    }
    // The placeholder spares an empty list a call to back() and makes a failed comparison
    // readable.
    std::string last_toast() { return app->toasts.items.empty() ? "(none)" : app->toasts.items.back().text; }

    wallet::OwnedOutput got;
    std::string address;
};

TEST_F(ProofCardsPage, ReceivedRowGivesItsReceiptAndCard) {
    draw();
    EXPECT_EQ(count_widgets("Receipt"), 2U);  // the send has none
    ImGui::SetClipboardText("before");
    // The received row is the lowest: history order puts it after the reward.
    std::vector<const ui::WidgetInfo*> buttons;
    // The pointers refer to the widgets of the frame just drawn, so they are used before settle()
    // draws further ones.
    for (const ui::WidgetInfo& w : drawn().widgets)
        if (w.label == "Receipt") buttons.push_back(&w);
    ASSERT_EQ(buttons.size(), 2U);
    // Screen y grows downwards, so the larger Min.y is the lower button.
    const ui::WidgetInfo* lowest = buttons[0]->rect.Min.y > buttons[1]->rect.Min.y ? buttons[0] : buttons[1];
    click(lowest->rect.GetCenter(), body);
    settle();
    EXPECT_EQ(last_toast(), views::RECEIPT_COPIED_TEXT);
    const std::string json = clipboard();
    EXPECT_EQ(app->receipt_text, json);
    auto parsed = receipt::parse_receipt(json);
    ASSERT_TRUE(parsed) << json;
    EXPECT_EQ(parsed->to_json(), json);  // the pretty layout, byte for byte
    EXPECT_EQ(parsed->kind, "received");
    EXPECT_EQ(parsed->commit, wallet_test::hex(got.commit));
    EXPECT_EQ(parsed->memo, "table 4");

    // The next frame shows Proof Cards with the card of that receipt.
    draw();
    // The flag has been used up by the frame that switched to the card.
    EXPECT_FALSE(app->open_proof_card);
    EXPECT_TRUE(text("Check a receipt"));
    ASSERT_TRUE(text("Received"));
    EXPECT_EQ(text("Received")->colour, Palette::SUCCESS);
    EXPECT_FALSE(text("older format (v2)"));
    EXPECT_TRUE(text("Commitment"));
    EXPECT_FALSE(text("Transaction"));
    EXPECT_TRUE(text("The holder of " + address +
                     "'s spend key signed this, and the commitment opens to exactly the amount shown."));
    EXPECT_TRUE(text("\u2014  " + SENDER_CAN_SIGN));
    EXPECT_TRUE(text("\u2014  " + IN_CHAIN));
    // The amount is shown with eight decimals: 250000000 darks are 2.50000000 CORVA.
    ASSERT_TRUE(text("2.50000000 CORVA"));
    EXPECT_EQ(text("2.50000000 CORVA")->colour, Palette::TEXT);

    // The same receipt with its amount raised is refused, with the note.
    app->receipt_text = with_field(json, "amount_darks", "250000001");
    press("Check");
    draw();
    EXPECT_TRUE(text("commitment does not open to the stated amount"));
    EXPECT_TRUE(text(views::NOTHING_ESTABLISHED_TEXT));
    EXPECT_FALSE(text("WHAT THIS PROVES"));
    press("Clear");
    draw();
    EXPECT_TRUE(app->receipt_text.empty());
    EXPECT_TRUE(std::holds_alternative<std::monostate>(app->proof_card));
    EXPECT_FALSE(text(views::NOTHING_ESTABLISHED_TEXT));
    EXPECT_TRUE(text("Paste the receipt JSON"));
}

TEST_F(ProofCardsPage, UnreachableWalletBuildsNothing) {
    draw();
    ImGui::SetClipboardText("before");
    // The job finds the session empty while the page still lists the rows.
    const std::span<const HistoryEntry> listed = app->view()->history();
    // history() returns a span, so the rows are copied before take() moves the wallet state out of
    // the session.
    std::vector<HistoryEntry> rows(listed.begin(), listed.end());
    WalletState taken = app->wallet->take();
    show(std::move(rows));
    press("Receipt");
    settle();
    EXPECT_EQ(last_toast(), views::RECEIPT_FAILED_TEXT);
    EXPECT_EQ(app->toasts.items.back().colour, Palette::DANGER);
    // The marker set at the start is still there, so the failed job did not write to the
    // clipboard.
    EXPECT_EQ(clipboard(), "before");
    EXPECT_TRUE(app->receipt_text.empty());
    EXPECT_FALSE(app->open_proof_card);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(app->proof_card));
    // The state goes back so that the session is whole again when the fixture is torn down.
    app->wallet->put_back(std::move(taken));
}

}  // namespace
}  // namespace core::test
