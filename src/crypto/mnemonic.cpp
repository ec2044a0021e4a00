/*
 * Turns 32 bytes of entropy into a 24-word phrase and finds a word's position in the same English
 * list. from_entropy appends a checksum byte, reads the bits as list indices and joins the words;
 * word_index is the lookup in the other direction.
 */
#include "crypto/mnemonic.h"

#include <algorithm>

#include <sodium.h>

namespace crypto::mnemonic {

std::optional<std::uint16_t> word_index(std::string_view word) noexcept {
    const auto words = english_words();
    // The binary search needs the list in ascending byte order. Matching is exact, so a
    // capitalised word is not found in a lowercase list.
    const auto it = std::lower_bound(words.begin(), words.end(), word);
    if (it == words.end() || *it != word) return std::nullopt;
    return static_cast<std::uint16_t>(it - words.begin());
}

SecretBuffer from_entropy(std::span<const std::uint8_t, 32> entropy) {
    // 256 bits of entropy and 8 bits of checksum, cut into 24 groups of 11.
    Secret<std::array<std::uint8_t, 33>> bits;
    std::copy(entropy.begin(), entropy.end(), bits.get().begin());
    {
        // The inner scope drops the full digest as soon as its first byte is taken.
        Secret<std::array<std::uint8_t, crypto_hash_sha256_BYTES>> digest;
        crypto_hash_sha256(digest.get().data(), entropy.data(), entropy.size());
        bits.get()[32] = digest.get()[0];
    }

    Secret<std::array<std::uint16_t, PHRASE_WORDS>> indices;
    for (std::size_t w = 0; w < PHRASE_WORDS; ++w) {
        unsigned index = 0;
        // Bits are read from the top of each byte. Word 1 starts at bit 11, which is byte 1
        // shifted right by 4. The last word takes bits 253 to 263: three of entropy, then the
        // eight checksum bits. An index can reach 2047.
        for (std::size_t b = w * 11; b < w * 11 + 11; ++b) {
            const unsigned bit = (bits.get()[b / 8] >> (7 - b % 8)) & 1U;
            index = (index << 1) | bit;
        }
        indices.get()[w] = static_cast<std::uint16_t>(index);
    }

    const auto words = english_words();
    std::size_t length = PHRASE_WORDS - 1;  // the separating spaces
    for (const std::uint16_t i : indices.get()) length += words[i].size();

    // Sized once so the phrase is never copied into a buffer we cannot wipe.
    SecretBuffer phrase;
    phrase.resize(length);
    std::size_t at = 0;
    for (std::size_t w = 0; w < PHRASE_WORDS; ++w) {
        if (w != 0) phrase.data()[at++] = ' ';
        const std::string_view word = words[indices.get()[w]];
        std::copy(word.begin(), word.end(), phrase.data() + at);
        at += word.size();
    }
    return phrase;
}

}  // namespace crypto::mnemonic
