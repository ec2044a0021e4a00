#include "crypto/commit.h"

#include "crypto/generators.h"

#include <new>
#include <vector>

namespace crypto {

namespace {

template <class T, class Bytes>
std::optional<Point> sum_encodings(std::span<const T> items, Bytes bytes_of) noexcept {
    std::vector<const std::uint8_t*> encodings;
    try {
        encodings.reserve(items.size());
    } catch (const std::bad_alloc&) {
        // Without room for the list, decode one at a time.
        Point total;
        for (const T& item : items) {
            const std::optional<Point> p = Point::decode(bytes_of(item));
            if (!p) return std::nullopt;
            total += *p;
        }
        return total;
    }
    for (const T& item : items) encodings.push_back(bytes_of(item).data());
    return Point::decode_sum(encodings);
}

}  // namespace

Commitment Commitment::create(std::uint64_t value, const Scalar& blind) noexcept {
    // The blind is secret, so it goes through the constant-time product; the
    // value is public and the base table is constant time anyway.
    const Point p = Point::mul_base(Scalar::from_u64(value)) + H() * blind;
    return Commitment{p.encode()};
}

std::optional<Point> Commitment::sum(std::span<const Commitment> commitments) noexcept {
    return sum_encodings(commitments, [](const Commitment& c) -> const Bytes32& { return c.bytes; });
}

std::optional<Point> Commitment::sum(std::span<const Bytes32> encodings) noexcept {
    return sum_encodings(encodings, [](const Bytes32& b) -> const Bytes32& { return b; });
}

std::string Commitment::to_hex() const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(64, '0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    return out;
}

namespace commit {

Point commit_public_value(std::uint64_t value) noexcept { return Point::mul_base(Scalar::from_u64(value)); }

}  // namespace commit
}  // namespace crypto
