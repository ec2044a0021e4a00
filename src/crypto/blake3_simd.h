// Chaining values of BLAKE3 for several whole chunks, or parents, at once, one
// input per vector lane (the chunks of a tree are independent until their
// parents are formed). Shared by blake3.cpp only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace crypto::blake3_detail {

inline constexpr std::uint32_t IV[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                        0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
// Message word order of the next round, relative to the current one.
inline constexpr std::size_t MSG_PERMUTATION[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

inline constexpr std::uint32_t CHUNK_START = 1;
inline constexpr std::uint32_t CHUNK_END = 2;
inline constexpr std::uint32_t PARENT = 4;
inline constexpr std::uint32_t ROOT = 8;
inline constexpr std::size_t BLOCK_LEN = 64;
inline constexpr std::size_t CHUNK_LEN = 1024;

inline constexpr std::size_t AVX2_LANES = 8;
inline constexpr std::size_t AVX512_LANES = 16;

// The message word each round reads at each position: round r applies the
// permutation r times to the identity.
struct Schedule {
    std::size_t at[7][16];
};
constexpr Schedule make_schedule() noexcept {
    Schedule s{};
    for (std::size_t i = 0; i < 16; ++i) s.at[0][i] = i;
    for (std::size_t r = 1; r < 7; ++r) {
        for (std::size_t i = 0; i < 16; ++i) s.at[r][i] = s.at[r - 1][MSG_PERMUTATION[i]];
    }
    return s;
}
inline constexpr Schedule SCHEDULE = make_schedule();

// `count` inputs of `blocks` whole blocks each, input i at
// input + stride·i, hashed side by side from the key words IV. Input i
// has counter `counter` (+ i when `increment`), every block the flags
// `flags`, its first block also `flags_start` and its last `flags_end`;
// every block is compressed as BLOCK_LEN bytes long except the last, as
// `last_len` (the bytes after it up to the block's end must be zero).
// Whole chunks are 16 blocks at stride 1,024 with counters counting up;
// parents are one block, the two child chaining values side by side.
struct Batch {
    const std::uint8_t* input;
    std::size_t stride;
    std::size_t count;
    std::size_t blocks;
    std::uint64_t counter;
    bool increment;
    std::uint32_t flags;
    std::uint32_t flags_start;
    std::uint32_t flags_end;
    std::uint32_t last_len;
};

// out[i] = the chaining value of input i, for i < count. count is at most
// the kernel's lane count. Only where the processor has the instructions.
void hash_many_avx2(const Batch& batch, std::uint32_t (*out)[8]) noexcept;
void hash_many_avx512(const Batch& batch, std::uint32_t (*out)[8]) noexcept;

}  // namespace crypto::blake3_detail
