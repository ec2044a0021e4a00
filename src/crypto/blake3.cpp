#include "crypto/blake3.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "crypto/blake3_simd.h"

namespace crypto {

namespace {

using blake3_detail::BLOCK_LEN;
using blake3_detail::CHUNK_END;
using blake3_detail::CHUNK_LEN;
using blake3_detail::CHUNK_START;
using blake3_detail::IV;
using blake3_detail::MSG_PERMUTATION;
using blake3_detail::PARENT;
using blake3_detail::ROOT;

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
    std::uint32_t v[16] = {cv[0],
                           cv[1],
                           cv[2],
                           cv[3],
                           cv[4],
                           cv[5],
                           cv[6],
                           cv[7],
                           IV[0],
                           IV[1],
                           IV[2],
                           IV[3],
                           static_cast<std::uint32_t>(counter),
                           static_cast<std::uint32_t>(counter >> 32),
                           block_len,
                           flags};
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

// Chunks hashed, with the parents among them, in one batch.
constexpr unsigned MAX_BATCH_LEVELS = 6;
constexpr std::size_t MAX_BATCH = std::size_t{1} << MAX_BATCH_LEVELS;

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

// A batch split into calls of the widest kernel the path allows: sixteen
// lanes while more than eight inputs remain, then eight.
void hash_many(Blake3Path path, const blake3_detail::Batch& batch, std::uint32_t (*out)[8]) noexcept {
    std::size_t done = 0;
    while (done < batch.count) {
        blake3_detail::Batch part = batch;
        part.input += batch.stride * done;
        if (batch.increment) part.counter += done;
        const std::size_t left = batch.count - done;
        if (left == 1) {
            // One input fills a single lane: the plain compression is faster.
            Cv cv = iv_cv();
            for (std::size_t b = 0; b < part.blocks; ++b) {
                std::uint32_t flags = part.flags;
                if (b == 0) flags |= part.flags_start;
                if (b + 1 == part.blocks) flags |= part.flags_end;
                const auto len = b + 1 == part.blocks ? part.last_len : static_cast<std::uint32_t>(BLOCK_LEN);
                cv = compress(cv, part.input + BLOCK_LEN * b, part.counter, len, flags);
            }
            std::copy(cv.begin(), cv.end(), out[done]);
            break;
        }
        if (path == Blake3Path::avx512 && left > blake3_detail::AVX2_LANES) {
            part.count = std::min(left, blake3_detail::AVX512_LANES);
            blake3_detail::hash_many_avx512(part, out + done);
        } else {
            part.count = std::min(left, blake3_detail::AVX2_LANES);
            blake3_detail::hash_many_avx2(part, out + done);
        }
        done += part.count;
    }
}

}  // namespace

const char* name_of(Blake3Path path) noexcept {
    switch (path) {
        case Blake3Path::avx512: return "avx512";
        case Blake3Path::avx2: return "avx2";
        case Blake3Path::portable: break;
    }
    return "portable";
}

bool supported(Blake3Path path) noexcept {
    // The feature bits are filled in by a constructor; calling the
    // initialiser makes the answer right even before that has run.
    __builtin_cpu_init();
    switch (path) {
        case Blake3Path::avx512:
            // Its last few chunks go through the AVX2 kernel.
            return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx2") != 0;
        case Blake3Path::avx2: return __builtin_cpu_supports("avx2") != 0;
        case Blake3Path::portable: break;
    }
    return true;
}

Blake3Path best_blake3_path() noexcept {
    static const Blake3Path best = supported(Blake3Path::avx512) ? Blake3Path::avx512
                                   : supported(Blake3Path::avx2) ? Blake3Path::avx2
                                                                 : Blake3Path::portable;
    return best;
}

Blake3Path usable(Blake3Path wanted) noexcept {
    if (wanted == Blake3Path::avx512 && !supported(Blake3Path::avx512)) wanted = Blake3Path::avx2;
    if (wanted == Blake3Path::avx2 && !supported(Blake3Path::avx2)) wanted = Blake3Path::portable;
    return wanted;
}

Blake3::Blake3(Blake3Path path) noexcept : chunk_{iv_cv(), 0, {}, 0, 0}, stack_{}, path_(usable(path)) {}

std::size_t Blake3::whole_chunks(const std::uint8_t* p, std::size_t count) noexcept {
    std::size_t done = 0;
    while (count - done >= 2) {
        const std::size_t size = std::min(count - done, MAX_BATCH);
        const std::uint64_t first_chunk = chunk_.chunk_counter;
        alignas(64) std::uint32_t nodes[2][MAX_BATCH][8];
        hash_many(path_,
                  {p, CHUNK_LEN, size, CHUNK_LEN / BLOCK_LEN, first_chunk, true, 0, CHUNK_START, CHUNK_END, BLOCK_LEN},
                  nodes[0]);

        // The batch's chunks split into complete subtrees, each aligned to
        // its size. Level by level, the nodes that have both children in the
        // batch are hashed in lanes; a node whose sibling lies outside the
        // batch is the root of one of those subtrees. Roots on the left come
        // out in order and those on the right in reverse, and they go onto
        // the stack left to right.
        struct Root {
            Cv cv;
            std::uint64_t end;
            unsigned level;
        };
        Root left[MAX_BATCH_LEVELS + 1], right[MAX_BATCH_LEVELS + 1];
        std::size_t n_left = 0, n_right = 0;
        auto root = [&nodes](std::size_t buffer, std::size_t i, std::uint64_t index, unsigned level) {
            Root r{};
            std::copy(nodes[buffer][i], nodes[buffer][i] + 8, r.cv.begin());
            r.end = (index + 1) << level;
            r.level = level;
            return r;
        };
        std::size_t from = 0;
        std::uint64_t first = first_chunk;  // index of nodes[from][0] in its level
        std::size_t n = size;
        for (unsigned level = 0;; ++level) {
            if (n == 1) {
                left[n_left++] = root(from, 0, first, level);
                break;
            }
            std::size_t skip = 0;
            if ((first & 1) != 0) {
                left[n_left++] = root(from, 0, first, level);
                skip = 1;
            }
            const std::size_t pairs = (n - skip) / 2;
            if ((n - skip) % 2 != 0) right[n_right++] = root(from, n - 1, first + n - 1, level);
            if (pairs == 0) break;
            // Each pair of chaining values, 64 bytes side by side (the words
            // little-endian as x86 stores them), is one parent's block.
            hash_many(path_,
                      {reinterpret_cast<const std::uint8_t*>(nodes[from][skip]), BLOCK_LEN, pairs, 1, 0, false, PARENT,
                       0, 0, BLOCK_LEN},
                      nodes[1 - from]);
            from = 1 - from;
            first = (first + skip) / 2;
            n = pairs;
        }
        for (std::size_t i = 0; i < n_left; ++i) push_subtree_cv(left[i].cv, left[i].end, left[i].level);
        for (std::size_t i = n_right; i-- > 0;) push_subtree_cv(right[i].cv, right[i].end, right[i].level);

        chunk_.chunk_counter += size;
        p += size * CHUNK_LEN;
        done += size;
    }
    return done;
}

void Blake3::push_subtree_cv(Cv cv, std::uint64_t total_chunks, unsigned level) noexcept {
    // Each trailing zero bit of the chunk count above the subtree's own
    // closes one larger complete subtree.
    total_chunks >>= level;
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
            push_subtree_cv(cv, total, 0);
            chunk_ = ChunkState{iv_cv(), total, {}, 0, 0};
        }
        if (path_ != Blake3Path::portable && chunk_.blocks_compressed == 0 && chunk_.block_len == 0 &&
            n > 2 * CHUNK_LEN) {
            // At a chunk boundary with several whole chunks ahead, all but
            // the last of which more input follows: those go in lanes.
            const std::size_t took = whole_chunks(p, (n - 1) / CHUNK_LEN) * CHUNK_LEN;
            p += took;
            n -= took;
            continue;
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
        return to_bytes(
            compress(chunk_.cv, chunk_.block.data(), chunk_.chunk_counter, chunk_.block_len, chunk_flags | ROOT));
    }
    Cv right = compress(chunk_.cv, chunk_.block.data(), chunk_.chunk_counter, chunk_.block_len, chunk_flags);
    for (std::size_t i = stack_len_; i-- > 0;) {
        right = parent_cv(stack_[i], right, i == 0 ? ROOT : 0);
    }
    return to_bytes(right);
}

Blake3Digest blake3(std::span<const std::uint8_t> input, Blake3Path path) noexcept {
    if (input.size() <= CHUNK_LEN) return blake3_single_chunk(input);
    Blake3 h(path);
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

void blake3_many_single_chunk(const std::uint8_t* inputs, std::size_t stride, std::size_t len, std::size_t count,
                              Blake3Digest* out, Blake3Path path) noexcept {
    path = usable(path);
    if (path == Blake3Path::portable) {
        for (std::size_t i = 0; i < count; ++i) out[i] = blake3_single_chunk({inputs + stride * i, len});
        return;
    }
    const std::size_t blocks = len == 0 ? 1 : (len + BLOCK_LEN - 1) / BLOCK_LEN;
    const auto last_len = static_cast<std::uint32_t>(len - BLOCK_LEN * (blocks - 1));
    std::size_t done = 0;
    while (done < count) {
        const std::size_t size = std::min(count - done, MAX_BATCH);
        alignas(64) std::uint32_t words[MAX_BATCH][8];
        hash_many(path,
                  {inputs + stride * done, stride, size, blocks, 0, false, 0, CHUNK_START, CHUNK_END | ROOT, last_len},
                  words);
        for (std::size_t i = 0; i < size; ++i) {
            if constexpr (std::endian::native == std::endian::little) {
                std::memcpy(out[done + i].data(), words[i], sizeof words[i]);
            } else {
                Cv cv;
                std::copy(words[i], words[i] + 8, cv.begin());
                out[done + i] = to_bytes(cv);
            }
        }
        done += size;
    }
}

}  // namespace crypto
