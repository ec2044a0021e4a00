// The record rules of the JSON layer, run against every kind of source.
//
// Each case is one JSON text and the outcome from a text, from bytes, from a
// stream, from a parsed value and from buffered content. The text-like sources
// agree with one another; the two trees differ exactly where the record forms
// say they do (a repeated key, an over-long array, the shapes of a variant).

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "codec/io/memory.h"
#include "codec/json/read.h"
#include "sample_record.h"

namespace {

using codec::json::Content;
using codec::json::Error;
using codec::json::Value;
using sample::Flavor;
using sample::Sample;

constexpr const char* kOk = nullptr;
// run() compares this marker by address, not by content. Rows must use this pointer itself:
// spelling the same literal out again need not give the same address, and the marker would then be
// taken for an expected error text.
constexpr const char* kSame = "<same as text>";

struct Case {
    const char* name;
    std::string json;
    const char* text_error;  // kOk when the read succeeds
    const char* value_error = kSame;
    const char* content_error = kSame;
};

std::string key_array(int n, int value = 7) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) {
        if (i != 0) out += ",";
        out += std::to_string(value);
    }
    return out + "]";
}

const std::string kKey = key_array(32);

std::string object(const std::string& members) { return "{" + members + "}"; }
// The three members a record cannot do without, with no comma at either end. flavor and extra are
// left out, so a case can add either one without creating a repeated key by accident.
std::string base_members() { return "\"id\":1,\"key\":" + kKey + ",\"blob\":[1,2]"; }

// Brings the results of all five readers to one shape. text() gives the error's bare text without
// line and column, because tree errors have no position and could not otherwise match the errors
// of the text readers.
struct Outcome {
    types::Result<Sample, Error> result;
    std::string text() const { return result ? std::string("<ok>") : result.error().text; }
};

// Reads the record first and then asks for the end of the input. read_one stops once the record is
// complete, so without finish() a record followed by a second value would pass here while
// from_text refuses it.
Outcome from_stream(const std::string& json) {
    codec::MemorySource source(json, 3);
    codec::json::StreamReader r{codec::json::StreamInput(source)};
    auto sample = codec::json::read_one<Sample>(r);
    if (!sample) return Outcome{std::move(sample)};
    auto end = r.finish();
    if (!end) return Outcome{types::fail(end.error())};
    return Outcome{std::move(sample)};
}

template <class Node, class Parse>
Outcome from_tree(const std::string& json, Parse parse) {
    auto tree = parse(json);
    if (!tree) return Outcome{types::fail(tree.error())};
    // The choice has to be made at compile time: each tree type goes to its own function, and the
    // branch not taken is not instantiated for the other type.
    if constexpr (Node::keeps_duplicates) {
        return Outcome{codec::json::from_content<Sample>(*tree)};
    } else {
        return Outcome{codec::json::from_value<Sample>(*tree)};
    }
}

void expect_outcome(const Outcome& got, const char* want, const std::string& source) {
    if (want == kOk) {
        EXPECT_TRUE(got.result.has_value()) << source << ": " << got.text();
    } else {
        EXPECT_EQ(got.text(), want) << source;
    }
}

void run(const Case& c) {
    SCOPED_TRACE(c.name);
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(c.json.data()), c.json.size());
    expect_outcome(Outcome{codec::json::from_text<Sample>(c.json)}, c.text_error, "text");
    expect_outcome(Outcome{codec::json::from_bytes<Sample>(bytes)}, c.text_error, "bytes");
    expect_outcome(from_stream(c.json), c.text_error, "stream");
    // Replaces the marker and nothing else. In the row for a repeated id, value_error is kOk, a
    // null pointer and so unlike kSame; it stays as it is and demands success even though
    // text_error names a duplicate field.
    const char* value_error = c.value_error == kSame ? c.text_error : c.value_error;
    const char* content_error = c.content_error == kSame ? c.text_error : c.content_error;
    expect_outcome(from_tree<Value>(c.json, [](const std::string& s) { return codec::json::parse_value(s); }),
                   value_error, "value");
    expect_outcome(from_tree<Content>(c.json, [](const std::string& s) { return codec::json::parse_content(s); }),
                   content_error, "content");
}

// Members are matched by name. A repeated key counts as a duplicate because of the key alone: a
// first value of null, or the same value twice, still fails. A parsed value has already folded the
// pair into one member when the record is read, so those rows expect kOk for it.
TEST(JsonSources, ObjectForm) {
    const Case cases[] = {
        {"all members", object("\"flavor\":\"salty\"," + base_members() + ",\"extra\":9"), kOk},
        {"members in any order", object("\"blob\":[],\"extra\":null,\"key\":" + kKey + ",\"id\":3"), kOk},
        {"unknown keys with nested values are skipped",
         object("\"memo\":{\"a\":[1,{\"b\":[[],{}]}],\"c\":\"}\"}," + base_members() + ",\"memo\":7"), kOk},
        {"defaulted and optional members may be missing", object(base_members()), kOk},
        {"a missing required member", object("\"key\":" + kKey + ",\"blob\":[]"), "missing field `id`"},
        {"the first missing member in declaration order is named", object("\"blob\":[]"), "missing field `id`"},
        {"the empty object", "{}", "missing field `id`"},
        {"a repeated key fails, except in a parsed value", object(base_members() + ",\"id\":2"), "duplicate field `id`",
         kOk, "duplicate field `id`"},
        {"a repeated optional key, first null", object("\"extra\":null," + base_members() + ",\"extra\":5"),
         "duplicate field `extra`", kOk, "duplicate field `extra`"},
        {"a repeated defaulted key", object("\"flavor\":\"plain\",\"flavor\":\"plain\"," + base_members()),
         "duplicate field `flavor`", kOk, "duplicate field `flavor`"},
        {"keys are compared exactly", object("\"ID\":1,\"key\":" + kKey + ",\"blob\":[]"), "missing field `id`"},
        {"escapes in keys are decoded first", object("\"\\u0069d\":1,\"key\":" + kKey + ",\"blob\":[]"), kOk},
    };
    for (const Case& c : cases) run(c);
}

// A text reader finds a sixth element where the closing bracket should be and reports trailing
// characters, while the trees know the whole count and report 6. For an empty array the defaulted
// flavor passes over position 0, so the missing id is reported as length 1; leaving out blob after
// three elements gives length 3.
TEST(JsonSources, PositionalForm) {
    const Case cases[] = {
        {"all five", "[\"plain\",1," + kKey + ",[3],4]", kOk},
        {"the optional last member left out", "[\"plain\",1," + kKey + ",[3]]", kOk},
        {"a required member left out", "[\"plain\",1," + kKey + "]",
         "invalid length 3, expected struct Sample with 5 elements"},
        {"empty: the defaulted first member is passed over", "[]",
         "invalid length 1, expected struct Sample with 5 elements"},
        {"one element too many", "[\"plain\",1," + kKey + ",[3],4,5]", "trailing characters",
         "invalid length 6, expected fewer elements in array", "invalid length 6, expected 5 elements in sequence"},
        {"a trailing comma", "[\"plain\",1," + kKey + ",[3],4,]", "trailing comma"},
    };
    for (const Case& c : cases) run(c);
}

// An integer outside 0 to 255 is an invalid value, whereas 1.0 is an invalid type even though its
// value would fit a byte. The row for 256 uses the right length of 32, so the length check cannot
// be what refuses it.
TEST(JsonSources, WrongKindsOfValue) {
    const Case cases[] = {
        {"an integer", "5", "invalid type: integer `5`, expected struct Sample"},
        {"a negative integer", "-5", "invalid type: integer `-5`, expected struct Sample"},
        {"a float", "1.5", "invalid type: floating point `1.5`, expected struct Sample"},
        {"a string", "\"x\"", "invalid type: string \"x\", expected struct Sample"},
        {"null", "null", "invalid type: null, expected struct Sample"},
        {"a boolean", "true", "invalid type: boolean `true`, expected struct Sample"},
        {"a byte array given as a string", object("\"id\":1,\"key\":\"0707\",\"blob\":[]"),
         "invalid type: string \"0707\", expected an array of length 32"},
        {"a byte string given as an object", object("\"id\":1,\"key\":" + kKey + ",\"blob\":{}"),
         "invalid type: map, expected a sequence"},
        {"a byte array of 31", object("\"id\":1,\"key\":" + key_array(31) + ",\"blob\":[]"),
         "invalid length 31, expected an array of length 32"},
        {"a byte array of 33", object("\"id\":1,\"key\":" + key_array(33) + ",\"blob\":[]"), "trailing characters",
         "invalid length 33, expected fewer elements in array", "invalid length 33, expected 32 elements in sequence"},
        {"a byte of 256", object("\"id\":1,\"key\":" + key_array(32, 256) + ",\"blob\":[]"),
         "invalid value: integer `256`, expected u8"},
        {"a byte of -1", object("\"id\":1,\"key\":" + kKey + ",\"blob\":[-1]"),
         "invalid value: integer `-1`, expected u8"},
        {"a byte written as a float", object("\"id\":1,\"key\":" + kKey + ",\"blob\":[1.0]"),
         "invalid type: floating point `1.0`, expected u8"},
    };
    for (const Case& c : cases) run(c);
}

// id is read as a u32 and extra as a u64, so the two lambdas can place a number against either
// limit: 4294967295 passes for id and 4294967296 fails. A number written with a fraction or an
// exponent counts as a float whatever its value, so 1e2 is refused as 100.0.
TEST(JsonSources, Integers) {
    auto with_id = [](const std::string& id) { return object("\"id\":" + id + ",\"key\":" + kKey + ",\"blob\":[]"); };
    auto with_extra = [](const std::string& extra) { return object(base_members() + ",\"extra\":" + extra); };
    const Case cases[] = {
        {"the widest u32", with_id("4294967295"), kOk},
        {"one past u32", with_id("4294967296"), "invalid value: integer `4294967296`, expected u32"},
        {"negative", with_id("-1"), "invalid value: integer `-1`, expected u32"},
        {"minus zero is a float", with_id("-0"), "invalid type: floating point `-0.0`, expected u32"},
        {"an exponent", with_id("1e2"), "invalid type: floating point `100.0`, expected u32"},
        {"a fraction", with_id("1.0"), "invalid type: floating point `1.0`, expected u32"},
        {"a quoted number", with_id("\"1\""), "invalid type: string \"1\", expected u32"},
        {"null where an integer is required", with_id("null"), "invalid type: null, expected u32"},
        {"the widest u64", with_extra("18446744073709551615"), kOk},
        {"the most negative i64", with_extra("-9223372036854775808"),
         "invalid value: integer `-9223372036854775808`, expected u64"},
        {"a leading zero", with_id("01"), "invalid number"},
    };
    for (const Case& c : cases) run(c);

    // Beyond 64 bits a number is only representable as a float.
    auto big = codec::json::from_text<Sample>(with_extra("18446744073709551616"));
    ASSERT_FALSE(big);
    // rfind with start 0 can match only at the beginning, so a result of 0 means the text starts
    // with this prefix. Just the leading digits are compared, which leaves open how the float's
    // last digits or exponent are printed.
    EXPECT_EQ(big.error().text.rfind("invalid type: floating point `1844674407370955", 0), 0u) << big.error().text;
    EXPECT_NE(big.error().text.find("`, expected u64"), std::string::npos);
}

// The text readers report a plain "expected value" for a number, a null or a second member. The
// trees hold the whole node, so they can name its kind or say that a map must have a single key.
TEST(JsonSources, UnitVariants) {
    auto with_flavor = [](const std::string& f) { return object("\"flavor\":" + f + "," + base_members()); };
    const Case cases[] = {
        {"by name", with_flavor("\"salty\""), kOk},
        {"as a single-member object with null", with_flavor("{\"salty\":null}"), kOk},
        {"an empty object stands for null only in buffered content", with_flavor("{\"salty\":{}}"),
         "invalid type: map, expected unit", "invalid type: map, expected unit", kOk},
        {"names are case-sensitive", with_flavor("\"Salty\""), "unknown variant `Salty`, expected `plain` or `salty`"},
        {"an unknown name as the object's key", with_flavor("{\"sweet\":null}"),
         "unknown variant `sweet`, expected `plain` or `salty`"},
        {"a member value other than null", with_flavor("{\"plain\":1}"), "invalid type: integer `1`, expected unit"},
        {"two members", with_flavor("{\"plain\":null,\"salty\":null}"), "expected value",
         "invalid value: map, expected map with a single key", "invalid value: map, expected map with a single key"},
        {"no member", with_flavor("{}"), "expected value", "invalid value: map, expected map with a single key",
         "invalid value: map, expected map with a single key"},
        {"a number", with_flavor("0"), "expected value", "invalid type: integer `0`, expected string or map",
         "invalid type: integer `0`, expected string or map"},
        {"null is no variant", with_flavor("null"), "expected value", "invalid type: null, expected string or map",
         "invalid type: null, expected string or map"},
    };
    for (const Case& c : cases) run(c);
}

// No row gives the trees an outcome of their own: malformed text already fails in parse_value or
// parse_content, with the same wording. The bad escape and the control character sit in the
// unknown member x, so skipping a member still has to check its strings.
TEST(JsonSources, WholeInputs) {
    const Case cases[] = {
        {"whitespace around the record", " \t\r\n" + object(base_members()) + " \n", kOk},
        {"a second value after the record", object(base_members()) + " {}", "trailing characters"},
        {"an empty text", "", "EOF while parsing a value"},
        {"only whitespace", "  \n", "EOF while parsing a value"},
        {"a cut-off text", "{\"id\":1,\"key\":[1,2", "EOF while parsing a list"},
        {"an unterminated string", "{\"id", "EOF while parsing a string"},
        {"a missing colon", "{\"id\" 1}", "expected `:`"},
        {"a missing comma", "{\"id\":1 \"key\":[]}", "expected `,` or `}`"},
        {"a trailing comma in an object", object(base_members() + ","), "trailing comma"},
        {"a key that is no string", "{1:2}", "key must be a string"},
        {"a bad literal", object(base_members() + ",\"extra\":nul"), "expected ident"},
        {"a bad escape", object("\"x\":\"\\q\"," + base_members()), "invalid escape"},
        {"a raw control character in a string", object("\"x\":\"a\nb\"," + base_members()),
         "control character (\\u0000-\\u001F) found while parsing a string"},
    };
    for (const Case& c : cases) run(c);
}

// The tables check success alone; here the values are compared too. The members come out of
// declaration order with an unknown one among them, so a value stored by position would show up.
TEST(JsonSources, ValuesTakenFromTheRightMember) {
    const std::string text =
        object("\"extra\":9,\"blob\":[5,6],\"memo\":[1],\"id\":4,\"key\":" + kKey + ",\"flavor\":{\"salty\":null}");
    auto got = codec::json::from_text<Sample>(text);
    ASSERT_TRUE(got) << got.error().message();
    Sample want;
    want.flavor = Flavor::salty;
    want.id = 4;
    want.key.fill(7);
    want.blob = {5, 6};
    want.extra = 9;
    EXPECT_EQ(*got, want);

    // A parsed value keeps the last of a repeated key; buffered content refuses it.
    auto value = codec::json::parse_value(object(base_members() + ",\"id\":77"));
    ASSERT_TRUE(value);
    auto from_value = codec::json::from_value<Sample>(*value);
    ASSERT_TRUE(from_value);
    EXPECT_EQ(from_value->id, 77u);

    // Positional and object forms give the same record.
    auto positional = codec::json::from_text<Sample>("[{\"salty\":null},4," + kKey + ",[5,6],9]");
    ASSERT_TRUE(positional);
    EXPECT_EQ(*positional, want);
}

TEST(JsonSources, ErrorPositions) {
    // Text sources report where they stopped; trees have no position.
    const std::string text = "{\n  \"id\": 1,\n  \"id\": 2}";
    auto from_text = codec::json::from_text<Sample>(text);
    ASSERT_FALSE(from_text);
    EXPECT_EQ(from_text.error().message(), "duplicate field `id` at line 3 column 7");

    codec::MemorySource source(text, 1);
    codec::json::StreamReader r{codec::json::StreamInput(source)};
    auto from_stream = codec::json::read_one<Sample>(r);
    ASSERT_FALSE(from_stream);
    EXPECT_EQ(from_stream.error().message(), "duplicate field `id` at line 3 column 7");

    auto content = codec::json::parse_content(text);
    // Parsing succeeds although id is repeated, because content keeps both members. The duplicate
    // is found when the record is built from the tree, where line and column are gone.
    ASSERT_TRUE(content);
    auto from_content = codec::json::from_content<Sample>(*content);
    ASSERT_FALSE(from_content);
    EXPECT_EQ(from_content.error().message(), "duplicate field `id`");

    auto trailing = codec::json::from_text<Sample>(object(base_members()) + "\n\n  x");
    ASSERT_FALSE(trailing);
    EXPECT_EQ(trailing.error().message(), "trailing characters at line 3 column 3");
}

TEST(JsonSources, BytesMustBeUtf8) {
    // The byte 0xFF cannot occur in UTF-8. Its hex escape ends at the backslash of the quote that
    // follows. Apart from this one unknown key the record is complete, so the key's bytes are the
    // reason for the failure.
    const std::string bad_key = "{\"i\xff\":1," + base_members() + "}";
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(bad_key.data()), bad_key.size());
    auto got = codec::json::from_bytes<Sample>(bytes);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, "invalid unicode code point");

    // Escaped surrogate pairs decode; a lone one is refused.
    auto pair = codec::json::parse_value(std::string_view("\"\\ud83d\\ude00\""));
    ASSERT_TRUE(pair);
    // The halves D83D and DE00 combine to 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, which takes
    // these four bytes in UTF-8.
    EXPECT_EQ(pair->as_string(), "\xf0\x9f\x98\x80");
    EXPECT_FALSE(codec::json::parse_value(std::string_view("\"\\ud83d\"")));
    EXPECT_FALSE(codec::json::parse_value(std::string_view("\"\\ude00\"")));
}

// A record that nests as deep as its input does: the reader's own nesting
// limit, not the call stack, must stop it.
struct Nest {
    std::vector<Nest> children;
};

}  // namespace

namespace codec::json {
// Nest belongs to the unnamed namespace, so the overload is placed in codec::json, where an
// unqualified read_json call on a reader from that namespace can find it through
// argument-dependent lookup.
template <class R>
types::Result<void, Error> read_json(R& r, Nest& out) {
    // Goes to the overload for lists, which comes back here for each child. Nest adds no level of
    // its own, so the depth is the number of open brackets.
    return read_json(r, out.children);
}
}  // namespace codec::json

namespace {

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonSources, NestingLimit) {
    EXPECT_TRUE(codec::json::from_text<Nest>(nested_arrays(127)));
    auto too_deep = codec::json::from_text<Nest>(nested_arrays(128));
    ASSERT_FALSE(too_deep);
    EXPECT_EQ(too_deep.error().text, "recursion limit exceeded");

    // Far beyond: refused at the limit, without touching the rest.
    auto hostile = codec::json::from_text<Nest>(std::string(1'000'000, '['));
    ASSERT_FALSE(hostile);
    // The text has no closing bracket, so a reader that went on to the end would report an end of
    // input here instead.
    EXPECT_EQ(hostile.error().text, "recursion limit exceeded");

    EXPECT_TRUE(codec::json::parse_value(nested_arrays(127)));
    EXPECT_TRUE(codec::json::parse_content(nested_arrays(127)));
    EXPECT_FALSE(codec::json::parse_value(nested_arrays(128)));
    EXPECT_FALSE(codec::json::parse_content(nested_arrays(128)));
    auto value = codec::json::parse_value(std::string(5000, '['));
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().text, "recursion limit exceeded");
}

TEST(JsonSources, SkippedValuesHaveNoNestingLimit) {
    // An unknown member is skipped by a loop, so even a very deep one is only
    // checked for well-formedness.
    const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
    const std::string text = object("\"memo\":" + deep + "," + base_members());
    // memo stands ahead of the required members, so success also shows that the skip ended at the
    // matching bracket and reading went on from there.
    EXPECT_TRUE(codec::json::from_text<Sample>(text));
    EXPECT_TRUE(from_stream(text).result);

    const std::string unbalanced = object("\"memo\":" + std::string(200'000, '[') + "," + base_members());
    auto got = codec::json::from_text<Sample>(unbalanced);
    ASSERT_FALSE(got);
    // After the last of the 200,000 open brackets comes a comma where a value has to start, so the
    // error is about syntax and not about depth.
    EXPECT_EQ(got.error().text, "expected value");

    std::string objects;
    for (int i = 0; i < 100'000; ++i) objects += "{\"a\":";
    objects += "1" + std::string(100'000, '}');
    EXPECT_TRUE(codec::json::from_text<Sample>(object("\"memo\":" + objects + "," + base_members())));
}

}  // namespace
