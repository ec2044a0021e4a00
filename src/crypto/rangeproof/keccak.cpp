/*
 * Runs the Keccak rounds over the 25 lanes in place. A five-word scratch array holds the column
 * parities in theta and a copy of the current row in chi, so no second state is needed.
 */
#include "crypto/rangeproof/keccak.h"

#include <bit>
#include <cstddef>

namespace crypto::rangeproof {

namespace {

// clang-format off
constexpr std::array<std::uint64_t, 24> ROUND_CONSTANTS = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};
// clang-format on

// rho and pi together: walking the lanes in pi's order from lane 1, each
// lane is rotated by the next triangular-number offset.
constexpr std::array<int, 24> RHO_OFFSETS = {1,  3,  6,  10, 15, 21, 28, 36, 45, 55, 2,  14,
                                             27, 41, 56, 8,  25, 43, 62, 18, 39, 61, 20, 44};
constexpr std::array<std::size_t, 24> PI_LANES = {10, 7,  11, 17, 18, 3, 5,  16, 8,  21, 24, 4,
                                                  15, 23, 19, 13, 12, 2, 20, 14, 22, 9,  6,  1};

}  // namespace

void keccak_f1600(KeccakState& a) noexcept {
    std::array<std::uint64_t, 5> c{};
    for (const std::uint64_t rc : ROUND_CONSTANTS) {
        // theta
        for (std::size_t x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
        for (std::size_t x = 0; x < 5; ++x) {
            // Adding 4 modulo 5 steps one column left without going below zero: for x = 0 the
            // neighbours are columns 4 and 1.
            const std::uint64_t d = c[(x + 4) % 5] ^ std::rotl(c[(x + 1) % 5], 1);
            for (std::size_t y = 0; y < 25; y += 5) a[y + x] ^= d;
        }
        // rho and pi
        std::uint64_t carried = a[1];
        // The moves form one cycle through lanes 1 to 24, while lane 0 stays put. Each displaced
        // lane is saved before it is overwritten, and the cycle closes at lane 1, whose old value
        // was taken first.
        for (std::size_t i = 0; i < 24; ++i) {
            const std::size_t j = PI_LANES[i];
            const std::uint64_t next = a[j];
            a[j] = std::rotl(carried, RHO_OFFSETS[i]);
            carried = next;
        }
        // chi
        for (std::size_t y = 0; y < 25; y += 5) {
            // The row is copied because x = 3 and x = 4 still need the old values of lanes 0 and
            // 1, which have been overwritten by then.
            for (std::size_t x = 0; x < 5; ++x) c[x] = a[y + x];
            for (std::size_t x = 0; x < 5; ++x) a[y + x] = c[x] ^ (~c[(x + 1) % 5] & c[(x + 2) % 5]);
        }
        // iota
        a[0] ^= rc;
    }
}

}  // namespace crypto::rangeproof
