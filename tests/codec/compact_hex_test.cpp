// Expansion of the compact "hex:" byte arrays of peer messages.

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "codec/compact_hex.h"
#include "codec/json/read.h"

namespace {

using codec::CompactHexError;
using codec::expand_compact_hex;

// Checks the pass that rewrites a peer message before it is parsed: a string whose content starts
// with "hex:" becomes a JSON array of byte values, and other text is copied through. Inputs go to
// expand_compact_hex, which gives either the expanded text or a CompactHexError, with the default
// budget and kernel unless a test passes its own. An ASSERT comes before each use of a result,
// because a refused input holds no text to read. The last test hands expanded text to the JSON
// parser, the stage that follows.
TEST(CompactHex, Expansion) {
    struct Case {
        std::string in;
        std::string out;
    };
    // The prefix counts only in lower case and at the very start of a string. "HEX:", "no hex:"
    // and an escaped quote before "hex:" therefore leave the string alone, and the bad digits zz
    // are never judged. The digits themselves take either case: AbCd gives 0xAB = 171 and 0xCD =
    // 205.
    const Case cases[] = {
        {"{\"a\":\"hex:00ff10\"}", "{\"a\":[0,255,16]}"},
        {"[\"hex:\"]", "[[]]"},
        {"\"hex:AbCd\"", "[171,205]"},
        {"{\"hex:\":1}", "{[]:1}"},  // every such string, keys too: the parse then refuses it
        {"{\"t\":\"tx\",\"b\":\"hex:01\",\"c\":\"hex:0203\"}", "{\"t\":\"tx\",\"b\":[1],\"c\":[2,3]}"},
        {"{\"s\":\"no hex: here\",\"e\":\"\\\"hex:zz\"}", "{\"s\":\"no hex: here\",\"e\":\"\\\"hex:zz\"}"},
        {"{\"HEX:00\":\"Hex:00\"}", "{\"HEX:00\":\"Hex:00\"}"},
        {"", ""},
        {"no strings at all", "no strings at all"},
    };
    for (const Case& c : cases) {
        auto got = expand_compact_hex(c.in);
        ASSERT_TRUE(got) << c.in;
        EXPECT_EQ(*got, c.out) << c.in;
    }
}

TEST(CompactHex, RoundTripOfEveryByte) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex = "\"hex:";
    std::string want = "[";
    for (int b = 0; b < 256; ++b) {
        // High digit first: b = 171 appends kDigits[10] and kDigits[11], which is "ab".
        hex += kDigits[b >> 4];
        hex += kDigits[b & 15];
        if (b != 0) want += ",";
        want += std::to_string(b);
    }
    auto got = expand_compact_hex(hex + "\"");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, want + "]");
}

// Every byte that is no hex digit, at every place of runs long enough to be
// taken several pairs at a time (and past one vector step), spoils the
// array on every kernel; upper case reads as lower.
TEST(CompactHex, EveryNonDigitIsRefusedWherever) {
    // 32 digits make 16 bytes; the longer input below has 66 digits, one pair more than 64. Both
    // lengths are even, so the spoilt character is the only reason for a refusal.
    const std::string run = "0123456789abcdefABCDEF0123456789";
    for (const auto kernel : {codec::CompactKernel::portable, codec::CompactKernel::avx512}) {
        // A kernel this machine cannot run is passed over, so a green result speaks only for the
        // kernels that were available.
        if (!codec::kernel_available(kernel)) continue;
        auto upper = expand_compact_hex("\"hex:" + run + "\"", codec::kCompactExpansionLimit, kernel);
        ASSERT_TRUE(upper);
        EXPECT_EQ(*upper, "[1,35,69,103,137,171,205,239,171,205,239,1,35,69,103,137]");
        for (const std::string& digits : {run, run + run + "ab"}) {
            for (int b = 0; b < 256; ++b) {
                const char c = static_cast<char>(b);
                // A quote would end the string early and a backslash would start an escape, so
                // neither is merely a bad digit. isxdigit gets b and not c, since char may be
                // signed and a negative argument is undefined.
                if (std::isxdigit(b) != 0 || c == '"' || c == '\\') continue;
                for (std::size_t at = 0; at < digits.size(); ++at) {
                    std::string spoilt = digits;
                    spoilt[at] = c;
                    auto got = expand_compact_hex("\"hex:" + spoilt + "\"", codec::kCompactExpansionLimit, kernel);
                    ASSERT_FALSE(got) << "byte " << b << " at " << at << " of " << digits.size();
                    EXPECT_EQ(got.error(), CompactHexError::bad_array) << "byte " << b << " at " << at;
                }
            }
        }
    }
}

TEST(CompactHex, Refusals) {
    struct Case {
        std::string in;
        CompactHexError error;
    };
    const Case cases[] = {
        {"[\"hex:0\"]", CompactHexError::bad_array},
        {"[\"hex:0g\"]", CompactHexError::bad_array},
        {"[\"hex:00 \"]", CompactHexError::bad_array},
        {"[\"hex:\\u0030\\u0030\"]", CompactHexError::bad_array},
        {"[\"hex:00", CompactHexError::unterminated},
        {"[\"plain", CompactHexError::unterminated},
        {"[\"ends in an escaped quote\\\"]", CompactHexError::unterminated},
    };
    for (const Case& c : cases) {
        auto got = expand_compact_hex(c.in);
        ASSERT_FALSE(got) << c.in;
        EXPECT_EQ(got.error(), c.error) << c.in;
    }
    EXPECT_EQ(codec::message(CompactHexError::bad_array), "bad compact byte array");
    EXPECT_EQ(codec::message(CompactHexError::unterminated), "unterminated string in peer message");
    EXPECT_EQ(codec::message(CompactHexError::too_large), "compact peer message expands beyond its budget");
}

TEST(CompactHex, Budget) {
    // "hex:ffff..." of n bytes expands to 4n+1 characters ("[" + "255," ... "]").
    const std::size_t n = 1000;
    const std::string text = "\"hex:" + std::string(2 * n, 'f') + "\"";
    // 1000 bytes give 4001 characters: 3999 for the numbers and the commas between them, and two
    // brackets. The budget is inclusive, so 4001 passes and 4000 fails.
    const std::size_t expanded = 4 * n + 1;
    auto fits = expand_compact_hex(text, expanded);
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->size(), expanded);
    auto over = expand_compact_hex(text, expanded - 1);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), CompactHexError::too_large);

    // The default budget: 8,388,672 bytes.
    EXPECT_EQ(codec::kCompactExpansionLimit, 8'388'672u);
    const std::size_t bytes = (codec::kCompactExpansionLimit - 1) / 4;  // 2,097,167 bytes: 8,388,669 chars
    auto at_limit = expand_compact_hex("\"hex:" + std::string(2 * bytes, 'f') + "\"");
    ASSERT_TRUE(at_limit);
    EXPECT_EQ(at_limit->size(), 4 * bytes + 1);
    // The brackets, the comma and "abc" with its quotes add 8 characters to 8,388,669, which is 5
    // over the limit. Text that is copied unchanged thus counts against the budget too.
    auto past = expand_compact_hex("[\"hex:" + std::string(2 * bytes, 'f') + "\",\"abc\"]");
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error(), CompactHexError::too_large);
}

TEST(CompactHex, ExpandedTextReadsAsArrays) {
    auto got = expand_compact_hex("{\"key\":\"hex:0102\",\"n\":[\"hex:ff\"]}");
    ASSERT_TRUE(got);
    auto content = codec::json::parse_content(*got);
    ASSERT_TRUE(content) << content.error().message();
    ASSERT_NE(content->find("key"), nullptr);
    EXPECT_EQ(content->find("key")->elements().size(), 2u);
}

}  // namespace
