// Pedersen commitments over Ristretto255: value·G + blind·H.
//
// A commitment travels as its 32-byte encoding and is only decoded where it
// takes part in arithmetic; bytes from outside may fail to decode. Order and
// equality are those of the bytes, so every sort by commitment agrees across
// nodes without decoding anything.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "crypto/group.h"

namespace crypto {

struct Commitment {
    Bytes32 bytes{};

    // value·G + blind·H, encoded. Zero value with zero blind is the identity
    // (32 zero bytes).
    static Commitment create(std::uint64_t value, const Scalar& blind) noexcept;

    // Decodes every commitment in order and adds the points, starting from
    // the identity; none as soon as one does not decode. The sum stays a
    // point because callers keep computing with it.
    static std::optional<Point> sum(std::span<const Commitment> commitments) noexcept;
    // The same over bare 32-byte point encodings (kernel excesses).
    static std::optional<Point> sum(std::span<const Bytes32> encodings) noexcept;

    std::optional<Point> decode() const noexcept { return Point::decode(bytes); }

    // 64 lower-case hexadecimal digits.
    std::string to_hex() const;

    friend auto operator<=>(const Commitment&, const Commitment&) = default;
};

namespace commit {

// value·G: a public amount with zero blinding, as it enters balance equations.
Point commit_public_value(std::uint64_t value) noexcept;

}  // namespace commit
}  // namespace crypto
