// The 24-word recovery phrase: BIP-39 with 256 bits of entropy and the
// English list. The entropy is the wallet seed itself, with no stretching
// and no passphrase, so the phrase restores exactly the same keys.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "crypto/secret.h"

namespace crypto::mnemonic {

inline constexpr std::size_t WORD_COUNT = 2048;
inline constexpr std::size_t PHRASE_WORDS = 24;

// The BIP-39 English list, "abandon" at 0 to "zoo" at 2047, in its sorted order.
std::span<const std::string_view, WORD_COUNT> english_words() noexcept;

// Index of a word of the list (exact, lower case); none for anything else.
std::optional<std::uint16_t> word_index(std::string_view word) noexcept;

// The 24 words of the 32 bytes, single spaces between them, in a wiping buffer.
SecretBuffer from_entropy(std::span<const std::uint8_t, 32> entropy);

}  // namespace crypto::mnemonic
