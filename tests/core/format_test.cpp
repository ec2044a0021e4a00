/*
 * Pins down the exact text shown for counts, hashrates, ages, shortened hashes and coin amounts.
 * Most tests walk a table of inputs and whole expected strings, chosen at the edges where a unit,
 * a band or a cut changes. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/reward/reward.h"
#include "core/widgets/format.h"

namespace {

using namespace core;

TEST(FormatInt, SeparatesThousandsFromTheRight) {
    const struct {
        std::uint64_t n;
        const char* text;
    } cases[] = {
        {0, "0"},
        {7, "7"},
        {100, "100"},
        {999, "999"},
        {1000, "1,000"},
        {100000, "100,000"},
        {1234567, "1,234,567"},
        {std::numeric_limits<std::uint64_t>::max(), "18,446,744,073,709,551,615"},
    };
    for (const auto& c : cases) EXPECT_EQ(widgets::format_int(c.n), c.text) << c.n;
}

// 999.6 is below 1000, so it stays in H/s and prints as 1000 H/s, while exactly 1e3 moves up to
// kH/s. Halves go to the even neighbour: 0.5 gives 0 and 1.5 gives 2.
TEST(FormatHashrate, PicksTheUnitBeforeRounding) {
    const struct {
        double rate;
        const char* text;
    } cases[] = {
        {1500.0, "1.50 kH/s"}, {42.4, "42 H/s"}, {999.6, "1000 H/s"}, {1e9, "1.00 GH/s"}, {999'999.0, "1000.00 kH/s"},
        {2.5e6, "2.50 MH/s"},  {0.5, "0 H/s"},   {1.5, "2 H/s"},      {-3.0, "-3 H/s"},   {std::nan(""), "NaN H/s"},
        {1e3, "1.00 kH/s"},
    };
    for (const auto& c : cases) EXPECT_EQ(widgets::format_hashrate(c.rate), c.text) << c.rate;
}

// Divisions drop the remainder: 3,599 s is 59 whole minutes and 86,399 s is 23 whole hours. An
// event time of 0 gives the dash and not a huge age.
TEST(Ago, BandsAndTruncation) {
    const std::uint64_t now = 1'700'000'000;
    const struct {
        std::uint64_t event;
        const char* text;
    } cases[] = {
        {0, "—"},
        {now, "0s ago"},
        {now - 59, "59s ago"},
        {now - 60, "1 min ago"},
        {now - 3'599, "59 min ago"},
        {now - 3'600, "1 h ago"},
        {now - 86'399, "23 h ago"},
        {now - 86'400, "1 d ago"},
        {now + 3'600, "0s ago"},  // in the future
    };
    for (const auto& c : cases) EXPECT_EQ(widgets::ago(c.event, now), c.text) << c.event;
}

TEST(ShortHex, KeepsShortTextsAndCutsLongOnes) {
    const std::string hash = "9f2c4e1a7b3d5f608e9a1c2b3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6a";
    EXPECT_EQ(widgets::short_hex(hash), "9f2c4e1a7b…4e5f6a");
    EXPECT_EQ(widgets::short_hex("01234567890123456789"), "01234567890123456789");
    // Up to 20 bytes are kept whole; at 21 the text becomes the first ten, an ellipsis and the
    // last six.
    EXPECT_EQ(widgets::short_hex("012345678901234567890"), "0123456789…567890");
    EXPECT_EQ(widgets::short_hex(""), "");
    // Non-ASCII: the cuts move to character boundaries, never splitting one.
    const std::string wide = "ééééééééééééé";  // 13 two-byte characters
    // The limit counts bytes: 13 characters are 26 bytes, so the text is cut. Ten leading bytes
    // make five characters and six trailing bytes make three.
    const std::string cut = widgets::short_hex(wide);
    EXPECT_EQ(cut, "ééééé…ééé");
}

// One CORVA is 100,000,000 darks. The fraction is padded to eight digits before its trailing zeros
// go, so 1 dark gives 0.00000001.
TEST(CompactAmount, FromIntegerDarks) {
    const struct {
        std::uint64_t darks;
        const char* text;
    } cases[] = {
        {150'000'000, "+1.5 CORVA"},
        {100'000'000, "+1 CORVA"},
        {1, "+0.00000001 CORVA"},
        {0, "+0 CORVA"},
        {250'000'000, "+2.5 CORVA"},
        {123'456'789, "+1.23456789 CORVA"},
        // Near the cap a double would lose the last digits.
        {8'999'999'999'999'999, "+89999999.99999999 CORVA"},
        {std::numeric_limits<std::uint64_t>::max(), "+184467440737.09551615 CORVA"},
    };
    for (const auto& c : cases) EXPECT_EQ(reward::compact_amount(c.darks), c.text) << c.darks;
}

TEST(RewardTitle, OneOrMany) {
    EXPECT_EQ(reward::reward_title(1), "MINING REWARD");
    EXPECT_EQ(reward::reward_title(3), "3 MINING REWARDS");
    EXPECT_EQ(reward::reward_title(0), "0 MINING REWARDS");
}

}  // namespace
