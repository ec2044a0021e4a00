// Counter invoices: the rules for adding and closing, the match of received
// payments by memo, the hand-over verdict, and a settlement on a devnet chain.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devnet_chain.h"
#include "wallet/counter.h"
#include "wallet_fixture.h"

namespace {

using namespace wallet_test;
using wallet::Incoming;
using wallet::Invoice;
using wallet::InvoiceState;
using wallet::SettlementKind;
namespace counter = wallet::counter;

// Defaults to 100 darks and a creation time of 1000, before the 2000 that row() gives payments, so
// a payment is later than the invoice unless a case says otherwise.
Invoice invoice(std::string ref, std::optional<std::uint64_t> amount = 100, std::uint64_t created = 1'000) {
    Invoice i;
    i.reference = std::move(ref);
    i.amount_darks = amount;
    i.created_unix = created;
    return i;
}

Incoming row(std::string memo, std::uint64_t amount, std::uint64_t timestamp = 2'000,
             std::optional<std::uint64_t> height = std::nullopt) {
    return Incoming{height, std::move(memo), "tx", amount, timestamp};
}

// Repeats a whole string, not a single char, so n counts characters even when one takes several
// bytes in UTF-8.
std::string chars(std::string_view one, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += one;
    return s;
}

TEST(Counter, InvoiceRules) {
    struct Case {
        Invoice inv;
        std::string want;  // empty: accepted
    };
    Invoice long_desc = invoice("A1");
    long_desc.description = chars("d", 65);
    Invoice ok_desc = invoice("A1");
    // 64 characters but 128 bytes: a description is limited by characters, a reference by bytes.
    ok_desc.description = chars("\xC3\xA9", 64);
    // 32 two-byte characters make 64 bytes and pass as a reference, while 65 one-byte letters
    // fail. An absent amount is allowed, but 0 is refused. A space inside a reference is allowed,
    // blanks alone are not.
    const std::vector<Case> cases = {
        {invoice("  \t "),
         "Give this invoice a reference. It is what a payment quotes to settle it, and without one "
         "nothing can be matched to it."},
        {invoice(chars("\xC3\xA9", 32)), ""},
        {invoice(chars("r", 64)), ""},
        {invoice(chars("r", 65)), "A reference is at most 64 bytes of UTF-8, so a payment's memo carries it whole."},
        // 30 euro signs: 30 characters, 90 bytes.
        {invoice(chars("\xE2\x82\xAC", 30)),
         "A reference is at most 64 bytes of UTF-8, so a payment's memo carries it whole."},
        {long_desc, "A description is at most 64 characters."},
        {ok_desc, ""},
        {invoice("A1", 0), "An invoice for zero is not an invoice. Leave the amount empty if the payer chooses it."},
        {invoice("A1", 9'000'000'000'000'001), "That is more CORVA than will ever exist."},
        {invoice("A1", std::nullopt), ""},
        {invoice("with space"), ""},
    };
    for (const Case& c : cases) {
        // check() returns a message or nothing; value_or turns nothing into the empty string, so
        // one comparison serves both outcomes.
        EXPECT_EQ(c.inv.check().value_or(""), c.want) << c.inv.reference;
    }
}

TEST(Counter, AddCloseRemove) {
    wallet::Wallet w = memory_wallet(40);
    ASSERT_TRUE(w.add_invoice(invoice("  INV-1  ")));
    EXPECT_EQ(w.db.invoices.back().reference, "INV-1");
    ASSERT_TRUE(w.add_invoice(invoice("inv-1")));  // another case is another reference
    EXPECT_EQ(w.add_invoice(invoice("INV-1")).error().display(),
              "This till already has an invoice with the reference INV-1. Two invoices sharing one reference would "
              "both be settled by the same payment.");
    EXPECT_EQ(w.add_invoice(invoice("x", 0)).error().display(),
              "An invoice for zero is not an invoice. Leave the amount empty if the payer chooses it.");

    // Blanks alone count as no reason, and an accepted note is stored trimmed.
    EXPECT_EQ(w.close_invoice("INV-1", "  ").error().display(),
              "Say why this is closed. A till with unexplained closures cannot be reconciled at the end of the day.");
    EXPECT_EQ(w.close_invoice("nope", "done").error().display(), "no invoice with that reference");
    ASSERT_TRUE(w.close_invoice(" INV-1 ", " closed at the counter "));
    EXPECT_EQ(w.db.invoices.front().closed_note, "closed at the counter");
    EXPECT_EQ(w.remove_invoice("nope").error().display(), "no invoice with that reference");
    ASSERT_TRUE(w.remove_invoice("inv-1"));
    ASSERT_EQ(w.db.invoices.size(), 1u);

    // Starts from the one invoice left and adds N1 to N1999, filling the till to 2000. The closed
    // INV-1 still takes one of those places, so closing frees nothing; removing N5 below does.
    for (std::size_t i = w.db.invoices.size(); i < wallet::MAX_INVOICES; ++i) {
        ASSERT_TRUE(w.add_invoice(invoice("N" + std::to_string(i))));
    }
    EXPECT_EQ(w.add_invoice(invoice("one-more")).error().display(),
              "This till is holding 2000 invoices, which is as many as it keeps. Remove some that are settled.");
    ASSERT_TRUE(w.remove_invoice("N5"));
    EXPECT_TRUE(w.add_invoice(invoice("one-more")));
}

TEST(Counter, StatusTable) {
    Invoice deadline = invoice("R7");
    deadline.expires_unix = 5'000;
    Invoice closed = invoice("R7");
    // Setting closed_note is enough to make status() report Closed, with no call to close_invoice.
    closed.closed_note = "refunded";
    struct Case {
        const char* what;
        Invoice inv;
        std::vector<Incoming> rows;
        std::uint64_t now;
        InvoiceState state;
        std::string headline;
        // Candidates are listed while an invoice waits or is short, and the amount to match stays
        // the full 100, not the 90 still missing. An invoice without an amount has nothing to
        // match and lists none.
        std::size_t candidates = 0;
    };
    // Payments that quote the reference are summed, 60 + 40 giving the 100 asked, and closing
    // outranks a full payment. A deadline of 5000 has passed at 5001 but not at 5000, and lateness
    // goes by the payment's own time. Candidates have exactly the invoice amount, are no older
    // than the invoice, and carry a memo that is blank, contains a space or is over 64 bytes. Of
    // the six payments in "candidates while waiting" three qualify; the others are too early at
    // 999, quote R8, or amount to 99.
    const std::vector<Case> cases = {
        {"nothing yet", invoice("R7"), {}, 3'000, InvoiceState::Waiting, "Waiting"},
        {"two parts", invoice("R7"), {row(" R7 ", 60), row("R7", 40)}, 3'000, InvoiceState::Paid, "Paid"},
        {"short", invoice("R7"), {row("R7", 60)}, 3'000, InvoiceState::Short, "Short by 0.00000040 CORVA"},
        {"overpaid", invoice("R7"), {row("R7", 150)}, 3'000, InvoiceState::Overpaid, "Overpaid by 0.00000050 CORVA"},
        {"payer chooses", invoice("R7", std::nullopt), {row("R7", 1)}, 3'000, InvoiceState::Paid, "Paid"},
        {"other case", invoice("R7"), {row("r7", 100)}, 3'000, InvoiceState::Waiting, "Waiting"},
        {"past deadline", deadline, {}, 5'001, InvoiceState::PastDeadline, "Past your deadline, unpaid"},
        {"at deadline", deadline, {}, 5'000, InvoiceState::Waiting, "Waiting"},
        {"paid late", deadline, {row("R7", 100, 5'001)}, 9'000, InvoiceState::Paid, "Paid, after your deadline"},
        {"closed", closed, {row("R7", 100)}, 3'000, InvoiceState::Closed, "Closed by you"},
        {"candidates while waiting",
         invoice("R7"),
         {row("", 100, 1'000), row("thanks for lunch", 100), row("  ", 100), row("", 100, 999), row("R8", 100),
          row("", 99)},
         3'000,
         InvoiceState::Waiting,
         "Waiting",
         3},
        {"no candidates once paid", invoice("R7"), {row("R7", 100), row("", 100)}, 3'000, InvoiceState::Paid, "Paid"},
        {"candidates while short",
         invoice("R7"),
         {row("R7", 10), row("", 100)},
         3'000,
         InvoiceState::Short,
         "Short by 0.00000090 CORVA",
         1},
        {"no candidates without an amount",
         invoice("R7", std::nullopt),
         {row("", 100)},
         3'000,
         InvoiceState::Waiting,
         "Waiting"},
        {"long memo is a candidate",
         invoice("R7"),
         {row(chars("x", 65), 100)},
         3'000,
         InvoiceState::Waiting,
         "Waiting",
         1},
    };
    for (const Case& c : cases) {
        const wallet::InvoiceStatus st = counter::status(c.inv, c.rows, c.now);
        EXPECT_EQ(st.state, c.state) << c.what;
        EXPECT_EQ(st.headline(), c.headline) << c.what;
        EXPECT_EQ(st.candidates.size(), c.candidates) << c.what;
    }
    // The sum stops at UINT64_MAX; wrapping round would give 4 and make a huge payment look short.
    const auto total = counter::status(invoice("R7"), {row("R7", UINT64_MAX), row("R7", 5)}, 0);
    EXPECT_EQ(total.received_total, UINT64_MAX);
}

TEST(Counter, SettlementTable) {
    // Gives each height a payment of 50, so two heights add up to the 100 asked and the invoice is
    // paid.
    const auto paid_at = [](std::vector<std::optional<std::uint64_t>> heights) {
        std::vector<Incoming> rows;
        for (auto h : heights) rows.push_back(row("R7", 50, 2'000, h));
        return counter::status(invoice("R7"), rows, 3'000);
    };
    struct Case {
        const char* what;
        wallet::InvoiceStatus status;
        std::uint64_t tip;
        std::uint64_t need;
        wallet::Settlement want;
        std::string headline;
    };
    Invoice closed = invoice("R7");
    closed.closed_note = "x";
    // Confirmations come from the newest payment as tip - height + 1: with 105 the newest, tip 109
    // gives 5 and tip 114 gives 10. A payment in the tip block has 1, enough for a need of 0. One
    // payment without a height, or above the tip as 201 is over 200, makes the whole invoice
    // unconfirmed. The two counts are filled in for Confirming and are 0 in the other results.
    const std::vector<Case> cases = {
        {"confirming",
         paid_at({100, 105}),
         109,
         10,
         {SettlementKind::Confirming, 5, 10},
         "Confirming 5/10 — do not hand over yet"},
        {"confirmed",
         paid_at({100, 105}),
         114,
         10,
         {SettlementKind::Confirmed, 0, 0},
         "Confirmed — threshold met; reorg risk remains"},
        {"need zero is one",
         paid_at({100, 109}),
         109,
         0,
         {SettlementKind::Confirmed, 0, 0},
         "Confirmed — threshold met; reorg risk remains"},
        {"unconfirmed part",
         paid_at({100, std::nullopt}),
         200,
         1,
         {SettlementKind::Unconfirmed, 0, 0},
         "Seen, not in a block yet — do not hand over"},
        {"above tip",
         paid_at({100, 201}),
         200,
         1,
         {SettlementKind::Unconfirmed, 0, 0},
         "Seen, not in a block yet — do not hand over"},
        {"short never counts",
         counter::status(invoice("R7"), {row("R7", 60, 2'000, 1)}, 3'000),
         100,
         1,
         {SettlementKind::NotPaid, 0, 0},
         "Not paid"},
        {"closed", counter::status(closed, {}, 0), 100, 1, {SettlementKind::Closed, 0, 0}, "Closed by hand"},
    };
    for (const Case& c : cases) {
        const wallet::Settlement s = counter::settlement(c.status, c.tip, c.need);
        EXPECT_EQ(s, c.want) << c.what;
        EXPECT_EQ(s.headline(), c.headline) << c.what;
    }
}

// The till looks payments up by memo and by amount instead of reading the
// whole history per invoice; it must hand status() exactly the rows, in
// history order, that a full pass would have matched or listed.
TEST(Counter, TillOverAHistoryMatchesStatusOverAllOfIt) {
    // The txid is made from the timestamp, and the timestamps below are unique, so a wrong or
    // misplaced row shows when matched and candidates are compared.
    const auto entry = [](wallet::Direction d, std::string memo, std::uint64_t amount, std::uint64_t ts,
                          std::optional<std::uint64_t> height = std::nullopt) {
        wallet::HistoryEntry h;
        h.direction = d;
        h.memo = std::move(memo);
        h.amount = amount;
        h.timestamp = ts;
        h.height = height;
        h.txid = "tx-" + std::to_string(ts);
        return h;
    };
    using wallet::Direction;
    const std::vector<wallet::HistoryEntry> history = {
        entry(Direction::Received, "A-1", 40, 2'001, 5),
        entry(Direction::Received, "", 100, 2'002),                  // loose: empty memo
        entry(Direction::Sent, "A-1", 60, 2'003),                    // a send never pays an invoice
        entry(Direction::Received, "  A-1 ", 60, 2'004, 7),          // quoted with spaces around
        entry(Direction::Received, "two words", 100, 2'005),         // loose: a space
        entry(Direction::Received, "B 2", 100, 2'006),               // quotes "B 2", and is loose as well
        entry(Direction::Received, chars("m", 65), 100, 2'007),      // loose: too long for a reference
        entry(Direction::Received, "other-ref", 100, 2'008),         // another invoice's reference
        entry(Direction::Received, "", 100, 500),                    // before the invoices existed
        entry(Direction::Mined, "", 100, 2'009),
        entry(Direction::Received, "a-1", 100, 2'010),               // another letter case
        entry(Direction::Received, "B 2", 7, 2'011),
        entry(Direction::Received, "S-5", 40, 2'012),
    };
    std::vector<Invoice> invoices = {
        invoice("A-1"), invoice("B 2"), invoice("C-3"), invoice("D-4", std::nullopt), invoice("other-ref", 100),
        invoice("S-5")};
    invoices[2].closed_note = "closed at the counter";

    // The list for the full pass holds received entries only, since a send or a mined reward does
    // not settle an invoice. status() over it must agree with what till() finds through its
    // lookups.
    std::vector<Incoming> all;
    for (const wallet::HistoryEntry& h : history) {
        if (h.direction == Direction::Received)
            all.push_back(Incoming{h.height, h.memo, h.txid, h.amount, h.timestamp});
    }
    const std::vector<wallet::TillRow> rows = counter::till(invoices, history, 3'000);
    ASSERT_EQ(rows.size(), invoices.size());
    // The rows must also come in the order of the invoices, since rows[i] is compared with
    // invoices[i].
    for (std::size_t i = 0; i < invoices.size(); ++i) {
        const wallet::InvoiceStatus want = counter::status(invoices[i], all, 3'000);
        const wallet::InvoiceStatus& got = rows[i].status;
        EXPECT_EQ(rows[i].invoice, invoices[i]);
        EXPECT_EQ(got.matched, want.matched) << invoices[i].reference;
        EXPECT_EQ(got.candidates, want.candidates) << invoices[i].reference;
        EXPECT_EQ(got.state, want.state) << invoices[i].reference;
        EXPECT_EQ(got.received_total, want.received_total) << invoices[i].reference;
        EXPECT_EQ(got.difference, want.difference) << invoices[i].reference;
    }
    // The fixture reaches what it is meant to: an overpaid quoted invoice,
    // a row counted once though it both quotes and is loose, and loose
    // payments in history order.
    EXPECT_EQ(rows[0].status.state, InvoiceState::Paid);
    // 40 + 60: the part whose memo has spaces around it counts, the send of 60 does not.
    EXPECT_EQ(rows[0].status.received_total, 100u);
    // The two payments quoting B 2 add up to 107 against 100. The first is also a candidate for
    // other invoices, because its memo contains a space.
    EXPECT_EQ(rows[1].status.state, InvoiceState::Overpaid);
    ASSERT_EQ(rows[1].status.matched.size(), 2u);
    ASSERT_EQ(rows[3].status.matched.size(), 0u);
    EXPECT_EQ(rows[4].status.state, InvoiceState::Paid);
    EXPECT_EQ(rows[5].status.state, InvoiceState::Short);
    // S-5 has 40 of 100. Its candidates are the payments of 100 at 2002, 2005, 2006 and 2007; the
    // empty memo at 500 is older than the invoice, and other-ref and a-1 look like references,
    // though no invoice here is called a-1.
    EXPECT_EQ(rows[5].status.candidates.size(), 4u);
    // The InvoiceStatus is copied out, so it outlives the temporary rows that till() returned.
    const wallet::InvoiceStatus waiting = counter::till(std::vector<Invoice>{invoice("Z-9")}, history, 3'000)[0].status;
    ASSERT_EQ(waiting.candidates.size(), 4u);
    EXPECT_EQ(waiting.candidates[1].memo, "two words");
}

TEST(Counter, SettlesOnADevnetChain) {
    constexpr std::uint64_t kMaturity = 10;
    Devnet net;
    wallet::Wallet payer = memory_wallet(41);
    wallet::Wallet merchant = memory_wallet(42);
    // 22 blocks against a maturity of 10 leave the payer coins old enough to spend.
    net.mine_n(payer.address(), 22);
    ASSERT_TRUE(payer.scan_blocks(net.from(0)));
    // The merchant scans now as well, so its later scans can start at scanned_to + 1 and read just
    // the new blocks.
    ASSERT_TRUE(merchant.scan_blocks(net.from(0)));

    // Created at 0 and without a deadline, so the till(0) calls do not depend on the times in the
    // blocks.
    Invoice inv = invoice("TABLE-9", 73'000'000, 0);
    inv.description = "two coffees";
    ASSERT_TRUE(merchant.add_invoice(inv));

    // The payer reads the merchant's request and quotes the reference.
    const std::string uri =
        counter::request_for(merchant.db.invoices[0], merchant.address(), types::NetworkId::Devnet).to_uri();
    // The request goes through URI text, so reference, amount, address and network have to survive
    // writing and reading. The parsed memo is what create_payment_at receives, and it is how the
    // merchant's till later matches the payment to the invoice.
    auto req = wallet::PaymentRequest::parse(uri);
    ASSERT_TRUE(req);
    ASSERT_TRUE(req->check_network(payer.network));
    EXPECT_EQ(req->memo, "TABLE-9");
    auto tx = payer.create_payment_at(req->address, *req->amount, 100'000, req->memo, net.tip(), kMaturity);
    ASSERT_TRUE(tx) << tx.error().display();

    // The payment exists but is in no block, and the merchant learns of it here by scanning
    // blocks, so the invoice is still unpaid.
    auto rows = merchant.till(0);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(counter::settlement(rows[0].status, net.tip(), 3).headline(), "Not paid");

    const std::uint64_t paid_height = net.mine(payer.address(), {*tx}).header.height;
    ASSERT_TRUE(merchant.scan_blocks(net.from(merchant.db.scanned_to + 1)));
    rows = merchant.till(0);
    EXPECT_EQ(rows[0].status.headline(), "Paid");
    ASSERT_EQ(rows[0].status.matched.size(), 1u);
    EXPECT_EQ(rows[0].status.matched[0].height, paid_height);
    // The payment sits in the tip block, which counts as its first confirmation.
    EXPECT_EQ(counter::settlement(rows[0].status, net.tip(), 3).headline(), "Confirming 1/3 — do not hand over yet");

    // Two more blocks bring the payment to 3 confirmations. Their rewards go to the payer, so the
    // merchant gets nothing else to match.
    net.mine_n(payer.address(), 2);
    ASSERT_TRUE(merchant.scan_blocks(net.from(merchant.db.scanned_to + 1)));
    rows = merchant.till(0);
    EXPECT_EQ(counter::settlement(rows[0].status, net.tip(), 3).kind, SettlementKind::Confirmed);

    // Closing outranks the confirmed payment in both the status and the settlement.
    ASSERT_TRUE(merchant.close_invoice("TABLE-9", "closed at the counter"));
    rows = merchant.till(0);
    EXPECT_EQ(rows[0].status.headline(), "Closed by you");
    EXPECT_EQ(counter::settlement(rows[0].status, net.tip(), 3).headline(), "Closed by hand");
}

}  // namespace
