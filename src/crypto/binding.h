// Input binding: each input carries an input key K whose signature, made
// with k + a·p under the aggregated key K + a·P, proves that the signer also
// knows the secret of the spent one-time key P. The coefficient a hashes K
// before P, so a signature for (K, P) says nothing about (P, K).
//
// The balance term of a transaction (crypto::kernel::expected_excess) lives
// with the kernels and is re-exported here through kernel.h.
#pragma once

#include <optional>

#include "crypto/commit.h"
#include "crypto/group.h"
#include "crypto/kernel.h"
#include "crypto/schnorr.h"
#include "types/hash256.h"

namespace crypto::binding {

// Uniform modulo the group order from 64 random bytes (wide reduction).
// Aborts if the operating system cannot supply them: a fixed or partly
// random blinding split would leak the secrets it hides.
Scalar random_scalar() noexcept;

// a = wide(Hash(K, P, "0") ‖ Hash(K, P, "1")), over the stored bytes.
Scalar input_key_coefficient(const Bytes32& input_key, const Bytes32& spent_key) noexcept;

// The message the key signature covers: Hash(C, K).
types::Hash256 binding_message(const Commitment& commit, const Bytes32& input_key) noexcept;

// The key signature for commitment C with input-key secret k and spent-key
// secret p (K = k·G, P = p·G), for builders.
SchnorrSig sign_input_key(const Commitment& commit, const Scalar& input_secret, const Scalar& spent_secret) noexcept;

// True when `key_sig` verifies under K + a·P with G over the binding message.
// An undecodable K or P is refused before any hashing.
bool verify_input_key(const Commitment& commit, const Bytes32& input_key, const Bytes32& spent_key,
                      const SchnorrSig& key_sig) noexcept;

}  // namespace crypto::binding
