// The JSON writers: compact and pretty text, the sorted tree, escaping, and
// sinks that fail. nlohmann-json serves as an independent reader of what
// the writers produce.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "codec/io/memory.h"
#include "codec/json/read.h"
#include "codec/json/writer.h"
#include "sample_record.h"

namespace {

using codec::IoError;
using sample::Flavor;
using sample::Sample;

// extra is left unset, so the writers have a null to print. The key runs 0, 8, 16 and so on up to
// 31 * 8 = 248, which still fits a byte, and blob holds both ends of the byte range.
Sample make_sample() {
    Sample s;
    s.flavor = Flavor::salty;
    s.id = 42;
    for (std::size_t i = 0; i < s.key.size(); ++i) s.key[i] = static_cast<std::uint8_t>(i * 8);
    s.blob = {0, 255};
    return s;
}

std::string key_text(const Sample& s) {
    std::string out = "[";
    for (std::size_t i = 0; i < s.key.size(); ++i) {
        if (i != 0) out += ",";
        out += std::to_string(s.key[i]);
    }
    return out + "]";
}

TEST(JsonWriter, CompactKeepsDeclarationOrder) {
    const Sample s = make_sample();
    EXPECT_EQ(codec::json::to_text(s),
              "{\"flavor\":\"salty\",\"id\":42,\"key\":" + key_text(s) + ",\"blob\":[0,255],\"extra\":null}");
    // An unset extra is written as null and not left out, and reading that null must give back an
    // unset member for the round trip to compare equal.
    auto back = codec::json::from_text<Sample>(codec::json::to_text(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
}

TEST(JsonWriter, PrettyLayout) {
    Sample s = make_sample();
    s.blob.clear();
    s.extra = 7;
    std::string key = "[\n";
    // The array sits one level down, so its elements are indented by four spaces and its closing
    // bracket by two. The element at index 31 is the last and gets no comma.
    for (std::size_t i = 0; i < 32; ++i) key += "    " + std::to_string(s.key[i]) + (i == 31 ? "\n" : ",\n");
    key += "  ]";
    EXPECT_EQ(codec::json::to_pretty_text(s), "{\n  \"flavor\": \"salty\",\n  \"id\": 42,\n  \"key\": " + key +
                                                  ",\n  \"blob\": [],\n  \"extra\": 7\n}");

    std::vector<Sample> none;
    EXPECT_EQ(codec::json::to_pretty_text(none), "[]");
    EXPECT_EQ(codec::json::to_pretty_text(codec::json::Value::object()), "{}");
    auto parsed = codec::json::from_text<Sample>(codec::json::to_pretty_text(s));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, s);
}

TEST(JsonWriter, TreeSortsKeys) {
    const Sample s = make_sample();
    const codec::json::Value v = codec::json::to_value(s);
    EXPECT_EQ(codec::json::to_text(v),
              "{\"blob\":[0,255],\"extra\":null,\"flavor\":\"salty\",\"id\":42,\"key\":" + key_text(s) + "}");
    // The tree reads back like the text.
    auto back = codec::json::from_value<Sample>(v);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, s);

    // Keys sort by bytes: upper case before lower, shorter prefix first.
    auto parsed = codec::json::parse_value(std::string_view("{\"b\":1,\"B\":2,\"ab\":3,\"a\":4,\"\xc3\xa9\":5}"));
    ASSERT_TRUE(parsed);
    // The keys start with the bytes 42, 61, 61, 62 and C3 in hex. They must be compared as
    // unsigned: as a signed char C3 would be negative and sort first.
    EXPECT_EQ(codec::json::to_text(*parsed), "{\"B\":2,\"a\":4,\"ab\":3,\"b\":1,\"\xc3\xa9\":5}");
    // Buffered content keeps the text's order and every duplicate.
    auto content = codec::json::parse_content(std::string_view("{\"b\":1,\"a\":2,\"b\":3}"));
    ASSERT_TRUE(content);
    EXPECT_EQ(codec::json::to_text(*content), "{\"b\":1,\"a\":2,\"b\":3}");
}

TEST(JsonWriter, StringEscapes) {
    struct Case {
        // A std::string and not a char pointer, because one row contains a zero byte and gives its
        // length of 4 explicitly.
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
        {std::string("\0\x01\x0b\x1f", 4), "\"\\u0000\\u0001\\u000b\\u001f\""},
        {"\x7f/\xc3\xa9\xff", "\"\x7f/\xc3\xa9\xff\""},  // above 31 everything passes unchanged
        {"", "\"\""},
    };
    for (const Case& c : cases) {
        std::string out;
        codec::StringSink sink(out);
        codec::json::Writer<codec::StringSink> w(sink);
        ASSERT_TRUE(w.string(c.in));
        EXPECT_EQ(out, c.out);
    }
}

TEST(JsonWriter, ByteStringsOfEveryLengthAreArrays) {
    std::mt19937 rng(7);
    for (std::size_t len : {0u, 1u, 2u, 255u, 256u, 257u, 511u, 512u, 513u, 672u, 2000u}) {
        std::vector<std::uint8_t> bytes(len);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
        const std::string text = codec::json::to_text(bytes);
        const auto oracle = nlohmann::json::parse(text);
        ASSERT_TRUE(oracle.is_array()) << len;
        EXPECT_EQ(oracle.get<std::vector<std::uint8_t>>(), bytes) << len;
    }
}

nlohmann::json random_doc(std::mt19937& rng, int depth) {
    // At depth 0 only cases 0 to 3 can come up, and they are scalars, so the recursion ends. No
    // case makes a float, so the comparison with the dump does not depend on how the two libraries
    // print one.
    switch (depth == 0 ? rng() % 4 : rng() % 6) {
        case 0: return rng() % 2 == 0;
        // The generator gives 32 bits and the shift is at most 32, so the widest result still fits
        // 64 bits.
        case 1: return static_cast<std::uint64_t>(rng()) << (rng() % 33);
        case 2: return -static_cast<std::int64_t>(rng() % 100000) - 1;
        case 3: {
            std::string s;
            // Staying below 128 keeps the string valid UTF-8, which dump() requires by default,
            // while still giving control characters and quotes to escape.
            for (auto i = rng() % 6; i != 0; --i) s += static_cast<char>(rng() % 128);
            return s;
        }
        case 4: {
            auto a = nlohmann::json::array();
            for (auto i = rng() % 4; i != 0; --i) a.push_back(random_doc(rng, depth - 1));
            return a;
        }
        default: {
            auto o = nlohmann::json::object();
            for (auto i = rng() % 4; i != 0; --i)
                o[std::string(1, static_cast<char>('a' + rng() % 26))] = random_doc(rng, depth - 1);
            return o;
        }
    }
}

TEST(JsonWriter, ParsedTreesPrintLikeTheOracle) {
    // Both keep objects sorted by key and escape the same bytes, so a value
    // parsed here and printed compact must be byte for byte nlohmann's dump.
    std::mt19937 rng(11);
    for (int i = 0; i < 300; ++i) {
        const nlohmann::json doc = random_doc(rng, 4);
        const std::string text = doc.dump();
        auto value = codec::json::parse_value(text);
        ASSERT_TRUE(value) << text << ": " << value.error().message();
        EXPECT_EQ(codec::json::to_text(*value), text);
        // The pretty text is compared by meaning and not by layout; PrettyLayout covers the
        // spacing.
        auto reparsed = nlohmann::json::parse(codec::json::to_pretty_text(*value));
        EXPECT_EQ(reparsed, doc);
    }
}

// A random JSON text whose objects list their keys in no order and repeat
// some, the keys drawn from a few that need escaping and a few that sort
// by their bytes ("B" < "a" < "ab" < "\xc3\xa9").
std::string unsorted_doc(std::mt19937& rng, int depth) {
    // Written already escaped, because they are pasted between quotes. Sorting must go by the
    // decoded key: the one that decodes to a quote and q starts with byte 22 hex and comes before
    // B at 42, although its escaped form starts with a backslash at 5C and would come after it.
    static const char* const kKeys[] = {"b", "a", "ab", "B", "", "\\\"q", "\\n", "\xc3\xa9"};
    switch (depth == 0 ? rng() % 4 : rng() % 6) {
        case 0: return rng() % 2 == 0 ? "true" : "null";
        case 1: return std::to_string(static_cast<std::uint64_t>(rng()) << (rng() % 33));
        case 2: return std::to_string(-static_cast<std::int64_t>(rng() % 100000) - 1);
        case 3: return rng() % 2 == 0 ? "\"x\\ty\"" : "\"\"";
        case 4: {
            std::string a = "[";
            for (auto i = rng() % 4; i != 0; --i) a += (a.size() > 1 ? "," : "") + unsorted_doc(rng, depth - 1);
            return a + "]";
        }
        default: {
            std::string o = "{";
            // Up to five members from eight keys, each drawn independently, so a key can repeat
            // within one object.
            for (auto i = rng() % 6; i != 0; --i) {
                o += (o.size() > 1 ? ",\"" : "\"") + std::string(kKeys[rng() % std::size(kKeys)]) +
                     "\":" + unsorted_doc(rng, depth - 1);
            }
            return o + "}";
        }
    }
}

// Writing straight to text gives the text of the tree, byte for byte: keys
// sorted at every level, the last of a repeated key kept, escapes alike.
TEST(JsonWriter, SortedTextIsTheTreesText) {
    // The reference result goes the long way round through the tree, which sorts the keys and
    // keeps the last of the duplicates.
    const auto tree_text = [](const auto& v) { return codec::json::to_text(codec::json::to_value(v)); };
    Sample s = make_sample();
    EXPECT_EQ(codec::json::to_sorted_text(s), tree_text(s));
    s.blob.clear();
    s.extra = 7;
    EXPECT_EQ(codec::json::to_sorted_text(s), tree_text(s));
    EXPECT_EQ(codec::json::to_sorted_text(std::vector<Sample>{}), "[]");
    EXPECT_EQ(codec::json::to_sorted_text(std::vector<Sample>{s, make_sample()}),
              tree_text(std::vector<Sample>{s, make_sample()}));
    EXPECT_EQ(codec::json::to_sorted_text(codec::json::Value::object()), "{}");
    EXPECT_EQ(codec::json::to_sorted_text(codec::json::Value()), "null");

    std::mt19937 rng(23);
    for (int i = 0; i < 400; ++i) {
        const std::string text = unsorted_doc(rng, 4);
        // Content is needed here because parse_value would already have sorted the keys and
        // dropped the repeats, leaving to_sorted_text nothing to do.
        auto content = codec::json::parse_content(text);
        ASSERT_TRUE(content) << text << ": " << content.error().message();
        EXPECT_EQ(codec::json::to_sorted_text(*content), tree_text(*content)) << text;
    }
}

// Takes `room` bytes, then refuses.
struct TightSink {
    std::size_t room;
    std::string data;
    types::Result<void, IoError> write_all(std::string_view bytes) {
        // A piece that does not fit is refused whole and room stays as it was. With room 3, "ab"
        // is taken and "cd" refused, yet a later single byte would still be accepted. A writer
        // that carried on after the error could thus leave a gap, which the prefix check in
        // SinkErrorsComeBack would show.
        if (bytes.size() > room) return types::fail(IoError::from_errno(ENOSPC));
        room -= bytes.size();
        data.append(bytes);
        return {};
    }
};

TEST(JsonWriter, SinkErrorsComeBack) {
    const Sample s = make_sample();
    const std::string full = codec::json::to_text(s);
    for (std::size_t room = 0; room < full.size(); ++room) {
        TightSink sink{room, {}};
        auto r = codec::json::write_text(sink, s);
        ASSERT_FALSE(r) << room;
        EXPECT_EQ(r.error().os_code, ENOSPC);
        // What went out before the failure is a prefix of the full text.
        EXPECT_EQ(full.compare(0, sink.data.size(), sink.data), 0);
    }
    // The boundary case: the last piece is exactly as big as the room that remains and must be
    // accepted.
    TightSink exact{full.size(), {}};
    EXPECT_TRUE(codec::json::write_text(exact, s));
    EXPECT_EQ(exact.data, full);
}

TEST(JsonWriter, Numbers) {
    auto v = codec::json::Value::array();
    v.push_back(codec::json::Value::u64(18446744073709551615u));
    // Written as a subtraction because 9223372036854775808 does not fit a signed 64-bit literal.
    v.push_back(codec::json::Value::i64(-9223372036854775807 - 1));
    v.push_back(codec::json::Value::f64(1.0));
    v.push_back(codec::json::Value::f64(0.1));
    // The product overflows to infinity, which JSON cannot express, so it is printed as null. The
    // text read back below leaves it out.
    v.push_back(codec::json::Value::f64(1e300 * 1e300));
    EXPECT_EQ(codec::json::to_text(v), "[18446744073709551615,-9223372036854775808,1.0,0.1,null]");
    auto back = codec::json::parse_value(std::string_view("[18446744073709551615,-9223372036854775808,1.0,0.1]"));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->elements()[0].as_u64(), 18446744073709551615u);
    EXPECT_EQ(back->elements()[1].as_i64(), -9223372036854775807 - 1);
    EXPECT_EQ(back->elements()[3].as_f64(), 0.1);
}

}  // namespace
