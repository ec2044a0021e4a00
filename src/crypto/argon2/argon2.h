// Argon2id, version 0x13 (RFC 9106), evaluated in caller-owned memory.
//
// The block fill, where nearly all the time goes, exists in three forms: a
// portable one, one for AVX2 and one for AVX-512. They compute the same
// bytes; which one runs is chosen when a hasher is made, from what the
// processor supports. The first blocks (H0, H') and the final tag are plain
// code over BLAKE2b.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace crypto::argon2 {

inline constexpr std::size_t BLOCK_WORDS = 128;
inline constexpr std::size_t BLOCK_BYTES = 8 * BLOCK_WORDS;

// One 1,024-byte block as 128 words in native order.
struct alignas(64) Block {
    std::uint64_t w[BLOCK_WORDS];
};
static_assert(sizeof(Block) == BLOCK_BYTES);

enum class Fill : std::uint8_t { portable, avx2, avx512 };

inline constexpr Fill ALL_FILLS[] = {Fill::portable, Fill::avx2, Fill::avx512};

const char* name_of(Fill fill) noexcept;

// Whether this processor can run the fill.
bool supported(Fill fill) noexcept;
// The fastest fill this processor supports.
Fill best_fill() noexcept;
// The fill asked for when supported, otherwise the best one below it.
Fill usable(Fill wanted) noexcept;

struct Costs {
    std::uint32_t m_cost = 0;  // memory in KiB
    std::uint32_t t_cost = 0;  // passes
    std::uint32_t p_cost = 0;  // lanes
};

// m' = 4·p·⌊m / (4·p)⌋, the blocks Argon2 actually uses.
constexpr std::size_t memory_blocks(const Costs& c) noexcept {
    const std::size_t lanes4 = 4 * static_cast<std::size_t>(c.p_cost);
    return lanes4 * (c.m_cost / lanes4);
}

// Whether the costs are within RFC 9106: m >= 8·p, t >= 1, 1 <= p < 2^24.
constexpr bool valid(const Costs& c) noexcept {
    const std::uint64_t m = c.m_cost, t = c.t_cost, p = c.p_cost;
    return m >= 8 && m >= 8 * p && t >= 1 && p >= 1 && p < (std::uint64_t{1} << 24);
}

// The Argon2id tag of `password` and `salt` with no secret and no associated
// data, written to `tag` (4 bytes or more). `memory` holds exactly
// memory_blocks(costs) blocks; its content on entry does not matter, as every
// block is written before it is read. The costs must be valid, the password,
// salt and tag shorter than 2^32 bytes and the fill supported.
void hash(const Costs& costs, std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt, Block* memory,
          std::span<std::uint8_t> tag, Fill fill) noexcept;

}  // namespace crypto::argon2
