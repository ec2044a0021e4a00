// The Keccak-f[1600] permutation of FIPS 202, the core of the proof
// transcript's duplex construction.
#pragma once

#include <array>
#include <cstdint>

namespace crypto::rangeproof {

// 25 lanes; lane (x, y) is at index x + 5·y, and a byte string maps onto the
// lanes little-endian, as FIPS 202 defines.
using KeccakState = std::array<std::uint64_t, 25>;

// Applies the 24 rounds in place.
void keccak_f1600(KeccakState& state) noexcept;

}  // namespace crypto::rangeproof
