// Typed recovery words back into keys, and a check of typed words against
// the open wallet. Pure computation; every intermediate text is wiped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/keys.h"
#include "types/result.h"

namespace wallet {

inline constexpr std::size_t MAX_PHRASE_BYTES = 1024;

enum class RecoveryErrorKind : std::uint8_t { WrongLength, NotAValidPhrase, DifferentWallet };

struct RecoveryError {
    RecoveryErrorKind kind = RecoveryErrorKind::NotAValidPhrase;
    std::size_t words = 0;  // WrongLength: the words found

    std::string fmt() const;

    friend bool operator==(const RecoveryError&, const RecoveryError&) = default;
};

namespace recovery {

types::Result<crypto::WalletKeys, RecoveryError> keys_from_phrase(std::string_view phrase);
// Success when the phrase derives the wallet of `expected`.
types::Result<void, RecoveryError> verify_phrase(const crypto::Address& expected, std::string_view phrase);

}  // namespace recovery

}  // namespace wallet
