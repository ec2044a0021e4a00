/*
 * Signs and verifies a commitment together with an input key, using one Schnorr signature under
 * the combined key K + a·P. Both sides derive a from the encoded input and spent keys, and the
 * signed message from the commitment and K.
 */
#include "crypto/binding.h"

#include <array>
#include <cstdlib>

#include <sodium.h>

#include "crypto/generators.h"
#include "crypto/hash.h"
#include "crypto/secret.h"
#include "crypto/tags.h"

namespace crypto::binding {

Scalar random_scalar() noexcept {
    // randombytes_buf aborts by itself when the kernel's source fails, which
    // is what we want: there is no safe fallback value for a blinding split.
    if (!sodium_ready()) std::abort();
    // Reducing 64 bytes rather than 32 keeps the modular bias negligible.
    Secret<std::array<std::uint8_t, 64>> wide;
    randombytes_buf(wide.get().data(), wide.get().size());
    return Scalar::reduce_wide(wide.get());
}

// Since a depends on both keys, neither can be chosen afterwards to cancel the other; argument
// order matters.
Scalar input_key_coefficient(const Bytes32& input_key, const Bytes32& spent_key) noexcept {
    return hash_to_scalar(tags::INPUT_KEY_COEFF, {ByteView(input_key), ByteView(spent_key)}, "0", "1");
}

types::Hash256 binding_message(const Commitment& commit, const Bytes32& input_key) noexcept {
    return hash_multi(tags::INPUT_BIND, {ByteView(commit.bytes), ByteView(input_key)});
}

SchnorrSig sign_input_key(const Commitment& commit, const Scalar& input_secret, const Scalar& spent_secret) noexcept {
    const Bytes32 k = Point::mul_base(input_secret).encode();
    const Bytes32 p = Point::mul_base(spent_secret).encode();
    const Scalar a = input_key_coefficient(k, p);
    const Secret<Scalar> ap(a * spent_secret);
    // Matches the verifier's point by linearity: secrets 5 and 3 with a = 2 give 11, and 5·G +
    // 2·(3·G) = 11·G.
    const Secret<Scalar> aggregated(input_secret + ap.get());
    return schnorr::sign(aggregated.get(), G(), binding_message(commit, k).bytes);
}

bool verify_input_key(const Commitment& commit, const Bytes32& input_key, const Bytes32& spent_key,
                      const SchnorrSig& key_sig) noexcept {
    const std::optional<Point> k = Point::decode(input_key);
    if (!k) return false;
    const std::optional<Point> p = Point::decode(spent_key);
    if (!p) return false;
    // Hashes the received bytes, which must equal the signer's encodings or a differs.
    const Scalar a = input_key_coefficient(input_key, spent_key);
    // Every value here is public: the variable-time multiplication is fine.
    const Point aggregated = *k + p->mul_vartime(a);
    return schnorr::verify(aggregated, G(), binding_message(commit, input_key).bytes, key_sig);
}

}  // namespace crypto::binding
