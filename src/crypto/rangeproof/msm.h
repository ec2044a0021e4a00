// Multiscalar multiplication: Σ sᵢ·Pᵢ in one pass.
//
// A range-proof check is one such sum over about 150 points, 130 of which
// (G, H and the vector generators) never change, so those get large tables
// built once and the rest get small tables built per call. The sums run in
// the edwards arithmetic (points that stay in extended coordinates, tables
// in affine form); inputs and results cross over through their Ristretto
// encodings.
//
// `vartime` branches and indexes memory on the scalars: use it only where
// every scalar is public (verification, and the prover's inner-product
// rounds whose inputs are already blinded). `consttime` takes the same
// path and touches the same memory for every scalar, for sums that involve
// secrets.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "crypto/edwards/ifma.h"
#include "crypto/edwards/point.h"
#include "crypto/group.h"

namespace crypto::rangeproof::msm {

using edwards::Extended;

// wNAF width of the precomputed tables: odd multiples 1·P … 255·P of every
// fixed point (2 MiB for the range-proof generators in affine form, 2.6 MiB
// in the vector form).
inline constexpr unsigned FIXED_WIDTH = 9;
// wNAF width of the tables built for points only known at call time.
inline constexpr unsigned DYNAMIC_WIDTH = 5;

// Which arithmetic runs the sums: the portable one, or four-lane vectors
// where the processor has them.
enum class Arithmetic { portable, ifma };

// The fastest this processor supports.
Arithmetic best_arithmetic() noexcept;

// Precomputed tables for a fixed list of points, in their given order. The
// sums over them use the arithmetic given here (the portable one when the
// processor lacks the one asked for).
class FixedBases {
public:
    explicit FixedBases(std::span<const Point> points, Arithmetic arithmetic = best_arithmetic());

    std::size_t size() const noexcept { return count_; }
    Arithmetic arithmetic() const noexcept { return arithmetic_; }

    // For `vartime` in the portable arithmetic: odd multiples of base i,
    // 2^(FIXED_WIDTH-2) of them.
    const edwards::Affine* odd_multiples(std::size_t i) const noexcept { return odd_.data() + i * ODD_COUNT; }
    // For `consttime`: 1·P … 8·P of base i.
    const edwards::Affine* small_multiples(std::size_t i) const noexcept { return small_.data() + i * 8; }
    // Base i itself.
    const edwards::Affine& base(std::size_t i) const noexcept { return small_[i * 8]; }
    // The same two tables in vector form, when the arithmetic is `ifma`.
    const edwards::ifma::Entry* vector_odd_multiples(std::size_t i) const noexcept {
        return vector_odd_.data() + i * ODD_COUNT;
    }
    const edwards::ifma::Entry* vector_small_multiples(std::size_t i) const noexcept {
        return vector_small_.data() + i * 8;
    }

    static constexpr std::size_t ODD_COUNT = std::size_t{1} << (FIXED_WIDTH - 2);

private:
    std::size_t count_;
    Arithmetic arithmetic_;
    std::vector<edwards::Affine> odd_;
    std::vector<edwards::ifma::Entry> vector_odd_;
    std::vector<edwards::ifma::Entry> vector_small_;
    std::vector<edwards::Affine> small_;
};

// Σ scalars[i]·points[i]. The spans must be of equal length.
Extended vartime(std::span<const Scalar> scalars, std::span<const Extended> points,
                 Arithmetic arithmetic = best_arithmetic());

// Σ fixed_scalars[i]·(base i of fixed) + Σ scalars[j]·points[j]. Fewer fixed
// scalars than bases use the first ones; zero scalars cost nothing. Runs in
// the arithmetic of `fixed`.
Extended vartime(std::span<const Scalar> fixed_scalars, const FixedBases& fixed, std::span<const Scalar> scalars,
                 std::span<const Extended> points);

// Σ scalars[i]·(base first + i of fixed), in constant time with respect to
// the scalars.
Extended consttime(std::span<const Scalar> scalars, const FixedBases& fixed, std::size_t first = 0);

}  // namespace crypto::rangeproof::msm
