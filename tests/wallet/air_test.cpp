// Air packages: the reader's refusals, the answer's acceptance with its
// replay list, frames and their reader, and signing on a devnet chain.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <variant>
#include <vector>

#include "codec/json/read.h"
#include "codec/records/records.h"
#include "devnet_chain.h"
#include "wallet/air.h"
#include "wallet_fixture.h"

namespace {

using namespace wallet_test;
using wallet::AirErrorKind;
using wallet::Intent;
using wallet::Signed;
namespace air = wallet::air;

constexpr auto DEVNET = types::NetworkId::Devnet;
// A nonce is 64 hex digits. This one is already lower case, so it comes back from the reader
// unchanged.
const std::string kNonce(64, 'a');

std::string addr() { return memory_wallet(2).address_string(); }

std::string intent_text(const std::string& fields) { return "corvantis-air:intent:1|" + fields; }

// Holds the fields in the order to_package writes them, with values the reader accepts, so a case
// that adds to them or alters the header is refused for that change alone.
std::string full_fields() {
    return "network=devnet|to=" + addr() + "|amount=5|fee=100000|tip=7|nonce=" + kNonce + "|expires=100";
}

// Rows with two faults pin the order of the checks: a bad address is reported although fee, nonce
// and expires are absent, and a missing to comes before the unknown zzz.
TEST(AirPackage, IntentReaderTable) {
    const std::string a = addr();
    const std::string rest = "|to=" + a + "|amount=5|fee=100000|tip=7|nonce=" + kNonce + "|expires=100";
    struct Case {
        std::string text;
        // monostate means the text must be accepted. It is the first alternative, so the {} in a
        // row selects it.
        std::variant<std::monostate, AirErrorKind> want;
        // Compared for refusals even when left empty, so an error that names no field must carry
        // an empty text.
        std::string name = {};
        std::uint64_t number = 0;
    };
    // Whitespace around the package and empty parts between bars are ignored, and the version is
    // read as a number, so +1 and 01 both mean 1. A version of 4294967296 is 2^32, too big for 32
    // bits, and counts as no package rather than as an unknown version. Field values are stricter:
    // a leading space or zero in amount is a BadNumber, while a plain 0 is accepted. A capitalised
    // network is reported as missing, and of two unknown fields the error names beta though zeta
    // came first.
    const std::vector<Case> cases = {
        {" \n" + intent_text(full_fields()) + "\t ", {}},
        {intent_text(full_fields() + "||"), {}},
        {"corvantis-air:intent:1||network=devnet" + rest, {}},
        {"corvantis-air:intent:+1|" + full_fields(), {}},
        {"corvantis-air:intent:01|" + full_fields(), {}},
        {"corvantis-air:intent:2|" + full_fields(), AirErrorKind::UnknownVersion, "", 2},
        {"corvantis-air:intent:1a|" + full_fields(), AirErrorKind::NotAnAirPackage},
        {"corvantis-air:intent:+|" + full_fields(), AirErrorKind::NotAnAirPackage},
        {"corvantis-air:intent:4294967296|" + full_fields(), AirErrorKind::NotAnAirPackage},
        {"corvantis-air:intent:1", AirErrorKind::NotAnAirPackage},
        {"corvantis-air:intent", AirErrorKind::NotAnAirPackage},
        {"corvantis-air:signed:1|" + full_fields(), AirErrorKind::UnknownKind, "signed"},
        {"corvantis-air::1|" + full_fields(), AirErrorKind::UnknownKind, ""},
        {"corvantis-wallet:intent:1|" + full_fields(), AirErrorKind::NotAnAirPackage},
        {intent_text(full_fields() + "|junk"), AirErrorKind::NotAnAirPackage},
        {intent_text(full_fields() + "|tip=8"), AirErrorKind::RepeatedField, "tip"},
        {intent_text("network=Devnet" + rest), AirErrorKind::MissingField, "network"},
        {intent_text(rest.substr(1)), AirErrorKind::MissingField, "network"},
        {intent_text("network=devnet|to=cv1nope|amount=5"), AirErrorKind::BadAddress},
        {intent_text("network=devnet|amount=5|zzz=1"), AirErrorKind::MissingField, "to"},
        {intent_text(full_fields() + "|zeta=1|beta=2"), AirErrorKind::UnknownField, "beta"},
        {intent_text("network=devnet|to=" + a + "|amount= 5|fee=1|tip=0|nonce=" + kNonce + "|expires=1"),
         AirErrorKind::BadNumber, "amount"},
        {intent_text("network=devnet|to=" + a + "|amount=05|fee=1|tip=0|nonce=" + kNonce + "|expires=1"),
         AirErrorKind::BadNumber, "amount"},
        {intent_text("network=devnet|to=" + a + "|amount=0|fee=1|tip=0|nonce=" + kNonce + "|expires=1"), {}},
        {intent_text("network=devnet|to=" + a + "|amount=18446744073709551616|fee=1|tip=0|nonce=" + kNonce +
                     "|expires=1"),
         AirErrorKind::BadNumber, "amount"},
        {intent_text("network=devnet|to=" + a + "|amount=9000000000000001|fee=1|tip=0|nonce=" + kNonce + "|expires=1"),
         AirErrorKind::AmountTooLarge},
        // The amount bound comes after every field was read.
        {intent_text("network=devnet|to=" + a + "|amount=9000000000000001|fee=1|tip=0|nonce=" + kNonce),
         AirErrorKind::MissingField, "expires"},
        {intent_text("network=devnet|to=" + a +
                     "|amount=1|fee=9000000000000001|tip=18446744073709551615|nonce=" + kNonce + "|expires=1"),
         AirErrorKind::AmountTooLarge},
        {intent_text("network=devnet|to=" + a + "|amount=1|fee=1|tip=0|nonce=" + kNonce.substr(1) + "|expires=1"),
         AirErrorKind::BadNumber, "nonce"},
        {intent_text("network=devnet|to=" + a + "|amount=1|fee=1|tip=0|nonce=" + std::string(64, 'g') + "|expires=1"),
         AirErrorKind::BadNumber, "nonce"},
        {intent_text("network=devnet|to=" + a + "|amount=1|fee=1|tip=0|nonce=" + kNonce + "|expires=-1"),
         AirErrorKind::BadNumber, "expires"},
    };
    for (const Case& c : cases) {
        auto got = Intent::parse(c.text);
        const std::string shown = c.text.substr(0, 120);
        if (std::holds_alternative<std::monostate>(c.want)) {
            // The message after << is evaluated only when the check fails, so got.error() is not
            // read on a successful result.
            EXPECT_TRUE(got) << shown << ": " << got.error().fmt();
            continue;
        }
        ASSERT_FALSE(got) << shown;
        EXPECT_EQ(got.error().kind, std::get<AirErrorKind>(c.want)) << shown << ": " << got.error().fmt();
        EXPECT_EQ(got.error().text, c.name) << shown;
        EXPECT_EQ(got.error().a, c.number) << shown;
    }
}

// Reading lower-cases the nonce and writing uses one field order, so differently written texts of
// one request end up as the same package.
TEST(AirPackage, IntentRoundTripAndCanonicalForm) {
    auto upper = Intent::parse(intent_text(
        "network=devnet|to=" + addr() + "|amount=5|fee=100000|tip=7|nonce=" + std::string(64, 'F') + "|expires=100"));
    ASSERT_TRUE(upper);
    EXPECT_EQ(upper->nonce, std::string(64, 'f'));
    EXPECT_EQ(upper->to_package(), intent_text("network=devnet|to=" + addr() + "|amount=5|fee=100000|tip=7|nonce=" +
                                               std::string(64, 'f') + "|expires=100"));
    // The last argument is the current time: 1000 plus a lifetime of 3600 seconds gives the
    // expires of 4600 checked below. The nonce is chosen by make, so its length is all that is
    // checked.
    auto made = Intent::make(types::NetworkId::Testnet, memory_wallet(2).address(), 9, 200'000, 11, 1'000);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->expires, 4'600u);
    EXPECT_EQ(made->nonce.size(), 64u);
    EXPECT_EQ(*Intent::parse(made->to_package()), *made);
}

TEST(AirPackage, SignedReaderAndAcceptance) {
    const std::string tx_hex = "7b7d";  // "{}"
    struct Case {
        std::string text;
        std::variant<std::monostate, AirErrorKind> want;
        // Set for the oversized row: 64002 hex digits are 32001 bytes, one over the limit of
        // 32000, and the error counts bytes, not digits.
        std::uint64_t number = 0;
    };
    const std::string head = "corvantis-air:signed:1|network=devnet|nonce=" + kNonce;
    // An absent tx is a MissingField, but a present and empty one is PayloadEmpty. An odd number
    // of digits and a non-hex digit both give BadFrame.
    const std::vector<Case> cases = {
        {head + "|tx=" + tx_hex, {}},
        {head + "|tx=7B7D", {}},
        {head, AirErrorKind::MissingField},
        {head + "|tx=7b7", AirErrorKind::BadFrame},
        {head + "|tx=zz", AirErrorKind::BadFrame},
        {head + "|tx=", AirErrorKind::PayloadEmpty},
        {head + "|tx=" + std::string(64'002, 'a'), AirErrorKind::PayloadTooLarge, 32'001},
        {head + "|tx=" + tx_hex + "|extra=1", AirErrorKind::UnknownField},
        {"corvantis-air:signed:1|nonce=" + kNonce + "|tx=" + tx_hex, AirErrorKind::MissingField},
    };
    for (const Case& c : cases) {
        auto got = Signed::parse(c.text);
        if (std::holds_alternative<std::monostate>(c.want)) {
            ASSERT_TRUE(got) << c.text << ": " << got.error().fmt();
            EXPECT_EQ(std::string(got->tx.begin(), got->tx.end()), "{}");
            continue;
        }
        ASSERT_FALSE(got) << c.text.substr(0, 100);
        EXPECT_EQ(got.error().kind, std::get<AirErrorKind>(c.want)) << c.text.substr(0, 100);
        EXPECT_EQ(got.error().a, c.number);
    }

    Signed answer = *Signed::parse(head + "|tx=" + tx_hex);
    std::deque<std::string> replay;
    auto wrong = answer.accept(kNonce, types::NetworkId::Mainnet, replay);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().fmt(),
              "This package is for devnet and this wallet is on mainnet. Signing it here would spend the wrong kind "
              "of coin, and the address cannot warn you — `cv1…` is the same string on every network.");
    EXPECT_EQ(answer.accept(std::string(64, 'b'), DEVNET, replay).error().kind, AirErrorKind::NonceMismatch);
    // A refused answer must leave no nonce behind, or the valid acceptance on the next line could
    // be turned away as a replay.
    EXPECT_TRUE(replay.empty());
    ASSERT_TRUE(answer.accept(kNonce, DEVNET, replay));
    EXPECT_EQ(answer.accept(kNonce, DEVNET, replay).error().kind, AirErrorKind::ReplayedNonce);

    // The 513th accepted nonce pushes the first out of the list.
    for (std::size_t i = 1; i <= 512; ++i) {
        Signed s = answer;
        // Builds a distinct nonce for each i: the byte i % 256 repeated 32 times, with the first
        // digit replaced by i / 256. For i = 1 it starts 0101 and for i = 257 it starts 1101. The
        // first digit is never a, so none equals kNonce.
        s.nonce = types::to_hex(std::vector<std::uint8_t>(32, static_cast<std::uint8_t>(i % 256)).data(), 32);
        s.nonce[0] = static_cast<char>('0' + i / 256);
        ASSERT_TRUE(s.accept(s.nonce, DEVNET, replay)) << i;
    }
    // kNonce and the 512 new ones make 513 acceptances, yet the list stays at 512. kNonce was the
    // oldest, so the next line can accept it again.
    EXPECT_EQ(replay.size(), 512u);
    EXPECT_TRUE(answer.accept(kNonce, DEVNET, replay));
}

// The sizes sit on both sides of each limit. A frame carries 500 bytes, so 501 bytes need two
// frames and 32000 bytes fill 64.
TEST(AirFrames, LimitsAndRoundTrip) {
    struct Case {
        std::size_t size;
        std::variant<std::size_t, AirErrorKind> want;  // frame count or error
    };
    for (const Case& c : std::vector<Case>{{0, AirErrorKind::PayloadEmpty},
                                           {1, std::size_t{1}},
                                           {500, std::size_t{1}},
                                           {501, std::size_t{2}},
                                           {32'000, std::size_t{64}},
                                           {32'001, AirErrorKind::PayloadTooLarge}}) {
        std::string payload(c.size, 'x');
        // Letters repeat every 26 and 500 % 26 is 6, so the second chunk starts with g, not a.
        // Neighbouring chunks joined in the wrong order would give a different payload.
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
        auto got = air::frames(payload);
        if (std::holds_alternative<AirErrorKind>(c.want)) {
            ASSERT_FALSE(got) << c.size;
            EXPECT_EQ(got.error().kind, std::get<AirErrorKind>(c.want));
            if (c.size > 0) {
                EXPECT_EQ(got.error().a, c.size);
            }
            continue;
        }
        ASSERT_TRUE(got) << c.size;
        const std::size_t n = std::get<std::size_t>(c.want);
        ASSERT_EQ(got->size(), n);
        EXPECT_TRUE(got->front().starts_with("corvantis-air:frame:1|"));
        EXPECT_TRUE(got->front().find("|1|" + std::to_string(n) + "|") != std::string::npos);
        // The second frame holds the single leftover byte, payload[500], which is g or hex 67, so
        // the frame ends in |2|2|67.
        if (c.size == 501) {
            EXPECT_TRUE(got->back().ends_with("|2|2|" +
                                              types::to_hex(reinterpret_cast<const std::uint8_t*>(&payload[500]), 1)));
        }

        // Read back out of order, with a repeat: the same payload.
        air::FrameReader reader;
        std::vector<std::string> order(got->rbegin(), got->rend());
        // Puts the highest frame in twice at the start. For two frames the order is 2, 2, 1, and
        // the repeat must not count as progress, or the transfer would look complete before frame
        // 1 arrived.
        if (n > 1) order.insert(order.begin(), order.front());
        types::Result<std::string, wallet::AirError> last = types::fail(wallet::AirError{});
        for (std::size_t i = 0; i < order.size(); ++i) {
            last = reader.add(order[i]);
            // While frames are missing, add reports IncompleteTransfer as an error, so an error
            // here means keep going.
            if (i + 1 < order.size()) {
                ASSERT_FALSE(last);
                EXPECT_EQ(last.error().kind, AirErrorKind::IncompleteTransfer);
            }
        }
        ASSERT_TRUE(last) << last.error().fmt();
        EXPECT_EQ(*last, payload);
    }
}

TEST(AirFrames, ReaderRefusals) {
    // 1200 bytes split into 500, 500 and 200, which makes three frames per transfer.
    const std::vector<std::string> one = *air::frames(std::string(1'200, 'q'));
    const std::vector<std::string> two = *air::frames(std::string(1'200, 'r'));
    air::FrameReader reader;
    ASSERT_EQ(reader.add(one[0]).error(), wallet::AirError::of(AirErrorKind::IncompleteTransfer, 1, 3));
    EXPECT_EQ(reader.add(two[1]).error().kind, AirErrorKind::FrameFromAnotherTransfer);

    const std::string digest(64, '0');
    // This reader already holds a frame of another transfer, yet these give BadFrame, so the form
    // is checked before the transfer is compared. A frame number must lie between 1 and the total,
    // and a chunk must not be empty.
    for (const std::string& bad :
         {std::string("hello"), "corvantis-air:frame:2|" + digest + "|1|1|00",
          "corvantis-air:frame:1|" + digest.substr(1) + "|1|1|00", "corvantis-air:frame:1|" + digest + "|0|1|00",
          "corvantis-air:frame:1|" + digest + "|2|1|00", "corvantis-air:frame:1|" + digest + "|1|1|0g",
          "corvantis-air:frame:1|" + digest + "|1|1|"}) {
        EXPECT_EQ(reader.add(bad).error().kind, AirErrorKind::BadFrame) << bad;
    }
    EXPECT_EQ(reader.add("corvantis-air:frame:1|" + digest + "|1|65|00").error(),
              wallet::AirError::of(AirErrorKind::TooManyFrames, 65));

    // All frames present but one chunk was misread.
    air::FrameReader fresh;
    // one[2] holds q bytes, hex 71, so its last digit 1 becomes 2. The chunk is still valid hex
    // and passes the form check, which leaves the digest to catch the change.
    std::string tampered = one[2];
    tampered.back() = tampered.back() == '1' ? '2' : '1';
    ASSERT_FALSE(fresh.add(one[0]));
    ASSERT_FALSE(fresh.add(one[1]));
    EXPECT_EQ(fresh.add(tampered).error().kind, AirErrorKind::DigestMismatch);
}

// The offline wallet holds coins on a devnet chain; the requesting side
// writes intents for it.
class AirSigning : public ::testing::Test {
protected:
    // Mines 40 blocks against a maturity of 10, so the tests start with spendable coins; the last
    // test needs twelve outputs at once.
    void SetUp() override {
        net.mine_n(offline.address(), 40);
        ASSERT_TRUE(offline.scan_blocks(net.from(0)));
    }
    // Dereferences the result of make without a check, so it needs values that make accepts. Tests
    // that want another network, address or an excessive amount change a copy of the result
    // instead.
    Intent intent(std::uint64_t amount, std::uint64_t fee = 200'000) const {
        return *Intent::make(DEVNET, payee.address(), amount, fee, net.tip(), kNow);
    }
    // Equal text before and after a call is how the tests show that nothing was recorded, so an
    // unchanged wallet has to export the same text each time.
    std::string state() const { return std::string(crypto::as_text(offline.export_state())); }

    static constexpr std::uint64_t kNow = 1'700'000'000;
    static constexpr std::uint64_t kMaturity = 10;
    Devnet net;
    wallet::Wallet offline = memory_wallet(20);
    wallet::Wallet payee = memory_wallet(21);
};

TEST_F(AirSigning, RoundTripToAMinedPayment) {
    const Intent request = intent(150'000'000);
    // The request crosses as text; the offline side reads it.
    auto read = Intent::parse(request.to_package());
    ASSERT_TRUE(read);
    auto tx = offline.prepare_air_payment(*read, kMaturity, kNow);
    ASSERT_TRUE(tx) << tx.error().display();
    // Signing records the request with its package text and adds a history entry, which has no
    // height because no block contains the payment yet.
    ASSERT_EQ(offline.db.air_signed.size(), 1u);
    EXPECT_EQ(offline.db.air_signed.begin()->second.intent, request.to_package());
    EXPECT_EQ(offline.db.history.front().amount, 150'000'000u);
    EXPECT_FALSE(offline.db.history.front().height.has_value());

    // Signing the same request again returns the same payment.
    const std::string after_first = state();
    auto again = offline.prepare_air_payment(*read, kMaturity, kNow);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->txid(), tx->txid());
    EXPECT_EQ(state(), after_first);

    // The answer crosses back as frames and is accepted by the requester.
    const std::string answer = Signed::answer(*read, *tx).to_package();
    air::FrameReader reader;
    types::Result<std::string, wallet::AirError> joined = types::fail(wallet::AirError{});
    const std::vector<std::string> shown = *air::frames(answer);
    for (const std::string& f : shown) joined = reader.add(f);
    ASSERT_TRUE(joined);
    auto signed_answer = Signed::parse(*joined);
    ASSERT_TRUE(signed_answer);
    std::deque<std::string> replay;
    // Checks against the nonce in the requester's own copy of the request, not one taken from the
    // answer.
    ASSERT_TRUE(signed_answer->accept(request.nonce, DEVNET, replay));
    // The answer carries the transaction as JSON text in bytes. The string_view does not copy
    // them, so signed_answer has to live until from_text returns.
    auto carried = codec::json::from_text<ledger::Transaction>(
        std::string_view(reinterpret_cast<const char*>(signed_answer->tx.data()), signed_answer->tx.size()));
    ASSERT_TRUE(carried);

    // The block reward goes to the payee as well, so the balance can exceed the payment and is
    // compared with >=.
    net.mine(payee.address(), {*carried});
    ASSERT_TRUE(payee.scan_blocks(net.from(0)));
    EXPECT_EQ(payee.balance() >= 150'000'000u, true);
    ASSERT_TRUE(offline.scan_blocks(net.from(offline.db.scanned_to + 1)));
    EXPECT_TRUE(offline.db.history.front().height.has_value() || offline.db.history[1].height.has_value());
}

TEST_F(AirSigning, RefusalsLeaveTheWalletUnchanged) {
    const std::string before = state();
    Intent base = intent(1'000);
    // Checks the exact message and that the state still equals before. A failed ASSERT_FALSE
    // returns from the lambda alone, so the remaining cases still run.
    auto fails_with = [&](const Intent& in, std::uint64_t now, const std::string& text) {
        auto r = offline.prepare_air_payment(in, kMaturity, now);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().display(), text);
        EXPECT_EQ(state(), before);
    };
    Intent other_net = base;
    other_net.network = types::NetworkId::Testnet;
    fails_with(other_net, kNow,
               "This package is for testnet and this wallet is on devnet. Signing it here would spend the wrong kind "
               "of coin, and the address cannot warn you — `cv1…` is the same string on every network.");
    fails_with(base, base.expires + 1,
               "This request expired at " + std::to_string(base.expires) + " and it is now " +
                   std::to_string(base.expires + 1) +
                   ". The fee it names was chosen for a chain height that has passed. Ask for a new one.");
    Intent own = base;
    own.to = offline.address();
    fails_with(own, kNow, "That is your own address.");
    // One below the relay minimum. make accepts such a fee, and the refusal comes at signing.
    fails_with(intent(1'000, 99'999), kNow,
               "The fee in this Air request (99999) is below what the network relays (100000). Nothing was signed.");
    Intent huge = base;
    huge.amount = 9'000'000'000'000'001;
    fails_with(huge, kNow, "That is more CORVA than will ever exist.");

    // The expiry second itself still signs; a changed request under a used nonce does not.
    ASSERT_TRUE(offline.prepare_air_payment(base, kMaturity, base.expires));
    const std::string signed_once = state();
    // Keeps base's nonce and changes the amount. kNow lies before the expiry, so the reused nonce
    // is the reason for the refusal.
    Intent changed = base;
    changed.amount = 2'000;
    auto r = offline.prepare_air_payment(changed, kMaturity, kNow);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "This Air nonce was already used for a different request.");
    EXPECT_EQ(state(), signed_once);
}

TEST_F(AirSigning, AnswerTooLargeForFramesLocksNothing) {
    // Twelve equal coinbase outputs spent at once: the answer's hex text is
    // beyond what frames carry, so the payment could never leave this
    // machine. Signing must refuse before it records anything.
    const std::uint64_t reward = offline.db.outputs.front().value;
    // With the fee of 200000 the inputs must cover 12 * reward - 800000. Eleven outputs fall short
    // of that when reward is above 800000, so all twelve are needed.
    const Intent big = intent(12 * reward - 1'000'000);
    const std::string before = state();
    auto r = offline.prepare_air_payment(big, kMaturity, kNow);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, wallet::WalletErrorKind::Air);
    // The wallet error wraps the Air error: kind says Air, and a holds the AirErrorKind as a
    // number.
    EXPECT_EQ(r.error().a, static_cast<std::uint64_t>(AirErrorKind::PayloadTooLarge));
    EXPECT_TRUE(r.error().display().ends_with(" bytes, more than Air carries.")) << r.error().display();
    EXPECT_EQ(state(), before);
    EXPECT_TRUE(offline.pending_input_commits().empty());
    EXPECT_TRUE(offline.db.air_signed.empty());
}

}  // namespace
