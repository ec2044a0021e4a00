// G in plain 64-bit arithmetic.
#include "crypto/argon2/compress.h"

namespace crypto::argon2::detail {

namespace {

inline std::uint64_t rotr(std::uint64_t x, int n) noexcept { return (x >> n) | (x << (64 - n)); }

// a + b + 2·lo32(a)·lo32(b): BLAKE2b's addition with a multiplication mixed in.
inline std::uint64_t blamka(std::uint64_t a, std::uint64_t b) noexcept {
    return a + b + 2 * (a & 0xffffffffu) * (b & 0xffffffffu);
}

inline void gb(std::uint64_t& a, std::uint64_t& b, std::uint64_t& c, std::uint64_t& d) noexcept {
    a = blamka(a, b);
    d = rotr(d ^ a, 32);
    c = blamka(c, d);
    b = rotr(b ^ c, 24);
    a = blamka(a, b);
    d = rotr(d ^ a, 16);
    c = blamka(c, d);
    b = rotr(b ^ c, 63);
}

// The permutation P on 16 words q[at[0]], …, q[at[15]].
inline void permute(std::uint64_t* q, const std::size_t (&at)[16]) noexcept {
    std::uint64_t v[16];
    for (std::size_t i = 0; i < 16; ++i) v[i] = q[at[i]];
    gb(v[0], v[4], v[8], v[12]);
    gb(v[1], v[5], v[9], v[13]);
    gb(v[2], v[6], v[10], v[14]);
    gb(v[3], v[7], v[11], v[15]);
    gb(v[0], v[5], v[10], v[15]);
    gb(v[1], v[6], v[11], v[12]);
    gb(v[2], v[7], v[8], v[13]);
    gb(v[3], v[4], v[9], v[14]);
    for (std::size_t i = 0; i < 16; ++i) q[at[i]] = v[i];
}

}  // namespace

void compress_portable(const Block& x, const Block& y, Block& out, bool accumulate, const EarlyWord*) noexcept {
    // R = X ^ Y seen as 8×8 registers of two words; P runs on each row of
    // registers (16 consecutive words), then on each column (register i of
    // every row, that is words 2i and 2i + 1 of each 16).
    // NOLINTBEGIN(cppcoreguidelines-pro-type-member-init) the next line writes every word of both.
    Block r;
    Block q;
    // NOLINTEND(cppcoreguidelines-pro-type-member-init)
    for (std::size_t i = 0; i < BLOCK_WORDS; ++i) r.w[i] = q.w[i] = x.w[i] ^ y.w[i];
    for (std::size_t row = 0; row < 8; ++row) {
        std::size_t at[16];
        for (std::size_t i = 0; i < 16; ++i) at[i] = 16 * row + i;
        permute(q.w, at);
    }
    for (std::size_t col = 0; col < 8; ++col) {
        std::size_t at[16];
        for (std::size_t i = 0; i < 8; ++i) {
            at[2 * i] = 2 * col + 16 * i;
            at[2 * i + 1] = 2 * col + 16 * i + 1;
        }
        permute(q.w, at);
    }
    if (accumulate) {
        for (std::size_t i = 0; i < BLOCK_WORDS; ++i) out.w[i] ^= q.w[i] ^ r.w[i];
    } else {
        for (std::size_t i = 0; i < BLOCK_WORDS; ++i) out.w[i] = q.w[i] ^ r.w[i];
    }
}

}  // namespace crypto::argon2::detail
