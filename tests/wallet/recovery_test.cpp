// Recovery words: typed forms that restore the same keys, and the refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/mnemonic.h"
#include "wallet/recovery.h"
#include "wallet_fixture.h"

namespace {

using namespace wallet_test;
using wallet::RecoveryErrorKind;
namespace recovery = wallet::recovery;

// The same tag gives the same seed and so the same words, which lets a phrase be matched with
// memory_wallet of that tag. The result is a plain string that the tests can alter.
std::string phrase_of(std::uint8_t tag) {
    const crypto::WalletKeys keys = crypto::WalletKeys::from_seed(seed_of(tag));
    return std::string(crypto::as_text(keys.to_mnemonic()));
}

// Splits at single spaces, which is enough for the wallet's own phrases. Two spaces in a row would
// give an empty word, and empty text gives no words.
std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t j = s.find(' ', i);
        // For the last word j is npos, and substr then takes all that is left.
        out.push_back(s.substr(i, j - i));
        if (j == std::string::npos) break;
        i = j + 1;
    }
    return out;
}

std::string join(const std::vector<std::string>& words, const std::string& sep) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) out += (i ? sep : "") + words[i];
    return out;
}

TEST(Recovery, TypedFormsRestoreTheSameKeys) {
    const std::string phrase = phrase_of(5);
    const crypto::Address want = memory_wallet(5).address();
    std::string upper = phrase;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::vector<std::string> words = split(phrase);
    // Covers capitals, white space before, between and after the words, and two Unicode spaces
    // that can come with pasted text: U+3000 and the no-break space U+00A0.
    for (const std::string& typed :
         {phrase, upper, " \t\n" + join(words, "  \t\r\n") + "\n\n", join(words, "\xE3\x80\x80"),  // ideographic spaces
          join(words, "\xC2\xA0")}) {
        auto keys = recovery::keys_from_phrase(typed);
        ASSERT_TRUE(keys) << typed << ": " << keys.error().fmt();
        EXPECT_EQ(keys->address(), want);
        EXPECT_TRUE(recovery::verify_phrase(want, typed));
    }
}

TEST(Recovery, Refusals) {
    const std::vector<std::string> words = split(phrase_of(6));
    std::vector<std::string> swapped = words;
    // Another word from the list takes the fourth place, so the count and the words are fine and
    // the phrase as a whole is not. The test for "abandon" makes sure the word really changes.
    swapped[3] = swapped[3] == "abandon" ? "ability" : "abandon";
    std::vector<std::string> shortened = words;
    // Cuts the first word to four letters, or adds an "x" if it has no more than four, so that it
    // is no longer the full word. Abbreviations are not completed.
    shortened[0] = shortened[0].substr(0, 4) == shortened[0] ? shortened[0] + "x" : shortened[0].substr(0, 4);
    std::vector<std::string> twenty_five = words;
    twenty_five.push_back("zoo");
    struct Case {
        std::string text;
        RecoveryErrorKind want;
        // The word count is filled in for a wrong length alone. It stays 0 for the other refusal.
        std::size_t count = 0;
    };
    // The 23 gaps of 50 spaces come to 1,150 bytes, over the limit, and are refused although the
    // words are right. Commas do not separate words, so the last case counts as one word.
    const std::vector<Case> cases = {
        {"", RecoveryErrorKind::WrongLength, 0},
        {"   \n ", RecoveryErrorKind::WrongLength, 0},
        {"abandon", RecoveryErrorKind::WrongLength, 1},
        {join(twenty_five, " "), RecoveryErrorKind::WrongLength, 25},
        {join(swapped, " "), RecoveryErrorKind::NotAValidPhrase},
        {join(shortened, " "), RecoveryErrorKind::NotAValidPhrase},
        {join(words, std::string(50, ' ')), RecoveryErrorKind::NotAValidPhrase},  // above 1024 bytes
        {join(words, ",,"), RecoveryErrorKind::WrongLength, 1},
    };
    for (const Case& c : cases) {
        auto r = recovery::keys_from_phrase(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().kind, c.want) << c.text;
        EXPECT_EQ(r.error().words, c.count) << c.text;
    }
    // The sentence has no singular form, so a count of one also reads "words".
    EXPECT_EQ((wallet::RecoveryError{RecoveryErrorKind::WrongLength, 1}.fmt()),
              "That is 1 words. Recovery needs all 24, in the order you wrote them down.");

    // The address comes from tag 7 and the words from tag 6, so the phrase is valid but belongs to
    // another wallet.
    const crypto::Address mine = memory_wallet(7).address();
    auto other = recovery::verify_phrase(mine, join(words, " "));
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().fmt(), "These valid words belong to a different wallet. Nothing was changed.");
    // A phrase that cannot be read keeps its own error and word count. It is not reported as
    // belonging to a different wallet.
    EXPECT_EQ(recovery::verify_phrase(mine, join(twenty_five, " ")).error(),
              (wallet::RecoveryError{RecoveryErrorKind::WrongLength, 25}));
}

TEST(Recovery, SeedsRoundTripThroughWords) {
    // All-zero and all-one seeds reach the first and last words of the list.
    for (std::uint8_t fill : {std::uint8_t{0x00}, std::uint8_t{0xFF}, std::uint8_t{0x5A}}) {
        std::array<std::uint8_t, 32> seed{};
        seed.fill(fill);
        const crypto::WalletKeys keys = crypto::WalletKeys::from_seed(seed);
        auto back = recovery::keys_from_phrase(crypto::as_text(keys.to_mnemonic()));
        ASSERT_TRUE(back);
        // Compares the seed bytes themselves, so the words must carry all 32 of them and not just
        // lead to a matching address.
        EXPECT_EQ(back->seed.get(), seed);
    }
}

}  // namespace
