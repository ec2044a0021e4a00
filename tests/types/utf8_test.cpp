#include "types/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace types {
namespace {

TEST(Utf8, StrictValidation) {
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {"plain ascii", true},
        {"\xc3\xa9t\xc3\xa9", true},          // é
        {"\xe2\x80\xa6", true},               // …
        {"\xf0\x9f\x98\x80", true},           // U+1F600
        {"\xf4\x8f\xbf\xbf", true},           // U+10FFFF
        {"\xf4\x90\x80\x80", false},          // past U+10FFFF
        {"\xc0\xa0", false},                  // overlong space
        {"\xe0\x80\xaf", false},              // overlong '/'
        {"\xed\xa0\x80", false},              // surrogate
        {"\xc3", false},                      // truncated
        {"\xe2\x80", false},                  // truncated
        {"\x80", false},                      // stray continuation
        {"\xff", false},
    };
    for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_utf8(text), valid) << testing::PrintToString(text);
    // The same inside runs of ASCII, at every offset around the 16-byte
    // steps the check takes over plain text, and at the very end.
    for (const auto& [text, valid] : cases) {
        for (std::size_t before = 0; before <= 33; ++before) {
            for (const std::size_t after : {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{16}}) {
                const std::string framed = std::string(before, 'a') + text + std::string(after, 'z');
                EXPECT_EQ(is_valid_utf8(framed), valid)
                    << testing::PrintToString(text) << " after " << before << ", before " << after;
            }
        }
    }
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {"  abc \n", "abc"},
        {"\t\r\v\f abc", "abc"},
        {"\xc2\xa0"
         "abc"
         "\xe3\x80\x80",
         "abc"},    // no-break space, ideographic space
        {"\xe2\x80\xa8"
         "a b"
         "\xc2\x85",
         "a b"},    // line separator, next line
        {"\xe2\x80\x8b"
         "abc",
         "\xe2\x80\x8b"
         "abc"},  // zero-width space is not White_Space
        {"\xc0\xa0"
         "abc",
         "\xc0\xa0"
         "abc"},        // a malformed "space" stays
        {" \xc3", "\xc3"},                          // a cut character stays
        {"   ", ""},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(trim_white_space(text), want) << testing::PrintToString(text);
}

// One U+FFFD per maximal invalid subpart, as the Unicode standard recommends.
TEST(Utf8, LossyConversion) {
    const std::string R = "\xef\xbf\xbd";
    const std::pair<std::string, std::string> cases[] = {
        {"abc", "abc"},
        {"\xe2\x82\xac", "\xe2\x82\xac"},        // € kept
        {"a\xe2\x82", "a" + R},                    // cut character: one replacement
        {"\xe2\x82z", R + "z"},
        {"\xc0\xaf", R + R},                       // overlong: no valid start at all
        {"\xed\xa0\x80", R + R + R},                // surrogate
        {"\xf4\x90\x80\x80", R + R + R + R},         // past U+10FFFF
        {"\xf0\x9f\x98", R},                       // cut four-byte character
        {"\x80\x80", R + R},
    };
    for (const auto& [bytes, want] : cases) {
        EXPECT_EQ(to_utf8_lossy(bytes), want) << testing::PrintToString(bytes);
    }
}

}  // namespace
}  // namespace types
