// Arithmetic modulo the group order l = 2^252 + 27742317777372353535851937790883648493
// in five 52-bit limbs, with Montgomery multiplication (R = 2^260).
//
// Every function runs in time independent of the values: scalars here are
// often secret keys, nonces and blinding factors.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace crypto::edwards {

struct Sc {
    std::uint64_t v[5];
};

// The 32 little-endian bytes of a value below 2^256 (reduced or not: the
// arithmetic below accepts any value below 2^256 only as `from_wide` input,
// so callers pass reduced values).
Sc sc_from_bytes(std::span<const std::uint8_t, 32> bytes) noexcept;
std::array<std::uint8_t, 32> sc_to_bytes(const Sc& a) noexcept;

// 64 little-endian bytes reduced modulo l.
Sc sc_from_wide(std::span<const std::uint8_t, 64> bytes) noexcept;

// For reduced inputs; results are reduced.
Sc sc_add(const Sc& a, const Sc& b) noexcept;
Sc sc_sub(const Sc& a, const Sc& b) noexcept;
Sc sc_mul(const Sc& a, const Sc& b) noexcept;
// a^(l-2), which is the inverse for every a but zero (and zero for zero).
Sc sc_invert(const Sc& a) noexcept;

// Whether the 32 bytes, read as a little-endian integer, are below l.
bool sc_is_canonical(std::span<const std::uint8_t, 32> bytes) noexcept;

}  // namespace crypto::edwards
