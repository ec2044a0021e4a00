/*
 * Computes sums of scalars times points in two ways. The variable-time sums recode scalars into
 * sparse odd digits and group them by bit position, so that fixed and dynamic terms share one
 * chain of doublings. The constant-time sum gives each scalar 64 radix-16 digits and looks each
 * one up by reading a whole small table. FixedBases precomputes the tables for both ways, and the
 * arithmetic it settled on when built decides which code path a sum takes.
 */
#include "crypto/rangeproof/msm.h"

#include <array>
#include <cassert>
#include <cstdint>

#include "crypto/edwards/ristretto.h"
#include "crypto/secret.h"
#include "types/le_bytes.h"

namespace crypto::rangeproof::msm {

namespace {

using edwards::Affine;
using edwards::Cached;

static_assert(FIXED_WIDTH <= 15 && DYNAMIC_WIDTH <= 15, "wNAF digits are 16-bit");

// The scalar as four 64-bit words, and a zero word so windows may read past
// the top.
std::array<std::uint64_t, 5> words_of(const Scalar& s) noexcept {
    std::array<std::uint64_t, 5> w{};
    for (std::size_t k = 0; k < 4; ++k) w[k] = types::from_le_bytes<std::uint64_t>(s.bytes().data() + 8 * k);
    return w;
}

// Width-w non-adjacent form: every digit is odd with |d| < 2^(w-1), and any
// two non-zero digits are at least w positions apart. A reduced scalar
// (below 2^253) never carries past position 255. Calls emit(pos, digit) for
// each non-zero digit, lowest position first.
template <typename Emit>
void wnaf(const Scalar& s, unsigned w, Emit&& emit) noexcept {
    const auto x = words_of(s);
    const std::uint64_t width = std::uint64_t{1} << w;
    const std::uint64_t mask = width - 1;
    std::uint64_t carry = 0;
    std::size_t pos = 0;
    while (pos < 256) {
        const std::size_t idx = pos / 64;
        const std::size_t bit = pos % 64;
        // A shift by 64 is undefined, so an aligned position reads its word directly. Otherwise
        // the upper bits come from the next word, which for the last scalar word is the zero word.
        const std::uint64_t buf = bit == 0 ? x[idx] : (x[idx] >> bit) | (x[idx + 1] << (64 - bit));
        // With a carry and w one bits the window is 2^w, which is even, so it takes the skip below
        // and the carry survives.
        const std::uint64_t window = carry + (buf & mask);
        if ((window & 1) == 0) {
            // A run of zeros (no carry) or of ones (carry, which moves
            // through them) gives zero digits: skip it whole.
            const std::uint64_t run = carry != 0 ? ~buf : buf;
            // When all 64 bits continue the run, the count of trailing zeros would be undefined,
            // so the step is 64. Otherwise the lowest bit of run is 0 here, so pos moves by at
            // least one.
            pos += run == 0 ? 64 : static_cast<std::size_t>(__builtin_ctzll(run));
            continue;
        }
        if (window < width / 2) {
            carry = 0;
            emit(pos, static_cast<std::int16_t>(window));
        } else {
            carry = 1;
            // The upper half of the range becomes negative and borrows from the next window. At
            // width 5 a window of 19 emits −13 and carries 1, which is worth 32 at this position:
            // −13 + 32 = 19.
            emit(pos, static_cast<std::int16_t>(static_cast<std::int64_t>(window) - static_cast<std::int64_t>(width)));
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
        // Moves v into [−8, 7]: 7 stays 7, 8 becomes −8 with a carry, and 16 becomes 0 with a
        // carry.
        carry = (v + 8) >> 4;
        e[i] = static_cast<std::int8_t>(v - (carry << 4));
    }
    // The top digit absorbs the last carry without being recentred. For a scalar below 2^253 the
    // top nibble is at most 1, so the digit ends at 2 or less.
    e[63] = static_cast<std::int8_t>(e[63] + carry);
    return e;
}

// One non-zero digit of one term: table[|digit| >> 1] = |digit|·P.
template <typename Entry>
struct Term {
    const Entry* table;
    std::int16_t digit;
};

template <typename Entry>
const Entry& entry_of(const Term<Entry>& t) noexcept {
    // Digits are odd, so halving the magnitude indexes a table of odd multiples: 1 reads entry 0,
    // 3 reads entry 1 and −5 reads entry 2.
    return t.table[(t.digit > 0 ? t.digit : -t.digit) >> 1];
}

template <typename Entry>
void prefetch(const Term<Entry>& t) noexcept {
    const auto* p = reinterpret_cast<const char*>(&entry_of(t));
    for (std::size_t line = 0; line < sizeof(Entry); line += 64) __builtin_prefetch(p + line);
    // An entry need not start on a cache line, so its last byte may lie in a line that the 64-byte
    // steps miss.
    __builtin_prefetch(p + sizeof(Entry) - 1);
}

// The non-zero digits of every term, grouped by position so the main loop
// walks one array. T is what the loop needs of one digit, built by `make`
// from the term's table and the digit. The recoding runs twice, once to
// count the digits at each position and once to put them in place, which
// costs less than writing and re-reading an unsorted list.
template <typename T, typename Table>
class ByPosition {
public:
    using Make = T (*)(const Table*, std::int16_t) noexcept;

    ByPosition(std::size_t terms, Make make) : make_(make) { pending_.reserve(terms); }

    // The scalar must outlive finish().
    void add(const Scalar& s, const Table* odd_multiples, unsigned width) {
        // The table must stay in place longer than the scalar, because the finished terms point
        // into it until the sum is done.
        pending_.push_back({&s, odd_multiples, width});
    }

    // A counting sort, to be run once after the last add: a second run would count on top of the
    // finished offsets.
    void finish() {
        for (const Pending& p : pending_) {
            // Counting one slot to the right makes the running sum give start offsets. Two digits
            // at position 0 and one at position 3 give 0, 2, 2, 2, 3, so position 3 owns index 2
            // alone.
            wnaf(*p.scalar, p.width, [&](std::size_t pos, std::int16_t) { ++start_[pos + 1]; });
        }
        for (std::size_t i = 1; i < start_.size(); ++i) start_[i] += start_[i - 1];
        sorted_.resize(start_[256]);
        // The copy serves as write cursors, leaving start_ intact for the readers.
        std::array<std::uint32_t, 257> fill = start_;
        for (const Pending& p : pending_) {
            wnaf(*p.scalar, p.width,
                 [&](std::size_t pos, std::int16_t digit) { sorted_[fill[pos]++] = make_(p.table, digit); });
        }
    }

    std::span<const T> terms() const noexcept { return sorted_; }
    std::span<const std::uint32_t, 257> start() const noexcept { return start_; }

    // Adds every term at pos to acc (portable arithmetic).
    void apply(std::size_t pos, Extended& acc) const noexcept {
        constexpr std::size_t AHEAD = 4;
        const std::uint32_t end = start_[pos + 1];
        for (std::uint32_t k = start_[pos]; k < end; ++k) {
            if (k + AHEAD < sorted_.size()) prefetch(sorted_[k + AHEAD]);
            const T& t = sorted_[k];
            // Tables hold positive multiples, so the sign of the digit picks addition or
            // subtraction.
            acc = t.digit > 0 ? acc + entry_of(t) : acc - entry_of(t);
        }
    }

    std::uint32_t count_at(std::size_t pos) const noexcept { return start_[pos + 1] - start_[pos]; }

private:
    struct Pending {
        const Scalar* scalar;
        const Table* table;
        unsigned width;
    };
    Make make_;
    std::vector<Pending> pending_;
    std::vector<T> sorted_;
    std::array<std::uint32_t, 257> start_{};
};

template <typename Entry>
Term<Entry> portable_term(const Entry* table, std::int16_t digit) noexcept {
    return {table, digit};
}

edwards::ifma::Term vector_term(const edwards::ifma::Entry* table, std::int16_t digit) noexcept {
    // The entry is resolved here, so the vector loop gets a pointer and a sign in place of a
    // digit.
    return {&table[(digit > 0 ? digit : -digit) >> 1], digit < 0};
}

// Odd digits below 2^(w−1) number 2^(w−2): width 5 needs 1, 3, … 15, which is 8 entries.
constexpr std::size_t DYNAMIC_ODD = std::size_t{1} << (DYNAMIC_WIDTH - 2);

// (2k+1)·P for k < count, as extended points.
void odd_multiples_into(const Extended& p, Extended* out, std::size_t count) noexcept {
    // Written whatever count is, so out needs room for at least one point.
    out[0] = p;
    const Cached twice = edwards::to_cached(edwards::doubled(p));
    for (std::size_t k = 1; k < count; ++k) out[k] = out[k - 1] + twice;
}

// d·P from the table 1·P … 8·P, reading every entry whatever d is.
Affine ct_lookup(const Affine* small, std::int8_t d) noexcept {
    const edwards::DigitSplit digit = edwards::split_digit(d);
    // A zero digit matches no k and leaves the identity. For −3 the scan picks 3·P at k = 3, and
    // the negation, computed for either sign, is then selected.
    Affine r = edwards::AFFINE_IDENTITY;
    for (std::uint32_t k = 1; k <= 8; ++k) r = edwards::select(r, small[k - 1], edwards::ct_equal(digit.magnitude, k));
    return edwards::select(r, edwards::negate(r), digit.negative);
}

}  // namespace

Arithmetic best_arithmetic() noexcept {
    static const Arithmetic best = edwards::ifma::available() ? Arithmetic::ifma : Arithmetic::portable;
    return best;
}

// Stores two runs per point: odd multiples for the variable-time digits, and 1·P to 8·P for the
// radix-16 ones. A request for ifma on a processor without it falls back to portable, and the sums
// follow the stored choice, not the requested one.
FixedBases::FixedBases(std::span<const Point> points, Arithmetic arithmetic)
    : count_(points.size()),
      arithmetic_(arithmetic == Arithmetic::ifma && edwards::ifma::available() ? Arithmetic::ifma
                                                                               : Arithmetic::portable),
      odd_(points.size() * ODD_COUNT),
      small_(points.size() * 8) {
    std::vector<Extended> odd(points.size() * ODD_COUNT);
    std::vector<Extended> small(points.size() * 8);
    for (std::size_t i = 0; i < points.size(); ++i) {
        const Extended p = edwards::from_point(points[i]);
        odd_multiples_into(p, &odd[i * ODD_COUNT], ODD_COUNT);
        const Cached c = edwards::to_cached(p);
        Extended* s = &small[i * 8];
        s[0] = p;
        // s[k] holds (k+1)·P, the layout ct_lookup relies on when it reads small[k − 1].
        for (std::size_t k = 1; k < 8; ++k) s[k] = s[k - 1] + c;
    }
    edwards::to_affine(odd, odd_);
    edwards::to_affine(small, small_);
    if (arithmetic_ == Arithmetic::ifma) {
        vector_odd_.reserve(odd_.size());
        for (const Affine& a : odd_) vector_odd_.push_back(edwards::ifma::to_entry(a));
        odd_ = {};  // the vector sums read only their own form
        vector_small_.reserve(small_.size());
        for (const Affine& a : small_) vector_small_.push_back(edwards::ifma::to_entry(a));
    }
}

Extended vartime(std::span<const Scalar> scalars, std::span<const Extended> points, Arithmetic arithmetic) {
    // These empty sets contribute no terms; they carry the choice of arithmetic into the general
    // form below.
    static const FixedBases none_portable{std::span<const Point>{}, Arithmetic::portable};
    static const FixedBases none_vector{std::span<const Point>{}, Arithmetic::ifma};
    return vartime({}, arithmetic == Arithmetic::ifma ? none_vector : none_portable, scalars, points);
}

namespace {

Extended vartime_portable(std::span<const Scalar> fixed_scalars, const FixedBases& fixed,
                          std::span<const Scalar> scalars, std::span<const Extended> points) {
    // Fixed and dynamic terms need separate lists here because their table entries have different
    // types, affine and cached.
    ByPosition<Term<Affine>, Affine> fixed_terms(fixed_scalars.size(), portable_term<Affine>);
    for (std::size_t i = 0; i < fixed_scalars.size(); ++i) {
        fixed_terms.add(fixed_scalars[i], fixed.odd_multiples(i), FIXED_WIDTH);
    }
    fixed_terms.finish();

    std::vector<Extended> odd(DYNAMIC_ODD);
    // Sized in full before any pointer into it is handed out; growing it later would leave the
    // stored terms dangling.
    std::vector<Cached> tables(points.size() * DYNAMIC_ODD);
    ByPosition<Term<Cached>, Cached> dynamic_terms(points.size(), portable_term<Cached>);
    for (std::size_t j = 0; j < points.size(); ++j) {
        // A zero scalar has no digits to emit, so building its table would be wasted work.
        if (scalars[j].is_zero()) continue;
        odd_multiples_into(points[j], odd.data(), DYNAMIC_ODD);
        for (std::size_t k = 0; k < DYNAMIC_ODD; ++k) tables[j * DYNAMIC_ODD + k] = edwards::to_cached(odd[k]);
        dynamic_terms.add(scalars[j], &tables[j * DYNAMIC_ODD], DYNAMIC_WIDTH);
    }
    dynamic_terms.finish();

    Extended acc = edwards::EXTENDED_IDENTITY;
    bool started = false;
    for (std::size_t pos = 256; pos-- > 0;) {
        // Once started, each lower position doubles the sum even if it holds no digits, so a term
        // at position 5 is doubled five times. Before that the sum is the identity and doubling is
        // pointless; if all scalars are zero, the identity is returned.
        if (started) acc = edwards::doubled(acc);
        if (fixed_terms.count_at(pos) + dynamic_terms.count_at(pos) == 0) continue;
        fixed_terms.apply(pos, acc);
        dynamic_terms.apply(pos, acc);
        started = true;
    }
    return acc;
}

Extended vartime_vector(std::span<const Scalar> fixed_scalars, const FixedBases& fixed, std::span<const Scalar> scalars,
                        std::span<const Extended> points) {
    namespace ifma = edwards::ifma;
    // Both kinds of table share one entry type here, so a single list covers fixed and dynamic
    // terms.
    ByPosition<ifma::Term, ifma::Entry> terms(fixed_scalars.size() + points.size(), vector_term);
    for (std::size_t i = 0; i < fixed_scalars.size(); ++i) {
        terms.add(fixed_scalars[i], fixed.vector_odd_multiples(i), FIXED_WIDTH);
    }
    std::vector<ifma::Entry> tables(points.size() * DYNAMIC_ODD);
    for (std::size_t j = 0; j < points.size(); ++j) {
        if (scalars[j].is_zero()) continue;
        ifma::odd_multiples(points[j], &tables[j * DYNAMIC_ODD], DYNAMIC_ODD);
        terms.add(scalars[j], &tables[j * DYNAMIC_ODD], DYNAMIC_WIDTH);
    }
    terms.finish();
    return ifma::sum_by_position(terms.terms(), terms.start());
}

}  // namespace

// fixed_scalars[i] multiplies base i, so a shorter span uses just the leading bases. The size
// checks are asserts and vanish under NDEBUG, so callers must meet them.
Extended vartime(std::span<const Scalar> fixed_scalars, const FixedBases& fixed, std::span<const Scalar> scalars,
                 std::span<const Extended> points) {
    assert(fixed_scalars.size() <= fixed.size());
    assert(scalars.size() == points.size());
    if (fixed.arithmetic() == Arithmetic::ifma) return vartime_vector(fixed_scalars, fixed, scalars, points);
    return vartime_portable(fixed_scalars, fixed, scalars, points);
}

// scalars[j] multiplies base first + j. The portable loop does one lookup and one addition per
// scalar at each of the 64 positions, zero digits included, so its sequence of steps depends on
// the number of scalars and not on their values.
Extended consttime(std::span<const Scalar> scalars, const FixedBases& fixed, std::size_t first) {
    assert(first + scalars.size() <= fixed.size());
    std::vector<std::array<std::int8_t, 64>> digits(scalars.size());
    for (std::size_t j = 0; j < scalars.size(); ++j) digits[j] = radix16(scalars[j]);
    if (fixed.arithmetic() == Arithmetic::ifma) {
        const Extended sum = edwards::ifma::sum_radix16(digits, fixed.vector_small_multiples(first));
        wipe(digits.data(), digits.size() * sizeof(digits[0]));
        return sum;
    }
    Extended acc = edwards::EXTENDED_IDENTITY;
    for (std::size_t i = 64; i-- > 0;) {
        // Four doublings multiply the sum by 16 before the next digit joins: digits 2 then 3 give
        // 2·16 + 3 = 35. At the top digit the sum is still the identity.
        if (i != 63) acc = edwards::doubled_n(acc, 4);
        for (std::size_t j = 0; j < scalars.size(); ++j) {
            acc = acc + ct_lookup(fixed.small_multiples(first + j), digits[j][i]);
        }
    }
    // The digits spell out the scalars, so they are wiped before the vector frees its memory, as
    // on the ifma path.
    wipe(digits.data(), digits.size() * sizeof(digits[0]));
    return acc;
}

}  // namespace crypto::rangeproof::msm
