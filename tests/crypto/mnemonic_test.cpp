/*
 * Checks the 24-word phrase that stands for a 32-byte seed, from the embedded word list up to
 * whole phrases. The list is compared by digest and phrases with published vectors, while random
 * seeds are rebuilt bit by bit from their words. That last step looks words up through word_index,
 * so it leans on the lookup test.
 */
#include "crypto/mnemonic.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <string>
#include <vector>

#include "crypto/keys.h"

namespace crypto {
namespace {

// Expects at least 64 hex digits and reads them in pairs, so "7f" becomes 127; anything after the
// 64th is ignored.
Bytes32 from_hex(std::string_view hex) {
    Bytes32 out{};
    for (std::size_t i = 0; i < 32; ++i) {
        out[i] = static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(2 * i, 2)), nullptr, 16));
    }
    return out;
}

// Puts one space after each repeated word, so 23 repeats and a last word make a phrase of 24.
std::string repeated(std::string_view word, std::size_t n, std::string_view last) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) (s += word) += ' ';
    return s += last;
}

// The words are views into the phrase, which must outlive them. Two spaces in a row or a space at
// either end give an empty word.
std::vector<std::string_view> split(std::string_view phrase) {
    std::vector<std::string_view> words;
    for (std::size_t at = 0; at <= phrase.size();) {
        // After the last word, find returns npos, which is cut to the phrase length. For "a b" the
        // second word ends at 3, the next start is 4, and the loop ends.
        const std::size_t end = std::min(phrase.find(' ', at), phrase.size());
        words.push_back(phrase.substr(at, end - at));
        at = end + 1;
    }
    return words;
}

TEST(Bip39English, EmbeddedListIsThePublishedOne) {
    // sodium_init returns 1 when the library is already set up, so only a negative result is a
    // failure.
    ASSERT_GE(sodium_init(), 0);
    // Digest of the list as published: one word per line, each ending in "\n".
    crypto_hash_sha256_state st;
    crypto_hash_sha256_init(&st);
    // Hashing every word in order makes the digest cover spelling, order and number of words
    // together.
    for (const std::string_view w : mnemonic::english_words()) {
        crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(w.data()), w.size());
        crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>("\n"), 1);
    }
    std::array<unsigned char, 32> digest{};
    crypto_hash_sha256_final(&st, digest.data());
    EXPECT_EQ(digest, from_hex("2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda"));
}

TEST(Bip39English, IndexLookupIsExact) {
    const auto words = mnemonic::english_words();
    ASSERT_TRUE(std::is_sorted(words.begin(), words.end()));
    EXPECT_EQ(words.front(), "abandon");
    EXPECT_EQ(words.back(), "zoo");
    // Each word must map to its own position, which also rules out duplicates in the list.
    for (std::size_t i = 0; i < words.size(); ++i) ASSERT_EQ(mnemonic::word_index(words[i]), i) << words[i];
    // Near misses by case, length and trailing space. "aaa" sorts before the first word and "zzz"
    // after the last, where a search could run off either end.
    for (const std::string_view w : {"", "Abandon", "abando", "abandons", "zoo ", "zzz", "aaa"}) {
        EXPECT_FALSE(mnemonic::word_index(w).has_value()) << w;
    }
}

TEST(Mnemonic, PublishedVectorsForThirtyTwoByteEntropy) {
    struct Case {
        std::string_view entropy;
        std::string phrase;
    };
    // 24 words of 11 bits hold 264 bits: 256 of seed and 8 of checksum. The first 23 words take
    // 253, so the last one mixes 3 seed bits with the checksum, which is why it breaks the
    // repeating patterns.
    const Case cases[] = {
        {"0000000000000000000000000000000000000000000000000000000000000000", repeated("abandon", 23, "art")},
        {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", repeated("zoo", 23, "vote")},
        {"7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f",
         "legal winner thank year wave sausage worth useful legal winner thank year wave sausage worth "
         "useful legal winner thank year wave sausage worth title"},
        {"8080808080808080808080808080808080808080808080808080808080808080",
         "letter advice cage absurd amount doctor acoustic avoid letter advice cage absurd amount doctor "
         "acoustic avoid letter advice cage absurd amount doctor acoustic bless"},
        {"68a79eaca2324873eacc50cb9c6eca8cc68ea5d936f98787c60c7ebc74e6ce7c",
         "hamster diagram private dutch cause delay private meat slide toddler razor book happy fancy "
         "gospel tennis maple dilemma loan word shrug inflict delay length"},
        {"9f6a2878b2520799a44ef18bc7df394e7061a224d2c33cd015b157d746869863",
         "panda eyebrow bullet gorilla call smoke muffin taste mesh discover soft ostrich alcohol speed "
         "nation flash devote level hobby quick inner drive ghost inside"},
        {"066dca1a2bb7e8a1db2832148ce9933eea0f3ac9548d793112d9a95c9407efad",
         "all hour make first leader extend hole alien behind guard gospel lava path output census museum "
         "junior mass reopen famous sing advance salt reform"},
        {"f585c11aec520db57dd353c69554b21a89b20fb0650966fa0a9d6f74fd989d8f",
         "void come effort suffer camp survey warrior heavy shoot primary clutch crush open amazing screen "
         "patrol group space point ten exist slush involve unfold"},
    };
    for (const Case& c : cases) {
        const Bytes32 seed = from_hex(c.entropy);
        EXPECT_EQ(as_text(mnemonic::from_entropy(seed)), c.phrase) << c.entropy;
        // The wallet must produce the same phrase from the seed it keeps, not from the keys it
        // derives.
        EXPECT_EQ(as_text(WalletKeys::from_seed(seed).to_mnemonic()), c.phrase) << c.entropy;
    }
}

// The phrase must give back the seed bit for bit; read it back the way a
// restoring wallet does and compare.
TEST(Mnemonic, WordsCarryTheSeedAndItsChecksum) {
    for (int round = 0; round < 16; ++round) {
        Bytes32 seed;
        randombytes_buf(seed.data(), seed.size());
        // Kept in a variable because the text and its split words are views into this buffer.
        const SecretBuffer phrase = mnemonic::from_entropy(seed);
        const std::string_view text = as_text(phrase);
        ASSERT_FALSE(text.starts_with(' '));
        ASSERT_FALSE(text.ends_with(' '));
        ASSERT_EQ(text.find("  "), std::string_view::npos);
        const auto words = split(text);
        ASSERT_EQ(words.size(), 24u);

        // 264 bits fill exactly 33 bytes. They start at zero because the loop only ever sets bits.
        std::array<std::uint8_t, 33> bits{};
        for (std::size_t w = 0; w < 24; ++w) {
            const auto index = mnemonic::word_index(words[w]);
            ASSERT_TRUE(index.has_value()) << words[w];
            for (std::size_t b = 0; b < 11; ++b) {
                if ((*index >> (10 - b)) & 1) {
                    // Bits are packed with the highest first. The first bit of the second word is
                    // number 11, so it lands in byte 1 under mask 0x80 >> 3 = 0x10.
                    const std::size_t at = w * 11 + b;
                    bits[at / 8] = static_cast<std::uint8_t>(bits[at / 8] | (0x80u >> (at % 8)));
                }
            }
        }
        // Compares the first 32 bytes only; byte 32 is the checksum.
        EXPECT_TRUE(std::equal(seed.begin(), seed.end(), bits.begin()));
        std::array<unsigned char, 32> sha{};
        crypto_hash_sha256(sha.data(), seed.data(), seed.size());
        // The 8 bits after the seed are the first byte of its SHA-256 hash.
        EXPECT_EQ(bits[32], sha[0]);
    }
}

}  // namespace
}  // namespace crypto
