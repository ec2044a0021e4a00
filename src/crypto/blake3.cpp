#include "crypto/blake3.h"

#include <algorithm>
#include <cstring>

namespace crypto {

namespace {

constexpr std::uint32_t IV[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                 0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
// Message word order of the next round, relative to the current one.
constexpr std::size_t MSG_PERMUTATION[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

constexpr std::uint32_t CHUNK_START = 1;
constexpr std::uint32_t CHUNK_END = 2;
constexpr std::uint32_t PARENT = 4;
constexpr std::uint32_t ROOT = 8;
constexpr std::size_t BLOCK_LEN = 64;
constexpr std::size_t CHUNK_LEN = 1024;

using Cv = std::array<std::uint32_t, 8>;

inline std::uint32_t rotr(std::uint32_t x, int n) noexcept { return (x >> n) | (x << (32 - n)); }

inline void g(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d, std::uint32_t x,
              std::uint32_t y) noexcept {
    a = a + b + x;
    d = rotr(d ^ a, 16);
    c = c + d;
    b = rotr(b ^ c, 12);
    a = a + b + y;
    d = rotr(d ^ a, 8);
    c = c + d;
    b = rotr(b ^ c, 7);
}

inline void round_fn(std::uint32_t v[16], const std::uint32_t m[16]) noexcept {
    g(v[0], v[4], v[8], v[12], m[0], m[1]);
    g(v[1], v[5], v[9], v[13], m[2], m[3]);
    g(v[2], v[6], v[10], v[14], m[4], m[5]);
    g(v[3], v[7], v[11], v[15], m[6], m[7]);
    g(v[0], v[5], v[10], v[15], m[8], m[9]);
    g(v[1], v[6], v[11], v[12], m[10], m[11]);
    g(v[2], v[7], v[8], v[13], m[12], m[13]);
    g(v[3], v[4], v[9], v[14], m[14], m[15]);
}

inline void permute(std::uint32_t m[16]) noexcept {
    std::uint32_t t[16];
    for (std::size_t i = 0; i < 16; ++i) t[i] = m[MSG_PERMUTATION[i]];
    std::memcpy(m, t, sizeof t);
}

inline std::uint32_t load32(const std::uint8_t* p) noexcept {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The compression function; returns the first 8 words of the output (the
// chaining value, or the digest when ROOT is set).
Cv compress(const Cv& cv, const std::uint8_t block[BLOCK_LEN], std::uint64_t counter, std::uint32_t block_len,
            std::uint32_t flags) noexcept {
    std::uint32_t m[16];
    for (std::size_t i = 0; i < 16; ++i) m[i] = load32(block + 4 * i);
    std::uint32_t v[16] = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7],
                           IV[0], IV[1], IV[2], IV[3], static_cast<std::uint32_t>(counter),
                           static_cast<std::uint32_t>(counter >> 32), block_len, flags};
    // Seven rounds, the message words permuted between them; written out so
    // that every index is a constant and the state stays in registers.
    round_fn(v, m);
    permute(m);
    round_fn(v, m);
    permute(m);
    round_fn(v, m);
    permute(m);
    round_fn(v, m);
    permute(m);
    round_fn(v, m);
    permute(m);
    round_fn(v, m);
    permute(m);
    round_fn(v, m);
    Cv out;
    for (std::size_t i = 0; i < 8; ++i) out[i] = v[i] ^ v[i + 8];
    return out;
}

Blake3Digest to_bytes(const Cv& words) noexcept {
    Blake3Digest out;
    for (std::size_t i = 0; i < 8; ++i) {
        for (std::size_t j = 0; j < 4; ++j) out[4 * i + j] = static_cast<std::uint8_t>(words[i] >> (8 * j));
    }
    return out;
}

Cv iv_cv() noexcept { return {IV[0], IV[1], IV[2], IV[3], IV[4], IV[5], IV[6], IV[7]}; }

Cv parent_cv(const Cv& left, const Cv& right, std::uint32_t extra_flags) noexcept {
    std::uint8_t block[BLOCK_LEN];
    for (std::size_t i = 0; i < 8; ++i) {
        for (std::size_t j = 0; j < 4; ++j) {
            block[4 * i + j] = static_cast<std::uint8_t>(left[i] >> (8 * j));
            block[32 + 4 * i + j] = static_cast<std::uint8_t>(right[i] >> (8 * j));
        }
    }
    return compress(iv_cv(), block, 0, BLOCK_LEN, PARENT | extra_flags);
}

}  // namespace

Blake3::Blake3() noexcept : chunk_{iv_cv(), 0, {}, 0, 0}, stack_{} {}

void Blake3::push_chunk_cv(Cv cv, std::uint64_t total_chunks) noexcept {
    // Each trailing zero bit of the chunk count closes one complete subtree.
    while ((total_chunks & 1) == 0) {
        cv = parent_cv(stack_[--stack_len_], cv, 0);
        total_chunks >>= 1;
    }
    stack_[stack_len_++] = cv;
}

void Blake3::update(std::span<const std::uint8_t> input) noexcept {
    const std::uint8_t* p = input.data();
    std::size_t n = input.size();
    while (n > 0) {
        const std::size_t chunk_used = chunk_.blocks_compressed * BLOCK_LEN + chunk_.block_len;
        if (chunk_used == CHUNK_LEN) {
            // The chunk is full and more input follows, so it is not the root.
            const Cv cv = compress(chunk_.cv, chunk_.block.data(), chunk_.chunk_counter, BLOCK_LEN,
                                   (chunk_.blocks_compressed == 0 ? CHUNK_START : 0) | CHUNK_END);
            const std::uint64_t total = chunk_.chunk_counter + 1;
            push_chunk_cv(cv, total);
            chunk_ = ChunkState{iv_cv(), total, {}, 0, 0};
        }
        if (chunk_.block_len == BLOCK_LEN) {
            // The block is full and more input follows, so it is not the chunk's last.
            chunk_.cv = compress(chunk_.cv, chunk_.block.data(), chunk_.chunk_counter, BLOCK_LEN,
                                 chunk_.blocks_compressed == 0 ? CHUNK_START : 0);
            ++chunk_.blocks_compressed;
            chunk_.block_len = 0;
            chunk_.block.fill(0);
        }
        const std::size_t take = std::min(n, BLOCK_LEN - chunk_.block_len);
        std::memcpy(chunk_.block.data() + chunk_.block_len, p, take);
        chunk_.block_len = static_cast<std::uint8_t>(chunk_.block_len + take);
        p += take;
        n -= take;
    }
}

Blake3Digest Blake3::finalize() const noexcept {
    const std::uint32_t chunk_flags = (chunk_.blocks_compressed == 0 ? CHUNK_START : 0) | CHUNK_END;
    if (stack_len_ == 0) {
        return to_bytes(compress(chunk_.cv, chunk_.block.data(), chunk_.chunk_counter, chunk_.block_len,
                                 chunk_flags | ROOT));
    }
    Cv right = compress(chunk_.cv, chunk_.block.data(), chunk_.chunk_counter, chunk_.block_len, chunk_flags);
    for (std::size_t i = stack_len_; i-- > 0;) {
        right = parent_cv(stack_[i], right, i == 0 ? ROOT : 0);
    }
    return to_bytes(right);
}

Blake3Digest blake3(std::span<const std::uint8_t> input) noexcept {
    if (input.size() <= CHUNK_LEN) return blake3_single_chunk(input);
    Blake3 h;
    h.update(input);
    return h.finalize();
}

Blake3Digest blake3_single_chunk(std::span<const std::uint8_t> input) noexcept {
    Cv cv = iv_cv();
    const std::uint8_t* p = input.data();
    std::size_t n = input.size();
    std::uint32_t flags = CHUNK_START;
    // Every block but the last is a full block; the last may be short or empty.
    while (n > BLOCK_LEN) {
        cv = compress(cv, p, 0, BLOCK_LEN, flags);
        flags = 0;
        p += BLOCK_LEN;
        n -= BLOCK_LEN;
    }
    std::uint8_t last[BLOCK_LEN] = {};
    if (n != 0) std::memcpy(last, p, n);
    return to_bytes(compress(cv, last, 0, static_cast<std::uint32_t>(n), flags | CHUNK_END | ROOT));
}

}  // namespace crypto
