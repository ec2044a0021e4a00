// BLAKE3 in its default hashing mode (no key, no derivation context), 32-byte output.
// Portable code following the published BLAKE3 specification; inputs of
// several chunks have their whole chunks hashed eight or sixteen at a time
// in vector lanes where the processor allows. Every path gives the same digest.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace crypto {

using Blake3Digest = std::array<std::uint8_t, 32>;

// How whole chunks are hashed: one at a time, eight at a time (AVX2) or
// sixteen at a time (AVX-512, with AVX2 for the last few).
enum class Blake3Path : std::uint8_t { portable, avx2, avx512 };

inline constexpr Blake3Path ALL_BLAKE3_PATHS[] = {Blake3Path::portable, Blake3Path::avx2, Blake3Path::avx512};

const char* name_of(Blake3Path path) noexcept;
// Whether this processor can run the path.
bool supported(Blake3Path path) noexcept;
// The fastest path this processor supports.
Blake3Path best_blake3_path() noexcept;
// The path asked for when supported, otherwise the best one below it.
Blake3Path usable(Blake3Path wanted) noexcept;

// Incremental hasher: feed any number of pieces, then finalize. finalize()
// does not consume the state, so more input may follow.
class Blake3 {
public:
    explicit Blake3(Blake3Path path = best_blake3_path()) noexcept;
    void update(std::span<const std::uint8_t> input) noexcept;
    Blake3Digest finalize() const noexcept;
    Blake3Path path() const noexcept { return path_; }

private:
    struct ChunkState {
        std::array<std::uint32_t, 8> cv;
        std::uint64_t chunk_counter;
        std::array<std::uint8_t, 64> block;
        std::uint8_t block_len;
        std::uint8_t blocks_compressed;
    };

    // Adds the chaining value of a complete subtree of 2^level chunks, the
    // last of which is chunk total_chunks - 1.
    void push_subtree_cv(std::array<std::uint32_t, 8> cv, std::uint64_t total_chunks, unsigned level) noexcept;
    // Hashes whole chunks at p, and the parents of the complete subtrees
    // they form, in vector lanes while at least two remain; returns how
    // many chunks it took.
    std::size_t whole_chunks(const std::uint8_t* p, std::size_t count) noexcept;

    ChunkState chunk_;
    // One chaining value per set bit of the completed-chunk count; 54 levels
    // cover every input below 2^64 bytes.
    std::array<std::array<std::uint32_t, 8>, 54> stack_;
    std::size_t stack_len_ = 0;
    Blake3Path path_;
};

// One-shot hash of a byte string.
Blake3Digest blake3(std::span<const std::uint8_t> input, Blake3Path path = best_blake3_path()) noexcept;

// One-shot hash of at most 1,024 bytes (one chunk): no incremental state kept.
Blake3Digest blake3_single_chunk(std::span<const std::uint8_t> input) noexcept;

// out[i] = blake3() of message i, for i < count: messages of one length
// `len` (at most 1,024 bytes) at inputs + stride·i, each followed by zero
// bytes up to a whole number of 64-byte blocks (an empty message has one
// block), which `stride` must leave room for. Equal lengths let the
// messages share vector lanes, eight or sixteen at a time.
void blake3_many_single_chunk(const std::uint8_t* inputs, std::size_t stride, std::size_t len, std::size_t count,
                              Blake3Digest* out, Blake3Path path = best_blake3_path()) noexcept;

}  // namespace crypto
