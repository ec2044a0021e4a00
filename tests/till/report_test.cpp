// What the till subcommand reads and prints: the invoice files it loads, the
// payments a block holds for the view key, and the report line of each
// invoice in both forms.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "consensus/params.h"
#include "crypto/stealth.h"
#include "till/files.h"
#include "till/till.h"
#include "till/verify.h"
#include "till_fixture.h"

namespace {

using till_test::TillHome;
using till_test::write_file;
using wallet::Incoming;
using wallet::Invoice;

// The amount is pasted in without quotes, so it has to be a JSON value by itself, such as 100 or
// 0. The reference is not escaped either, which lets a case put a raw byte like 0xFF into the
// file.
std::string invoice_text(std::string_view reference, std::string_view amount = "100") {
    return "{\"reference\":\"" + std::string(reference) + "\",\"amount_darks\":" + std::string(amount) +
           ",\"description\":\"\",\"created_unix\":1000,\"expires_unix\":null}";
}

// TillHome sets the invoices path but does not create the directory, so it is made here and then
// given mode 0700 by chmod, which the process umask cannot change. Each instance has a home of its
// own, so files put by one case are not seen by the next.
struct InvoiceDir {
    TillHome home;
    InvoiceDir() {
        std::filesystem::create_directory(home.invoices);
        ::chmod(home.invoices.c_str(), 0700);
    }
    // The default mode 0600 is one the loader accepts. A case that wants a refusal for its
    // permissions passes another, such as 0644.
    void put(const std::string& name, std::string_view text, unsigned mode = 0600) const {
        write_file(home.invoices / name, text, mode);
    }
};

TEST(TillInvoiceFiles, LoadsOnlyInvoiceNamesInListingOrder) {
    // None of these three files holds valid invoice JSON, so a loader that opened one would fail.
    // The successful empty result therefore shows that they are passed over by name. The name
    // .json has the right ending but no reference before it.
    InvoiceDir d;
    d.put(".stage-12-34", "not an invoice");
    d.put("notes.txt", "not an invoice");
    d.put(".json", "not an invoice");
    auto empty = till::load_invoices(d.home.invoices);
    ASSERT_TRUE(empty) << empty.error().message();
    EXPECT_TRUE(empty->empty());

    // White space before and after the object is accepted, unlike the trailing text refused in the
    // next test.
    d.put("a-1.json", " \n" + invoice_text("a-1") + "\n\t");
    // This file has its members in another order, a null amount, no expires_unix and an unknown
    // member "extra", and it must still load.
    d.put("b_2.json", R"({"closed_note":"refunded","created_unix":5,"description":"x","reference":"b_2",)"
                      R"("amount_darks":null,"extra":[1,2]})");
    auto two = till::load_invoices(d.home.invoices);
    ASSERT_TRUE(two) << two.error().message();
    ASSERT_EQ(two->size(), 2u);
    // Directory order is unspecified, so the expected order is read from the directory itself
    // instead of being assumed alphabetical. Cutting a name to three characters leaves the
    // reference: "a-1.json" becomes "a-1".
    std::vector<std::string> listed;
    for (const auto& e : std::filesystem::directory_iterator(d.home.invoices)) {
        const std::string n = e.path().filename().string();
        if (n == "a-1.json" || n == "b_2.json") listed.push_back(n.substr(0, 3));
    }
    EXPECT_EQ((*two)[0].reference, listed[0]);
    EXPECT_EQ((*two)[1].reference, listed[1]);
    // The closed invoice can be in either slot, depending on the listing order.
    const Invoice& closed = (*two)[0].reference == "b_2" ? (*two)[0] : (*two)[1];
    EXPECT_EQ(closed.closed_note, "refunded");
    EXPECT_EQ(closed.amount_darks, std::nullopt);
}

// Each case puts a single bad file into a new directory and expects the whole load to fail with
// the exact message, rather than the file being skipped.
TEST(TillInvoiceFiles, RefusesEachBadFile) {
    struct Case {
        const char* name;
        std::string file;
        std::string text;
        unsigned mode;
        std::string message;
    };
    // In the second and third cases name and reference agree, so it is the form of the reference
    // that is refused. The oversized file is a valid invoice padded with 8193 spaces, which leaves
    // its size as the sole defect. The last three cases take their message from
    // wallet::parse_invoice, so they check that the loader passes the parser's error on unchanged,
    // whatever its wording.
    const std::vector<Case> cases = {
        {"name and reference differ", "order-1.json", invoice_text("order-2"), 0600, "Invoice identity mismatch"},
        {"a space in name and reference", "order 1.json", invoice_text("order 1"), 0600, "Invoice identity mismatch"},
        {"reference not of the till's form", "a.b.json", invoice_text("a.b"), 0600, "Invoice identity mismatch"},
        {"readable by others", "a.json", invoice_text("a"), 0644, "Use an owner-only file with one link"},
        {"larger than 8192 bytes", "a.json", invoice_text("a") + std::string(8193, ' '), 0600,
         "Expected a bounded regular file"},
        {"not UTF-8", "a.json", invoice_text("a\xff"), 0600, "stream did not contain valid UTF-8"},
        {"amount zero", "a.json", invoice_text("a", "0"), 0600,
         "An invoice for zero is not an invoice. Leave the amount empty if the payer chooses it."},
        {"trailing text", "a.json", invoice_text("a") + " x", 0600,
         wallet::parse_invoice(invoice_text("a") + " x").error().message()},
        {"no reference", "a.json", R"({"description":"","created_unix":1})", 0600,
         wallet::parse_invoice(R"({"description":"","created_unix":1})").error().message()},
        {"a repeated member", "a.json", R"({"reference":"a","reference":"a","description":"","created_unix":1})", 0600,
         wallet::parse_invoice(R"({"reference":"a","reference":"a","description":"","created_unix":1})")
             .error()
             .message()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InvoiceDir d;
        d.put(c.file, c.text, c.mode);
        auto loaded = till::load_invoices(d.home.invoices);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().message(), c.message);
        // Some expected messages are computed at run time. An empty one could match an equally
        // empty error and prove nothing.
        EXPECT_FALSE(c.message.empty());
    }
}

TEST(TillInvoiceFiles, InvoiceFileOfAnotherAccountIsRefused) {
    InvoiceDir d;
    d.put("a.json", invoice_text("a"));
    // Giving a file to another user needs root. Without it the helper returns false and the test
    // is skipped instead of failing.
    if (!till_test::chown_to_nobody(d.home.invoices / "a.json")) GTEST_SKIP() << "needs root";
    auto loaded = till::load_invoices(d.home.invoices);
    ASSERT_FALSE(loaded);
    // A foreign owner gives the same message as a mode that is too open.
    EXPECT_EQ(loaded.error().message(), "Use an owner-only file with one link");
}

// The limit is inclusive: 2000 invoices load, and one more makes the whole load fail instead of
// returning the first 2000.
TEST(TillInvoiceFiles, TwoThousandAndFirstIsRefused) {
    InvoiceDir d;
    for (int i = 0; i < 2000; ++i) d.put("i" + std::to_string(i) + ".json", invoice_text("i" + std::to_string(i)));
    auto all = till::load_invoices(d.home.invoices);
    ASSERT_TRUE(all) << all.error().message();
    EXPECT_EQ(all->size(), 2000u);
    d.put("late.json", invoice_text("late"));
    auto over = till::load_invoices(d.home.invoices);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "Invoice limit exceeded");
}

// Five outputs go into one block and two must come back. The other three each fail for a different
// reason: a coinbase, another wallet's address and a damaged payload.
TEST(TillScan, FindsPlainPaymentsToTheViewKeyOnly) {
    const crypto::WalletKeys till_keys = till_test::keys_from(1);
    const crypto::Address till_address = till_keys.address();
    const crypto::Address other = till_test::keys_from(2).address();
    const std::string_view tag = consensus::network_params(types::NetworkId::Devnet).tag;

    consensus::Block block;
    // Height and time are the header fields that end up in the rows. The block has no kernels,
    // roots or proof of work, so scanning must not depend on its validity.
    block.header.height = 7;
    block.header.timestamp_unix = 1'700'000'000;
    // This output has the till's address and a matching memo, yet it is missing from the expected
    // rows because of its coinbase feature.
    auto coinbase = crypto::stealth::create_output_with_features(till_address, 600, "order-1", tag,
                                                                 crypto::OutputFeature::Coinbase);
    auto paid = crypto::stealth::create_output(till_address, 100, " order-1 ", tag);
    auto foreign = crypto::stealth::create_output(other, 100, "order-1", tag);
    auto damaged = crypto::stealth::create_output(till_address, 100, "order-1", tag);
    auto second = crypto::stealth::create_output(till_address, 5, "", tag);
    ASSERT_TRUE(coinbase && paid && foreign && damaged && second);
    // One flipped bit in the last payload byte spoils an output that is otherwise addressed to the
    // till. It must be left out without stopping the scan, as the good output after it is still
    // expected.
    damaged->output.payload.back() ^= 1;
    // The order here matters, since the rows are compared by position and must follow the order of
    // the outputs in the block.
    for (auto* o : {&*coinbase, &*paid, &*foreign, &*damaged, &*second}) block.body.outputs.push_back(o->output);

    // The list starts with one row to show that scan_block appends and keeps what is there: one
    // earlier row plus two payments makes three.
    std::vector<Incoming> rows{Incoming{3, "earlier", "x", 1, 1}};
    till::scan_block(block, crypto::ViewKey::from_keys(till_keys), rows);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].memo, "earlier");
    // The memo is expected with its outer spaces intact. Trimming belongs to the matching step,
    // where " order-1 " still pays order-1.
    const Incoming want_paid{7, " order-1 ", types::Hash256{paid->output.commit.bytes}.fmt(), 100, 1'700'000'000};
    const Incoming want_second{7, "", types::Hash256{second->output.commit.bytes}.fmt(), 5, 1'700'000'000};
    EXPECT_EQ(rows[1], want_paid);
    EXPECT_EQ(rows[2], want_second);
}

// The default time of 2000 lies after the invoices' created_unix of 1000, so a row counts unless a
// case gives an earlier time. The commitment text is made from the height, so rows at the same
// height share it.
Incoming row(std::uint64_t height, std::string memo, std::uint64_t amount, std::uint64_t timestamp = 2'000) {
    return Incoming{height, std::move(memo), "c" + std::to_string(height), amount, timestamp};
}

// Each case runs the full path from rows to status, from status to settlement, and from there to
// the report line, printed once as text and once as JSON.
TEST(TillReport, LinesInBothForms) {
    Invoice base;
    base.reference = "order-1";
    base.amount_darks = 100;
    base.created_unix = 1'000;
    // With the amount reset, a single payment of 7 is enough for Paid, and the JSON shows
    // asked_darks as null.
    Invoice open_amount = base;
    open_amount.amount_darks.reset();
    Invoice closed = base;
    // A closing note overrides the payments: the invoice reads as closed and lists no candidates,
    // though received_darks still shows the 100 that came in.
    closed.closed_note = "refunded at the counter";

    struct Case {
        const char* name;
        Invoice invoice;
        std::vector<Incoming> rows;
        std::uint64_t tip;
        std::uint64_t need;
        std::string text;
        std::string json;
    };
    // Confirmations are tip minus height plus one, taken from the newest counted payment: at tip
    // 10, payments at heights 2 and 8 give 10 - 8 + 1 = 3 of 4. In the first case two of five rows
    // are candidates, because the others have another reference, an amount of 99, or a time of 999
    // before the invoice was created. For Short, 100 - 60 leaves 40 darks, printed with eight
    // decimals as 0.00000040. Overpaid sums 60 + 60 for an excess of 20, and its newer payment has
    // 5 - 4 + 1 = 2 confirmations.
    const std::vector<Case> cases = {
        {"two blank-memo payments of the amount are candidates",
         base,
         {row(3, "", 100), row(4, "   ", 100), row(4, "order-2", 100), row(4, "", 99), row(4, "", 100, 999)},
         5,
         10,
         "order-1: Waiting \xE2\x80\x94 Not paid\n",
         R"({"asked_darks":100,"candidates":2,"invoice":"Waiting","received_darks":0,"reference":"order-1",)"
         R"("settlement":"not_paid","tip_height":5,"view_only":true})"},
        {"paid in the tip block, one confirmation asked",
         base,
         {row(5, "order-1", 100)},
         5,
         1,
         "order-1: Paid \xE2\x80\x94 Confirmed \xE2\x80\x94 threshold met; reorg risk remains\n",
         R"({"asked_darks":100,"candidates":0,"invoice":"Paid","received_darks":100,"reference":"order-1",)"
         R"("settlement":"confirmed","tip_height":5,"view_only":true})"},
        {"paid in the tip block, ten asked",
         base,
         {row(5, " order-1 ", 100)},
         5,
         10,
         "order-1: Paid \xE2\x80\x94 Confirming 1/10 \xE2\x80\x94 do not hand over yet\n",
         R"({"asked_darks":100,"candidates":0,"invoice":"Paid","received_darks":100,"reference":"order-1",)"
         R"("settlement":"confirming:1/10","tip_height":5,"view_only":true})"},
        {"the least-confirmed payment counts",
         base,
         {row(2, "order-1", 50), row(8, "order-1", 50)},
         10,
         4,
         "order-1: Paid \xE2\x80\x94 Confirming 3/4 \xE2\x80\x94 do not hand over yet\n",
         R"({"asked_darks":100,"candidates":0,"invoice":"Paid","received_darks":100,"reference":"order-1",)"
         R"("settlement":"confirming:3/4","tip_height":10,"view_only":true})"},
        {"a memo in capitals is another reference",
         base,
         {row(3, "ORDER-1", 100)},
         5,
         1,
         "order-1: Waiting \xE2\x80\x94 Not paid\n",
         R"({"asked_darks":100,"candidates":0,"invoice":"Waiting","received_darks":0,"reference":"order-1",)"
         R"("settlement":"not_paid","tip_height":5,"view_only":true})"},
        {"short keeps its candidates",
         base,
         {row(3, "order-1", 60), row(4, "", 100)},
         5,
         1,
         "order-1: Short by 0.00000040 CORVA \xE2\x80\x94 Not paid\n",
         R"({"asked_darks":100,"candidates":1,"invoice":"Short by 0.00000040 CORVA","received_darks":60,)"
         R"("reference":"order-1","settlement":"not_paid","tip_height":5,"view_only":true})"},
        {"overpaid drops them",
         base,
         {row(3, "order-1", 60), row(4, "order-1", 60), row(4, "", 100)},
         5,
         3,
         "order-1: Overpaid by 0.00000020 CORVA \xE2\x80\x94 Confirming 2/3 \xE2\x80\x94 do not hand over yet\n",
         R"({"asked_darks":100,"candidates":0,"invoice":"Overpaid by 0.00000020 CORVA","received_darks":120,)"
         R"("reference":"order-1","settlement":"confirming:2/3","tip_height":5,"view_only":true})"},
        {"no amount asked",
         open_amount,
         {row(3, "order-1", 7)},
         5,
         1,
         "order-1: Paid \xE2\x80\x94 Confirmed \xE2\x80\x94 threshold met; reorg risk remains\n",
         R"({"asked_darks":null,"candidates":0,"invoice":"Paid","received_darks":7,"reference":"order-1",)"
         R"("settlement":"confirmed","tip_height":5,"view_only":true})"},
        {"closed whatever was paid",
         closed,
         {row(3, "order-1", 100), row(4, "", 100)},
         5,
         1,
         "order-1: Closed by you \xE2\x80\x94 Closed by hand\n",
         R"({"asked_darks":100,"candidates":0,"invoice":"Closed by you","received_darks":100,"reference":"order-1",)"
         R"("settlement":"closed","tip_height":5,"view_only":true})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto status = wallet::counter::status(c.invoice, c.rows, 5'000);
        const auto settlement = wallet::counter::settlement(status, c.tip, c.need);
        EXPECT_EQ(till::report_line(c.invoice, status, settlement, c.tip, false), c.text);
        // The table leaves out the line feed that ends the JSON form, so it is added here. The
        // members are expected in alphabetical order.
        EXPECT_EQ(till::report_line(c.invoice, status, settlement, c.tip, true), c.json + "\n");
    }
}

}  // namespace
