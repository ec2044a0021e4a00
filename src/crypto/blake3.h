// BLAKE3 in its default hashing mode (no key, no derivation context), 32-byte output.
// Portable code following the published BLAKE3 specification.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace crypto {

using Blake3Digest = std::array<std::uint8_t, 32>;

// Incremental hasher: feed any number of pieces, then finalize. finalize()
// does not consume the state, so more input may follow.
class Blake3 {
public:
    Blake3() noexcept;
    void update(std::span<const std::uint8_t> input) noexcept;
    Blake3Digest finalize() const noexcept;

private:
    struct ChunkState {
        std::array<std::uint32_t, 8> cv;
        std::uint64_t chunk_counter;
        std::array<std::uint8_t, 64> block;
        std::uint8_t block_len;
        std::uint8_t blocks_compressed;
    };

    void push_chunk_cv(std::array<std::uint32_t, 8> cv, std::uint64_t total_chunks) noexcept;

    ChunkState chunk_;
    // One chaining value per set bit of the completed-chunk count; 54 levels
    // cover every input below 2^64 bytes.
    std::array<std::array<std::uint32_t, 8>, 54> stack_;
    std::size_t stack_len_ = 0;
};

// One-shot hash of a byte string.
Blake3Digest blake3(std::span<const std::uint8_t> input) noexcept;

// One-shot hash of at most 1,024 bytes (one chunk): no incremental state kept.
Blake3Digest blake3_single_chunk(std::span<const std::uint8_t> input) noexcept;

}  // namespace crypto
