#include "crypto/edwards/point.h"

#include <cassert>
#include <vector>

namespace crypto::edwards {

void to_affine(std::span<const Extended> points, std::span<Affine> out) {
    assert(points.size() == out.size());
    const std::size_t n = points.size();
    if (n == 0) return;
    // prefix[i] = Z_0 · … · Z_(i-1); one inversion of the full product, then
    // walk back peeling one Z off at a time.
    std::vector<Fe> prefix(n);
    Fe acc = FE_ONE;
    for (std::size_t i = 0; i < n; ++i) {
        prefix[i] = acc;
        acc = mul(acc, points[i].Z);
    }
    Fe inv = invert(acc);
    for (std::size_t i = n; i-- > 0;) {
        const Fe z_inv = mul(inv, prefix[i]);
        inv = mul(inv, points[i].Z);
        const Fe x = mul(points[i].X, z_inv);
        const Fe y = mul(points[i].Y, z_inv);
        out[i] = {carry(add(y, x)), sub(y, x), mul(mul(x, y), FE_D2)};
    }
}

}  // namespace crypto::edwards
