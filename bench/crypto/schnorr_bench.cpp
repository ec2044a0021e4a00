#include <benchmark/benchmark.h>

#include <array>

#include "crypto/generators.h"
#include "crypto/kernel.h"
#include "crypto/schnorr.h"

namespace {

using crypto::Point;
using crypto::Scalar;

const std::array<std::uint8_t, 32> kMessage = {1, 2, 3, 4, 5, 6, 7, 8};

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
    const Point pk = b * x;
    const crypto::SchnorrSig sig = crypto::schnorr::sign(x, b, kMessage);
    for (auto _ : state) benchmark::DoNotOptimize(crypto::schnorr::verify(pk, b, kMessage, sig));
    state.SetLabel(state.range(0) == 0 ? "G" : "H");
}
BENCHMARK(BM_Verify)->Arg(0)->Arg(1);

void BM_KernelBuildAndAttachStealth(benchmark::State& state) {
    const Scalar x = Scalar::random();
    const Scalar p = Scalar::random();
    for (auto _ : state) {
        crypto::TxKernel k = crypto::kernel::build_kernel(crypto::KernelFeature::Plain, 1500, 0, 0, x);
        k.attach_stealth(p);
        benchmark::DoNotOptimize(k);
    }
}
BENCHMARK(BM_KernelBuildAndAttachStealth);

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
