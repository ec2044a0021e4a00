// Point additions four field multiplications at a time, on processors with
// the AVX-512 integer fused multiply-add instructions (IFMA).
//
// A point is held as one vector per limb, the four lanes being its four
// coordinates, so each step of the addition and doubling formulas of
// Hisil, Wong, Carter and Dawson ("Twisted Edwards curves revisited",
// 2008, the parallel variant) is one four-lane multiplication. The limbs
// are the same 51-bit limbs as field.h, so values move between the two
// representations without conversion.
//
// Nothing here may run unless `available()` says so; the functions are
// compiled for that instruction set alone.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/edwards/point.h"

namespace crypto::edwards::ifma {

bool available() noexcept;

// A point prepared for addition: lanes (Y-X, Y+X, 2Z, 2d·T).
struct alignas(32) Entry {
    std::uint64_t limb[5][4];
};

Entry to_entry(const Affine& p) noexcept;
Entry to_entry(const Cached& p) noexcept;

// out[k] = (2k+1)·p for k < count.
void odd_multiples(const Extended& p, Entry* out, std::size_t count) noexcept;
// out[k] = (k+1)·p for k < count.
void multiples(const Extended& p, Entry* out, std::size_t count) noexcept;

// One addend of a sum: entry, or its negative.
struct Term {
    const Entry* entry;
    bool negative;
};

// Horner's rule over 256 positions, highest first: at each position the
// running value is doubled (once something has been added), then every
// term of the position is added. terms[start[p] .. start[p+1]) are the
// terms of position p.
Extended sum_by_position(std::span<const Term> terms, std::span<const std::uint32_t, 257> start) noexcept;

// Σ_j Σ_i digits[j][i]·16^i·P_j for digits in [-8, 8], where
// tables[8j .. 8j+7] hold 1·P_j … 8·P_j. Which memory is read and which
// instructions run do not depend on the digits.
Extended sum_radix16(std::span<const std::array<std::int8_t, 64>> digits, const Entry* tables) noexcept;

// out[i] = in[i]^((p-5)/8) for four elements at once: the exponentiation
// of four square roots for the price of about one.
void pow22523_x4(const Fe (&in)[4], Fe (&out)[4]) noexcept;

}  // namespace crypto::edwards::ifma
