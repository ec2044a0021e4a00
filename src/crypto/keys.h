// Wallet keys, the address others pay to, and the watch-only view key.
//
// A wallet is one 32-byte seed; both secret scalars are derived from it, so
// writing the seed down (the 24-word phrase) is a complete backup. Addresses
// carry no network: the same seed pays to the same text everywhere.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "crypto/group.h"
#include "crypto/secret.h"
#include "types/result.h"

namespace crypto {

enum class CryptoError : std::uint8_t {
    Encrypt,
    Decrypt,
    BadAddress,
    BadAddressChecksum,
    BadViewKey,
    CommitmentMismatch,
};

std::string_view message(CryptoError e) noexcept;

struct Address {
    Bytes32 scan{};   // encoding of scan·G
    Bytes32 spend{};  // encoding of spend·G

    // "cv1", 128 hex digits of scan ‖ spend, 8 hex digits of checksum: 139 characters.
    std::string encode() const;
    // Trims Unicode white space at both ends, then checks prefix, hex, length
    // and checksum before it decodes either key, so a typo is reported as one.
    static types::Result<Address, CryptoError> decode(std::string_view text);
    // The abbreviated form for confirmation screens: first 10 characters,
    // "…", last 6; 17 characters.
    std::string short_form() const;

    friend bool operator==(const Address&, const Address&) = default;
};

struct WalletKeys {
    SecretBytes32 seed;
    Secret<Scalar> scan;
    Secret<Scalar> spend;

    // Every 32-byte string is a valid seed.
    static WalletKeys from_seed(std::span<const std::uint8_t, 32> seed) noexcept;

    Address address() const noexcept;
    // The 24-word phrase of the seed (the phrase is the seed in words, so it
    // is handed back in a wiping buffer).
    SecretBuffer to_mnemonic() const;
    // Overwrites all 96 bytes; also happens when the value is dropped.
    void zeroize() noexcept;
    // Copies are explicit; the copy is wiped on drop like the original.
    WalletKeys clone() const noexcept;
};

// Watch-only key: finds and opens the wallet's outputs, cannot spend them.
struct ViewKey {
    Secret<Scalar> scan;  // the scan secret
    Bytes32 spend{};      // encoding of the spend public key

    static ViewKey from_keys(const WalletKeys& keys) noexcept;

    // "cvview1", 64 hex digits of the scan secret as stored, 64 hex digits of
    // the spend key: 135 characters, no checksum. Holds a secret, hence the
    // wiping buffer.
    SecretBuffer encode() const;
    // The reverse, trimming white space as Address::decode does; refuses
    // (BadViewKey) a wrong prefix or length, a non-hex digit, a scan secret
    // that is not canonical and a spend key that does not decode.
    static types::Result<ViewKey, CryptoError> decode(std::string_view text);

    ViewKey clone() const noexcept;
};

// The text held in a SecretBuffer, for display and comparison.
inline std::string_view as_text(const SecretBuffer& b) noexcept {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace crypto
