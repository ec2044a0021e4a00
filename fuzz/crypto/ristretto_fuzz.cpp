// Arbitrary 32-byte strings through both Ristretto decoders: the one the
// sums use must accept exactly what the group layer accepts, re-encode to
// the same bytes, and add like it.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "crypto/edwards/ristretto.h"
#include "crypto/group.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 32) return 0;
    const std::span<const std::uint8_t, 32> bytes(data, 32);
    const auto ours = crypto::edwards::ristretto_decode(bytes);
    const auto theirs = crypto::Point::decode(bytes);
    if (ours.has_value() != theirs.has_value()) std::abort();
    if (!ours) return 0;
    if (crypto::edwards::ristretto_encode(*ours) != theirs->encode()) std::abort();
    const crypto::edwards::Extended twice = crypto::edwards::doubled(*ours);
    const crypto::edwards::Extended thrice = twice + *ours;
    if (crypto::edwards::ristretto_encode(thrice) != (theirs->doubled() + *theirs).encode()) std::abort();
    if (crypto::edwards::ristretto_is_identity(thrice) != theirs->is_identity()) std::abort();
    return 0;
}
