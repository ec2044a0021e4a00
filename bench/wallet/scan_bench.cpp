// Block scanning rates of a wallet: outputs of other wallets (turned away at
// the view tag), the wallet's own outputs (opened, range proof and sender
// signature verified, recorded), and for scale one libsodium Ristretto255
// scalar multiplication, the least a scan must do for every output.
//
// Run on one core: taskset -c 2 bench_wallet_scan
#include <benchmark/benchmark.h>

#include <sodium.h>

#include <array>
#include <cstdlib>
#include <vector>

#include "consensus/block.h"
#include "crypto/keys.h"
#include "crypto/stealth.h"
#include "wallet/wallet.h"

namespace {

constexpr std::size_t kForeignPerBlock = 256;
constexpr std::size_t kOwnedPerBlock = 32;

wallet::Wallet make_wallet(std::uint8_t tag) {
    std::array<std::uint8_t, 32> seed;
    seed.fill(tag);
    wallet::Wallet w;
    w.keys = crypto::WalletKeys::from_seed(seed);
    w.network = types::NetworkId::Devnet;
    return w;
}

consensus::Block page_paying(const crypto::Address& to, std::size_t n) {
    consensus::Block b;
    b.header.height = 1;
    for (std::size_t i = 0; i < n; ++i) {
        auto built = crypto::stealth::create_output(to, 1'000 + i, "bench", types::domain(types::NetworkId::Devnet));
        if (!built) std::abort();
        b.body.outputs.push_back(built->output);
    }
    return b;
}

// The wallet's scan state back to fresh, so every round scans the same page.
void forget(wallet::Wallet& w) {
    w.db.outputs.clear();
    w.db.history.clear();
    w.db.scanned_to = 0;
    w.db.scanned_tip.clear();
}

void BM_ScanForeignOutputs(benchmark::State& state) {
    wallet::Wallet w = make_wallet(1);
    const consensus::Block page = page_paying(make_wallet(2).address(), kForeignPerBlock);
    for (auto _ : state) {
        forget(w);
        auto found = w.scan_blocks(std::span(&page, 1));
        if (!found || *found != 0) state.SkipWithError("foreign output taken for ours");
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kForeignPerBlock));
}
BENCHMARK(BM_ScanForeignOutputs)->Unit(benchmark::kMillisecond);

void BM_ScanOwnedOutputs(benchmark::State& state) {
    wallet::Wallet w = make_wallet(1);
    const consensus::Block page = page_paying(w.address(), kOwnedPerBlock);
    for (auto _ : state) {
        forget(w);
        auto found = w.scan_blocks(std::span(&page, 1));
        if (!found || *found != kOwnedPerBlock) state.SkipWithError("own output missed");
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kOwnedPerBlock));
}
BENCHMARK(BM_ScanOwnedOutputs)->Unit(benchmark::kMillisecond);

// One crypto_scalarmult_ristretto255 per output: the scan secret times the
// output's ephemeral key, through libsodium.
void BM_LibsodiumScalarmultPerOutput(benchmark::State& state) {
    if (sodium_init() < 0) {
        state.SkipWithError("libsodium unavailable");
        return;
    }
    const wallet::Wallet w = make_wallet(1);
    const consensus::Block page = page_paying(make_wallet(2).address(), kForeignPerBlock);
    const crypto::Bytes32 scan = w.keys.scan.get().bytes();
    std::array<unsigned char, 32> shared{};
    for (auto _ : state) {
        for (const crypto::Output& o : page.body.outputs) {
            if (crypto_scalarmult_ristretto255(shared.data(), scan.data(), o.ephemeral_pk.data()) != 0) {
                state.SkipWithError("scalarmult");
            }
            benchmark::DoNotOptimize(shared);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kForeignPerBlock));
}
BENCHMARK(BM_LibsodiumScalarmultPerOutput)->Unit(benchmark::kMillisecond);

}  // namespace
