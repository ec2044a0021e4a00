/*
 * Measures both ends of a stealth payment: creating an output for an address, and a wallet's scan
 * deciding whether an output is its own. Scans run on a ScanCandidate taken from the output, for a
 * foreign and an owned one, while the verifying variant starts from the whole output and the
 * context string. Wallets come from constant seeds, with wallet 1 as the scanner and wallet 2 as
 * the stranger. A single libsodium scalar multiplication gives the scale.
 */
#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <vector>

#include <sodium.h>

#include "crypto/keys.h"
#include "crypto/stealth.h"

namespace {

using namespace crypto;

// Used both to create outputs and to verify them, so an output is checked under the same context
// it was made with.
constexpr std::string_view CTX = "corvantis:devnet:v8";

// All 32 seed bytes equal the tag, so a benchmark can rebuild the same wallet from its number
// alone.
WalletKeys wallet(std::uint8_t tag) {
    std::array<std::uint8_t, 32> seed;
    seed.fill(tag);
    return WalletKeys::from_seed(seed);
}

// Set-up helper for the scan benchmarks. It has no benchmark state to report an error through, so
// a failed creation ends the process.
Output build(const Address& to) {
    auto built = stealth::create_output(to, 1'000'000, "bench", CTX);
    if (!built) std::abort();
    return built->output;
}

void BM_CreateOutput(benchmark::State& state) {
    const Address to = wallet(1).address();
    for (auto _ : state) {
        auto built = stealth::create_output(to, 1'000'000, "bench", CTX);
        benchmark::DoNotOptimize(built);
    }
}
BENCHMARK(BM_CreateOutput)->Unit(benchmark::kMicrosecond);

// The common case of a wallet scan: someone else's output, turned away at
// the view tag. Cycles through several outputs so the one in 256 that passes
// the tag by chance weighs in as it does in a real scan.
void BM_ScanForeignOutput(benchmark::State& state) {
    const ViewKey mine = ViewKey::from_keys(wallet(1));
    const Address other = wallet(2).address();
    std::vector<stealth::ScanCandidate> candidates;
    // Built before the loop, so neither creating the outputs nor extracting the candidates is
    // timed.
    for (int i = 0; i < 32; ++i) candidates.push_back(stealth::ScanCandidate::from_output(build(other)));
    std::size_t next = 0;
    for (auto _ : state) {
        auto found = stealth::scan_candidate(mine, candidates[next]);
        // A candidate that passes the view tag by chance must still come back empty; a result here
        // means the later checks accepted another wallet's output.
        if (found) state.SkipWithError("foreign output taken for ours");
        benchmark::DoNotOptimize(found);
        next = (next + 1) % candidates.size();
    }
}
BENCHMARK(BM_ScanForeignOutput)->Unit(benchmark::kMicrosecond);

// The yardstick of a scan: one libsodium Ristretto255 scalar multiplication
// (decoding, multiplying, encoding), in the same run.
void BM_LibsodiumRistrettoScalarmult(benchmark::State& state) {
    if (sodium_init() < 0) state.SkipWithError("libsodium");
    std::array<unsigned char, crypto_core_ristretto255_BYTES> p, q;
    std::array<unsigned char, crypto_core_ristretto255_SCALARBYTES> n;
    crypto_core_ristretto255_random(p.data());
    crypto_core_ristretto255_scalar_random(n.data());
    for (auto _ : state) {
        // The return value is only a status. The product lands in q, which is why q is kept alive
        // separately on the next line.
        benchmark::DoNotOptimize(crypto_scalarmult_ristretto255(q.data(), n.data(), p.data()));
        benchmark::DoNotOptimize(q);
    }
}
BENCHMARK(BM_LibsodiumRistrettoScalarmult)->Unit(benchmark::kMicrosecond);

void BM_ScanOwnedOutput(benchmark::State& state) {
    const WalletKeys me = wallet(1);
    const ViewKey view = ViewKey::from_keys(me);
    // An owned output matches the view tag every time, so each iteration takes the long path that
    // foreign outputs rarely reach.
    const stealth::ScanCandidate candidate = stealth::ScanCandidate::from_output(build(me.address()));
    for (auto _ : state) {
        auto found = stealth::scan_candidate(view, candidate);
        if (!found) state.SkipWithError("own output not found");
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_ScanOwnedOutput)->Unit(benchmark::kMicrosecond);

// Takes the output itself instead of a prepared candidate, so any extraction is timed along with
// the scan and the verification.
void BM_ScanAndVerifyOwnedOutput(benchmark::State& state) {
    const WalletKeys me = wallet(1);
    const ViewKey view = ViewKey::from_keys(me);
    const Output output = build(me.address());
    for (auto _ : state) {
        auto found = stealth::scan_and_verify(view, output, CTX);
        if (!found) state.SkipWithError("own output not verified");
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_ScanAndVerifyOwnedOutput)->Unit(benchmark::kMicrosecond);

}  // namespace
