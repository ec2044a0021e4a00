/*
 * Checks the text the daemon shows its user and the seed text it accepts. Failures and report
 * lines are compared with literal strings, so each space, dot and newline is part of the
 * expectation. Seeds go through the parser as raw bytes; accepted ones are compared by the address
 * their keys give, refused ones by their message.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <variant>

#include "daemon/daemon.h"

namespace {

using corvantisd::Failure;

TEST(FailureOutput, CausesAreIndentedAloneAndNumberedTogether) {
    struct Case {
        const char* name;
        Failure failure;
        std::string expected;
    };
    // A lone cause is indented by four spaces. With several, the number takes five columns and ":
    // " two more, so the continuation line "b" starts after seven spaces, directly under "a".
    const std::array<Case, 4> cases{{
        {"no cause", {"chain file unreadable", {}}, "Error: chain file unreadable\n"},
        {"one cause",
         {"import failed", {"block 7 is corrupt"}},
         "Error: import failed\n\nCaused by:\n    block 7 is corrupt\n"},
        {"several causes",
         {"import failed", {"reading blocks.jsonl", "block 7 is corrupt"}},
         "Error: import failed\n\nCaused by:\n    0: reading blocks.jsonl\n    1: block 7 is corrupt\n"},
        {"multi-line causes keep their depth",
         {"m", {"a\nb", "c"}},
         "Error: m\n\nCaused by:\n    0: a\n       b\n    1: c\n"},
    }};
    for (const auto& c : cases) EXPECT_EQ(corvantisd::render_failure(c.failure), c.expected) << c.name;
    const Failure alone{"m", {"first\nsecond"}};
    EXPECT_EQ(corvantisd::render_failure(alone), "Error: m\n\nCaused by:\n    first\n    second\n");
}

TEST(FailureOutput, NumbersAreRightAlignedInFiveColumns) {
    Failure many{"m", {}};
    // Eleven causes are the fewest that reach index 10, the first number with two digits: it takes
    // one of the padding spaces and the colons stay in line.
    for (int i = 0; i < 11; ++i) many.causes.push_back("c");
    const std::string text = corvantisd::render_failure(many);
    EXPECT_NE(text.find("\n    9: c\n   10: c\n"), std::string::npos) << text;
}

// "tip" has 3 characters and gets 12 dots, "halving_every" has 13 and gets 2. The separating space
// follows even when the value is empty.
TEST(ReportLine, LabelsArePaddedWithDotsToFifteen) {
    EXPECT_EQ(corvantisd::report_line("tip", "x"), "tip............ x");
    EXPECT_EQ(corvantisd::report_line("halving_every", "7500000"), "halving_every.. 7500000");
    EXPECT_EQ(corvantisd::report_line("tip_height", ""), "tip_height..... ");
}

// An accepted seed gives an empty string, which matches none of the expected messages, so wrong
// acceptance fails the comparison.
std::string failure_of(const std::string& text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    auto parsed = corvantisd::parse_miner_seed({bytes, text.size()});
    if (const auto* f = std::get_if<Failure>(&parsed)) return f->message;
    return "";
}

TEST(MinerSeed, TextIsTrimmedHexOfExactlyThirtyTwoBytes) {
    const std::string seed(64, 'a');
    const std::string upper(64, 'A');
    // `std::get` throws if the parser returned a failure, so a refused seed fails the test instead
    // of comparing equal.
    auto address_of = [](const std::string& text) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
        auto parsed = corvantisd::parse_miner_seed({bytes, text.size()});
        return std::get<crypto::WalletKeys>(parsed).address().encode();
    };
    EXPECT_EQ(address_of(seed), address_of(upper));
    EXPECT_EQ(address_of(seed), address_of(" \t" + seed + "\r\n"));

    struct Case {
        std::string text;
        std::string message;
    };
    // The text ending in "\xC3" is 63 bytes long yet is refused as UTF-8, so decoding comes before
    // the digit count. 62 and 66 digits are even but make 31 and 33 bytes, one to each side of the
    // required 32.
    const std::array<Case, 8> refused{{
        {"\xE9" + std::string(63, 'a'), "stream did not contain valid UTF-8"},
        {std::string(62, 'a') + "\xC3", "stream did not contain valid UTF-8"},
        {std::string(63, 'a'), "Odd number of digits"},
        {"abcdg" + std::string(59, 'a'), "Invalid character 'g' at position 4"},
        {"", "miner seed must be 32 bytes hex"},
        {"\n", "miner seed must be 32 bytes hex"},
        {std::string(62, 'a'), "miner seed must be 32 bytes hex"},
        {std::string(66, 'a'), "miner seed must be 32 bytes hex"},
    }};
    for (const auto& c : refused) EXPECT_EQ(failure_of(c.text), c.message) << "'" << c.text << "'";
}

}  // namespace
