/*
 * Pins down the JSON form of blocks, headers and compact headers, both the exact text written and
 * what the readers accept or refuse. Fixtures supply a hand-filled header with its expected text
 * and two blocks built from real templates, one with a payment and one without. Tests write these
 * through the capped peer writer, then read them back from text, parsed content or a parsed value.
 * The refusal tests start from a valid header's member list and alter one thing at a time, so the
 * list, the sample header and its text must be kept in step.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "codec/bounded_buffer.h"
#include "codec/json/read.h"
#include "codec/json/writer.h"
#include "consensus/block_json.h"
#include "consensus/pool_fixture.h"
#include "consensus/template.h"

namespace consensus {
namespace {

// The byte is promoted to int by to_string, so a fill of 7 gives "[7,7,...]" with decimal digits
// and no spaces, the same layout the writer uses.
std::string bytes32_json(std::uint8_t fill) {
    std::string out = "[";
    for (int i = 0; i < 32; ++i) {
        if (i != 0) out += ",";
        out += std::to_string(fill);
    }
    return out + "]";
}

// Each 32-byte field holds its own byte so a swapped field shows.
BlockHeader sample_header() {
    BlockHeader h;
    h.version = 8;
    h.height = 1'234;
    h.prev_hash.bytes.fill(1);
    h.utxo_root.bytes.fill(2);
    h.kernel_sum.fill(3);
    h.body_root.bytes.fill(4);
    h.timestamp_unix = 1'700'000'000;
    h.difficulty = 60;
    // The largest 64-bit value: a path through a signed or floating-point number would not bring
    // it back intact.
    h.nonce = 18'446'744'073'709'551'615u;
    h.reward_darks = 600'000'000;
    return h;
}

// Spelled out by hand instead of taken from the writer, so a change in key names, order or spacing
// fails a test.
const std::string kSampleHeaderText = "{\"version\":8,\"height\":1234,\"prev_hash\":" + bytes32_json(1) +
                                      ",\"utxo_root\":" + bytes32_json(2) + ",\"kernel_sum\":" + bytes32_json(3) +
                                      ",\"body_root\":" + bytes32_json(4) +
                                      ",\"timestamp_unix\":1700000000,\"difficulty\":60,"
                                      "\"nonce\":18446744073709551615,\"reward_darks\":600000000}";

// Real blocks: a template with a bound payment (inputs, binding fields,
// both kinds of offset) and a coinbase-only one below the binding fork.
Block bound_block() {
    auto seeded = testing::seeded_chain(25, {1'000'000}, 1'000'000);
    // The 990'000 and 10'000 together use up the coin of 1'000'000 exactly.
    const auto payment = testing::spend(seeded.coins[0], testing::wallet(2).address(), {990'000}, 10'000);
    auto t = build_template(seeded.chain, testing::wallet(1).address(), {payment}, testing::T0);
    // An exception is used because the function returns a block and so cannot use ASSERT; the test
    // framework reports it as a failure of the calling test.
    if (!t) throw std::runtime_error(t.error().message());
    // Set by hand after the template is built, with no search for a nonce. These tests compare and
    // hash the block, for which any value will do.
    t->candidate.header.nonce = 987'654'321;
    return t->candidate;
}

// With no payments the inputs are empty and both offsets are absent, which the writing tests below
// depend on.
Block plain_block() {
    auto seeded = testing::seeded_chain(5, {}, 0);
    auto t = build_template(seeded.chain, testing::wallet(1).address(), {}, testing::T0);
    if (!t) throw std::runtime_error(t.error().message());
    return t->candidate;
}

std::string serialized(const Block& b) {
    codec::BoundedBuffer buf(codec::BoundedBuffer::kPlainCap);
    const auto written = serialize_block(b, buf);
    if (!written) throw std::runtime_error(written.error().message());
    // The text is copied out because the buffer behind the view is destroyed on return.
    return std::string(buf.view());
}

// --- writing -------------------------------------------------------------------------------

TEST(BlockJson, HeaderIsWrittenCompactInFieldOrder) {
    EXPECT_EQ(codec::json::to_text(sample_header()), kSampleHeaderText);
    Block b = plain_block();
    b.header = sample_header();
    const std::string text = serialized(b);
    // Searching backwards from index 0 can match at index 0 or not at all, so this is a test for a
    // prefix. Outputs are known to be non-empty here because a block template carries a coinbase.
    EXPECT_EQ(text.rfind("{\"header\":" + kSampleHeaderText + ",\"body\":{\"inputs\":[],\"outputs\":[{", 0), 0u);
}

TEST(BlockJson, AbsentOffsetsAreWrittenAsNull) {
    const std::string text = serialized(plain_block());
    // The two closing braces in the pattern show that the offsets end the body and that the body
    // ends the block.
    EXPECT_NE(text.find(",\"stealth_offset\":null,\"kernel_offset\":null}}"), std::string::npos);
    EXPECT_EQ(text.back(), '}');
    EXPECT_EQ(text.find_first_of(" \t\r\n"), std::string::npos);
}

TEST(BlockJson, PeerWriterAgreesWithTheGeneralWriter) {
    for (const Block& b : {plain_block(), bound_block()}) {
        // Two entry points write the same block, and their texts have to stay identical for both
        // the absent and the present optional fields.
        EXPECT_EQ(serialized(b), codec::json::to_text(b));
    }
}

TEST(BlockJson, WriterStopsAtTheBufferCapAndKeepsWhatFitted) {
    const Block b = bound_block();
    const std::string full = serialized(b);
    // The caps run from no room at all, through a cut inside the first key and one further in, to
    // a single byte too few.
    for (std::size_t cap : {std::size_t{0}, std::size_t{5}, std::size_t{400}, full.size() - 1}) {
        SCOPED_TRACE(cap);
        codec::BoundedBuffer buf(cap);
        const auto written = serialize_block(b, buf);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().kind, codec::IoErrorKind::invalid_data);
        // The expected message is the same at each cap, including 0, so it does not report the
        // size this buffer was given.
        EXPECT_EQ(written.error().message(), "peer message exceeds 4194304 bytes");
        EXPECT_LE(buf.size(), cap);
        // What was kept must be an exact prefix of the full text: nothing skipped, reordered or
        // written after the failure.
        EXPECT_EQ(full.compare(0, buf.size(), buf.view()), 0);
    }
    // The cap is inclusive, so a text of exactly that length fits.
    codec::BoundedBuffer exact(full.size());
    EXPECT_TRUE(serialize_block(b, exact));
}

// --- round trips ---------------------------------------------------------------------------

TEST(BlockJson, EveryReaderGivesBackTheWrittenBlock) {
    for (const Block& b : {plain_block(), bound_block()}) {
        const std::string text = serialized(b);
        // Spaces before the value and a newline after it are accepted, whereas a second value is
        // refused in BlockForms.
        const auto from_text = deserialize_block("  " + text + "\n");
        ASSERT_TRUE(from_text) << from_text.error().message();
        EXPECT_EQ(*from_text, b);
        // Comparing hashes as well checks the block's identity without relying on its equality
        // operator.
        EXPECT_EQ(from_text->hash(), b.hash());

        const auto content = codec::json::parse_content(text);
        ASSERT_TRUE(content);
        const auto from_content = deserialize_block(*content);
        ASSERT_TRUE(from_content) << from_content.error().message();
        EXPECT_EQ(*from_content, b);

        const auto value = codec::json::parse_value(text);
        ASSERT_TRUE(value);
        const auto from_value = deserialize_block(*value);
        ASSERT_TRUE(from_value) << from_value.error().message();
        EXPECT_EQ(*from_value, b);
    }
}

TEST(BlockJson, BlockListsKeepTheirOrder) {
    // The two blocks differ, so a reader that swapped them would fail the comparison.
    const std::vector<Block> blocks = {bound_block(), plain_block()};
    const std::string text = "[" + serialized(blocks[0]) + "," + serialized(blocks[1]) + "]";
    const auto content = codec::json::parse_content(text);
    ASSERT_TRUE(content);
    const auto read = deserialize_blocks(*content);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, blocks);

    // A single block object is valid JSON but is not taken as a list of one.
    const auto not_a_list = codec::json::parse_content(serialized(blocks[0]));
    ASSERT_TRUE(not_a_list);
    EXPECT_FALSE(deserialize_blocks(*not_a_list));
}

TEST(BlockJson, CompactHeaderRoundTrips) {
    const Block b = bound_block();
    const CompactHeader c = CompactHeader::of(b);
    const std::string text = codec::json::to_text(c);
    // The expected text is put together from the block itself and not from the compact header, so
    // a field copied wrongly by CompactHeader::of shows here too. The height of 25 and difficulty
    // of 60 come from the template in bound_block.
    EXPECT_EQ(text, "{\"height\":25,\"hash\":" + codec::json::to_text(b.hash()) +
                        ",\"prev_hash\":" + codec::json::to_text(b.header.prev_hash) +
                        ",\"timestamp_unix\":" + std::to_string(b.header.timestamp_unix) + ",\"difficulty\":60}");
    const auto read = deserialize_compact_header(text);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, c);
    // The same five values without keys must be read by position, in the order they are written
    // above.
    const auto positional = deserialize_compact_header("[25," + codec::json::to_text(b.hash()) + "," +
                                                       codec::json::to_text(b.header.prev_hash) + "," +
                                                       std::to_string(c.timestamp_unix) + ",60]");
    ASSERT_TRUE(positional) << positional.error().message();
    EXPECT_EQ(*positional, c);
}

// --- what the readers accept and refuse ------------------------------------------------------

// The header's ten members as "key":value texts, in field order.
std::vector<std::string> header_members() {
    // The order matters to more than the object form: the positional test strips the keys and
    // HeaderFieldIndex takes the position as the expected index.
    return {"\"version\":8",
            "\"height\":1234",
            "\"prev_hash\":" + bytes32_json(1),
            "\"utxo_root\":" + bytes32_json(2),
            "\"kernel_sum\":" + bytes32_json(3),
            "\"body_root\":" + bytes32_json(4),
            "\"timestamp_unix\":1700000000",
            "\"difficulty\":60",
            "\"nonce\":18446744073709551615",
            "\"reward_darks\":600000000"};
}

std::string object_of(const std::vector<std::string>& members) {
    std::string out = "{";
    for (std::size_t i = 0; i < members.size(); ++i) out += (i == 0 ? "" : ",") + members[i];
    return out + "}";
}

// The header object with member `key` given the value text `value`.
std::string header_with(const std::string& key, const std::string& value) {
    auto members = header_members();
    for (auto& m : members) {
        // The match includes both quotes and the colon, so one key cannot match another that
        // merely starts the same way. A key that is not in the list leaves the header valid and
        // unchanged, which would make a refusal case fail.
        if (m.rfind("\"" + key + "\":", 0) == 0) m = "\"" + key + "\":" + value;
    }
    return object_of(members);
}

TEST(BlockJson, HeaderKeysInAnyOrderAndUnknownKeysAreSkipped) {
    auto members = header_members();
    std::reverse(members.begin(), members.end());
    // The unknown member goes in after the real nonce has been read. The nonce nested inside it
    // must be skipped with the rest, neither replacing the header's value nor counting as a
    // duplicate.
    members.insert(members.begin() + 3, "\"extra\":{\"nested\":[1,{\"deeper\":null}],\"nonce\":1}");
    const auto read = deserialize_header(object_of(members));
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, sample_header());

    std::string positional = "[";
    const auto in_order = header_members();
    for (std::size_t i = 0; i < in_order.size(); ++i) {
        const std::string& m = in_order[i];
        // The first colon ends the key, so "\"version\":8" becomes "8" and the ten values line up
        // in field order.
        positional += (i == 0 ? "" : ",") + m.substr(m.find(':') + 1);
    }
    const auto from_array = deserialize_header(positional + "]");
    ASSERT_TRUE(from_array) << from_array.error().message();
    EXPECT_EQ(*from_array, sample_header());
}

TEST(BlockJson, HeaderRefusals) {
    auto without = [](const std::string& key) {
        auto members = header_members();
        std::erase_if(members, [&](const std::string& m) { return m.rfind("\"" + key + "\":", 0) == 0; });
        return object_of(members);
    };
    auto with_extra = [](const std::string& member) {
        auto members = header_members();
        members.push_back(member);
        return object_of(members);
    };
    // Two values, four hashes and three more numbers make nine. The bracket is left open so that a
    // case can close it there or add two values to reach eleven.
    std::string nine = "[8,1234";
    for (int i = 0; i < 4; ++i) nine += "," + bytes32_json(0);
    nine += ",1,2,3";
    struct Case {
        const char* name;
        std::string text;
        std::string error;  // exact text; empty: any refusal
    };
    const std::vector<Case> cases = {
        {"missing reward", without("reward_darks"), "missing field `reward_darks`"},
        {"empty object", "{}", "missing field `version`"},
        {"nonce twice", with_extra("\"nonce\":5"), "duplicate field `nonce`"},
        {"nonce twice, once escaped", with_extra("\"non\\u0063e\":5"), "duplicate field `nonce`"},
        {"hash as hex", header_with("prev_hash", "\"" + std::string(64, 'a') + "\""), ""},
        {"hash in compact hex", header_with("prev_hash", "\"hex:" + std::string(64, '0') + "\""), ""},
        {"31 bytes", header_with("prev_hash", "[" + bytes32_json(0).substr(3)), ""},
        {"33 bytes", header_with("prev_hash", "[0," + bytes32_json(0).substr(1)), ""},
        {"byte 256", header_with("prev_hash", "[256," + bytes32_json(0).substr(3)), ""},
        {"version past 32 bits", header_with("version", "4294967296"), ""},
        {"height with a fraction", header_with("height", "1.0"), ""},
        {"height with an exponent", header_with("height", "1e3"), ""},
        {"height in quotes", header_with("height", "\"1\""), ""},
        {"negative height", header_with("height", "-1"), ""},
        {"null height", header_with("height", "null"), ""},
        {"boolean height", header_with("height", "true"), ""},
        {"nine values", nine + "]", "invalid length 9, expected struct BlockHeader with 10 elements"},
        {"eleven values", nine + ",4,5]", "trailing characters"},
        {"a string", "\"header\"", ""},
        {"trailing value", kSampleHeaderText + " {}", "trailing characters"},
        {"nothing", "  \n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = deserialize_header(c.text);
        ASSERT_FALSE(read);
        if (!c.error.empty()) {
            EXPECT_EQ(read.error().text, c.error);
        }
    }
    EXPECT_NE(deserialize_header("\"header\"").error().text.find("struct BlockHeader"), std::string::npos);
    // The largest values that fit are accepted, so the refusal of 4294967296 above sits exactly
    // one past the limit for a version.
    EXPECT_TRUE(deserialize_header(header_with("height", "18446744073709551615")));
    EXPECT_TRUE(deserialize_header(header_with("version", "4294967295")));
}

TEST(BlockJson, ParsedValueRefusalsNameTheArrayLength) {
    std::string eleven = "[8,1234";
    for (int i = 0; i < 4; ++i) eleven += "," + bytes32_json(0);
    eleven += ",1,2,3,4,5]";
    const auto content = codec::json::parse_content(eleven);
    ASSERT_TRUE(content);
    const auto read = deserialize_header(*content);
    ASSERT_FALSE(read);
    // Parsed content already knows how many elements it has, so the error can name 11. The text
    // reader stops after the tenth value and reports trailing characters for the same mistake.
    EXPECT_EQ(read.error().text, "invalid length 11, expected 10 elements in sequence");

    // The extra nonce goes in right after the opening brace. Parsing to content succeeds with both
    // copies kept, and the refusal comes from the header reader.
    const auto twice = codec::json::parse_content(object_of(header_members()).insert(1, "\"nonce\":1,"));
    ASSERT_TRUE(twice);
    const auto dup = deserialize_header(*twice);
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().text, "duplicate field `nonce`");
}

TEST(BlockJson, BlockForms) {
    const Block b = plain_block();
    const std::string header = codec::json::to_text(b.header);
    const std::string body = codec::json::to_text(b.body);

    const auto positional = deserialize_block("[" + header + "," + body + "]");
    ASSERT_TRUE(positional) << positional.error().message();
    EXPECT_EQ(*positional, b);
    // The keys decide which part is which, so the body may come first; in the positional form
    // above the header must lead.
    const auto reordered = deserialize_block("{\"body\":" + body + ",\"header\":" + header + "}");
    ASSERT_TRUE(reordered) << reordered.error().message();
    EXPECT_EQ(*reordered, b);

    struct Case {
        const char* name;
        std::string text;
        std::string error;
    };
    // Unlike the header cases, every text here is compared exactly, so an entry with an empty
    // error would not mean that any refusal will do.
    const std::vector<Case> cases = {
        {"header alone", "[" + header + "]", "invalid length 1, expected struct Block with 2 elements"},
        {"no body", "{\"header\":" + header + "}", "missing field `body`"},
        {"second value on the line", serialized(b) + " " + serialized(b), "trailing characters"},
        {"a number", "7", "invalid type: integer `7`, expected struct Block"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = deserialize_block(c.text);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().text, c.error);
    }
    // Empty input is told apart by its category: it ends before a value begins, instead of holding
    // a wrong one.
    EXPECT_EQ(deserialize_block("").error().category, codec::json::ErrorCategory::eof);
}

TEST(BlockJson, CompactHeaderRefusals) {
    // The error names the first absent member in field order: the height is present, so the hash
    // is reported although three more are missing.
    EXPECT_EQ(deserialize_compact_header("{\"height\":1}").error().text, "missing field `hash`");
    EXPECT_EQ(deserialize_compact_header("[1," + bytes32_json(0) + "," + bytes32_json(0) + ",5]").error().text,
              "invalid length 4, expected struct CompactHeader with 5 elements");
    const auto content = codec::json::parse_content("[1," + bytes32_json(0) + "," + bytes32_json(0) + ",5,6,7]");
    ASSERT_TRUE(content);
    // As with headers, too many values in parsed content are counted, here six against five.
    EXPECT_EQ(deserialize_compact_header(*content).error().text, "invalid length 6, expected 5 elements in sequence");
}

TEST(BlockJson, HeaderFieldIndex) {
    const auto members = header_members();
    for (std::size_t i = 0; i < members.size(); ++i) {
        // Takes the key from between the quotes: in "\"nonce\":..." the closing quote is at 6, so
        // five characters from index 1 give nonce.
        EXPECT_EQ(header_field_index(members[i].substr(1, members[i].find('"', 1) - 1)), i);
    }
    // Names must match exactly: a capital letter, a trailing space, the empty name, a key of the
    // compact header and the mere start of reward_darks all give no index.
    for (const char* other : {"Nonce", "nonce ", "", "hash", "reward"})
        EXPECT_EQ(header_field_index(other), std::nullopt);
}

}  // namespace
}  // namespace consensus
