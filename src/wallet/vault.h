// The Vault: a wallet's whole state sealed under a key made from a password.
//
// Envelope bytes (little-endian integers):
//   0  8  "CVVAULT\0"
//   8  1  format 1
//   9  1  KDF profile 1 (Argon2id, 64 MiB, 3 passes, 4 lanes)
//  10  1  network index
//  11  4  protocol 8
//  15 16  salt, drawn when a key is made
//  31 24  nonce, drawn for every sealing
//  55  n  XChaCha20-Poly1305 ciphertext of the state document
//  55+n 16 tag
// The 55 header bytes are the associated data, so any change to them makes
// opening fail. This file does no file input or output; the store does.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/secret.h"
#include "types/network.h"
#include "types/result.h"
#include "wallet/wallet.h"

namespace wallet {

inline constexpr std::size_t VAULT_PREFIX_BYTES = 31;
inline constexpr std::size_t VAULT_HEADER_BYTES = 55;
inline constexpr std::size_t VAULT_SALT_BYTES = 16;
inline constexpr std::size_t VAULT_NONCE_BYTES = 24;
inline constexpr std::size_t VAULT_TAG_BYTES = 16;
inline constexpr std::size_t VAULT_MIN_BYTES = VAULT_HEADER_BYTES + VAULT_TAG_BYTES;
inline constexpr std::size_t VAULT_MAX_PLAINTEXT = MAX_STATE_BYTES;
inline constexpr std::size_t VAULT_MAX_BYTES = VAULT_MAX_PLAINTEXT + VAULT_MIN_BYTES;
inline constexpr std::size_t VAULT_MAX_PASSWORD_BYTES = 1024;
inline constexpr std::size_t VAULT_MIN_PASSWORD_CHARS = 12;

// Argon2id costs of KDF profile 1.
inline constexpr std::uint32_t VAULT_KDF_MEMORY_KIB = 65'536;
inline constexpr std::uint32_t VAULT_KDF_PASSES = 3;
inline constexpr std::uint32_t VAULT_KDF_LANES = 4;

enum class VaultError : std::uint8_t {
    InvalidEnvelope,
    UnsupportedFormat,
    WrongNetwork,
    Authentication,
    InvalidWallet,
    PasswordPolicy,
    SizeLimit,
    Locked,
    AlreadyUnlocked,
    RandomUnavailable,
    KeyDerivation,
    Encryption,
};

std::string_view message(VaultError e) noexcept;

using VaultPrefix = std::array<std::uint8_t, VAULT_PREFIX_BYTES>;
using VaultKey = crypto::SecretBytes32;
using VaultSalt = std::array<std::uint8_t, VAULT_SALT_BYTES>;

// The opened side of a vault. Dropping it wipes the key and the wallet.
struct Unlocked {
    Wallet wallet;
    VaultKey key;
    VaultPrefix prefix{};
};

struct Vault {
    std::vector<std::uint8_t> envelope;
    std::optional<Unlocked> unlocked;

    // The password policy alone.
    static types::Result<void, VaultError> validate_password(std::string_view password);
    // A locked vault of bytes that passed vault::check_header.
    static Vault locked(std::span<const std::uint8_t> envelope);

    bool is_unlocked() const noexcept { return unlocked.has_value(); }
    // Opens the envelope for `network`; a failure leaves the vault unchanged.
    types::Result<void, VaultError> unlock(std::string_view password, types::NetworkId network);
    // Unlocked: reseals the current wallet and keeps the result as the
    // envelope. Locked: the stored envelope, unchanged.
    types::Result<std::vector<std::uint8_t>, VaultError> snapshot();
    // An independent unlocked copy (rebuilt wallet, same key and prefix).
    types::Result<Vault, VaultError> copy_session() const;
};

namespace vault {

// The policy, then Argon2id over the password and salt.
types::Result<VaultKey, VaultError> derive_key(std::string_view password,
                                               std::span<const std::uint8_t, VAULT_SALT_BYTES> salt);
// Size, magic, format, KDF profile, protocol and network byte, in that order.
types::Result<void, VaultError> check_header(std::span<const std::uint8_t> envelope);
// The header prefix of a new key: fresh salt, this network.
types::Result<VaultPrefix, VaultError> new_prefix(types::NetworkId network);
// The wallet of `unlocked` sealed under its key and prefix with a fresh nonce.
types::Result<std::vector<std::uint8_t>, VaultError> encrypt(const Unlocked& unlocked);
// The network index recorded in a header that passed check_header.
types::NetworkId header_network(std::span<const std::uint8_t> envelope) noexcept;

}  // namespace vault

}  // namespace wallet
