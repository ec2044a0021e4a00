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
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "consensus/block.h"
#include "crypto/pow.h"
#include "ledger/state.h"
#include "types/network.h"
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

// The checks of one block's body that need no chain state (signatures,
// range proofs, decodes), worked out ahead of validation like the proof of
// work. Bound to the body by its hash, as judged (binding fields dropped
// below the fork): Chain::apply_block_inner takes the answers only for a
// body with that hash and works out everything else itself.
struct BodyVerdict {
    types::Hash256 body_root;
    ledger::BodyChecks checks;

    // `input_keys`: the one-time key each input is expected to spend, or
    // empty.
    static BodyVerdict compute(const Block& block, types::NetworkId network,
                               std::span<const std::optional<crypto::Bytes32>> input_keys, std::size_t threads);
};

using BodyVerdictList = std::vector<std::optional<BodyVerdict>>;

// The commitments that blocks of `batch` spend and no earlier block of it
// creates; only the chain knows their keys.
std::vector<crypto::Commitment> inputs_from_outside(std::span<const Block> batch);

// Body verdicts for the blocks of `batch` whose slot in `pow` holds a valid
// proof-of-work verdict, on `workers` threads in all; the others get none,
// and blocks past one whose checks fail may get none. An input's
// expected key is that of the latest earlier block of the batch creating
// its commitment, else its entry in `outside_keys`.
BodyVerdictList precheck_bodies(std::span<const Block> batch, std::span<const std::optional<PowVerdict>> pow,
                                types::NetworkId network,
                                const std::map<crypto::Commitment, crypto::Bytes32>& outside_keys, std::size_t workers);

}  // namespace consensus
