// Range-proof costs on one thread: generator set-up (once per process in
// production), proving, verifying (also in each arithmetic), the verifier's
// multiscalar sum alone, and
// for comparison the same sum computed term by term through libsodium's
// encoded point API.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <vector>

#include "crypto/edwards/ristretto.h"
#include "crypto/generators.h"
#include "crypto/rangeproof/generators.h"
#include "crypto/rangeproof/internal.h"
#include "crypto/rangeproof/msm.h"
#include "crypto/rangeproof/rangeproof.h"

namespace {

using crypto::Point;
using crypto::Scalar;
namespace rp = crypto::rangeproof;

constexpr std::string_view CTX = "corvantis:mainnet:v8";
constexpr std::size_t FIXED_TERMS = rp::BulletproofGens::TABLE_SIZE;  // G, H, 64 + 64
constexpr std::size_t DYNAMIC_TERMS = 17;                              // A, S, T_1, T_2, 6 L, 6 R, V

void BM_GeneratorSetup(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(rp::make_bp_gens());
}
BENCHMARK(BM_GeneratorSetup)->Unit(benchmark::kMillisecond);

void BM_Prove(benchmark::State& state) {
    (void)rp::bp_gens();
    const Scalar blind = Scalar::random();
    for (auto _ : state) benchmark::DoNotOptimize(rp::prove(0x0123456789abcdefULL, blind, CTX));
}
BENCHMARK(BM_Prove)->Unit(benchmark::kMillisecond);

void BM_Verify(benchmark::State& state) {
    const auto made = rp::prove(0x0123456789abcdefULL, Scalar::random(), CTX);
    bool ok = true;
    for (auto _ : state) ok = ok && rp::verify(made->first, made->second, CTX);
    if (!ok) state.SkipWithError("proof did not verify");
}
BENCHMARK(BM_Verify)->Unit(benchmark::kMicrosecond);

// Argument 0: the portable arithmetic; 1: the four-lane vector one, which
// falls back to portable without the CPU support. The label says which ran.
rp::msm::Arithmetic arithmetic_of(const benchmark::State& state) {
    return state.range(0) == 0 ? rp::msm::Arithmetic::portable : rp::msm::Arithmetic::ifma;
}

const char* label_of(const rp::msm::FixedBases& tables) {
    return tables.arithmetic() == rp::msm::Arithmetic::ifma ? "ifma" : "portable";
}

// Proving and verifying in a chosen arithmetic, through the same steps as
// the public calls.
void BM_ProveIn(benchmark::State& state) {
    const rp::BulletproofGens gens = rp::make_bp_gens(arithmetic_of(state));
    const Scalar blind = Scalar::random();
    for (auto _ : state) {
        rp::Transcript t = rp::internal::start_transcript(CTX);
        benchmark::DoNotOptimize(rp::internal::prove_with(t, 0x0123456789abcdefULL, blind, gens));
    }
    state.SetLabel(label_of(gens.tables));
}
BENCHMARK(BM_ProveIn)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_VerifyIn(benchmark::State& state) {
    const rp::BulletproofGens gens = rp::make_bp_gens(arithmetic_of(state));
    const auto made = rp::prove(0x0123456789abcdefULL, Scalar::random(), CTX);
    bool ok = true;
    for (auto _ : state) {
        rp::Transcript t = rp::internal::start_transcript(CTX);
        ok = ok && rp::internal::verify_with(t, made->first, made->second, gens);
    }
    if (!ok) state.SkipWithError("proof did not verify");
    state.SetLabel(label_of(gens.tables));
}
BENCHMARK(BM_VerifyIn)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The verifier's sum alone.
void BM_VerifierSum(benchmark::State& state) {
    const rp::BulletproofGens& gens = rp::bp_gens();
    std::vector<Point> bases(gens.g.begin(), gens.g.end());
    bases.insert(bases.begin(), {crypto::G(), crypto::H()});
    bases.insert(bases.end(), gens.h.begin(), gens.h.end());
    const rp::msm::FixedBases tables(bases, arithmetic_of(state));
    std::array<Scalar, FIXED_TERMS> fixed;
    std::array<Scalar, DYNAMIC_TERMS> scalars;
    std::array<rp::msm::Extended, DYNAMIC_TERMS> points;
    for (auto& s : fixed) s = Scalar::random();
    for (std::size_t i = 0; i < DYNAMIC_TERMS; ++i) {
        scalars[i] = Scalar::random();
        points[i] = crypto::edwards::from_point(Point::mul_base(Scalar::random()));
    }
    for (auto _ : state) benchmark::DoNotOptimize(rp::msm::vartime(fixed, tables, scalars, points));
    state.SetLabel(label_of(tables));
}
BENCHMARK(BM_VerifierSum)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// What a verifier would cost with one scalar multiplication and one
// addition per term through the encoded API.
void BM_NaiveLibsodiumSum(benchmark::State& state) {
    if (sodium_init() < 0) {
        state.SkipWithError("libsodium unavailable");
        return;
    }
    constexpr std::size_t terms = FIXED_TERMS + DYNAMIC_TERMS;
    std::vector<std::array<unsigned char, 32>> scalars(terms), points(terms);
    for (std::size_t i = 0; i < terms; ++i) {
        crypto_core_ristretto255_scalar_random(scalars[i].data());
        std::array<unsigned char, 32> k{};
        crypto_core_ristretto255_scalar_random(k.data());
        if (crypto_scalarmult_ristretto255_base(points[i].data(), k.data()) != 0) state.SkipWithError("base");
    }
    for (auto _ : state) {
        std::array<unsigned char, 32> acc{};  // the identity
        std::array<unsigned char, 32> term{};
        for (std::size_t i = 0; i < terms; ++i) {
            if (crypto_scalarmult_ristretto255(term.data(), scalars[i].data(), points[i].data()) != 0) term.fill(0);
            crypto_core_ristretto255_add(acc.data(), acc.data(), term.data());
        }
        benchmark::DoNotOptimize(acc);
    }
}
BENCHMARK(BM_NaiveLibsodiumSum)->Unit(benchmark::kMillisecond);

}  // namespace
