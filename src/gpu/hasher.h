// The GPU proof-of-work hasher: evaluates Corvahash for a batch of nonces at a
// time and searches nonces batch by batch for the mining loop. Two backends
// sit behind the one interface: Apple Metal, when the system has a Metal
// device, and a CPU batch backend that spreads a batch over threads. Both give
// exactly crypto::pow::PowHasher::hash's bytes for every nonce, and the search
// re-checks a hit on a PowHasher of its own before it believes it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/pow.h"
#include "gpu/error.h"
#include "types/hash256.h"
#include "types/result.h"

namespace gpu {

using crypto::pow::ByteView;
using crypto::pow::HashCounter;
using crypto::pow::Interrupt;
using crypto::pow::PowParams;

// Nonces per batch when CV_GPU_BATCH is absent or unusable, and its range.
inline constexpr std::size_t DEFAULT_BATCH = 128;
inline constexpr std::size_t MAX_BATCH = 512;
// Worker threads of the CPU backend, as for the mining loop's CPU search.
inline constexpr std::size_t MAX_CPU_THREADS = 64;

// The wanted batch for a value of CV_GPU_BATCH: a decimal number in 1..512,
// optionally after one "+"; anything else (absent, not UTF-8, signs, spaces,
// other characters, out of range) gives DEFAULT_BATCH.
std::size_t parse_batch(std::optional<std::string_view> value) noexcept;
// parse_batch over the process environment's CV_GPU_BATCH.
std::size_t batch_from_environment();

enum class Backend : std::uint8_t { Metal, Cpu };

struct GpuHasher {
    Backend backend = Backend::Cpu;
    std::string device_name;  // for the mining loop's log line
    PowParams params;         // what it was built for; compared to decide reuse
    std::uint32_t lane_blocks = 0;
    std::size_t batch = 0;          // nonces the mining search hands over at once
    std::size_t buffer_bytes = 0;   // memory the backend holds for hashing
    // CPU backend: one hasher (with its own Argon2 memory) per worker thread.
    std::vector<crypto::pow::PowHasher> cpu_lanes;
};

// The Metal backend. Refuses unsupported parameters before any device call;
// on a system without a Metal device it answers NoMetalDevice.
types::Result<GpuHasher, GpuError> new_metal_hasher(PowParams params);
// The CPU batch backend on `threads` worker threads (0 taken as 1, more than
// MAX_CPU_THREADS as MAX_CPU_THREADS), with the batch of CV_GPU_BATCH.
types::Result<GpuHasher, GpuError> new_cpu_hasher(PowParams params, std::size_t threads);
// Whichever backend exists: Metal when the system has a Metal device, else
// the CPU batch backend on `cpu_threads` threads. With cpu_threads 0 no CPU
// backend is wanted, and Metal's own error is the answer.
types::Result<GpuHasher, GpuError> new_hasher(PowParams params, std::size_t cpu_threads);

// One 32-byte tag per nonce, in the nonces' order. A non-empty `stop` is asked
// before each nonce of the CPU backend (a Metal dispatch runs to its end);
// true abandons the batch with BatchInterrupted. It may be asked from several
// threads at once.
types::Result<std::vector<types::Hash256>, GpuError> hash_batch(GpuHasher& hasher, ByteView preimage,
                                                                std::span<const std::uint64_t> nonces,
                                                                const Interrupt& stop = {});

// What a search hands a batch to: tags for the nonces in order, as hash_batch.
using BatchEvaluator = std::function<types::Result<std::vector<types::Hash256>, GpuError>(
    ByteView, std::span<const std::uint64_t>, const Interrupt&)>;

// The mining search. Before every batch it stops (absent result) when
// `interrupt` fires or `enabled` (the process's GPU switch) is off; the
// batch's nonces are next .. next + batch - 1, wrapping at 2^64. After each
// whole batch it adds the batch size to `hashes_total` and 1 to `batches`
// (either may be null). The first tag in nonce order that meets the
// difficulty is taken (difficulty 0: the batch's first nonce) and re-hashed
// on a PowHasher; a tag that does not match is Disagrees, never a result.
types::Result<crypto::pow::SearchResult, GpuError> search(GpuHasher& hasher, ByteView preimage,
                                                          std::uint64_t difficulty, std::uint64_t start,
                                                          const Interrupt& interrupt, const std::atomic<bool>& enabled,
                                                          HashCounter* hashes_total, HashCounter* batches);
// The same search over any evaluator of `batch` nonces at a time (at least 1).
types::Result<crypto::pow::SearchResult, GpuError> search_with(const BatchEvaluator& evaluate, std::size_t batch,
                                                               PowParams params, ByteView preimage,
                                                               std::uint64_t difficulty, std::uint64_t start,
                                                               const Interrupt& interrupt,
                                                               const std::atomic<bool>& enabled,
                                                               HashCounter* hashes_total, HashCounter* batches);

}  // namespace gpu
