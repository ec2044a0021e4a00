/*
 * Rebuilds wallet keys from 24 typed recovery words and tells whether typed words belong to a
 * given wallet. keys_from_phrase splits the text at Unicode white space, lowers each word, looks
 * up its index in the word list, packs the indexes into 264 bits and checks the last 8 of them
 * before deriving keys from the first 256. verify_phrase runs that same path and then compares
 * addresses. Failures come back as a RecoveryError, whose fmt gives the text for the user.
 */
#include "wallet/recovery.h"

#include <sodium.h>

#include <array>

#include "crypto/mnemonic.h"
#include "crypto/secret.h"

namespace wallet {

namespace {

using K = RecoveryErrorKind;

// The length of the UTF-8 character at `i` when it has the Unicode
// White_Space property, else 0.
std::size_t white_space_at(std::string_view s, std::size_t i) noexcept {
    // Reads without a bounds check, so `i` must lie inside `s`, and the second and third bytes may
    // only be read once `left` has been tested.
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char c = b(0);
    if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
    const std::size_t left = s.size() - i;
    // U+0085 and U+00A0 are the two-byte white space characters.
    if (c == 0xC2 && left >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
    if (left < 3) return 0;
    // Joins the payload bits of a three-byte character: E3 80 80 gives 0x3000, the ideographic
    // space. The lead and continuation bits are tested just below, so a malformed sequence returns
    // 0 whatever value came out here.
    const std::uint32_t cp =
        (static_cast<std::uint32_t>(c & 0x0F) << 12) | (static_cast<std::uint32_t>(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    if ((c & 0xF0) != 0xE0 || (b(1) & 0xC0) != 0x80 || (b(2) & 0xC0) != 0x80) return 0;
    const bool ws = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
                    cp == 0x205F || cp == 0x3000;
    return ws ? 3 : 0;
}

// Lower case for the characters that can turn into letters of the list:
// ASCII capitals and the Kelvin sign (whose lower case is "k"). Any other
// character stays and then matches no word, as its lower case would not.
void append_lower(crypto::SecretBuffer& out, std::size_t& len, std::string_view word) {
    // Writes at most as many bytes as it reads, since the three-byte Kelvin sign shrinks to one. A
    // buffer as long as the whole phrase therefore has room for all its words.
    for (std::size_t i = 0; i < word.size(); ++i) {
        auto c = static_cast<unsigned char>(word[i]);
        if (c == 0xE2 && i + 2 < word.size() && static_cast<unsigned char>(word[i + 1]) == 0x84 &&
            static_cast<unsigned char>(word[i + 2]) == 0xAA) {
            out.data()[len++] = 'k';
            i += 2;
            continue;
        }
        if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + 32);
        out.data()[len++] = c;
    }
}

}  // namespace

std::string RecoveryError::fmt() const {
    switch (kind) {
        case K::WrongLength:
            return "That is " + std::to_string(words) +
                   " words. Recovery needs all 24, in the order you wrote them down.";
        case K::NotAValidPhrase:
            return "These 24 words do not check out together, so at least one of them is not right. Compare each "
                   "word with what you wrote down.";
        case K::DifferentWallet: return "These valid words belong to a different wallet. Nothing was changed.";
    }
    // Reached only if `kind` holds a value outside the enum.
    return "These 24 words do not check out together.";
}

namespace recovery {

types::Result<crypto::WalletKeys, RecoveryError> keys_from_phrase(std::string_view phrase) {
    // Word boundaries only (the first 24 kept); the words stay in the caller's text.
    std::array<std::pair<std::size_t, std::size_t>, 24> words{};
    std::size_t count = 0;
    for (std::size_t i = 0; i < phrase.size();) {
        if (const std::size_t w = white_space_at(phrase, i); w != 0) {
            i += w;
            continue;
        }
        const std::size_t start = i;
        while (i < phrase.size() && white_space_at(phrase, i) == 0) ++i;
        // Counting goes on past the 24 stored slots so that WrongLength can report the real
        // number, such as 25, while the guard keeps the writes inside the array.
        if (count < words.size()) words[count] = {start, i - start};
        ++count;
    }
    // The word count is tested before the byte limit, so an overlong text with the wrong number of
    // words is reported as WrongLength.
    if (count != crypto::mnemonic::PHRASE_WORDS) return types::fail(RecoveryError{K::WrongLength, count});
    if (phrase.size() > MAX_PHRASE_BYTES) return types::fail(RecoveryError{K::NotAValidPhrase, 0});

    crypto::SecretBuffer joined;
    joined.resize(phrase.size());
    std::size_t len = 0;
    std::array<std::uint16_t, 24> index{};
    for (std::size_t w = 0; w < words.size(); ++w) {
        // Words are packed with no separator; `start` marks where this one begins, so the lookup
        // sees its bytes alone.
        const std::size_t start = len;
        append_lower(joined, len, phrase.substr(words[w].first, words[w].second));
        const auto found = crypto::mnemonic::word_index(
            std::string_view(reinterpret_cast<const char*>(joined.data()) + start, len - start));
        if (!found) {
            // A plain array does not clear itself, so the indexes are wiped by hand here and again
            // after packing.
            crypto::wipe(index.data(), sizeof(index));
            return types::fail(RecoveryError{K::NotAValidPhrase, 0});
        }
        index[w] = *found;
    }

    // 264 bits: the 256 of the seed, then the first byte of its SHA-256.
    crypto::Secret<std::array<std::uint8_t, 33>> bits;
    // Each index gives 11 bits, highest first, at position w * 11 + k. Word 1 with k = 0 is bit
    // 11: byte 1, mask 0x10. Word 23 with k = 10 is bit 263, the lowest bit of byte 32. Only one
    // bits are written, so the array has to start as zeros.
    for (std::size_t w = 0; w < 24; ++w) {
        for (std::size_t k = 0; k < 11; ++k) {
            if ((index[w] >> (10 - k)) & 1U) {
                const std::size_t bit = w * 11 + k;
                bits.get()[bit / 8] = static_cast<std::uint8_t>(bits.get()[bit / 8] | (0x80U >> (bit % 8)));
            }
        }
    }
    crypto::wipe(index.data(), sizeof(index));
    crypto::Secret<std::array<std::uint8_t, 32>> digest;
    crypto_hash_sha256(digest.get().data(), bits.get().data(), 32);
    // Eight check bits let roughly one in 256 wrong combinations of listed words through;
    // verify_phrase catches those by address.
    if (digest.get()[0] != bits.get()[32]) return types::fail(RecoveryError{K::NotAValidPhrase, 0});
    return crypto::WalletKeys::from_seed(std::span<const std::uint8_t, 32>(bits.get().data(), 32));
}

types::Result<void, RecoveryError> verify_phrase(const crypto::Address& expected, std::string_view phrase) {
    auto keys = keys_from_phrase(phrase);
    if (!keys) return types::fail(keys.error());
    const crypto::Address derived = keys->address();
    // The address has already been taken out, so the keys are wiped before the comparison and
    // neither outcome leaves them behind.
    keys->zeroize();
    if (!(derived == expected)) return types::fail(RecoveryError{K::DifferentWallet, 0});
    return {};
}

}  // namespace recovery

}  // namespace wallet
