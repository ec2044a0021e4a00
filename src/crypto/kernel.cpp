/*
 * Builds, signs and checks transaction kernels. message() digests the amounts and the excess, and
 * the excess signature covers that digest; stealth_message() wraps the same digest together with
 * the stealth excess, so a later change to a covered field breaks both signatures. The checks are
 * separate: check_shape looks at no signature, and expected_excess works on commitments alone,
 * leaving the comparison with the kernels to its caller.
 */
#include "crypto/kernel.h"

#include "crypto/generators.h"
#include "crypto/hash.h"
#include "crypto/tags.h"
#include "types/le_bytes.h"

namespace crypto::kernel {

namespace {

using types::le64;

}  // namespace

// The order and the widths of these five parts are what existing signatures cover, so changing
// either invalidates them.
types::Hash256 TxKernel::message() const noexcept {
    const std::array<std::uint8_t, 1> feature_byte = {static_cast<std::uint8_t>(feature)};
    const auto fee = le64(fee_darks);
    const auto reward = le64(reward_darks);
    const auto lock = le64(lock_height);
    return hash_multi(tags::KERNEL,
                      {ByteView(feature_byte), ByteView(fee), ByteView(reward), ByteView(lock), ByteView(excess)});
}

types::Hash256 TxKernel::stealth_message(const Bytes32& stealth_excess_bytes) const noexcept {
    const types::Hash256 m = message();
    return hash_multi(tags::KERNEL_STEALTH, {ByteView(m.bytes), ByteView(stealth_excess_bytes)});
}

// The encoding is passed to stealth_message as an argument because the field is set only at the
// end.
void TxKernel::attach_stealth(const Scalar& p) noexcept {
    const Bytes32 e = Point::mul_base(p).encode();
    const types::Hash256 m = stealth_message(e);
    stealth_sig = schnorr::sign(p, e, G(), m.bytes);
    stealth_excess = e;
}

bool TxKernel::check_shape() const noexcept {
    switch (feature) {
        case KernelFeature::Coinbase:
            if (fee_darks != 0) return false;
            break;
        case KernelFeature::Plain:
            if (reward_darks != 0) return false;
            break;
        default:
            // Only reachable through a cast of a byte the readers should
            // have refused; never let such a kernel pass.
            return false;
    }
    // Decoding also accepts the identity; that case is refused in verify_signature.
    return Point::decode(excess).has_value();
}

bool TxKernel::verify_signature() const noexcept {
    const std::optional<Point> x = Point::decode(excess);
    if (!x || x->is_identity()) return false;
    return schnorr::verify(*x, excess, H(), message().bytes, excess_sig);
}

// Missing fields, an undecodable excess and a bad signature all give the same empty result, so a
// caller that must tell absence from failure has to look at the fields itself.
std::optional<Point> TxKernel::verified_stealth_excess() const noexcept {
    if (!stealth_excess || !stealth_sig) return std::nullopt;
    const std::optional<Point> e = Point::decode(*stealth_excess);
    if (!e) return std::nullopt;
    if (!schnorr::verify(*e, *stealth_excess, G(), stealth_message(*stealth_excess).bytes, *stealth_sig)) {
        return std::nullopt;
    }
    return e;
}

TxKernel build_kernel(KernelFeature feature, std::uint64_t fee_darks, std::uint64_t reward_darks,
                      std::uint64_t lock_height, const Scalar& x) noexcept {
    TxKernel k;
    k.feature = feature;
    k.fee_darks = fee_darks;
    k.reward_darks = reward_darks;
    k.lock_height = lock_height;
    // The excess must be stored before message() is called, since the digest includes it. The
    // multiplication is the constant-time one, as x is secret.
    k.excess = (H() * x).encode();
    k.excess_sig = schnorr::sign(x, k.excess, H(), k.message().bytes);
    return k;
}

std::optional<Point> expected_excess(std::span<const Commitment> inputs, std::span<const Commitment> outputs,
                                     std::uint64_t fee, std::uint64_t reward) noexcept {
    const std::optional<Point> out_sum = Commitment::sum(outputs);
    if (!out_sum) return std::nullopt;
    const std::optional<Point> in_sum = Commitment::sum(inputs);
    // The subtraction is done on scalars, modulo the group order, because a reward above the fee
    // would wrap in 64 bits: fee 2 and reward 50 give −48 modulo the order, hence −48·G.
    if (!in_sum) return std::nullopt;
    // (fee − reward)·G is fee·G − reward·G; one base multiplication instead of two.
    return *out_sum - *in_sum + Point::mul_base(Scalar::from_u64(fee) - Scalar::from_u64(reward));
}

}  // namespace crypto::kernel
