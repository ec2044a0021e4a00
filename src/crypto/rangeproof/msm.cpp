#include "crypto/rangeproof/msm.h"

#include <array>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "crypto/secret.h"

namespace crypto::rangeproof::msm {

// Tables are read and blended as raw bytes in the constant-time paths.
static_assert(std::is_trivially_copyable_v<Point>);

namespace {

using Digits = std::array<std::int16_t, 256>;
static_assert(FIXED_WIDTH <= 15 && DYNAMIC_WIDTH <= 15, "wNAF digits are 16-bit");

std::array<std::uint64_t, 5> words_of(const Scalar& s) noexcept {
    std::array<std::uint64_t, 5> w{};
    const Bytes32& b = s.bytes();
    for (std::size_t i = 0; i < 32; ++i) w[i / 8] |= std::uint64_t{b[i]} << (8 * (i % 8));
    return w;
}

// Width-w non-adjacent form: every digit is odd with |d| < 2^(w-1), and any
// two non-zero digits are at least w positions apart. A reduced scalar
// (below 2^253) never carries past position 255.
void wnaf(const Scalar& s, unsigned w, Digits& naf) noexcept {
    naf.fill(0);
    const auto x = words_of(s);
    const std::uint64_t width = std::uint64_t{1} << w;
    const std::uint64_t mask = width - 1;
    std::uint64_t carry = 0;
    std::size_t pos = 0;
    while (pos < 256) {
        const std::size_t idx = pos / 64;
        const std::size_t bit = pos % 64;
        const std::uint64_t buf =
            bit < 64 - w ? x[idx] >> bit : (x[idx] >> bit) | (x[idx + 1] << (64 - bit));
        const std::uint64_t window = carry + (buf & mask);
        if ((window & 1) == 0) {
            ++pos;
            continue;
        }
        if (window < width / 2) {
            carry = 0;
            naf[pos] = static_cast<std::int16_t>(window);
        } else {
            carry = 1;
            naf[pos] = static_cast<std::int16_t>(static_cast<std::int64_t>(window) - static_cast<std::int64_t>(width));
        }
        pos += w;
    }
}

// Signed radix 16: 64 digits in [-8, 8] with Σ dᵢ·16^i = s.
std::array<std::int8_t, 64> radix16(const Scalar& s) noexcept {
    std::array<std::int8_t, 64> e{};
    const Bytes32& b = s.bytes();
    for (std::size_t i = 0; i < 32; ++i) {
        e[2 * i] = static_cast<std::int8_t>(b[i] & 15);
        e[2 * i + 1] = static_cast<std::int8_t>(b[i] >> 4);
    }
    int carry = 0;
    for (std::size_t i = 0; i < 63; ++i) {
        const int v = e[i] + carry;
        carry = (v + 8) >> 4;
        e[i] = static_cast<std::int8_t>(v - (carry << 4));
    }
    e[63] = static_cast<std::int8_t>(e[63] + carry);
    return e;
}

struct Entry {
    const Point* table;  // odd multiples: table[k] = (2k+1)·P
    std::int16_t digit;
};

constexpr std::size_t PREFETCH_AHEAD = 6;

void prefetch(const Entry& e) noexcept {
    const auto* p = reinterpret_cast<const char*>(&e.table[(e.digit > 0 ? e.digit : -e.digit) >> 1]);
    for (std::size_t line = 0; line < sizeof(Point); line += 64) __builtin_prefetch(p + line);
}

// Straus: one shared doubling chain, and at each position the table entries
// of every term whose digit there is non-zero, gathered position by position
// so the main loop walks one array.
class Straus {
public:
    explicit Straus(std::size_t max_terms) {
        digits_.reserve(max_terms);
        tables_.reserve(max_terms);
    }

    void add(const Scalar& s, const Point* odd_multiples, unsigned width) {
        if (s.is_zero()) return;
        digits_.emplace_back();
        wnaf(s, width, digits_.back());
        tables_.push_back(odd_multiples);
    }

    Point run() const {
        std::array<std::uint32_t, 257> start{};
        for (const Digits& d : digits_) {
            for (std::size_t pos = 0; pos < 256; ++pos) start[pos + 1] += d[pos] != 0 ? 1u : 0u;
        }
        for (std::size_t i = 1; i < start.size(); ++i) start[i] += start[i - 1];
        std::vector<Entry> by_pos(start[256]);
        {
            std::array<std::uint32_t, 257> fill = start;
            for (std::size_t t = 0; t < digits_.size(); ++t) {
                for (std::size_t pos = 0; pos < 256; ++pos) {
                    if (digits_[t][pos] != 0) by_pos[fill[pos]++] = {tables_[t], digits_[t][pos]};
                }
            }
        }
        Point acc;
        bool started = false;
        for (std::size_t pos = 256; pos-- > 0;) {
            if (started) acc = acc.doubled();
            for (std::uint32_t k = start[pos]; k < start[pos + 1]; ++k) {
                // The fixed tables are far larger than the caches, so fetch
                // the entries a few additions ahead.
                if (k + PREFETCH_AHEAD < by_pos.size()) prefetch(by_pos[k + PREFETCH_AHEAD]);
                const Entry& e = by_pos[k];
                if (e.digit > 0) {
                    acc += e.table[e.digit >> 1];
                } else {
                    acc -= e.table[(-e.digit) >> 1];
                }
                started = true;
            }
        }
        return acc;
    }

private:
    std::vector<Digits> digits_;
    std::vector<const Point*> tables_;
};

constexpr std::size_t DYNAMIC_ODD = std::size_t{1} << (DYNAMIC_WIDTH - 2);

void odd_multiples_into(const Point& p, Point* out, std::size_t count) noexcept {
    out[0] = p;
    const Point twice = p.doubled();
    for (std::size_t k = 1; k < count; ++k) out[k] = out[k - 1] + twice;
}

std::uint8_t ct_mask_eq(std::uint8_t a, std::uint8_t b) noexcept {
    // 0xFF when equal, 0 otherwise, without comparing in a branch.
    const std::uint32_t x = static_cast<std::uint32_t>(a ^ b);
    return static_cast<std::uint8_t>(((x - 1) >> 8) & 0xFF);
}

void blend(unsigned char* acc, const unsigned char* candidate, std::uint8_t mask) noexcept {
    for (std::size_t i = 0; i < sizeof(Point); ++i) {
        acc[i] = static_cast<unsigned char>(acc[i] ^ ((acc[i] ^ candidate[i]) & mask));
    }
}

// d·P from the table 1·P … 8·P, reading every entry whatever d is.
Point ct_lookup(const Point* small, std::int8_t d) noexcept {
    const auto u = static_cast<std::uint8_t>(d);
    const auto negative = static_cast<std::uint8_t>(u >> 7);
    const auto magnitude = static_cast<std::uint8_t>((u ^ static_cast<std::uint8_t>(-negative)) + negative);
    alignas(32) unsigned char bytes[sizeof(Point)];
    const Point id;
    std::memcpy(bytes, &id, sizeof(Point));
    for (std::uint8_t k = 1; k <= 8; ++k) {
        blend(bytes, reinterpret_cast<const unsigned char*>(&small[k - 1]), ct_mask_eq(magnitude, k));
    }
    Point p;
    std::memcpy(&p, bytes, sizeof(Point));
    return select(p, -p, negative != 0);
}

}  // namespace

FixedBases::FixedBases(std::span<const Point> points)
    : count_(points.size()), odd_(points.size() * ODD_COUNT), small_(points.size() * 8) {
    for (std::size_t i = 0; i < points.size(); ++i) {
        odd_multiples_into(points[i], &odd_[i * ODD_COUNT], ODD_COUNT);
        Point* small = &small_[i * 8];
        small[0] = points[i];
        for (std::size_t k = 1; k < 8; ++k) small[k] = small[k - 1] + points[i];
    }
}

Point vartime(std::span<const Scalar> scalars, std::span<const Point> points) {
    static const FixedBases none{std::span<const Point>{}};
    return vartime({}, none, scalars, points);
}

Point vartime(std::span<const Scalar> fixed_scalars, const FixedBases& fixed, std::span<const Scalar> scalars,
              std::span<const Point> points) {
    assert(fixed_scalars.size() <= fixed.size());
    assert(scalars.size() == points.size());
    Straus straus(fixed_scalars.size() + scalars.size());
    for (std::size_t i = 0; i < fixed_scalars.size(); ++i) {
        straus.add(fixed_scalars[i], fixed.odd_multiples(i), FIXED_WIDTH);
    }
    std::vector<Point> tables(points.size() * DYNAMIC_ODD);
    for (std::size_t j = 0; j < points.size(); ++j) {
        if (scalars[j].is_zero()) continue;
        odd_multiples_into(points[j], &tables[j * DYNAMIC_ODD], DYNAMIC_ODD);
        straus.add(scalars[j], &tables[j * DYNAMIC_ODD], DYNAMIC_WIDTH);
    }
    return straus.run();
}

Point consttime(std::span<const Scalar> scalars, const FixedBases& fixed, std::size_t first) {
    assert(first + scalars.size() <= fixed.size());
    std::vector<std::array<std::int8_t, 64>> digits(scalars.size());
    for (std::size_t j = 0; j < scalars.size(); ++j) digits[j] = radix16(scalars[j]);
    Point acc;
    for (std::size_t i = 64; i-- > 0;) {
        if (i != 63) acc = acc.doubled().doubled().doubled().doubled();
        for (std::size_t j = 0; j < scalars.size(); ++j) acc += ct_lookup(fixed.small_multiples(first + j), digits[j][i]);
    }
    wipe(digits.data(), digits.size() * sizeof(digits[0]));
    return acc;
}

Point select(const Point& a, const Point& b, bool choose_b) noexcept {
    alignas(32) unsigned char bytes[sizeof(Point)];
    std::memcpy(bytes, &a, sizeof(Point));
    const auto mask = static_cast<std::uint8_t>(-static_cast<std::uint8_t>(choose_b));
    blend(bytes, reinterpret_cast<const unsigned char*>(&b), mask);
    Point out;
    std::memcpy(&out, bytes, sizeof(Point));
    return out;
}

}  // namespace crypto::rangeproof::msm
