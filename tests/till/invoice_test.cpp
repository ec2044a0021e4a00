// The invoice and address subcommands: the file written byte for byte, the
// payment request printed, every refusal with nothing written, and a second
// invoice of the same reference refused with the first left as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "till/files.h"
#include "till/till.h"
#include "till_fixture.h"
#include "wallet/payment_request.h"

namespace {

using till_test::Outcome;
using till_test::run_till;
using till_test::TillHome;

// Runs the till's invoice and address commands through run_till, with a fresh TillHome for each
// test or table case, and compares exit status and output with exact expected text. Where files
// matter, the invoice directory is listed too, so a leftover or missing file shows up. Times can't
// be predicted, so they are read back from the written file, checked against a range and then put
// into the expected text.
struct Listing {
    std::vector<std::string> names;
};

Listing list(const std::filesystem::path& dir) {
    Listing l;
    // A missing directory lists as empty, so a refusal passes whether or not the program created
    // the directory first.
    if (!std::filesystem::exists(dir)) return l;
    for (const auto& e : std::filesystem::directory_iterator(dir)) l.names.push_back(e.path().filename().string());
    // Directory iteration has no defined order; sorting makes the names comparable.
    std::sort(l.names.begin(), l.names.end());
    return l;
}

std::string address_of(const TillHome& h) { return h.keys.address().encode(); }

TEST(TillInvoice, WritesTheRecordAndPrintsItsRequest) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::string reference;
        std::string middle;  // the file between the amount and created_unix
        std::optional<std::uint64_t> expires_in;
        // What follows the network in the request, without the expiry, which is known only after
        // the run. The description goes into the file but not here.
        std::string request_tail;
    };
    // The values sit on the upper limits that RefusalsWriteNothing exceeds by one:
    // 9000000000000000 darks, 604800 seconds (7 times 86400) and a reference of 48 characters.
    const std::vector<Case> cases = {
        {"no deadline",
         {"--reference", "order-1", "--darks", "100"},
         "order-1",
         R"("amount_darks":100,"description":"")",
         std::nullopt,
         "&amount=100&memo=order-1&id=order-1"},
        {"a deadline of 7 days and a description",
         {"--reference", "Z_9", "--darks", "9000000000000000", "--description", "Two coffees \xe2\x98\x95",
          "--expires-in", "604800"},
         "Z_9",
         R"("amount_darks":9000000000000000,"description":"Two coffees )"
         "\xe2\x98\x95\"",
         604'800,
         "&amount=9000000000000000&memo=Z_9&id=Z_9"},
        {"a reference of 48 characters",
         {"--reference", std::string(48, 'r'), "--darks", "1"},
         std::string(48, 'r'),
         R"("amount_darks":1,"description":"")",
         std::nullopt,
         "&amount=1&memo=" + std::string(48, 'r') + "&id=" + std::string(48, 'r')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TillHome home;
        std::vector<std::string> args{"invoice"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        // The clock is read on both sides of the run, so created_unix must fall between the two
        // readings.
        const std::uint64_t before = till::now_unix();
        const Outcome r = run_till(home.args(args));
        const std::uint64_t after = till::now_unix();
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");

        const std::filesystem::path file = home.invoices / (c.reference + ".json");
        const std::string text = till_test::read_file(file);
        // For the first case this gives
        // {"reference":"order-1","amount_darks":100,"description":"","created_unix": and the
        // number follows directly.
        const std::string head = "{\"reference\":\"" + c.reference + "\"," + c.middle + ",\"created_unix\":";
        ASSERT_TRUE(text.starts_with(head)) << text;
        // stoull stops at the comma after the digits. Putting the number back into the expected
        // text lets the later comparison cover the whole file, including key order and the absence
        // of a final line feed.
        const std::uint64_t created = std::stoull(text.substr(head.size()));
        EXPECT_GE(created, before);
        EXPECT_LE(created, after);
        std::uint64_t expires = 0;
        std::string expected = head + std::to_string(created) + ",\"expires_unix\":";
        if (c.expires_in) {
            expires = std::stoull(text.substr(expected.size()));
            // A range rather than an exact sum, so the check also holds if the clock ticks between
            // taking the creation time and the deadline.
            EXPECT_GE(expires, created + *c.expires_in);
            EXPECT_LE(expires, after + *c.expires_in);
            expected += std::to_string(expires) + "}";
        } else {
            expected += "null}";
        }
        EXPECT_EQ(text, expected);

        struct stat st {};
        // lstat does not follow links, so a symbolic link in place of the file would fail the mode
        // check.
        ASSERT_EQ(::lstat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        // One link means no second name for the invoice remains anywhere, not only in this
        // directory.
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(list(home.invoices).names, std::vector<std::string>{c.reference + ".json"}) << "staging file left";

        std::string request = "corvantis:" + address_of(home) + "?network=devnet" + c.request_tail;
        // The deadline comes last and must be the same number that was written to the file.
        if (c.expires_in) request += "&expires=" + std::to_string(expires);
        EXPECT_EQ(r.out, request + "\n");
        // The customer's wallet reads it back as this invoice.
        auto parsed = wallet::PaymentRequest::parse(request);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->memo, c.reference);
    }
}

TEST(TillInvoice, SecondInvoiceOfOneReferenceChangesNothing) {
    TillHome home;
    const auto args = home.args({"invoice", "--reference", "order-1", "--darks", "100"});
    ASSERT_EQ(run_till(args).status, 0);
    const std::filesystem::path file = home.invoices / "order-1.json";
    const std::string first = till_test::read_file(file);
    struct stat before {};
    ASSERT_EQ(::lstat(file.c_str(), &before), 0);

    // Tries both an identical repeat and a different amount, so neither counts as a harmless retry
    // or as an update.
    for (const auto& again : {args, home.args({"invoice", "--reference", "order-1", "--darks", "555"})}) {
        const Outcome r = run_till(again);
        EXPECT_EQ(r.status, 1);
        // 17 is EEXIST on Linux.
        EXPECT_EQ(r.err, "Error: File exists (os error 17)\n");
        EXPECT_EQ(r.out, "");
    }
    struct stat after {};
    ASSERT_EQ(::lstat(file.c_str(), &after), 0);
    EXPECT_EQ(till_test::read_file(file), first);
    // The same inode shows the file was not replaced by a new one with equal contents.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, 1u);
    EXPECT_EQ(list(home.invoices).names, std::vector<std::string>{"order-1.json"});
}

TEST(TillInvoice, RefusalsWriteNothing) {
    const std::string INVALID_REF = "Error: Invalid invoice reference or expiry\n";
    const std::string INVALID_DESC = "Error: Invalid description\n";
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::string err;
    };
    // Most limits are exceeded by exactly one, so an off-by-one shows. The C1 case is U+0085
    // encoded as the two bytes c2 85, and the byte e9 alone is not valid UTF-8. The last amount is
    // 2^64 - 1, which still fits an unsigned 64-bit integer and must be refused as too large, not
    // as unreadable.
    const std::vector<Case> cases = {
        {"description of 65 bytes",
         {"--reference", "a", "--darks", "1", "--description", std::string(65, 'd')},
         INVALID_DESC},
        {"22 characters of three bytes",
         {"--reference", "a", "--darks", "1", "--description",
          [] {
              std::string s;
              // 22 times 3 is 66 bytes: over the limit of 64, though a count of characters would
              // let it pass.
              for (int i = 0; i < 22; ++i) s += "\xe2\x82\xac";
              return s;
          }()},
         INVALID_DESC},
        {"a tab", {"--reference", "a", "--darks", "1", "--description", "one\ttwo"}, INVALID_DESC},
        {"a line feed", {"--reference", "a", "--darks", "1", "--description", "one\ntwo"}, INVALID_DESC},
        {"DEL", {"--reference", "a", "--darks", "1", "--description", "x\x7f"}, INVALID_DESC},
        {"a C1 control", {"--reference", "a", "--darks", "1", "--description", "x\xc2\x85y"}, INVALID_DESC},
        {"description not UTF-8", {"--reference", "a", "--darks", "1", "--description", "caf\xe9"}, INVALID_DESC},
        {"reference of 49", {"--reference", std::string(49, 'r'), "--darks", "1"}, INVALID_REF},
        {"reference starting with -", {"--reference", "-a", "--darks", "1"}, INVALID_REF},
        {"reference starting with _", {"--reference", "_a", "--darks", "1"}, INVALID_REF},
        {"reference with a dot", {"--reference", "a.b", "--darks", "1"}, INVALID_REF},
        {"reference with a space", {"--reference", "a b", "--darks", "1"}, INVALID_REF},
        {"reference with a slash", {"--reference", "../x", "--darks", "1"}, INVALID_REF},
        {"empty reference", {"--reference", "", "--darks", "1"}, INVALID_REF},
        {"deadline 0", {"--reference", "a", "--darks", "1", "--expires-in", "0"}, INVALID_REF},
        {"deadline past 7 days", {"--reference", "a", "--darks", "1", "--expires-in", "604801"}, INVALID_REF},
        {"zero darks",
         {"--reference", "a", "--darks", "0"},
         "Error: An invoice for zero is not an invoice. Leave the amount empty if the payer chooses it.\n"},
        {"more than the supply",
         {"--reference", "a", "--darks", "9000000000000001"},
         "Error: That is more CORVA than will ever exist.\n"},
        {"the largest 64-bit amount",
         {"--reference", "a", "--darks", "18446744073709551615"},
         "Error: That is more CORVA than will ever exist.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh home for each case keeps the directory check independent of the cases before it.
        TillHome home;
        std::vector<std::string> args{"invoice"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const Outcome r = run_till(home.args(args));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(list(home.invoices).names.empty());
    }
}

TEST(TillInvoice, DescriptionLimitIsInBytes) {
    // Accepts exactly 64 bytes, the empty description, and a mix of 21 + 14 * 3 = 63 bytes in 35
    // characters.
    for (const std::string& description : {std::string(64, 'd'), std::string(), std::string(21, 'x') + [] {
                                               std::string s;
                                               for (int i = 0; i < 14; ++i) s += "\xe2\x82\xac";  // 42 bytes
                                               return s;
                                           }()}) {
        // The reference is the same each time, so a shared home would refuse the second run as a
        // duplicate.
        TillHome home;
        const Outcome r =
            run_till(home.args({"invoice", "--reference", "a", "--darks", "1", "--description", description}));
        EXPECT_EQ(r.status, 0) << description.size() << " bytes: " << r.err;
    }
}

TEST(TillInvoice, LimitIsCountedBeforeTheReferenceIsLookedAt) {
    TillHome home;
    std::filesystem::create_directory(home.invoices);
    ::chmod(home.invoices.c_str(), 0700);
    // Empty files are enough here, as the first run below succeeds and the later ones hit the
    // limit: they are counted without needing valid contents.
    for (int i = 0; i < 1999; ++i) till_test::write_file(home.invoices / ("i" + std::to_string(i) + ".json"), "");
    // Names that are not invoice files do not count.
    for (const char* other : {".json", "notes.txt", ".stage-1-2", "x.JSON"}) {
        till_test::write_file(home.invoices / other, "");
    }
    // With 1999 invoices present this one becomes number 2000 and still fits. Had the four other
    // names counted, the total would already be 2003 and it would be refused.
    const Outcome below = run_till(home.args({"invoice", "--reference", "last", "--darks", "1"}));
    EXPECT_EQ(below.status, 0) << below.err;
    // The second reference is malformed and would otherwise give the invalid reference error;
    // getting the limit error for it proves the order of the checks.
    for (const char* reference : {"one-more", "not valid!"}) {
        const Outcome r = run_till(home.args({"invoice", "--reference", reference, "--darks", "1"}));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Error: Invoice limit reached\n");
    }
    EXPECT_FALSE(std::filesystem::exists(home.invoices / "one-more.json"));
}

TEST(TillInvoice, UnwritableDirectoryLeavesNoStagingFile) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into a read-only directory";
    TillHome home;
    // Mode 0500 set next lets the program list and enter the directory but not create a file in
    // it.
    std::filesystem::create_directory(home.invoices);
    ::chmod(home.invoices.c_str(), 0500);
    // Write permission is restored before the checks, because a file left inside could not be
    // removed without it.
    const Outcome r = run_till(home.args({"invoice", "--reference", "a", "--darks", "1"}));
    ::chmod(home.invoices.c_str(), 0700);
    EXPECT_EQ(r.status, 1);
    // 13 is EACCES on Linux.
    EXPECT_EQ(r.err, "Error: Permission denied (os error 13)\n");
    EXPECT_TRUE(list(home.invoices).names.empty());
}

TEST(TillAddress, IsTheAddressOfEveryRequest) {
    TillHome home;
    const Outcome address = run_till(home.args({"address"}));
    ASSERT_EQ(address.status, 0);
    // 139 characters of address plus the line feed, which the comparison below adds to the encoded
    // address.
    ASSERT_EQ(address.out.size(), 140u);
    EXPECT_TRUE(address.out.starts_with("cv1"));
    const Outcome invoice = run_till(home.args({"invoice", "--reference", "r", "--darks", "5"}));
    ASSERT_EQ(invoice.status, 0);
    // The printed output is parsed as it stands, with its final line feed, unlike in the first
    // test.
    auto request = wallet::PaymentRequest::parse(invoice.out);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->address.encode() + "\n", address.out);
    EXPECT_EQ(request->network, types::NetworkId::Devnet);
    EXPECT_EQ(request->amount, 5u);
}

}  // namespace
