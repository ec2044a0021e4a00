// Schnorr signatures over Ristretto255 with a caller-chosen generator.
//
// Wallet keys sign with G, kernel excesses with H; a signature is bound to
// its generator through the public key it hashes, so one made for G never
// verifies for H. Verification takes the public key decoded: callers that
// hold 32 bytes decode first and reject on their own terms.
#pragma once

#include <cstdint>
#include <span>

#include "crypto/group.h"
#include "crypto/secret.h"

namespace crypto {

struct SchnorrSig {
    Bytes32 r{};  // encoding of the nonce point R
    Bytes32 s{};  // the response scalar, canonical when made here

    friend bool operator==(const SchnorrSig&, const SchnorrSig&) = default;
};

namespace schnorr {

// Signs with x over `generator`. The nonce hashes the secret and the message
// with 32 fresh random bytes, so a broken random source degrades to a
// deterministic nonce rather than a repeated one across messages.
SchnorrSig sign(const Scalar& secret, const Point& generator, std::span<const std::uint8_t> message) noexcept;

// The same for a key pair whose public key (the encoding of
// secret·generator) the caller already holds, which saves one scalar
// multiplication. The key must be the pair's own: a wrong one gives a
// signature that never verifies.
SchnorrSig sign(const Scalar& secret, const Bytes32& public_key, const Point& generator,
                std::span<const std::uint8_t> message) noexcept;

// The same with the 32 nonce-entropy bytes given; `sign` is this with bytes
// from the operating system (or zeros when it reports an error).
SchnorrSig sign_with_entropy(const Scalar& secret, const Point& generator, std::span<const std::uint8_t> message,
                             const SecretBytes32& entropy) noexcept;
SchnorrSig sign_with_entropy(const Scalar& secret, const Bytes32& public_key, const Point& generator,
                             std::span<const std::uint8_t> message, const SecretBytes32& entropy) noexcept;

// True when s·generator == R + e·public_key. Refuses an undecodable r and a
// non-canonical s before any hashing; never reduces s.
bool verify(const Point& public_key, const Point& generator, std::span<const std::uint8_t> message,
            const SchnorrSig& sig) noexcept;
// The same for a public key decoded from `encoded`, which saves encoding
// it again for the challenge.
bool verify(const Point& public_key, const Bytes32& encoded, const Point& generator,
            std::span<const std::uint8_t> message, const SchnorrSig& sig) noexcept;

}  // namespace schnorr
}  // namespace crypto
