/*
 * Pins the exact text forms and refusals of the small value types: 32-byte hashes, amounts,
 * network identifiers and coin identity errors. The tests compare whole literal strings, so a
 * changed word, digit count or letter case fails them. No state passes between tests, and they can
 * run in any order.
 */
#include <gtest/gtest.h>

#include <iomanip>
#include <sstream>
#include <string>

#include "types/amount.h"
#include "types/hash256.h"
#include "types/network.h"

namespace types {
namespace {

TEST(Hash256, FromHexRefusals) {
    const std::string valid(64, 'a');
    struct Case {
        std::string text;
        const char* message;
    };
    // A bad digit or an odd length is reported before a wrong size: 66 characters ending in g give
    // "invalid hex", while 66 legal digits give the size message. The last row is 64 bytes long,
    // since its final letter takes two, so its length alone would pass.
    const Case cases[] = {
        {"", "hash must be 32 bytes"},
        {std::string(63, 'a'), "invalid hex"},
        {std::string(62, 'a'), "hash must be 32 bytes"},
        {std::string(66, 'a'), "hash must be 32 bytes"},
        {std::string(65, 'a') + "g", "invalid hex"},
        {" " + valid, "invalid hex"},
        {valid + " ", "invalid hex"},
        {"0x" + valid, "invalid hex"},
        {std::string(62, 'a') + "\xc3\xa9", "invalid hex"},
    };
    for (const auto& c : cases) {
        const auto r = Hash256::from_hex(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().message(), c.message) << c.text;
    }
}

TEST(Hash256, CaseInsensitiveParsePrintsLowerCase) {
    const std::string lower = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    std::string upper = lower, mixed = lower;
    for (auto& c : upper) c = static_cast<char>(std::toupper(c));
    // Raises just the even positions, the high digit of a byte, so "aa" becomes "Aa" and both
    // cases meet within one byte.
    for (std::size_t i = 0; i < mixed.size(); i += 2) mixed[i] = static_cast<char>(std::toupper(mixed[i]));
    for (const auto& text : {lower, upper, mixed}) {
        const auto h = Hash256::from_hex(text);
        ASSERT_TRUE(h.has_value());
        EXPECT_EQ(h->fmt(), lower);
        EXPECT_EQ(h->bytes[0], 0x00);
        EXPECT_EQ(h->bytes[15], 0xff);
    }
}

TEST(Hash256, OrdersAsUnsignedBytes) {
    Hash256 a, b;
    // As signed bytes 0x80 would be -128 and sort before 0x7f.
    a.bytes[0] = 0x7f;
    b.bytes[0] = 0x80;
    EXPECT_LT(a, b);
    b.bytes[0] = 0x7f;
    // The first bytes are now equal, so the last of the 32 has to decide.
    b.bytes[31] = 1;
    EXPECT_LT(a, b);
}

TEST(Amount, TextForm) {
    const std::pair<Amount, const char*> cases[] = {
        {0, "0.00000000 CORVA"},
        {1, "0.00000001 CORVA"},
        {100'000'000, "1.00000000 CORVA"},
        {123'456'789, "1.23456789 CORVA"},
        {MAX_SUPPLY_DARKS, "90000000.00000000 CORVA"},
        {UINT64_MAX, "184467440737.09551615 CORVA"},
    };
    // One coin is 100,000,000 units and the fraction keeps eight digits, so 1 prints as
    // 0.00000001. The largest 64-bit value lies above the supply limit and is still printed in
    // full.
    for (const auto& [darks, text] : cases) EXPECT_EQ(format_amount(darks), text);
}

TEST(NetworkId, TablesAndDomains) {
    EXPECT_EQ(index(NetworkId::Mainnet), 0u);
    EXPECT_EQ(index(NetworkId::Devnet), 2u);
    EXPECT_EQ(fmt(NetworkId::Testnet), "testnet");
    EXPECT_EQ(domain(NetworkId::Mainnet), "corvantis:mainnet:v8");
    EXPECT_EQ(domain(NetworkId::Mainnet).size(), 20u);
    EXPECT_EQ(domain(NetworkId::Devnet).size(), 19u);
    for (NetworkId n : ALL_NETWORKS) EXPECT_EQ(parse_network(fmt(n)), n);
    EXPECT_FALSE(parse_network("Mainnet").has_value());
}

// Text forms are fixed: a width or fill on the stream adds nothing, and does
// not linger to pad whatever is written next.
TEST(TextForms, IgnoreRequestedWidthAndFill) {
    Hash256 h;
    h.bytes[0] = 0xab;
    std::ostringstream os;
    // Both widths exceed their text (80 against 64 digits, 12 against 6 letters), so padding would
    // show as stars. A width left set would pad the bar that follows.
    os << std::setfill('*') << std::setw(80) << h << '|' << std::setw(12) << std::left << NetworkId::Devnet << '|';
    EXPECT_EQ(os.str(), h.fmt() + "|devnet|");
}

TEST(TypesError, Messages) {
    // The extra parentheses keep the macro from splitting its argument at the comma inside the
    // braces.
    EXPECT_EQ((TypesError{TypesErrorKind::PremineForbidden, 1}.message()),
              "fair launch violated: 1 genesis allocation(s)");
    EXPECT_EQ(TypesError{TypesErrorKind::IdentityMismatch}.message(), "coin identity mismatch");
    EXPECT_EQ(TypesError{TypesErrorKind::SupplyMismatch}.message(), "max supply mismatch");
}

}  // namespace
}  // namespace types
