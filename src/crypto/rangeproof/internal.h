// The steps of proving and verifying after the transcript has been started,
// for tests that drive the protocol from a transcript of their own (a proof
// made by another implementation under another application label). Not for
// use outside the crypto library: every proof of the system goes through
// rangeproof.h, which starts the transcript itself.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "crypto/rangeproof/generators.h"
#include "crypto/rangeproof/rangeproof.h"
#include "crypto/rangeproof/transcript.h"

namespace crypto::rangeproof::internal {

// The system's own start: the application label, then ctx under "ctx".
Transcript start_transcript(std::string_view ctx) noexcept;

// `gens` lets tests run both arithmetics; the system always uses bp_gens().
types::Result<std::pair<RangeProofBytes, Commitment>, CryptoError> prove_with(Transcript& transcript,
                                                                              std::uint64_t value, const Scalar& blind,
                                                                              const BulletproofGens& gens = bp_gens());

bool verify_with(Transcript& transcript, std::span<const std::uint8_t> proof, const Commitment& commit,
                 const BulletproofGens& gens = bp_gens());

bool verify_batch_with(std::span<const BatchItem> items, std::string_view ctx, const BulletproofGens& gens = bp_gens());

}  // namespace crypto::rangeproof::internal
