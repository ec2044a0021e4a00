// Range proofs: 64-bit Bulletproofs for one value over Ristretto255.
//
// Every output carries one. The proof shows that its commitment value·G +
// blind·H opens to a value in [0, 2^64) without revealing it. Both calls take
// a context that is written into the proof transcript; callers pass their
// network's domain string, so a proof made for one network never verifies on
// another.
//
// Proofs made here are always 672 bytes: A, S, T_1, T_2, t_x, t_x_blinding,
// e_blinding, then six (L_k, R_k) pairs interleaved, then a and b; every
// field is 32 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/commit.h"
#include "crypto/group.h"
#include "crypto/keys.h"
#include "types/result.h"

namespace crypto::rangeproof {

using RangeProofBytes = std::vector<std::uint8_t>;

inline constexpr std::size_t PROOF_BYTES = 672;

// Proves that value·G + blind·H opens to a 64-bit value. Returns the proof
// and that commitment (equal to Commitment::create(value, blind)). Two calls
// with the same arguments give different proofs: the prover's blinding is
// fresh randomness, never derived from value or blind. Fails with
// CryptoError::Encrypt only if the prover refuses its inputs.
types::Result<std::pair<RangeProofBytes, Commitment>, CryptoError> prove(std::uint64_t value, const Scalar& blind,
                                                                         std::string_view ctx);

// True exactly when `proof` is well formed and shows that `commit` opens to
// a 64-bit value under `ctx`. Every malformed input is a plain false; the
// bytes are treated as hostile and never read out of bounds.
bool verify(std::span<const std::uint8_t> proof, const Commitment& commit, std::string_view ctx);

// One proof and its commitment in a batch.
struct BatchItem {
    std::span<const std::uint8_t> proof;
    const Commitment* commit;
};

// True when every proof of the batch verifies, in one multiscalar sum over
// all of them with a random weight per proof; false when any is malformed or
// fails (which one, only `verify` one by one can tell). An empty batch is
// true.
bool verify_batch(std::span<const BatchItem> items, std::string_view ctx);

}  // namespace crypto::rangeproof
