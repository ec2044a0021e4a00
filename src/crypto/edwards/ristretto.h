// The Ristretto255 encoding (RFC 9496) of edwards25519 points, so sums done
// in this arithmetic read and write the same 32 bytes as crypto::Point.
// Decoding accepts exactly the canonical encodings; encoding gives the one
// canonical form of the point's class.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "crypto/edwards/point.h"
#include "crypto/group.h"

namespace crypto::edwards {

std::optional<Extended> ristretto_decode(std::span<const std::uint8_t, 32> bytes) noexcept;
// Decodes every encoding (32 bytes at each pointer) into out[i]; false when
// any does not decode (out is then partly written). Four at a time share one
// vector exponentiation where the processor has one.
bool ristretto_decode_each(std::span<const std::uint8_t* const> encodings, Extended* out) noexcept;
std::array<std::uint8_t, 32> ristretto_encode(const Extended& p) noexcept;
// Whether p is in the class of the identity (p may be any of its four
// representatives).
bool ristretto_is_identity(const Extended& p) noexcept;
// Whether p and q are in the same class (the group equality of Ristretto).
bool ristretto_equal(const Extended& p, const Extended& q) noexcept;
// The element derivation of RFC 9496: each 32-byte half, its top bit
// cleared, mapped by the Elligator map, and the two points added.
Extended ristretto_from_uniform(std::span<const std::uint8_t, 64> bytes) noexcept;

// The group layer's point as edwards coordinates, and back; no encoding on
// the way.
Extended from_point(const Point& p) noexcept;
Point to_point(const Extended& p) noexcept;

}  // namespace crypto::edwards
