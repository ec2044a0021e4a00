/*
 * Pins down decimal reading twice: the parser called directly with a text and an upper limit, then
 * the same rule attached to a command-line option, where the library's own number conversion still
 * follows.
 */
#include "cmdline/decimal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace {

constexpr std::uint64_t kU64 = std::numeric_limits<std::uint64_t>::max();

TEST(DecimalText, DigitsOnlyWithinTheRange) {
    struct Case {
        const char* text;
        std::uint64_t max;
        std::optional<std::uint64_t> value;
    };
    // Limits are tested on both sides, and leading zeros must not count towards overflow. Read
    // digit by digit, 18446744073709551616 overflows only when its last 6 is added, while twenty
    // nines already overflow in the last multiplication by ten.
    const Case cases[] = {
        {"0", kU64, 0},
        {"010", kU64, 10},
        {"0000000000000000000000000042", kU64, 42},
        {"18446744073709551615", kU64, kU64},
        {"18446744073709551616", kU64, std::nullopt},
        {"99999999999999999999", kU64, std::nullopt},
        {"65535", 65535, 65535},
        {"65536", 65535, std::nullopt},
        {"4294967296", 4294967295, std::nullopt},
        {"", kU64, std::nullopt},
        {"0x10", kU64, std::nullopt},
        {"1e3", kU64, std::nullopt},
        {"+5", kU64, std::nullopt},
        {"-1", kU64, std::nullopt},
        {" 5", kU64, std::nullopt},
        {"5 ", kU64, std::nullopt},
        {"1_000", kU64, std::nullopt},
        {"\xD9\xA5", kU64, std::nullopt},  // an Arabic-Indic five
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(cmdline::parse_decimal(c.text, c.max), c.value);
    }
}

TEST(DecimalText, TheOptionReadsTheDecimalValue) {
    // The parser's own conversion would take these for octal and for a wrap.
    for (const auto& [text, want] : {std::pair{"010", 10}, {"0008", 8}, {"00", 0}}) {
        SCOPED_TRACE(text);
        CLI::App app;
        // Starts at a value no case expects, so an option that was never stored fails the
        // comparison.
        std::uint16_t port = 1;
        app.add_option("--port", port)->transform(cmdline::decimal_for<std::uint16_t>());
        const char* argv[] = {"p", "--port", text};
        ASSERT_NO_THROW(app.parse(3, argv));
        EXPECT_EQ(port, want);
    }
}

}  // namespace
