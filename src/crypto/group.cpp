/*
 * Implements Scalar and Point on top of the edwards arithmetic. A Scalar holds 32 reduced
 * little-endian bytes and is unpacked into limbs for each operation; a Point holds the raw bytes
 * of an Extended, which PointAccess copies in and out. mul_base and operator* recode the scalar
 * with radix16 and read every entry of a table row for each digit, so memory access does not
 * depend on the digits. The vartime functions and multiscalar_vartime pass their work to
 * rangeproof::msm instead. The generator and its two tables are built on first use and then kept.
 */
#include "crypto/group.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <sodium.h>

#include "crypto/edwards/ifma.h"
#include "crypto/edwards/point.h"
#include "crypto/edwards/ristretto.h"
#include "crypto/edwards/scalar.h"
#include "crypto/rangeproof/msm.h"
#include "crypto/secret.h"

namespace crypto {

using edwards::Affine;
using edwards::Cached;
using edwards::Extended;

// Four coordinates of five 64-bit limbs each. PointAccess copies sizeof(Extended) bytes in both
// directions, so a change in the field layout has to stop the build here.
static_assert(sizeof(Extended) == sizeof(std::uint64_t) * 20, "Point storage must hold an extended point");

struct PointAccess {
    static Extended get(const Point& p) noexcept {
        // Copying the bytes, instead of casting the pointer, keeps this within the aliasing rules.
        Extended e{};
        std::memcpy(&e, p.repr_, sizeof e);
        return e;
    }
    static Point make(const Extended& e) noexcept {
        Point p;
        std::memcpy(p.repr_, &e, sizeof e);
        return p;
    }
};

namespace {

edwards::Sc sc(const Scalar& s) noexcept { return edwards::sc_from_bytes(s.bytes()); }

// Signed radix 16: 64 digits in [-8, 8] with Σ dᵢ·16^i = s, computed
// without a branch on the digits (s is below 2^253, so the top digit
// takes the last carry without overflowing).
std::array<std::int8_t, 64> radix16(const Scalar& s) noexcept {
    std::array<std::int8_t, 64> e{};
    const Bytes32& b = s.bytes();
    for (std::size_t i = 0; i < 32; ++i) {
        e[2 * i] = static_cast<std::int8_t>(b[i] & 15);
        e[2 * i + 1] = static_cast<std::int8_t>(b[i] >> 4);
    }
    int carry = 0;
    for (std::size_t i = 0; i < 63; ++i) {
        // Moves each digit into [-8, 7] and passes the excess on. For s = 0x9c the nibbles are 12
        // and 9: 12 becomes -4 with carry 1, 9 + 1 becomes -6 with carry 1, and the next digit is
        // 1, so -4 - 96 + 256 = 156. Adding 8 before the shift makes it round to the nearest
        // multiple of 16.
        const int v = e[i] + carry;
        carry = (v + 8) >> 4;
        e[i] = static_cast<std::int8_t>(v - (carry * 16));
    }
    e[63] = static_cast<std::int8_t>(e[63] + carry);
    return e;
}

// d·P from the table 1·P … 8·P, reading every entry whatever d is.
template <typename Entry>
Entry ct_lookup(const Entry* table, std::int8_t d, const Entry& none) noexcept {
    // For d = -3 the magnitude is 3, so table[2] replaces r and its negation is chosen at the end.
    // For d = 0 no k matches and r stays none, which must therefore be the identity in the form of
    // Entry.
    const edwards::DigitSplit digit = edwards::split_digit(d);
    Entry r = none;
    for (std::uint32_t k = 1; k <= 8; ++k) {
        r = edwards::select(r, table[k - 1], edwards::ct_equal(digit.magnitude, k));
    }
    return edwards::select(r, edwards::negate(r), digit.negative);
}

// The point (0, 1) in cached form: Y+X and Y-X are both 1, and 2d·T is 0.
constexpr Cached CACHED_IDENTITY{edwards::FE_ONE, edwards::FE_ONE, edwards::FE_ONE, edwards::FE_ZERO};

// (j+1)·256^i·G for i < 32, j < 8: with the radix-16 digits e of s,
// s·G = Σ_i e_(2i)·256^i·G + 16·Σ_i e_(2i+1)·256^i·G, so one table pass of
// 32 lookups, four doublings and another pass.
struct BaseTable {
    std::array<Affine, 32 * 8> entries{};

    BaseTable() noexcept {
        std::vector<Extended> points(32 * 8);
        Extended row = PointAccess::get(Point::generator());
        for (std::size_t i = 0; i < 32; ++i) {
            // Row i starts at 256^i·G; adding that start seven times gives the multiples 2 to 8,
            // and eight doublings lead to the next row.
            const Cached step = edwards::to_cached(row);
            points[8 * i] = row;
            for (std::size_t j = 1; j < 8; ++j) points[8 * i + j] = points[8 * i + j - 1] + step;
            row = edwards::doubled_n(row, 8);
        }
        // Converting all 256 points together costs one inversion, and mul_base then gets the
        // cheaper affine additions.
        edwards::to_affine(points, entries);
    }
};

const BaseTable& base_table() noexcept {
    // A function-local static is built once even if several threads arrive together; later calls
    // only return it.
    static const BaseTable table;
    return table;
}

const rangeproof::msm::FixedBases& base_wnaf_table() {
    // A second table of the same generator, in the form rangeproof::msm reads; only the
    // variable-time path uses it.
    static const rangeproof::msm::FixedBases table(std::span<const Point>(&Point::generator(), 1));
    return table;
}

Extended mul_portable(const Extended& p, const std::array<std::int8_t, 64>& digits) noexcept {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init) all eight multiples are written before a lookup.
    std::array<Cached, 8> table;
    Extended multiple = p;
    const Cached once = edwards::to_cached(p);
    table[0] = once;
    for (std::size_t k = 1; k < 8; ++k) {
        // After round k, multiple is (k+1)·P, so table[k] matches the d - 1 indexing of ct_lookup.
        multiple = multiple + once;
        table[k] = edwards::to_cached(multiple);
    }
    Extended acc = edwards::EXTENDED_IDENTITY;
    for (std::size_t i = 64; i-- > 0;) {
        // Works down from the top digit, multiplying by 16 before each addition: the digits 1, 2
        // give P, then 16P + 2P = 18P. The first round skips the doublings because acc is still
        // the identity. A zero digit adds the identity rather than skipping the addition, which
        // would show in the timing.
        if (i != 63) acc = edwards::doubled_n(acc, 4);
        acc = acc + ct_lookup(table.data(), digits[i], CACHED_IDENTITY);
    }
    wipe(&multiple, sizeof multiple);
    wipe(table.data(), sizeof table);
    return acc;
}

Extended mul_vector(const Extended& p, const std::array<std::int8_t, 64>& digits) noexcept {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init) `multiples` writes all eight entries.
    alignas(32) std::array<edwards::ifma::Entry, 8> table;
    // The same digits and the same eight multiples as in mul_portable, but in the entry format of
    // the vector code; the digit span has length one because there is a single term.
    edwards::ifma::multiples(p, table.data(), table.size());
    const Extended r = edwards::ifma::sum_radix16(std::span(&digits, 1), table.data());
    wipe(table.data(), sizeof table);
    return r;
}

}  // namespace

namespace edwards {

Extended from_point(const Point& p) noexcept { return PointAccess::get(p); }
Point to_point(const Extended& p) noexcept { return PointAccess::make(p); }

}  // namespace edwards

// The order l in little-endian bytes, and so the smallest value that from_canonical turns away.
const Bytes32 GROUP_ORDER_BYTES = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                   0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// ---- Scalar ----------------------------------------------------------------

Scalar Scalar::one() noexcept { return from_u64(1); }

Scalar Scalar::from_u64(std::uint64_t v) noexcept {
    Scalar s;
    // Any 64-bit value is far below l, so the bytes are already reduced.
    for (std::size_t i = 0; i < 8; ++i) s.bytes_[i] = static_cast<std::uint8_t>(v >> (8 * i));
    return s;
}

std::optional<Scalar> Scalar::from_canonical(std::span<const std::uint8_t, 32> bytes) noexcept {
    // Larger values are refused, not reduced, so a scalar has exactly one accepted encoding and
    // bytes_ stays below l, as the limb arithmetic expects.
    if (!edwards::sc_is_canonical(bytes)) return std::nullopt;
    Scalar s;
    std::memcpy(s.bytes_.data(), bytes.data(), 32);
    return s;
}

Scalar Scalar::reduce_wide(std::span<const std::uint8_t, 64> bytes) noexcept {
    Scalar s;
    edwards::Sc r = edwards::sc_from_wide(bytes);
    s.bytes_ = edwards::sc_to_bytes(r);
    // The limbs are a second copy of what may be a secret scalar, so they are cleared once the
    // bytes are written.
    wipe(&r, sizeof r);
    return s;
}

Scalar Scalar::random() noexcept {
    (void)sodium_ready();
    // Reducing 512 random bits modulo a 253-bit order leaves a negligible bias, whereas 256 bits
    // would visibly favour some values.
    Secret<std::array<std::uint8_t, 64>> wide;
    randombytes_buf(wide.get().data(), wide.get().size());
    return reduce_wide(wide.get());
}

bool Scalar::is_zero() const noexcept {
    std::uint8_t acc = 0;
    // Reads all the bytes with no early exit. As scalars are reduced, zero has only this one form.
    for (const std::uint8_t b : bytes_) acc = static_cast<std::uint8_t>(acc | b);
    return acc == 0;
}

Scalar Scalar::operator+(const Scalar& o) const noexcept {
    Scalar r;
    r.bytes_ = edwards::sc_to_bytes(edwards::sc_add(sc(*this), sc(o)));
    return r;
}

Scalar Scalar::operator-(const Scalar& o) const noexcept {
    Scalar r;
    r.bytes_ = edwards::sc_to_bytes(edwards::sc_sub(sc(*this), sc(o)));
    return r;
}

Scalar Scalar::operator*(const Scalar& o) const noexcept {
    Scalar r;
    r.bytes_ = edwards::sc_to_bytes(edwards::sc_mul(sc(*this), sc(o)));
    return r;
}

// Zero minus s borrows, so sub_raw adds l and the result is l - s; zero itself stays zero and not
// l.
Scalar Scalar::operator-() const noexcept { return Scalar() - *this; }

std::optional<Scalar> Scalar::invert() const noexcept {
    // sc_invert would return zero for zero, which is no inverse, so that case is reported
    // separately.
    if (is_zero()) return std::nullopt;
    Scalar r;
    r.bytes_ = edwards::sc_to_bytes(edwards::sc_invert(sc(*this)));
    return r;
}

// ---- Point -----------------------------------------------------------------

Point::Point() noexcept { std::memcpy(repr_, &edwards::EXTENDED_IDENTITY, sizeof repr_); }

const Point& Point::generator() noexcept {
    static const Point g = [] {
        static constexpr Bytes32 ENCODED = {0xe2, 0xf2, 0xae, 0x0a, 0x6a, 0xbc, 0x4e, 0x71, 0xa8, 0x84, 0xa9,
                                            0x61, 0xc5, 0x00, 0x51, 0x5f, 0x58, 0xe3, 0x0b, 0x6a, 0xa5, 0x82,
                                            0xdd, 0x8d, 0xb6, 0xa6, 0x59, 0x45, 0xe0, 0x8d, 0x2d, 0x76};
        // Runs while g is being initialised, so nothing that decode calls may use generator():
        // re-entering the initialisation is undefined behaviour.
        return *decode(ENCODED);
    }();
    return g;
}

std::optional<Point> Point::decode(std::span<const std::uint8_t, 32> bytes) noexcept {
    const std::optional<Extended> p = edwards::ristretto_decode(bytes);
    if (!p) return std::nullopt;
    return PointAccess::make(*p);
}

std::optional<Point> Point::decode_sum(std::span<const std::uint8_t* const> encodings) {
    constexpr std::size_t CHUNK = 64;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init) only the entries decoded for this chunk are read.
    std::array<Extended, CHUNK> decoded;
    Extended total = edwards::EXTENDED_IDENTITY;
    for (std::size_t at = 0; at < encodings.size(); at += CHUNK) {
        // 150 encodings are taken as 64, 64 and 22, which bounds the stack buffer. 64 is a
        // multiple of four, so only the last part can leave entries for the one-at-a-time loop of
        // the decoder. An empty list gives the identity.
        const auto part = encodings.subspan(at, std::min(CHUNK, encodings.size() - at));
        if (!edwards::ristretto_decode_each(part, decoded.data())) return std::nullopt;
        for (std::size_t i = 0; i < part.size(); ++i) total = total + decoded[i];
    }
    return PointAccess::make(total);
}

Point Point::from_uniform_bytes(std::span<const std::uint8_t, 64> bytes) noexcept {
    return PointAccess::make(edwards::ristretto_from_uniform(bytes));
}

Point Point::mul_base(const Scalar& s) noexcept {
    std::array<std::int8_t, 64> digits = radix16(s);
    const BaseTable& table = base_table();
    Extended acc = edwards::EXTENDED_IDENTITY;
    // Odd digits go first, each with row i/2, and the four doublings below supply their missing
    // factor 16. Digit 3 uses row 1, which is 256·G, and ends with weight 16·256 = 16^3; digit 2
    // uses the same row after the doublings. The whole product thus takes 64 additions and 4
    // doublings.
    for (std::size_t i = 1; i < 64; i += 2) {
        acc = acc + ct_lookup(&table.entries[8 * (i / 2)], digits[i], edwards::AFFINE_IDENTITY);
    }
    acc = edwards::doubled_n(acc, 4);
    for (std::size_t i = 0; i < 64; i += 2) {
        acc = acc + ct_lookup(&table.entries[8 * (i / 2)], digits[i], edwards::AFFINE_IDENTITY);
    }
    // The digits spell out the scalar, so they are cleared like the scalar itself would be.
    wipe(digits.data(), digits.size());
    return PointAccess::make(acc);
}

Point Point::mul_base_add_vartime(const Scalar& a, const Scalar& b, const Point& q) noexcept {
    const Extended points[1] = {PointAccess::get(q)};
    return PointAccess::make(rangeproof::msm::vartime(std::span(&a, 1), base_wnaf_table(), std::span(&b, 1), points));
}

Point Point::mul_add_vartime(const Scalar& a, const Point& base, const Scalar& b, const Point& p) noexcept {
    // Uses the precomputed table when it fits. The comparison is by class, so base may be another
    // representative of G; the result is then the same group element, perhaps with other
    // coordinates.
    if (base == generator()) return mul_base_add_vartime(a, b, p);
    const Scalar scalars[2] = {a, b};
    const Extended points[2] = {PointAccess::get(base), PointAccess::get(p)};
    return PointAccess::make(rangeproof::msm::vartime(scalars, points));
}

Point Point::multiscalar_vartime(std::span<const Scalar> scalars, std::span<const Point> points) {
    std::vector<Extended> ext;
    ext.reserve(points.size());
    // Keeps the order of the input, since scalar i belongs to point i.
    for (const Point& p : points) ext.push_back(PointAccess::get(p));
    return PointAccess::make(rangeproof::msm::vartime(scalars, ext));
}

Point Point::mul_vartime(const Scalar& s) const noexcept {
    const Extended points[1] = {PointAccess::get(*this)};
    return PointAccess::make(rangeproof::msm::vartime(std::span(&s, 1), points));
}

Bytes32 Point::encode() const noexcept { return edwards::ristretto_encode(PointAccess::get(*this)); }

bool Point::is_identity() const noexcept { return edwards::ristretto_is_identity(PointAccess::get(*this)); }

Point Point::operator+(const Point& o) const noexcept {
    return PointAccess::make(PointAccess::get(*this) + PointAccess::get(o));
}

Point Point::operator-(const Point& o) const noexcept {
    // Subtraction is defined only for cached or affine right-hand sides, hence the explicit
    // conversion.
    return PointAccess::make(PointAccess::get(*this) - edwards::to_cached(PointAccess::get(o)));
}

Point Point::operator-() const noexcept { return PointAccess::make(edwards::negate(PointAccess::get(*this))); }

// The sum is complete before it is assigned, so p += p doubles p correctly.
Point& Point::operator+=(const Point& o) noexcept { return *this = *this + o; }

Point& Point::operator-=(const Point& o) noexcept { return *this = *this - o; }

Point Point::operator*(const Scalar& s) const noexcept {
    std::array<std::int8_t, 64> digits = radix16(s);
    const Extended p = PointAccess::get(*this);
    // Both branches take the same digits; any arithmetic other than ifma falls back to the
    // portable loop.
    const Extended r = rangeproof::msm::best_arithmetic() == rangeproof::msm::Arithmetic::ifma
                           ? mul_vector(p, digits)
                           : mul_portable(p, digits);
    wipe(digits.data(), digits.size());
    return PointAccess::make(r);
}

Point Point::doubled() const noexcept { return PointAccess::make(edwards::doubled(PointAccess::get(*this))); }

bool operator==(const Point& a, const Point& b) noexcept {
    // Compares classes, not stored bytes: equal elements usually differ in Z and may be different
    // representatives.
    return edwards::ristretto_equal(PointAccess::get(a), PointAccess::get(b));
}

}  // namespace crypto
