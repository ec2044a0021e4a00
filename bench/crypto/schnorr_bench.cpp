/*
 * Times Schnorr signing and verification over either of two base points, libsodium's Ed25519 on
 * the same message for comparison, and the building and checking of transaction kernels, which
 * carry two such proofs. Keys and, for the verify cases, signatures are made before the loop
 * starts. The benchmark argument picks the base point and the label reports it, so the figures for
 * G and H appear side by side.
 */
#include <benchmark/benchmark.h>

#include <array>

#include <sodium.h>

#include "crypto/generators.h"
#include "crypto/kernel.h"
#include "crypto/schnorr.h"

namespace {

using crypto::Point;
using crypto::Scalar;

// The bytes not listed are zero, so the message is eight set bytes followed by 24 zeros, and its
// length is still 32.
const std::array<std::uint8_t, 32> kMessage = {1, 2, 3, 4, 5, 6, 7, 8};

// Argument 0 gives G, anything else H. The SetLabel calls repeat this test, so a change here has
// to be made there too, or results carry the wrong name.
const Point& base(const benchmark::State& state) { return state.range(0) == 0 ? crypto::G() : crypto::H(); }

void BM_Sign(benchmark::State& state) {
    const Scalar x = Scalar::random();
    const Point& b = base(state);
    for (auto _ : state) benchmark::DoNotOptimize(crypto::schnorr::sign(x, b, kMessage));
    state.SetLabel(state.range(0) == 0 ? "G" : "H");
}
BENCHMARK(BM_Sign)->Arg(0)->Arg(1);

void BM_Verify(benchmark::State& state) {
    const Scalar x = Scalar::random();
    const Point& b = base(state);
    // The public key must be built on the same base that signs below; x times G would not match a
    // signature made over H.
    const Point pk = b * x;
    const crypto::SchnorrSig sig = crypto::schnorr::sign(x, b, kMessage);
    for (auto _ : state) benchmark::DoNotOptimize(crypto::schnorr::verify(pk, b, kMessage, sig));
    state.SetLabel(state.range(0) == 0 ? "G" : "H");
}
BENCHMARK(BM_Verify)->Arg(0)->Arg(1);

// The form the ledger uses: the key arrives as 32 bytes, decoded once by
// the caller, whose bytes go into the challenge as they are.
void BM_VerifyEncoded(benchmark::State& state) {
    const Scalar x = Scalar::random();
    const Point& b = base(state);
    const Point pk = b * x;
    // Encoded ahead of the loop, so the cost of producing these bytes stays out of the figure and
    // the difference from BM_Verify shows what passing them in saves.
    const crypto::Bytes32 encoded = pk.encode();
    const crypto::SchnorrSig sig = crypto::schnorr::sign(x, b, kMessage);
    for (auto _ : state) benchmark::DoNotOptimize(crypto::schnorr::verify(pk, encoded, b, kMessage, sig));
    state.SetLabel(state.range(0) == 0 ? "G" : "H");
}
BENCHMARK(BM_VerifyEncoded)->Arg(0)->Arg(1);

// The yardsticks: libsodium's Ed25519 signing and verification of a
// 32-byte message, in the same run.
void BM_LibsodiumEd25519Sign(benchmark::State& state) {
    // sodium_init returns 1 when the library is already set up, as it may be after an earlier
    // benchmark, so only a negative result counts as failure.
    if (sodium_init() < 0) state.SkipWithError("libsodium");
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk;
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk;
    crypto_sign_keypair(pk.data(), sk.data());
    std::array<unsigned char, crypto_sign_BYTES> sig;
    for (auto _ : state) {
        // The length pointer may be null because a detached Ed25519 signature has a fixed size,
        // crypto_sign_BYTES.
        crypto_sign_detached(sig.data(), nullptr, kMessage.data(), kMessage.size(), sk.data());
        benchmark::DoNotOptimize(sig);
    }
}
BENCHMARK(BM_LibsodiumEd25519Sign);

void BM_LibsodiumEd25519Verify(benchmark::State& state) {
    if (sodium_init() < 0) state.SkipWithError("libsodium");
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk;
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk;
    crypto_sign_keypair(pk.data(), sk.data());
    std::array<unsigned char, crypto_sign_BYTES> sig;
    crypto_sign_detached(sig.data(), nullptr, kMessage.data(), kMessage.size(), sk.data());
    for (auto _ : state) {
        benchmark::DoNotOptimize(crypto_sign_verify_detached(sig.data(), kMessage.data(), kMessage.size(), pk.data()));
    }
}
BENCHMARK(BM_LibsodiumEd25519Verify);

void BM_KernelBuildAndAttachStealth(benchmark::State& state) {
    const Scalar x = Scalar::random();
    const Scalar p = Scalar::random();
    for (auto _ : state) {
        // A new kernel is built on each pass, so attach_stealth starts from one that has no
        // stealth part yet. The reported time covers both steps.
        crypto::TxKernel k = crypto::kernel::build_kernel(crypto::KernelFeature::Plain, 1500, 0, 0, x);
        k.attach_stealth(p);
        benchmark::DoNotOptimize(k);
    }
}
BENCHMARK(BM_KernelBuildAndAttachStealth);

// The kernel is completed once, then each iteration runs both checks, so the figure is their sum
// and not the cost of one.
void BM_KernelVerifyBoth(benchmark::State& state) {
    crypto::TxKernel k = crypto::kernel::build_kernel(crypto::KernelFeature::Plain, 1500, 0, 0, Scalar::random());
    k.attach_stealth(Scalar::random());
    for (auto _ : state) {
        benchmark::DoNotOptimize(k.verify_signature());
        benchmark::DoNotOptimize(k.verified_stealth_excess());
    }
}
BENCHMARK(BM_KernelVerifyBoth);

}  // namespace
