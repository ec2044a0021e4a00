// The prime-order group Ristretto255 (RFC 9496): scalars modulo its order and
// its points, on the project's own edwards25519 arithmetic (crypto/edwards).
// The rest of the code base sees Scalar and Point only.
//
// Scalars are stored as 32 little-endian bytes, always reduced. Bytes from
// outside become a Scalar only through `from_canonical`, which refuses any
// value at or above the order instead of reducing it. Scalar arithmetic runs
// in constant time.
//
// Points are kept decoded (extended coordinates), so additions and
// multiplications need no re-encoding; `encode` gives the canonical 32 bytes.
//
// Multiplications come in two kinds. `mul_base` and `operator*` take the
// same branches and touch the same memory whatever the scalar: use them
// wherever a secret is involved. The `_vartime` ones branch and index
// memory on the scalars and are only for public data (signature checks).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace crypto {

using Bytes32 = std::array<std::uint8_t, 32>;

class Scalar {
public:
    // Zero.
    constexpr Scalar() noexcept : bytes_{} {}

    static Scalar zero() noexcept { return Scalar(); }
    static Scalar one() noexcept;
    static Scalar from_u64(std::uint64_t v) noexcept;
    // The 32 bytes as a little-endian integer when it is below the order; none otherwise.
    static std::optional<Scalar> from_canonical(std::span<const std::uint8_t, 32> bytes) noexcept;
    // 64 bytes read as a little-endian integer, reduced modulo the order.
    static Scalar reduce_wide(std::span<const std::uint8_t, 64> bytes) noexcept;
    // Uniform over the group order, from the operating system's random source.
    static Scalar random() noexcept;

    const Bytes32& bytes() const noexcept { return bytes_; }
    bool is_zero() const noexcept;

    Scalar operator+(const Scalar& o) const noexcept;
    Scalar operator-(const Scalar& o) const noexcept;
    Scalar operator*(const Scalar& o) const noexcept;
    Scalar operator-() const noexcept;
    Scalar& operator+=(const Scalar& o) noexcept { return *this = *this + o; }
    Scalar& operator-=(const Scalar& o) noexcept { return *this = *this - o; }
    Scalar& operator*=(const Scalar& o) noexcept { return *this = *this * o; }
    // The multiplicative inverse; none for zero.
    std::optional<Scalar> invert() const noexcept;

    friend bool operator==(const Scalar& a, const Scalar& b) noexcept { return a.bytes_ == b.bytes_; }

private:
    Bytes32 bytes_;
};

// The group order as 32 little-endian bytes.
extern const Bytes32 GROUP_ORDER_BYTES;

class Point {
public:
    // The identity.
    Point() noexcept;

    static Point identity() noexcept { return Point(); }
    // The standard generator of RFC 9496.
    static const Point& generator() noexcept;
    // Canonical RFC 9496 decoding; the identity (32 zero bytes) decodes.
    static std::optional<Point> decode(std::span<const std::uint8_t, 32> bytes) noexcept;
    // The sum of the points that the encodings (32 bytes at each pointer)
    // decode to; none when any does not decode. Decodes several at once,
    // which costs less than decoding them one by one.
    static std::optional<Point> decode_sum(std::span<const std::uint8_t* const> encodings);
    // The element derivation of RFC 9496 from 64 uniform bytes.
    static Point from_uniform_bytes(std::span<const std::uint8_t, 64> bytes) noexcept;
    // s·generator, through a precomputed table; constant time.
    static Point mul_base(const Scalar& s) noexcept;
    // a·generator + b·p in variable time: for verification, never for secrets.
    static Point mul_base_add_vartime(const Scalar& a, const Scalar& b, const Point& p) noexcept;
    // a·base + b·p in variable time; the standard generator as base uses
    // its precomputed table.
    static Point mul_add_vartime(const Scalar& a, const Point& base, const Scalar& b, const Point& p) noexcept;
    // Σ scalars[i]·points[i] in variable time; the spans must be of equal
    // length.
    static Point multiscalar_vartime(std::span<const Scalar> scalars, std::span<const Point> points);
    // s·p in variable time, for public s and p.
    Point mul_vartime(const Scalar& s) const noexcept;

    Bytes32 encode() const noexcept;
    bool is_identity() const noexcept;

    Point operator+(const Point& o) const noexcept;
    Point operator-(const Point& o) const noexcept;
    Point operator-() const noexcept;
    Point& operator+=(const Point& o) noexcept;
    Point& operator-=(const Point& o) noexcept;
    // Constant-time scalar multiplication.
    Point operator*(const Scalar& s) const noexcept;
    Point doubled() const noexcept;

    // Group equality (not representation equality).
    friend bool operator==(const Point& a, const Point& b) noexcept;

private:
    friend struct PointAccess;
    // The extended coordinates (X, Y, Z, T), five 51-bit limbs each.
    std::uint64_t repr_[20];
};

inline Point operator*(const Scalar& s, const Point& p) noexcept { return p * s; }

}  // namespace crypto
