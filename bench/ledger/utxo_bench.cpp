// Merkle roots of large unspent sets: the cached leaf version (a fold over
// cached digests) and the other version (every leaf hashed again), on one
// worker and on the default worker count, and the roots of a run of
// blocks folded side by side.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <random>
#include <vector>

#include "crypto/pow.h"
#include "ledger/deferred_roots.h"
#include "ledger/utxo.h"

namespace {

using ledger::UtxoEntry;
using ledger::UtxoSet;

const UtxoSet& set_of(std::size_t n) {
    static std::map<std::size_t, std::unique_ptr<UtxoSet>> sets;
    auto& slot = sets[n];
    if (!slot) {
        slot = std::make_unique<UtxoSet>();
        std::mt19937_64 rng(n);
        while (slot->size() < n) {
            crypto::Commitment c;
            for (auto& b : c.bytes) b = static_cast<std::uint8_t>(rng());
            UtxoEntry e;
            for (auto& b : e.output_pk) b = static_cast<std::uint8_t>(rng());
            e.height = rng() % 1'000'000;
            e.is_coinbase = (rng() & 1) != 0;
            slot->insert(c, e);
        }
    }
    return *slot;
}

// Arguments: entries, cached version (1) or not (0), workers (0 = default).
void BM_RootWith(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const bool cached = state.range(1) != 0;
    const std::size_t workers =
        state.range(2) == 0 ? crypto::pow::default_threads() : static_cast<std::size_t>(state.range(2));
    const UtxoSet& set = set_of(n);
    const bool version = cached ? set.coinbase_leaves() : !set.coinbase_leaves();
    for (auto _ : state) benchmark::DoNotOptimize(set.root_with(version, workers));
    state.counters["workers"] = static_cast<double>(workers);
    state.counters["leaves/s"] =
        benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_RootWith)
    ->ArgNames({"entries", "cached", "workers"})
    ->ArgsProduct({{100'000, 1'000'000}, {1, 0}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The root of the cached version as the ledger asks it for every block,
// on the default worker count and on one worker, beside the reference: the
// leaves copied out of the cache and folded one node at a time through the
// portable hash on the calling thread. Argument: entries.
void BM_UtxoRoot(benchmark::State& state) {
    const UtxoSet& set = set_of(static_cast<std::size_t>(state.range(0)));
    const std::size_t workers =
        state.range(1) == 0 ? crypto::pow::default_threads() : static_cast<std::size_t>(state.range(1));
    for (auto _ : state) benchmark::DoNotOptimize(set.root_with(set.coinbase_leaves(), workers));
    state.counters["workers"] = static_cast<double>(workers);
}
BENCHMARK(BM_UtxoRoot)
    ->ArgNames({"entries", "workers"})
    ->ArgsProduct({{1'000, 10'000, 50'000}, {0, 1, 2, 4}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void BM_UtxoRootPortableSequential(benchmark::State& state) {
    const UtxoSet& set = set_of(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::vector<ledger::utxo::Hash256> level;
        level.reserve(set.size());
        for (const auto& [commitment, leaf] : set.leaf_cache()) level.push_back(leaf);
        while (level.size() > 1) {
            const std::size_t n = level.size();
            for (std::size_t i = 0; i < (n + 1) / 2; ++i) {
                level[i] = ledger::utxo::inner_node(level[2 * i], 2 * i + 1 < n ? level[2 * i + 1] : level[2 * i]);
            }
            level.resize((n + 1) / 2);
        }
        benchmark::DoNotOptimize(level);
    }
}
BENCHMARK(BM_UtxoRootPortableSequential)
    ->ArgNames({"entries"})
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(50'000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The roots of a run of blocks, each adding one output to the set as a
// devnet block does, folded side by side after the run (one root per
// worker), beside BM_UtxoRoot's one root at a time on every worker.
// Arguments: entries at the run's start, workers (0 = default). The time is
// per block of the run.
void BM_DeferredRoots(benchmark::State& state) {
    constexpr std::size_t kBlocks = 256;
    UtxoSet set = set_of(static_cast<std::size_t>(state.range(0)));
    const std::size_t workers =
        state.range(1) == 0 ? crypto::pow::default_threads() : static_cast<std::size_t>(state.range(1));
    ledger::utxo::DeferredRoots run(set);
    std::mt19937_64 rng(7);
    for (std::size_t b = 0; b < kBlocks; ++b) {
        crypto::Commitment c;
        for (auto& byte : c.bytes) byte = static_cast<std::uint8_t>(rng());
        set.insert(c, UtxoEntry{});
        const crypto::Commitment created[] = {c};
        run.add({}, created, set, ledger::utxo::Hash256{});
    }
    for (auto _ : state) benchmark::DoNotOptimize(run.first_mismatch(workers));
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kBlocks));
    state.counters["workers"] = static_cast<double>(workers);
    state.counters["us_per_block"] =
        benchmark::Counter(static_cast<double>(kBlocks) * 1e-6,
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DeferredRoots)
    ->ArgNames({"entries", "workers"})
    ->ArgsProduct({{10'000, 50'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_InsertRemove(benchmark::State& state) {
    UtxoSet set = set_of(100'000);
    crypto::Commitment c;
    c.bytes.fill(0x42);
    const UtxoEntry e{};
    for (auto _ : state) {
        set.insert(c, e);
        set.remove(c);
    }
}
BENCHMARK(BM_InsertRemove);

}  // namespace
