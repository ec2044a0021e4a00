// Multiscalar sums against the plain sum of scalar multiples, on the inputs
// where windowed recodings go wrong: zero and extreme scalars, the identity,
// repeated points, and sizes from empty to a full range-proof check.
#include "crypto/rangeproof/msm.h"

#include "crypto/edwards/ristretto.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace {

using crypto::Bytes32;
using crypto::Point;
using crypto::Scalar;
namespace msm = crypto::rangeproof::msm;
namespace edwards = crypto::edwards;

// Reference result: one multiplication and one addition per term, starting from a default Point,
// so empty spans give the identity. The scalars set the length and points must be at least as
// long, which is why callers cut a longer base list with first() or subspan() beforehand.
Point naive(std::span<const Scalar> scalars, std::span<const Point> points) {
    Point acc;
    for (std::size_t i = 0; i < scalars.size(); ++i) acc += points[i] * scalars[i];
    return acc;
}

// Negation is modulo the group order, so k = 1 gives order - 1, the largest canonical scalar.
Scalar order_minus(std::uint64_t k) { return -Scalar::from_u64(k); }

// Doubles one e times: e = 3 goes 1, 2, 4, 8. This reaches powers that from_u64 cannot hold, such
// as 2^252, which is just below the group order.
Scalar power_of_two(unsigned e) {
    Scalar s = Scalar::one();
    for (unsigned i = 0; i < e; ++i) s += s;
    return s;
}

// Scalars that stress carries and window boundaries, then random ones.
std::vector<Scalar> scalars_for(std::size_t n) {
    // The order matters, because a size n takes the first n entries: size 1 tests zero alone, size
    // 3 zero, one and order - 1. The list has 11 entries, so a call with 11 returns exactly these
    // and nothing random.
    const std::vector<Scalar> special = {
        Scalar::zero(),
        Scalar::one(),
        order_minus(1),
        Scalar::from_u64(2),
        power_of_two(252),
        order_minus(2),
        Scalar::from_u64(0xFF),
        Scalar::from_u64(~std::uint64_t{0}),
        power_of_two(128),
        Scalar::from_u64(7),
        power_of_two(252) - Scalar::one(),
    };
    std::vector<Scalar> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(i < special.size() ? special[i] : Scalar::random());
    return out;
}

std::vector<msm::Extended> extended(std::span<const Point> points) {
    std::vector<msm::Extended> out;
    for (const Point& p : points) out.push_back(edwards::from_point(p));
    return out;
}

// Results are compared as Point, since one group element has many extended coordinate forms.
Point sum_of(const msm::Extended& p) { return edwards::to_point(p); }

// Every sum is checked in both arithmetics; where the processor lacks the
// vector instructions both runs take the portable path.
constexpr msm::Arithmetic ARITHMETICS[] = {msm::Arithmetic::portable, msm::Arithmetic::ifma};

const char* name_of(msm::Arithmetic a) { return a == msm::Arithmetic::ifma ? "ifma" : "portable"; }

std::vector<Point> points_for(std::size_t n) {
    std::vector<Point> out;
    for (std::size_t i = 0; i < n; ++i) {
        // Identities land at 3, 20, 37 and so on, and repeats at 5, 22, 39, copying the point just
        // before them. Sizes up to 3 therefore hold neither, while size 16 holds one of each.
        if (i % 17 == 3) {
            out.push_back(Point::identity());
        } else if (i % 17 == 5 && i > 0) {
            out.push_back(out[i - 1]);  // the same point twice
        } else {
            out.push_back(Point::mul_base(Scalar::random()));
        }
    }
    return out;
}

TEST(Msm, VartimeMatchesTheNaiveSum) {
    for (const auto arithmetic : ARITHMETICS) {
        for (const std::size_t n : {0u, 1u, 2u, 3u, 16u, 145u}) {
            const auto scalars = scalars_for(n);
            const auto points = points_for(n);
            EXPECT_EQ(sum_of(msm::vartime(scalars, extended(points), arithmetic)), naive(scalars, points))
                << name_of(arithmetic) << " size " << n;
        }
    }
}

TEST(Msm, SingleTermsWithExtremeScalars) {
    const Point p = Point::mul_base(Scalar::random());
    for (const auto arithmetic : ARITHMETICS) {
        // With a single term no other term can hide a wrong recoding, so each special scalar is
        // checked alone against p * s.
        for (const Scalar& s : scalars_for(11)) {
            const std::array<Scalar, 1> sc = {s};
            const std::array<msm::Extended, 1> pt = {edwards::from_point(p)};
            EXPECT_EQ(sum_of(msm::vartime(sc, pt, arithmetic)), p * s) << name_of(arithmetic);
        }
    }
}

TEST(Msm, AllZeroScalarsOrIdentityPointsGiveTheIdentity) {
    const auto points = points_for(20);
    // The test relies on default construction giving a zero Scalar and the identity Point.
    const std::vector<Scalar> zeros(20);
    const std::vector<Point> identities(20);
    const auto scalars = scalars_for(20);
    for (const auto arithmetic : ARITHMETICS) {
        // The identity test works on the extended result directly, because several curve points
        // stand for the ristretto identity and comparing coordinates would not do.
        EXPECT_TRUE(edwards::ristretto_is_identity(msm::vartime(zeros, extended(points), arithmetic)));
        EXPECT_TRUE(edwards::ristretto_is_identity(msm::vartime(scalars, extended(identities), arithmetic)));
    }
}

TEST(Msm, FixedAndDynamicTermsTogether) {
    const auto bases = points_for(40);
    const auto dyn_points = points_for(17);
    for (const auto arithmetic : ARITHMETICS) {
        // The arithmetic is chosen when the table is built; the mixed vartime call below takes no
        // such argument. One table serves all four prefix lengths, so using fewer scalars than
        // bases must leave the remaining bases out of the sum.
        const msm::FixedBases fixed(bases, arithmetic);
        for (const std::size_t used : {0u, 1u, 25u, 40u}) {
            const auto fixed_scalars = scalars_for(used);
            const auto dyn_scalars = scalars_for(17);
            const Point fixed_part = naive(fixed_scalars, std::span(bases).first(used));
            EXPECT_EQ(sum_of(msm::vartime(fixed_scalars, fixed, dyn_scalars, extended(dyn_points))),
                      fixed_part + naive(dyn_scalars, dyn_points))
                << name_of(arithmetic) << " fixed terms " << used;
            // Both dynamic spans are empty here, so the fixed part has to stand alone, including
            // with used = 0, where nothing is summed.
            EXPECT_EQ(sum_of(msm::vartime(fixed_scalars, fixed, {}, {})), fixed_part);
        }
    }
}

TEST(Msm, ConstantTimeMatchesTheNaiveSumFromAnyOffset) {
    const auto bases = points_for(30);
    for (const auto arithmetic : ARITHMETICS) {
        const msm::FixedBases fixed(bases, arithmetic);
        // Scalar i belongs to base first + i. The largest case, first = 7 with n = 23, ends
        // exactly at the table's 30 bases.
        for (const std::size_t first : {0u, 1u, 7u}) {
            for (const std::size_t n : {0u, 1u, 2u, 23u}) {
                const auto scalars = scalars_for(n);
                EXPECT_EQ(sum_of(msm::consttime(scalars, fixed, first)),
                          naive(scalars, std::span(bases).subspan(first, n)))
                    << name_of(arithmetic) << " first " << first << " size " << n;
            }
        }
    }
}

}  // namespace
