// The swap journal's shape checks, in their order.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "wallet/error.h"
#include "wallet/swap_journal.h"
#include "wallet/wallet_file.h"

namespace {

using wallet::Journal;
using wallet::WalletErrorKind;
namespace sj = wallet::swap_journal;

// The defaults give a record that passes validation, so a test spoils just the argument it passes.
// The number n fills the first eight hex digits, which keeps ids distinct: n = 10 starts with
// 0000000a.
sj::Record record(int n, std::size_t payload_bytes = 1, std::uint64_t revision = 1) {
    sj::Record r;
    char id[37];
    // NOLINTNEXTLINE(cert-err33-c) eight hex digits and the fixed tail fill the buffer exactly.
    std::snprintf(id, sizeof id, "%08x-0000-4000-8000-000000000000", static_cast<unsigned>(n));
    r.id = id;
    r.revision = revision;
    r.payload.assign(payload_bytes, 'p');
    return r;
}

// Turns a successful validate() into nullopt, so accepted and refused journals can both be
// compared in one EXPECT_EQ.
std::optional<WalletErrorKind> check(const Journal& j) {
    auto r = j.validate();
    if (r) return std::nullopt;
    return r.error().kind;
}

TEST(SwapJournal, ChecksInOrder) {
    Journal empty;
    EXPECT_EQ(check(empty), std::nullopt);

    Journal v2;
    v2.v = 2;
    EXPECT_EQ(check(v2), WalletErrorKind::JournalFormat);

    Journal full;
    // 64 records are still accepted; the next one, record(64), goes over the limit.
    for (int i = 0; i < 64; ++i) full.records.push_back(record(i));
    EXPECT_EQ(check(full), std::nullopt);
    full.records.push_back(record(64));
    full.records[0].id = "bad";  // the count is tested before any record
    EXPECT_EQ(check(full), WalletErrorKind::JournalTooManyRecords);

    struct IdCase {
        const char* name;
        std::string id;
    };
    // The moved dash still leaves 36 characters, with the first dash at index 7 instead of 8, so a
    // length check alone would let it through.
    const std::vector<IdCase> bad_ids = {
        {"upper case", "0000000A-0000-4000-8000-000000000000"},
        {"35 characters", "00000000-0000-4000-8000-00000000000"},
        {"37 characters", "00000000-0000-4000-8000-0000000000000"},
        {"dash moved", "0000000-00000-4000-8000-000000000000"},
    };
    for (const IdCase& c : bad_ids) {
        Journal j;
        j.records.push_back(record(0));
        j.records[0].id = c.id;
        EXPECT_EQ(check(j), WalletErrorKind::JournalBadId) << c.name;
    }
    Journal repeated;
    // The two equal ids are not neighbours, so comparing a record with just the previous one would
    // miss them.
    repeated.records = {record(1), record(2), record(1)};
    EXPECT_EQ(check(repeated), WalletErrorKind::JournalBadId);

    Journal revision_first;
    // Revision and payload are both bad here; the expected kind shows that the revision is tested
    // first.
    revision_first.records.push_back(record(0, 0, 0));
    EXPECT_EQ(check(revision_first), WalletErrorKind::JournalBadRevision);
}

TEST(SwapJournal, PayloadLimitsCountBytes) {
    Journal at_limit;
    at_limit.records.push_back(record(0, sj::MAX_PAYLOAD_BYTES));
    EXPECT_EQ(check(at_limit), std::nullopt);

    Journal over;
    over.records.push_back(record(0, sj::MAX_PAYLOAD_BYTES + 1));
    EXPECT_EQ(check(over), WalletErrorKind::JournalBadPayloadSize);

    Journal two_byte_chars;
    two_byte_chars.records.push_back(record(0, 0));
    // Each append adds one character but two bytes: 1,048,577 characters make 2,097,154 bytes, and
    // the byte count must be what is refused.
    for (std::size_t i = 0; i < 1'048'577; ++i) two_byte_chars.records[0].payload += "\xC3\xA9";
    EXPECT_EQ(check(two_byte_chars), WalletErrorKind::JournalBadPayloadSize);

    Journal total;
    // Four payloads at the single-record limit are accepted together; one byte in a fifth record
    // tips the total over.
    for (int i = 0; i < 4; ++i) total.records.push_back(record(i, sj::MAX_PAYLOAD_BYTES));
    EXPECT_EQ(check(total), std::nullopt);
    total.records.push_back(record(4, 1));
    EXPECT_EQ(check(total), WalletErrorKind::JournalTooLarge);
    // A malformed record is reported before the total.
    total.records.push_back(record(5, 0));
    EXPECT_EQ(check(total), WalletErrorKind::JournalBadPayloadSize);
}

}  // namespace
