/*
 * Checks the text form of the chain's metadata record in both directions. Writing is pinned to the
 * byte, while reading is lenient about key order, unknown keys and absent optional members, and
 * strict about types, ranges, repeated known keys and text after the record. Four members are
 * required and ten have defaults. A record may also come as an array of values in member order.
 * Errors are compared by their text, so a change of wording in the parser shows up here.
 */
#include "storage/meta.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using storage::ChainMeta;
using types::NetworkId;

// All fourteen members are set, each to a value of its own, so that a dropped or swapped member
// shows in the comparisons below.
ChainMeta sample() {
    ChainMeta m;
    m.network = NetworkId::Devnet;
    m.genesis_hash = std::string(64, 'a');
    m.block_count = 12;
    m.protocol_version = 8;
    m.validated_by = "0123456789abcdef0123456789abcdef";
    m.validated_tip = std::string(64, 'b');
    m.validated_bytes = 4096;
    m.first_height = 2;
    m.pruned = true;
    // 2^128 - 1, the largest unsigned 128-bit number. It is kept as decimal text because it fits
    // in no 64-bit integer.
    m.horizon_work = "340282366920938463463374607431768211455";
    m.validated_horizon_bytes = 77;
    m.validated_headers_bytes = 88;
    m.validated_horizon_fingerprint = std::string(64, 'c');
    m.validated_headers_fingerprint = std::string(64, 'd');
    return m;
}

TEST(ChainMetaText, IsThePrettyLayoutWithEveryMemberInOrderAndNoFinalNewline) {
    // Pins the layout byte for byte: two spaces of indent, one space after each colon, numbers
    // without quotes and no newline after the closing brace.
    const std::string expected =
        "{\n"
        "  \"network\": \"devnet\",\n"
        "  \"genesis_hash\": \"" +
        std::string(64, 'a') +
        "\",\n"
        "  \"block_count\": 12,\n"
        "  \"protocol_version\": 8,\n"
        "  \"validated_by\": \"0123456789abcdef0123456789abcdef\",\n"
        "  \"validated_tip\": \"" +
        std::string(64, 'b') +
        "\",\n"
        "  \"validated_bytes\": 4096,\n"
        "  \"first_height\": 2,\n"
        "  \"pruned\": true,\n"
        "  \"horizon_work\": \"340282366920938463463374607431768211455\",\n"
        "  \"validated_horizon_bytes\": 77,\n"
        "  \"validated_headers_bytes\": 88,\n"
        "  \"validated_horizon_fingerprint\": \"" +
        std::string(64, 'c') +
        "\",\n"
        "  \"validated_headers_fingerprint\": \"" +
        std::string(64, 'd') +
        "\"\n"
        "}";
    EXPECT_EQ(sample().serialize(), expected);
}

TEST(ChainMetaText, RoundTripsAndEscapesStrings) {
    ChainMeta m = sample();
    m.validated_by = "quote\" backslash\\ newline\n tab\t bell\x07";
    m.protocol_version = 4'294'967'295u;  // written as held, not forced
    const auto back = ChainMeta::deserialize(m.serialize());
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, m);
}

TEST(ChainMetaRead, TakesKeysInAnyOrderSkipsUnknownOnesAndDefaultsTheOptionalTen) {
    // "extra" comes twice: unknown keys are skipped with all they contain and may repeat, unlike
    // known ones. The object around "testnet" is a second accepted spelling of the network, and
    // the genesis hash is taken as any text.
    const auto m = ChainMeta::deserialize(
        R"( {"block_count": 3, "extra": {"deep": [1, {"x": null}]}, "protocol_version": 8,
             "genesis_hash": "not hex at all", "network": {"testnet": null}, "extra": 5} )");
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->network, NetworkId::Testnet);
    EXPECT_EQ(m->genesis_hash, "not hex at all");
    EXPECT_EQ(m->block_count, 3u);
    EXPECT_EQ(m->protocol_version, 8u);
    // From here on the members are absent from the input: text defaults to empty, numbers to 0 and
    // flags to false.
    EXPECT_EQ(m->validated_by, "");
    EXPECT_EQ(m->validated_tip, "");
    EXPECT_EQ(m->validated_bytes, 0u);
    EXPECT_FALSE(m->pruned);
    EXPECT_EQ(m->horizon_work, "");
    EXPECT_EQ(m->validated_headers_fingerprint, "");
}

TEST(ChainMetaRead, ThePositionalFormNeedsTheFirstFourAndAtMostFourteen) {
    // An array gives the values in member order, so the four required ones must come first and the
    // rest may be cut off at any point.
    const auto four = ChainMeta::deserialize(R"(["mainnet", "g", 5, 8])");
    ASSERT_TRUE(four) << four.error().message();
    EXPECT_EQ(four->block_count, 5u);
    EXPECT_EQ(four->validated_tip, "");

    const auto six = ChainMeta::deserialize(R"(["devnet", "g", 5, 8, "by", "tip"])");
    ASSERT_TRUE(six);
    EXPECT_EQ(six->validated_tip, "tip");

    const auto three = ChainMeta::deserialize(R"(["mainnet", "g", 5])");
    ASSERT_FALSE(three);
    EXPECT_EQ(three.error().text, "invalid length 3, expected struct ChainMeta with 14 elements");

    // The closing bracket is left out so that the same text can end at exactly 14 values or go on
    // to a 15th, which is refused.
    const std::string fourteen = R"(["mainnet","g",5,8,"b","t",1,0,false,"0",0,0,"","")";
    EXPECT_TRUE(ChainMeta::deserialize(fourteen + "]"));
    EXPECT_FALSE(ChainMeta::deserialize(fourteen + ",1]"));
}

TEST(ChainMetaRead, RefusesMalformedRecords) {
    struct Case {
        const char* why;
        std::string text;
        std::string error;  // the text before any position, or empty for "any"
    };
    // The four required members without their braces, so that a row can add one more member or put
    // text behind the record.
    const std::string base = R"("network":"devnet","genesis_hash":"g","block_count":1,"protocol_version":8)";
    // 4294967296 is 2^32, one more than a 32-bit version can hold. The row with only a genesis
    // hash lacks three members, and the error names the first of them in member order. Fractions,
    // quoted numbers and nulls are refused, not converted.
    const std::vector<Case> cases = {
        {"repeated key", "{" + base + R"(,"block_count":2})", "duplicate field `block_count`"},
        {"missing block_count", R"({"network":"devnet","genesis_hash":"g","protocol_version":8})",
         "missing field `block_count`"},
        {"missing network first", R"({"genesis_hash":"g"})", "missing field `network`"},
        {"u32 overflow", R"({"network":"devnet","genesis_hash":"g","block_count":1,"protocol_version":4294967296})",
         ""},
        {"negative count", R"({"network":"devnet","genesis_hash":"g","block_count":-1,"protocol_version":8})", ""},
        {"fraction", "{" + base + R"(,"validated_bytes":1.5})", ""},
        {"quoted number", "{" + base + R"(,"first_height":"1"})", ""},
        {"null bool", "{" + base + R"(,"pruned":null})", ""},
        {"null text", "{" + base + R"(,"validated_tip":null})", ""},
        {"text after", "{" + base + "} x", "trailing characters"},
        {"second value", "{" + base + "} {}", "trailing characters"},
        {"unknown network", R"({"network":"regtest","genesis_hash":"g","block_count":1,"protocol_version":8})", ""},
        {"not a record", "42", ""},
        {"white space only", " \n\t", ""},
    };
    for (const Case& c : cases) {
        const auto m = ChainMeta::deserialize(c.text);
        ASSERT_FALSE(m) << c.why;
        // A row without an expected text only asks that the record be refused.
        if (!c.error.empty()) {
            EXPECT_EQ(m.error().text, c.error) << c.why;
        }
    }
}

TEST(ChainMetaRead, BytesMustHoldUtf8Strings) {
    // The byte FF occurs nowhere in valid UTF-8. The record is complete otherwise, so the encoding
    // alone must make it fail.
    const std::string text =
        "{\"network\":\"devnet\",\"genesis_hash\":\"\xFF\",\"block_count\":1,\"protocol_version\":8}";
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    EXPECT_FALSE(ChainMeta::deserialize(std::span<const std::uint8_t>(bytes)));
}

}  // namespace
