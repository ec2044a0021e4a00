// Proof of work for a batch of blocks, on several threads, ahead of
// validation.
//
// The Argon2id hash is the expensive part of validating a block and depends
// on nothing but the block, so it can run outside the lock that guards the
// chain. Chain::try_ingest_blocks_prechecked then hands each block its
// verdict and the hash is not computed a second time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "consensus/block.h"
#include "crypto/pow.h"
#include "types/result.h"

namespace consensus {

// Faults of the process, never of the data: an invalid proof of work is a
// verdict, not an error.
enum class PrecheckError : std::uint8_t {
    WorkerPanicked,     // a worker ended by an exception
    WorkerNotStarted,   // a worker thread could not be created
};

std::string_view message(PrecheckError e) noexcept;

// One slot per block of the linked prefix; slots past the first invalid
// block may be empty, because workers stop taking work beyond a known failure.
using VerdictList = std::vector<std::optional<PowVerdict>>;

// How a worker judges one block with its own hasher; PowVerdict::compute_with
// unless a test substitutes another.
using ComputeVerdict = std::function<PowVerdict(crypto::pow::PowHasher&, const Block&)>;

// Number of leading blocks in which each block is the height successor of,
// and links by id to, the block before it. The first block is not compared
// with any chain.
std::size_t linked_prefix_length(std::span<const Block> batch) noexcept;

// Verdicts for the linked prefix of `batch`, computed on
// min(workers, max(prefix, 1)) threads, each with one hasher of `params`.
// `workers` must be at least 1. Every slot up to and including the lowest
// invalid one holds a verdict, whatever the thread count.
types::Result<VerdictList, PrecheckError> precheck_pow(std::span<const Block> batch, const PowParams& params,
                                                       std::size_t workers);

// The worker pool inside precheck_pow over the first `prefix` blocks: each
// worker takes indices from one counter and stops past the lowest invalid
// index found so far. Gives (index, verdict) pairs in no particular order.
types::Result<std::vector<std::pair<std::size_t, PowVerdict>>, PrecheckError> verify_pow_parallel(
    std::span<const Block> batch, std::size_t prefix, const PowParams& params, std::size_t workers,
    const ComputeVerdict& compute);

}  // namespace consensus
