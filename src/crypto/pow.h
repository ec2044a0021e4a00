// Corvahash, the proof of work: Argon2id (version 0x13) over a preimage and a
// 64-bit nonce, salted by a domain hash of the preimage, with a memory cost
// chosen per network. Also the difficulty test and the nonce searches.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "crypto/argon2/argon2.h"
#include "types/hash256.h"
#include "types/network.h"

namespace crypto::pow {

using ByteView = std::span<const std::uint8_t>;

struct PowParams {
    std::uint32_t m_cost = 0;  // memory in KiB
    std::uint32_t t_cost = 0;  // passes
    std::uint32_t p_cost = 0;  // lanes

    friend bool operator==(const PowParams&, const PowParams&) = default;
};

// Indexed by types::index(NetworkId).
inline constexpr std::array<PowParams, 3> NETWORK_POW_PARAMS = {{
    {32'768, 1, 1},  // mainnet: 32 MiB
    {8'192, 1, 1},   // testnet: 8 MiB
    {1'024, 1, 1},   // devnet: 1 MiB
}};

constexpr PowParams params_for(types::NetworkId network) noexcept { return NETWORK_POW_PARAMS[types::index(network)]; }

// Evaluates Corvahash under one parameter set. The Argon2id memory is
// allocated once (64-byte aligned, zero-filled) and reused by every
// evaluation, because filling 32 MiB per nonce would otherwise dominate the
// cost of mining and of verification batches. Buffers of 2 MiB or more are
// aligned to 2 MiB and offered to the kernel for transparent huge pages,
// which cuts the address-translation misses of the random block reads.
// One thread at a time.
class PowHasher {
public:
    // Aborts on parameters outside RFC 9106; the network table always passes.
    // The block fill is the one asked for when the processor supports it,
    // otherwise the best one below it; every fill gives the same hashes.
    explicit PowHasher(PowParams params, argon2::Fill fill = argon2::best_fill());
    ~PowHasher();
    PowHasher(PowHasher&& other) noexcept;
    PowHasher& operator=(PowHasher&& other) noexcept;
    PowHasher(const PowHasher&) = delete;
    PowHasher& operator=(const PowHasher&) = delete;

    types::Hash256 hash(ByteView preimage, std::uint64_t nonce);

    const PowParams& params() const noexcept { return params_; }
    argon2::Fill fill() const noexcept { return fill_; }
    // Size of the Argon2id memory in bytes: 1,024 per block.
    std::size_t memory_size() const noexcept { return memory_size_; }

private:
    void release() noexcept;

    PowParams params_;
    argon2::Fill fill_;
    argon2::Block* memory_ = nullptr;
    std::size_t memory_size_ = 0;
    // The mapping that holds memory_ (memory_ is aligned inside it).
    void* mapping_ = nullptr;
    std::size_t mapping_size_ = 0;
    // preimage || nonce, kept so an evaluation allocates nothing once warm.
    std::vector<std::uint8_t> password_;
};

// True when the hash, read as a big-endian 256-bit integer h, satisfies
// h * difficulty < 2^256. Difficulty 0 and 1 accept every hash.
bool meets_difficulty(const types::Hash256& hash, std::uint64_t difficulty) noexcept;

struct Found {
    std::uint64_t nonce = 0;
    types::Hash256 hash;

    friend bool operator==(const Found&, const Found&) = default;
};
using SearchResult = std::optional<Found>;

// Answers true to stop a search. Parallel searches call it from every worker,
// possibly at once, so it must be safe to call concurrently.
using Interrupt = std::function<bool()>;
// Optional shared counter: a search adds 1 per evaluation.
using HashCounter = std::atomic<std::uint64_t>;

// Searches start, start + 1, ... (wrapping) until a hash meets the difficulty.
// With no interrupt it runs until it finds one, so its result is then always
// present. With an interrupt, it is consulted after every 8 consecutive
// failed evaluations, and true ends the search with an absent result; the
// node's single-block mining request passes one so that stopping the node is
// never held up by a search that has not found a nonce yet.
SearchResult mine_interruptible(ByteView preimage, std::uint64_t difficulty, std::uint64_t start, PowParams params,
                                const Interrupt& interrupt = {});

// As above with a counter; the interrupt is consulted after every 8
// consecutive failed evaluations (never before the first 8). An empty
// interrupt never stops the search.
SearchResult mine_counted(ByteView preimage, std::uint64_t difficulty, std::uint64_t start, PowParams params,
                          const Interrupt& interrupt, HashCounter* counter);

// W workers, worker i trying start + i, start + i + W, ... each with its own
// hasher. The first worker to find a nonce wins; the rest stop within 8
// evaluations. W <= 1 is exactly mine_counted.
SearchResult mine_parallel(ByteView preimage, std::uint64_t difficulty, std::uint64_t start, PowParams params,
                           std::size_t workers, const Interrupt& interrupt, HashCounter* counter);

// Online processors minus one, at least 1: the default worker count of the
// system's parallel work, read once per process.
std::size_t default_threads() noexcept;
// The rule behind default_threads, for a given processor count (0 = unknown).
constexpr std::size_t threads_for_processors(long online) noexcept {
    return online >= 2 ? static_cast<std::size_t>(online - 1) : 1;
}

}  // namespace crypto::pow
