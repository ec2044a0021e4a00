// Payment receipts: built from a wallet's outputs and history, signed, and
// checked by the verifier alone; every tampering the verifier must catch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/generators.h"
#include "crypto/schnorr.h"
#include "wallet/receipt.h"
#include "wallet_fixture.h"

namespace {

using namespace wallet_test;
using wallet::PaymentReceipt;
using wallet::ReceiptErrorKind;
using wallet::ReceiptKind;
namespace receipt = wallet::receipt;

// A wallet with a received output (with its history entry), a mined output
// without one, and a sent entry.
struct ReceiptWallet {
    // The tests sign with this wallet's keys and compare against its address, so both must come
    // from the one fixture.
    wallet::Wallet w = memory_wallet(30);
    ReceiptWallet() {
        wallet::OwnedOutput received = owned_output(w, 250'000'000, 12);
        // The quotes in the memo make it pass through JSON escaping on the way out and back in.
        received.memo = "table \"4\"";
        w.db.outputs.push_back(received);
        // Index 0 is the received output and index 1 the mined one. commit() and the tests rely on
        // that order.
        w.db.outputs.push_back(owned_output(w, 600'000'000, 13, true));
        wallet::HistoryEntry got;
        got.direction = wallet::Direction::Received;
        got.amount = received.value;
        got.memo = received.memo;
        got.height = 12;
        // A received entry has the hex of its output's commitment as its txid. That is the link by
        // which a receipt for the output finds its timestamp, and by which the entry finds its
        // output.
        got.txid = hex(received.commit);
        got.timestamp = 1'700'000'123;
        wallet::HistoryEntry sent;
        sent.direction = wallet::Direction::Sent;
        sent.amount = 99'000;
        sent.fee = 100'000;
        sent.memo = "rent";
        sent.txid = std::string(64, 'e');
        sent.timestamp = 1'700'000'500;
        // The sent entry comes first, so the received one is history[1]. The sent one has no
        // height, as it is not confirmed.
        w.db.history = {sent, got};
    }
    std::string commit(std::size_t i) const { return hex(w.db.outputs[i].commit); }
};

// Edits the text as to_json() lays it out, one field to a line. The value is raw JSON, so strings
// need their own quotes. The key must be present, and the old value must hold no comma, since the
// first comma or newline ends it.
std::string with_field(std::string json, const std::string& key, const std::string& value) {
    const std::string k = "\"" + key + "\": ";
    const std::size_t at = json.find(k) + k.size();
    const std::size_t end = json.find_first_of(",\n", at);
    return json.replace(at, end - at, value);
}

TEST(Receipt, ReceivedMinedAndSentVerify) {
    ReceiptWallet rw;
    auto received = rw.w.prove_output(rw.commit(0));
    ASSERT_TRUE(received) << received.error().display();
    EXPECT_EQ(received->v, 2u);
    EXPECT_EQ(received->kind, "received");
    // The time comes from the history entry, as the output was given none here.
    EXPECT_EQ(received->timestamp, 1'700'000'123u);
    // The receipt gives away the output's blinding value, which lets the verifier open the
    // commitment to the stated amount without the wallet.
    EXPECT_EQ(received->blind, rw.w.db.outputs[0].blind_hex);
    // White space around the JSON is accepted, as a pasted receipt may carry some.
    auto v = receipt::verify_receipt("\n  " + received->to_json() + "\n");
    ASSERT_TRUE(v) << v.error().display();
    EXPECT_EQ(v->kind, ReceiptKind::Received);
    EXPECT_TRUE(v->opening_proven);
    EXPECT_EQ(v->amount_darks, 250'000'000u);
    EXPECT_EQ(v->memo, "table \"4\"");
    EXPECT_EQ(v->address, rw.w.address_string());

    // The mined output has no history entry: timestamp 0, still valid.
    auto mined = rw.w.prove_output(rw.commit(1));
    ASSERT_TRUE(mined);
    EXPECT_EQ(mined->kind, "mined");
    EXPECT_EQ(mined->timestamp, 0u);
    auto vm = receipt::verify_receipt(mined->to_json());
    ASSERT_TRUE(vm);
    EXPECT_EQ(vm->kind, ReceiptKind::Mined);
    // The height comes from the output, so it is known even with no history entry.
    EXPECT_EQ(vm->height, 13u);

    // Part of a txid is enough and case is ignored: "EEEE" finds the entry whose txid is 64 times
    // "e".
    auto sent = rw.w.prove_history("EEEE");
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->kind, "sent");
    // A sent receipt has no blinding value to show, so it has no opening for the verifier to
    // check.
    EXPECT_EQ(sent->blind, "");
    EXPECT_EQ(sent->height, 0u);
    // The amount is what was sent. The fee of 100,000 is not added to it.
    EXPECT_EQ(sent->amount_darks, 99'000u);
    auto vs = receipt::verify_receipt(sent->to_json());
    ASSERT_TRUE(vs) << vs.error().display();
    EXPECT_EQ(vs->kind, ReceiptKind::Sent);
    // The signature holds, but nothing ties the amount to the commitment. A caller must read this
    // flag before taking the amount as proven.
    EXPECT_FALSE(vs->opening_proven);

    // A received history entry hands on to the output.
    auto via_history = rw.w.prove_history(rw.commit(0).substr(0, 10));
    ASSERT_TRUE(via_history);
    // The first ten characters of the commitment were enough to find the entry, and the receipt
    // names the output's full commitment.
    EXPECT_EQ(receipt::verify_receipt(via_history->to_json())->commit, rw.commit(0));
}

TEST(Receipt, BuildersChooseAndRefuse) {
    ReceiptWallet rw;
    std::string upper = rw.commit(1);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Spaces around the commitment and its case are ignored, while the receipt itself carries the
    // lower-case form.
    EXPECT_EQ(rw.w.prove_output(" " + upper + " ")->commit, rw.commit(1));
    EXPECT_EQ(rw.w.prove_output("")->commit, rw.commit(0));  // the first owned output
    EXPECT_EQ(rw.w.prove_output("xyz").error().display(), "no owned output matches that commitment");
    EXPECT_EQ(rw.w.prove_history("nothing").error().display(), "no history entry matches");
    // A received entry whose output is gone.
    rw.w.db.outputs.erase(rw.w.db.outputs.begin());
    // The entry still has its amount and memo, but a received receipt needs the output, so the
    // refusal is the one prove_output gives.
    EXPECT_EQ(rw.w.prove_history(rw.w.db.history[1].txid).error().display(), "no owned output matches that commitment");
}

// Pins the exact text: field order, two-space indent, an empty blind written out and no newline at
// the end. with_field and the insertion of an extra key further down depend on this layout.
TEST(Receipt, JsonLayout) {
    PaymentReceipt p;
    p.v = 2;
    p.kind = "sent";
    p.address = "cv1x";
    p.amount_darks = 5;
    p.memo = "a\nb";
    p.commit = "c";
    p.height = 7;
    p.timestamp = 8;
    p.sig_r = "r";
    p.sig_s = "s";
    EXPECT_EQ(p.to_json(),
              "{\n  \"v\": 2,\n  \"kind\": \"sent\",\n  \"address\": \"cv1x\",\n  \"amount_darks\": 5,\n"
              "  \"memo\": \"a\\nb\",\n  \"commit\": \"c\",\n  \"blind\": \"\",\n  \"height\": 7,\n"
              "  \"timestamp\": 8,\n  \"sig_r\": \"r\",\n  \"sig_s\": \"s\"\n}");
}

TEST(Receipt, VerifierCatchesTampering) {
    ReceiptWallet rw;
    const std::string good = rw.w.prove_output(rw.commit(0))->to_json();
    // The blinding value of the other output is well formed, so it passes the hex and length
    // checks and fails at the opening.
    const std::string other_blind = "\"" + rw.w.db.outputs[1].blind_hex + "\"";
    std::string commit_upper = rw.commit(0);
    for (char& c : commit_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    struct Case {
        std::string what;
        std::string text;
        ReceiptErrorKind want;
    };
    // Besides the refusal itself, the kinds fix the order of the checks. An amount one too high is
    // caught at the opening, before the signature. A new version is refused before its bad address
    // is looked at. Fields the opening does not cover, such as kind, timestamp and memo, are
    // caught by the signature. A commitment in capitals decodes to the same bytes, but the
    // signature covers its text.
    const std::vector<Case> cases = {
        {"other blind", with_field(good, "blind", other_blind), ReceiptErrorKind::OpeningMismatch},
        {"commit case", with_field(good, "commit", "\"" + commit_upper + "\""), ReceiptErrorKind::BadSignature},
        {"amount", with_field(good, "amount_darks", "250000001"), ReceiptErrorKind::OpeningMismatch},
        {"kind", with_field(good, "kind", "\"mined\""), ReceiptErrorKind::BadSignature},
        {"timestamp", with_field(good, "timestamp", "1"), ReceiptErrorKind::BadSignature},
        {"memo", with_field(good, "memo", "\"table 5\""), ReceiptErrorKind::BadSignature},
        {"version 3 before address", with_field(with_field(good, "v", "3"), "address", "\"x\""),
         ReceiptErrorKind::UnknownVersion},
        {"address", with_field(good, "address", "\"cv1zz\""), ReceiptErrorKind::BadAddress},
        {"commit hex", with_field(good, "commit", "\"zz\""), ReceiptErrorKind::CommitHex},
        {"commit length", with_field(good, "commit", "\"00\""), ReceiptErrorKind::CommitLength},
        {"blind hex", with_field(good, "blind", "\"0\""), ReceiptErrorKind::BlindHex},
        {"blind length", with_field(good, "blind", "\"00\""), ReceiptErrorKind::BlindLength},
        {"blind not canonical", with_field(good, "blind", "\"" + std::string(64, 'f') + "\""),
         ReceiptErrorKind::NonCanonicalBlind},
        {"sig_r hex", with_field(good, "sig_r", "\"q\""), ReceiptErrorKind::SigRHex},
        {"sig_s hex", with_field(good, "sig_s", "\"q\""), ReceiptErrorKind::SigSHex},
        {"sig length", with_field(good, "sig_s", "\"00\""), ReceiptErrorKind::SignatureLength},
        {"sig_s not canonical", with_field(good, "sig_s", "\"" + std::string(64, 'f') + "\""),
         ReceiptErrorKind::BadSignature},
        {"trailing text", good + " x", ReceiptErrorKind::Unreadable},
        {"missing timestamp",
         [&] {
             // Version 1 does not sign the timestamp, yet the field must still be there for the
             // receipt to be read.
             std::string t = with_field(good, "v", "1");
             const std::size_t at = t.find("  \"timestamp\"");
             // The line goes together with its newline, so what is left is well-formed JSON and
             // the missing field is the one thing wrong.
             return t.erase(at, t.find('\n', at) + 1 - at);
         }(),
         ReceiptErrorKind::Unreadable},
        {"not json", "receipt", ReceiptErrorKind::Unreadable},
    };
    for (const Case& c : cases) {
        auto r = receipt::verify_receipt(c.text);
        // Stops here on an unexpected success, because the next line reads the error.
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().kind, c.want) << c.what << ": " << r.error().display();
    }
    auto v3 = receipt::verify_receipt(with_field(good, "v", "3"));
    EXPECT_EQ(v3.error().display(),
              "This receipt is version 3, which this wallet does not know how to check. A newer version may say more "
              "than this one can read, so it is refused rather than half-understood.");
    EXPECT_TRUE(receipt::verify_receipt(with_field(good, "address", "\"cv1zz\""))
                    .error()
                    .display()
                    .starts_with("receipt address: "));

    // Unknown keys are ignored, and the positional form reads the same.
    std::string extra = good;
    // Position 2 is just after the opening brace and its newline, so the new key comes first. Its
    // nested value has to be skipped as a whole.
    extra.insert(2, "  \"note\": [1, {\"x\": 2}],\n");
    EXPECT_TRUE(receipt::verify_receipt(extra));
    const PaymentReceipt p = *receipt::parse_receipt(good);
    // The values stand in the order to_json() writes them, without keys, and all eleven are given.
    // The memo is written with its escapes by hand.
    const std::string positional = "[" + std::to_string(p.v) + ",\"" + p.kind + "\",\"" + p.address + "\"," +
                                   std::to_string(p.amount_darks) + ",\"table \\\"4\\\"\",\"" + p.commit + "\",\"" +
                                   p.blind + "\"," + std::to_string(p.height) + "," + std::to_string(p.timestamp) +
                                   ",\"" + p.sig_r + "\",\"" + p.sig_s + "\"]";
    EXPECT_TRUE(receipt::verify_receipt(positional)) << positional;
}

TEST(Receipt, VersionOneCoversLessAndUnknownKindsVerify) {
    ReceiptWallet rw;
    PaymentReceipt p = *rw.w.prove_output(rw.commit(0));
    // An older signer: version 1 over six parts.
    p.v = 1;
    // The version must be set before this, since it decides which fields go into the digest.
    const types::Hash256 d = receipt::receipt_digest(p);
    const crypto::SchnorrSig sig = crypto::schnorr::sign(rw.w.keys.spend.get(), crypto::G(), d.bytes);
    p.sig_r = hex(sig.r);
    p.sig_s = hex(sig.s);
    // Changed after signing. Version 1 does not cover the kind or the timestamp, so the signature
    // still holds, whereas the same edits to a version 2 receipt are refused above.
    p.kind = "anything";
    p.timestamp = 42;
    auto v1 = receipt::verify_receipt(p.to_json());
    ASSERT_TRUE(v1) << v1.error().display();
    EXPECT_EQ(v1->version, 1u);
    EXPECT_EQ(v1->kind, ReceiptKind::Unrecognised);

    PaymentReceipt odd = *rw.w.prove_output(rw.commit(0));
    // Kinds are matched with their case, so the capital letter makes this an unknown one.
    odd.kind = "Received";
    // Signing again is needed because version 2 covers the kind. The old signature would fail
    // before the kind could be judged.
    receipt::sign_receipt(rw.w.keys, odd);
    auto v2 = receipt::verify_receipt(odd.to_json());
    ASSERT_TRUE(v2);
    // An unknown kind under a good signature is accepted and reported as unrecognised, so it is up
    // to the caller to handle that value.
    EXPECT_EQ(v2->kind, ReceiptKind::Unrecognised);
}

}  // namespace
