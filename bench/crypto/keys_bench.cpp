/*
 * Times wallet key work step by step: deriving keys from a seed, writing an address as text and
 * reading it back, producing the mnemonic, and checking an input-key signature. Inputs are
 * prepared ahead of each loop, so the timed body holds just the measured calls, and DoNotOptimize
 * stops the compiler from dropping results that nobody reads.
 */
#include <benchmark/benchmark.h>

#include <array>

#include "crypto/binding.h"
#include "crypto/keys.h"

namespace {

// Byte i is i * 7 + 3, from 3 up to 220 at i = 31, so nothing wraps and every run works on the
// same seed.
std::array<std::uint8_t, 32> seed() {
    std::array<std::uint8_t, 32> s{};
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return s;
}

void BM_FromSeed(benchmark::State& state) {
    const auto s = seed();
    for (auto _ : state) benchmark::DoNotOptimize(crypto::WalletKeys::from_seed(s));
}
BENCHMARK(BM_FromSeed);

// What a wallet does on open: secrets, then the address it shows.
void BM_FromSeedToAddress(benchmark::State& state) {
    const auto s = seed();
    for (auto _ : state) benchmark::DoNotOptimize(crypto::WalletKeys::from_seed(s).address());
}
BENCHMARK(BM_FromSeedToAddress);

void BM_AddressEncode(benchmark::State& state) {
    const crypto::Address a = crypto::WalletKeys::from_seed(seed()).address();
    for (auto _ : state) benchmark::DoNotOptimize(a.encode());
}
BENCHMARK(BM_AddressEncode);

void BM_AddressDecode(benchmark::State& state) {
    // Surrounded by white space, so the trimming is part of what is measured.
    std::string text = crypto::WalletKeys::from_seed(seed()).address().encode();
    text.insert(text.begin(), ' ');
    text.push_back('\n');
    for (auto _ : state) benchmark::DoNotOptimize(crypto::Address::decode(text));
}
BENCHMARK(BM_AddressDecode);

void BM_Mnemonic(benchmark::State& state) {
    const crypto::WalletKeys keys = crypto::WalletKeys::from_seed(seed());
    for (auto _ : state) benchmark::DoNotOptimize(keys.to_mnemonic());
}
BENCHMARK(BM_Mnemonic);

// Signing takes both secret scalars and happens once, outside the timing. The check receives the
// two public points in encoded form, so whatever decoding it needs counts towards the measured
// time.
void BM_InputKeyVerify(benchmark::State& state) {
    const crypto::Scalar k = crypto::Scalar::random();
    const crypto::Scalar p = crypto::Scalar::random();
    const crypto::Bytes32 K = crypto::Point::mul_base(k).encode();
    const crypto::Bytes32 P = crypto::Point::mul_base(p).encode();
    const crypto::Commitment c = crypto::Commitment::create(5, crypto::Scalar::random());
    const crypto::SchnorrSig sig = crypto::binding::sign_input_key(c, k, p);
    for (auto _ : state) benchmark::DoNotOptimize(crypto::binding::verify_input_key(c, K, P, sig));
}
BENCHMARK(BM_InputKeyVerify);

}  // namespace
