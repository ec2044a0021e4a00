#include "crypto/group.h"
#include "crypto/secret.h"

#include <cstring>
#include <new>

#include <decaf.h>
#include <sodium.h>

namespace crypto {

static_assert(sizeof(decaf_255_point_t) == 256 && alignof(decaf_255_point_t) <= 32,
              "Point storage must hold the library's point type");

struct PointAccess {
    static decaf_255_point_s* get(Point& p) noexcept {
        return std::launder(reinterpret_cast<decaf_255_point_s*>(p.repr_));
    }
    static const decaf_255_point_s* get(const Point& p) noexcept {
        return std::launder(reinterpret_cast<const decaf_255_point_s*>(p.repr_));
    }
};

namespace {

// Converts a reduced scalar to the library's internal form; the bytes are
// always canonical here, so the decode cannot fail.
void to_decaf(decaf_255_scalar_t out, const Scalar& s) noexcept {
    decaf_255_scalar_decode_long(out, s.bytes().data(), 32);
}

}  // namespace

const Bytes32 GROUP_ORDER_BYTES = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                   0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// ---- Scalar ----------------------------------------------------------------

Scalar Scalar::one() noexcept { return from_u64(1); }

Scalar Scalar::from_u64(std::uint64_t v) noexcept {
    Scalar s;
    for (std::size_t i = 0; i < 8; ++i) s.bytes_[i] = static_cast<std::uint8_t>(v >> (8 * i));
    return s;
}

std::optional<Scalar> Scalar::from_canonical(std::span<const std::uint8_t, 32> bytes) noexcept {
    // Compare as little-endian integers from the most significant byte down.
    for (std::size_t i = 32; i-- > 0;) {
        if (bytes[i] < GROUP_ORDER_BYTES[i]) {
            Scalar s;
            std::memcpy(s.bytes_.data(), bytes.data(), 32);
            return s;
        }
        if (bytes[i] > GROUP_ORDER_BYTES[i]) return std::nullopt;
    }
    return std::nullopt;  // equal to the order
}

Scalar Scalar::reduce_wide(std::span<const std::uint8_t, 64> bytes) noexcept {
    Scalar s;
    crypto_core_ristretto255_scalar_reduce(s.bytes_.data(), bytes.data());
    return s;
}

Scalar Scalar::random() noexcept {
    (void)sodium_ready();
    Scalar s;
    crypto_core_ristretto255_scalar_random(s.bytes_.data());
    return s;
}

bool Scalar::is_zero() const noexcept { return sodium_is_zero(bytes_.data(), 32) == 1; }

Scalar Scalar::operator+(const Scalar& o) const noexcept {
    Scalar r;
    crypto_core_ristretto255_scalar_add(r.bytes_.data(), bytes_.data(), o.bytes_.data());
    return r;
}

Scalar Scalar::operator-(const Scalar& o) const noexcept {
    Scalar r;
    crypto_core_ristretto255_scalar_sub(r.bytes_.data(), bytes_.data(), o.bytes_.data());
    return r;
}

Scalar Scalar::operator*(const Scalar& o) const noexcept {
    Scalar r;
    crypto_core_ristretto255_scalar_mul(r.bytes_.data(), bytes_.data(), o.bytes_.data());
    return r;
}

Scalar Scalar::operator-() const noexcept {
    Scalar r;
    crypto_core_ristretto255_scalar_negate(r.bytes_.data(), bytes_.data());
    return r;
}

std::optional<Scalar> Scalar::invert() const noexcept {
    Scalar r;
    if (crypto_core_ristretto255_scalar_invert(r.bytes_.data(), bytes_.data()) != 0) return std::nullopt;
    return r;
}

// ---- Point -----------------------------------------------------------------

Point::Point() noexcept { decaf_255_point_copy(PointAccess::get(*this), decaf_255_point_identity); }

const Point& Point::generator() noexcept {
    static const Point g = [] {
        Point p;
        decaf_255_point_copy(PointAccess::get(p), decaf_255_point_base);
        return p;
    }();
    return g;
}

std::optional<Point> Point::decode(std::span<const std::uint8_t, 32> bytes) noexcept {
    Point p;
    if (decaf_255_point_decode(PointAccess::get(p), bytes.data(), DECAF_TRUE) != DECAF_SUCCESS) {
        return std::nullopt;
    }
    return p;
}

Point Point::from_uniform_bytes(std::span<const std::uint8_t, 64> bytes) noexcept {
    // libsodium implements the RFC 9496 derivation exactly (including the
    // clearing of each half's top bit); the result is re-read as a point.
    Bytes32 enc;
    crypto_core_ristretto255_from_hash(enc.data(), bytes.data());
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access) libsodium's output is a valid encoding.
    return *decode(enc);
}

Point Point::mul_base(const Scalar& s) noexcept {
    decaf_255_scalar_t k;
    to_decaf(k, s);
    Point p;
    decaf_255_precomputed_scalarmul(PointAccess::get(p), decaf_255_precomputed_base, k);
    decaf_255_scalar_destroy(k);
    return p;
}

Point Point::mul_base_add_vartime(const Scalar& a, const Scalar& b, const Point& q) noexcept {
    decaf_255_scalar_t ka, kb;
    to_decaf(ka, a);
    to_decaf(kb, b);
    Point p;
    decaf_255_base_double_scalarmul_non_secret(PointAccess::get(p), ka, PointAccess::get(q), kb);
    return p;
}

Bytes32 Point::encode() const noexcept {
    Bytes32 out;
    decaf_255_point_encode(out.data(), PointAccess::get(*this));
    return out;
}

bool Point::is_identity() const noexcept {
    return decaf_255_point_eq(PointAccess::get(*this), decaf_255_point_identity) != 0;
}

Point Point::operator+(const Point& o) const noexcept {
    Point r;
    decaf_255_point_add(PointAccess::get(r), PointAccess::get(*this), PointAccess::get(o));
    return r;
}

Point Point::operator-(const Point& o) const noexcept {
    Point r;
    decaf_255_point_sub(PointAccess::get(r), PointAccess::get(*this), PointAccess::get(o));
    return r;
}

Point Point::operator-() const noexcept {
    Point r;
    decaf_255_point_negate(PointAccess::get(r), PointAccess::get(*this));
    return r;
}

Point& Point::operator+=(const Point& o) noexcept {
    decaf_255_point_add(PointAccess::get(*this), PointAccess::get(*this), PointAccess::get(o));
    return *this;
}

Point& Point::operator-=(const Point& o) noexcept {
    decaf_255_point_sub(PointAccess::get(*this), PointAccess::get(*this), PointAccess::get(o));
    return *this;
}

Point Point::operator*(const Scalar& s) const noexcept {
    decaf_255_scalar_t k;
    to_decaf(k, s);
    Point r;
    decaf_255_point_scalarmul(PointAccess::get(r), PointAccess::get(*this), k);
    decaf_255_scalar_destroy(k);
    return r;
}

Point Point::doubled() const noexcept {
    Point r;
    decaf_255_point_double(PointAccess::get(r), PointAccess::get(*this));
    return r;
}

bool operator==(const Point& a, const Point& b) noexcept {
    return decaf_255_point_eq(PointAccess::get(a), PointAccess::get(b)) != 0;
}

}  // namespace crypto
