// Constant-time check of the operations that handle secrets, run under
// valgrind's memcheck (the "consttime" CTest label). The secret inputs are
// marked undefined; memcheck then reports every branch taken on them and
// every memory address computed from them, which is exactly what a timing
// side channel needs. The results are marked defined again before they are
// compared with the same operations on unmarked inputs.
//
// Valgrind's processor has no AVX-512, so this checks the portable
// arithmetic; the vector sums read every table entry by construction.
#include <valgrind/memcheck.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/edwards/scalar.h"
#include "crypto/generators.h"
#include "crypto/group.h"
#include "crypto/schnorr.h"

namespace {

using crypto::Bytes32;
using crypto::Point;
using crypto::Scalar;

int failures = 0;

template <typename T>
void poison(T& value) {
    (void)VALGRIND_MAKE_MEM_UNDEFINED(&value, sizeof value);
}

// The barrier makes the compiler read the value back from memory, whose
// marks were changed, instead of reusing a register copy that still
// carries the old ones.
template <typename T>
T reveal(const T& value) {
    T copy = value;
    (void)VALGRIND_MAKE_MEM_DEFINED(&copy, sizeof copy);
    asm volatile("" : : "r"(&copy) : "memory");
    return copy;
}

void expect(bool ok, const char* what) {
    if (!ok) {
        // NOLINTNEXTLINE(cert-err33-c) the failure is counted either way; the exit status reports it.
        std::fprintf(stderr, "wrong result: %s\n", what);
        ++failures;
    }
}

template <typename T>
bool same_bytes(const T& a, const T& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

void scalar_arithmetic(const Scalar& a, const Scalar& b) {
    Scalar sa = a, sb = b;
    poison(sa);
    poison(sb);
    expect(reveal(sa + sb) == a + b, "scalar sum");
    expect(reveal(sa - sb) == a - b, "scalar difference");
    expect(reveal(sa * sb) == a * b, "scalar product");
    expect(reveal(-sa) == -a, "scalar negation");
    auto inv = crypto::edwards::sc_invert(crypto::edwards::sc_from_bytes(sa.bytes()));
    expect(reveal(crypto::edwards::sc_to_bytes(inv)) == a.invert().value_or(Scalar::zero()).bytes(), "scalar inverse");

    std::array<std::uint8_t, 64> wide{};
    std::memcpy(wide.data(), a.bytes().data(), 32);
    std::memcpy(wide.data() + 32, b.bytes().data(), 32);
    const Scalar reduced = Scalar::reduce_wide(wide);
    poison(wide);
    expect(reveal(Scalar::reduce_wide(wide)) == reduced, "wide reduction");
}

void multiplications(const Scalar& k, const Point& p) {
    Scalar sk = k;
    poison(sk);
    const Bytes32 base = reveal(Point::mul_base(sk).encode());
    expect(base == Point::generator().mul_vartime(k).encode(), "fixed-base multiplication");
    const Bytes32 var = reveal((p * sk).encode());
    expect(var == p.mul_vartime(k).encode(), "variable-base multiplication");
    const Bytes32 h = reveal((crypto::H() * sk).encode());
    expect(h == crypto::H().mul_vartime(k).encode(), "multiplication of H");
    // Sums and encodings of secret points (shared secrets, public keys
    // before they are published).
    Point secret_point = Point::mul_base(k);
    poison(secret_point);
    expect(reveal((secret_point + p).encode()) == (Point::mul_base(k) + p).encode(), "sum of a secret point");
    expect(reveal(secret_point.doubled().encode()) == Point::mul_base(k).doubled().encode(), "doubling");
}

void signing(const Scalar& x, const Point& generator) {
    crypto::SecretBytes32 entropy;
    entropy.get().fill(0x5a);
    const std::array<std::uint8_t, 32> message{1, 2, 3};
    const crypto::SchnorrSig expected = crypto::schnorr::sign_with_entropy(x, generator, message, entropy);
    const Bytes32 public_key = (generator * x).encode();
    Scalar sx = x;
    poison(sx);
    poison(entropy.get());
    const crypto::SchnorrSig sig = reveal(crypto::schnorr::sign_with_entropy(sx, generator, message, entropy));
    expect(same_bytes(sig, expected), "signature");
    const crypto::SchnorrSig pair_sig =
        reveal(crypto::schnorr::sign_with_entropy(sx, public_key, generator, message, entropy));
    expect(same_bytes(pair_sig, expected), "signature with the key pair's public key");
}

}  // namespace

int main() {
    const Scalar edge[] = {Scalar::zero(), Scalar::one(), -Scalar::one(), Scalar::from_u64(~std::uint64_t{0})};
    for (const Scalar& e : edge) {
        scalar_arithmetic(e + Scalar::one(), Scalar::random());
        multiplications(e, Point::mul_base(Scalar::random()));
    }
    for (int i = 0; i < 4; ++i) {
        scalar_arithmetic(Scalar::random(), Scalar::random());
        multiplications(Scalar::random(), Point::mul_base(Scalar::random()));
        signing(Scalar::random(), i % 2 == 0 ? crypto::G() : crypto::H());
    }
    if (failures != 0) return 1;
    std::puts("secret operations checked");
    return 0;
}
