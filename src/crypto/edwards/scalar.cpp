/*
 * Does arithmetic modulo l on five 52-bit limbs. Callers hold plain values; the factor R of
 * Montgomery form appears only inside sc_from_wide, sc_mul and sc_invert, and each cancels it
 * before returning. Products go through mul_wide, which leaves carries pending in nine columns,
 * and then montgomery_reduce, which divides by R and settles them. sub_raw is the common last step
 * that brings sums, differences and reductions back below l, so its input range limits what the
 * others may pass.
 */
#include "crypto/edwards/scalar.h"

#include <bit>
#include <cstring>

#include "types/le_bytes.h"

namespace crypto::edwards {

namespace {

__extension__ typedef unsigned __int128 u128;

constexpr std::uint64_t MASK52 = (std::uint64_t{1} << 52) - 1;
// Limb 3 is zero, which is why montgomery_reduce has no l.v[3] products; another modulus would
// need them.
constexpr Sc L{{0x2631a5cf5d3ed, 0xdea2f79cd6581, 0x14def9, 0x0, 0x100000000000}};
// -1/l modulo 2^52.
constexpr std::uint64_t L_FACTOR = 0x51da312547e1b;
// R = 2^260 mod l and R^2 mod l.
constexpr Sc R{{0xf48bd6721e6ed, 0x3bab5ac67e45a, 0xfffffeb35e51b, 0xfffffffffffff, 0xfffffffffff}};
constexpr Sc RR{{0x9d265e952d13b, 0xd63c715bea69f, 0x5be65cb687604, 0x3dceec73d217f, 0x9411b7c309a}};

// Widening one operand first keeps the full 104-bit product of two limbs, which 64 bits would cut
// off.
inline u128 m(std::uint64_t a, std::uint64_t b) noexcept { return static_cast<u128>(a) * b; }

std::uint64_t word(std::span<const std::uint8_t> bytes, std::size_t i) noexcept {
    return types::from_le_bytes<std::uint64_t>(bytes.data() + 8 * i);
}

std::array<std::uint8_t, 32> bytes_of(const std::uint64_t (&w)[4]) noexcept {
    std::array<std::uint8_t, 32> out{};
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out.data(), w, 32);
    } else {
        for (std::size_t i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(w[i / 8] >> (8 * (i % 8)));
    }
    return out;
}

// a - b, plus l when that went below zero; inputs below 2^260 whose
// difference lies in (-l, l).
Sc sub_raw(const Sc& a, const Sc& b) noexcept {
    Sc d{};
    std::uint64_t borrow = 0;
    for (int i = 0; i < 5; ++i) {
        // Limbs are below 2^52, so bit 63 of the wrapped difference is set exactly when this limb
        // went negative. For 0 - 1 every limb becomes 2^52 - 1 and the last borrow is set; adding
        // l then gives l - 1, as the carry out of the top limb is dropped.
        borrow = a.v[i] - (b.v[i] + (borrow >> 63));
        d.v[i] = borrow & MASK52;
    }
    const std::uint64_t add_l = 0 - (borrow >> 63);
    std::uint64_t carry = 0;
    for (int i = 0; i < 5; ++i) {
        carry = (carry >> 52) + d.v[i] + (L.v[i] & add_l);
        d.v[i] = carry & MASK52;
    }
    return d;
}

struct Wide {
    u128 z[9];
};

Wide mul_wide(const Sc& a, const Sc& b) noexcept {
    Wide w{};
    for (int i = 0; i < 5; ++i) {
        // The middle column gathers five products below 2^104 each, so no column comes near 128
        // bits and carrying can wait.
        for (int j = 0; j < 5; ++j) w.z[i + j] += m(a.v[i], b.v[j]);
    }
    return w;
}

// w / R modulo l, for w below l·R; the result is reduced.
Sc montgomery_reduce(const Wide& w) noexcept {
    // Each step adds the multiple of l that clears the lowest limb.
    auto step = [](u128 sum, std::uint64_t& n) noexcept {
        // n is chosen so that sum + n·l is zero modulo 2^52, and the shift then loses nothing. In
        // decimal with modulus 7 the factor is 7: for 4, n is 8, and 4 + 8·7 = 60 shifts to 6,
        // which is 4/10 modulo 7.
        n = (static_cast<std::uint64_t>(sum) * L_FACTOR) & MASK52;
        return (sum + m(n, L.v[0])) >> 52;
    };
    auto keep = [](u128 sum, std::uint64_t& r) noexcept {
        r = static_cast<std::uint64_t>(sum) & MASK52;
        return sum >> 52;
    };
    const Sc& l = L;
    std::uint64_t n0, n1, n2, n3, n4;
    u128 c = step(w.z[0], n0);
    c = step(c + w.z[1] + m(n0, l.v[1]), n1);
    c = step(c + w.z[2] + m(n0, l.v[2]) + m(n1, l.v[1]), n2);
    c = step(c + w.z[3] + m(n1, l.v[2]) + m(n2, l.v[1]), n3);
    c = step(c + w.z[4] + m(n0, l.v[4]) + m(n2, l.v[2]) + m(n3, l.v[1]), n4);
    Sc r{};
    // The five low columns are now cleared, so the columns from here on are the limbs of the
    // quotient by R.
    c = keep(c + w.z[5] + m(n1, l.v[4]) + m(n3, l.v[2]) + m(n4, l.v[1]), r.v[0]);
    c = keep(c + w.z[6] + m(n2, l.v[4]) + m(n4, l.v[2]), r.v[1]);
    c = keep(c + w.z[7] + m(n3, l.v[4]), r.v[2]);
    c = keep(c + w.z[8] + m(n4, l.v[4]), r.v[3]);
    r.v[4] = static_cast<std::uint64_t>(c);
    // The value is below 2l here.
    return sub_raw(r, L);
}

Sc montgomery_mul(const Sc& a, const Sc& b) noexcept { return montgomery_reduce(mul_wide(a, b)); }

}  // namespace

Sc sc_from_bytes(std::span<const std::uint8_t, 32> bytes) noexcept {
    const std::uint64_t w0 = word(bytes, 0), w1 = word(bytes, 1), w2 = word(bytes, 2), w3 = word(bytes, 3);
    // Regroups 64-bit words into 52-bit limbs: limb 1 takes the top 12 bits of w0 and the low 40
    // of w1. Nothing is reduced here.
    return Sc{{w0 & MASK52, ((w0 >> 52) | (w1 << 12)) & MASK52, ((w1 >> 40) | (w2 << 24)) & MASK52,
               ((w2 >> 28) | (w3 << 36)) & MASK52, w3 >> 16}};
}

std::array<std::uint8_t, 32> sc_to_bytes(const Sc& a) noexcept {
    const std::uint64_t w[4] = {a.v[0] | (a.v[1] << 52), (a.v[1] >> 12) | (a.v[2] << 40),
                                (a.v[2] >> 24) | (a.v[3] << 28), (a.v[3] >> 36) | (a.v[4] << 16)};
    return bytes_of(w);
}

Sc sc_from_wide(std::span<const std::uint8_t, 64> bytes) noexcept {
    std::uint64_t w[8];
    for (std::size_t i = 0; i < 8; ++i) w[i] = word(bytes, i);
    // lo takes the low 260 bits, the last four from w[4], and hi the other 252. Both are below R,
    // so their products with the reduced constants stay below l·R, as montgomery_reduce requires.
    const Sc lo{{w[0] & MASK52, ((w[0] >> 52) | (w[1] << 12)) & MASK52, ((w[1] >> 40) | (w[2] << 24)) & MASK52,
                 ((w[2] >> 28) | (w[3] << 36)) & MASK52, ((w[3] >> 16) | (w[4] << 48)) & MASK52}};
    const Sc hi{{(w[4] >> 4) & MASK52, ((w[4] >> 56) | (w[5] << 8)) & MASK52, ((w[5] >> 44) | (w[6] << 20)) & MASK52,
                 ((w[6] >> 32) | (w[7] << 32)) & MASK52, w[7] >> 20}};
    // lo + hi·2^260 = lo·R/R + hi·R²/R.
    return sc_add(montgomery_mul(lo, R), montgomery_mul(hi, RR));
}

Sc sc_add(const Sc& a, const Sc& b) noexcept {
    Sc s{};
    std::uint64_t carry = 0;
    for (int i = 0; i < 5; ++i) {
        carry = a.v[i] + b.v[i] + (carry >> 52);
        s.v[i] = carry & MASK52;
    }
    // Two reduced inputs sum to less than 2l, so one subtraction is enough; a sum of exactly l
    // becomes zero.
    return sub_raw(s, L);
}

Sc sc_sub(const Sc& a, const Sc& b) noexcept { return sub_raw(a, b); }

Sc sc_mul(const Sc& a, const Sc& b) noexcept {
    // (a·b/R)·R²/R = a·b.
    return montgomery_mul(montgomery_mul(a, b), RR);
}

Sc sc_invert(const Sc& a) noexcept {
    // l - 2, most significant bit first; the exponent is public, so the
    // square-and-multiply walk over its bits is the same for every input.
    static constexpr std::array<std::uint8_t, 32> EXPONENT = {
        0xeb, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
    const Sc base = montgomery_mul(a, RR);  // a·R
    Sc acc = R;                             // 1·R
    // Starts at bit 252, the top set bit of the exponent. After each round acc is a^e·R, where e
    // is the part of the exponent read so far.
    for (std::size_t bit = 253; bit-- > 0;) {
        acc = montgomery_mul(acc, acc);
        if ((EXPONENT[bit / 8] >> (bit % 8)) & 1) acc = montgomery_mul(acc, base);
    }
    // Multiplying by plain 1 and reducing divides by R, which takes the result out of Montgomery
    // form.
    return montgomery_reduce(mul_wide(acc, Sc{{1, 0, 0, 0, 0}}));
}

bool sc_is_canonical(std::span<const std::uint8_t, 32> bytes) noexcept {
    static constexpr std::uint64_t L_WORDS[4] = {0x5812631a5cf5d3ed, 0x14def9dea2f79cd6, 0, 0x1000000000000000};
    // The borrow out of bytes - l is set exactly when bytes < l.
    std::uint64_t borrow = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        // A negative difference wraps, which sets bit 64. For l itself no word leaves a borrow and
        // the answer is false; for l - 1 the lowest word borrows and it runs through to the top.
        const u128 d = static_cast<u128>(word(bytes, i)) - L_WORDS[i] - borrow;
        borrow = static_cast<std::uint64_t>(d >> 64) & 1;
    }
    return borrow != 0;
}

}  // namespace crypto::edwards
