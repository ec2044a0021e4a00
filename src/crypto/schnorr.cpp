#include "crypto/schnorr.h"

#include <cerrno>
#include <cstddef>

#include <sys/random.h>

#include "crypto/hash.h"
#include "crypto/tags.h"

namespace crypto::schnorr {

namespace {

// Fills `out` from the kernel's random source. On an error the bytes are left
// zero and signing goes on with a nonce that depends on secret and message
// alone, which is still safe (no two messages share a nonce).
void os_random_or_zero(Bytes32& out) noexcept {
    std::size_t filled = 0;
    while (filled < out.size()) {
        const ssize_t got = getrandom(out.data() + filled, out.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            wipe(out.data(), out.size());
            return;
        }
        filled += static_cast<std::size_t>(got);
    }
}

// Scalar multiple of the generator; the standard base has a precomputed table.
Point times(const Point& base, const Scalar& k) noexcept {
    if (base == Point::generator()) return Point::mul_base(k);
    return base * k;
}

}  // namespace

SchnorrSig sign_with_entropy(const Scalar& secret, const Bytes32& public_key, const Point& generator,
                             std::span<const std::uint8_t> message, const SecretBytes32& entropy) noexcept {
    const Secret<Scalar> nonce(
        hash_to_scalar(tags::SCHNORR_NONCE, {ByteView(secret.bytes()), message, ByteView(entropy.get())}, "k0", "k1"));
    const Bytes32 rho = times(generator, nonce.get()).encode();
    const Scalar challenge =
        hash_to_scalar(tags::SCHNORR_CHALLENGE, {ByteView(rho), ByteView(public_key), message}, "c0", "c1");
    // e·x alone would give away x to anyone who sees e; keep it wiped.
    const Secret<Scalar> ex(challenge * secret);
    return SchnorrSig{rho, (nonce.get() + ex.get()).bytes()};
}

SchnorrSig sign_with_entropy(const Scalar& secret, const Point& generator, std::span<const std::uint8_t> message,
                             const SecretBytes32& entropy) noexcept {
    return sign_with_entropy(secret, times(generator, secret).encode(), generator, message, entropy);
}

SchnorrSig sign(const Scalar& secret, const Bytes32& public_key, const Point& generator,
                std::span<const std::uint8_t> message) noexcept {
    SecretBytes32 entropy;
    os_random_or_zero(entropy.get());
    return sign_with_entropy(secret, public_key, generator, message, entropy);
}

SchnorrSig sign(const Scalar& secret, const Point& generator, std::span<const std::uint8_t> message) noexcept {
    return sign(secret, times(generator, secret).encode(), generator, message);
}

namespace {

// The check itself, once r has decoded and s is known canonical.
bool holds(const Point& nonce_point, const Scalar& s, const Point& public_key, const Bytes32& encoded,
           const Point& generator, std::span<const std::uint8_t> message, const SchnorrSig& sig) noexcept {
    const Scalar e = hash_to_scalar(tags::SCHNORR_CHALLENGE, {ByteView(sig.r), ByteView(encoded), message}, "c0", "c1");
    // s·B − e·P == R. Everything here is public, so the variable-time
    // double multiplication is fine.
    return Point::mul_add_vartime(s, generator, -e, public_key) == nonce_point;
}

}  // namespace

bool verify(const Point& public_key, const Bytes32& encoded, const Point& generator,
            std::span<const std::uint8_t> message, const SchnorrSig& sig) noexcept {
    const std::optional<Point> nonce_point = Point::decode(sig.r);
    if (!nonce_point) return false;
    // A residue above the order is the same signature in another spelling;
    // accepting it would make signatures (and the ids that hash them) malleable.
    const std::optional<Scalar> s = Scalar::from_canonical(sig.s);
    if (!s) return false;
    return holds(*nonce_point, *s, public_key, encoded, generator, message, sig);
}

bool verify(const Point& public_key, const Point& generator, std::span<const std::uint8_t> message,
            const SchnorrSig& sig) noexcept {
    const std::optional<Point> nonce_point = Point::decode(sig.r);
    if (!nonce_point) return false;
    const std::optional<Scalar> s = Scalar::from_canonical(sig.s);
    if (!s) return false;
    return holds(*nonce_point, *s, public_key, public_key.encode(), generator, message, sig);
}

}  // namespace crypto::schnorr
