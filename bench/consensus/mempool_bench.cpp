// The pool at its cap: 10,000 inserts into an empty pool, one insert into a
// pool already holding 1,000 or 10,000 (the index keeps it from growing with
// the pool), selection of a template's 511 from a full pool, and
// the cleanup after a block.
//
// The transactions are shells of a typical payment's shape (one or two
// inputs, two outputs with proof-sized and payload-sized bytes, one kernel):
// the pool never verifies anything, so only sizes matter for what it hashes
// and copies.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "../../tests/consensus/pool_fixture.h"
#include "consensus/mempool.h"

namespace {

using namespace consensus;

constexpr std::uint64_t kNow = 1'700'000'000;

// Transactions numbered from `first`: none of them spends or creates what
// another of a different number does.
std::vector<ledger::Transaction> make_pool_txs(std::size_t n, std::uint32_t first = 0) {
    std::vector<ledger::Transaction> out;
    out.reserve(n);
    for (std::uint32_t i = first; i < first + n; ++i) {
        std::vector<std::uint32_t> spends = {2 * i};
        if (i % 3 == 0) spends.push_back(2 * i + 1);
        ledger::Transaction t = testing::shell(spends, {2 * i, 2 * i + 1}, 10'000 + (i * 7'919) % 50'000);
        for (auto& o : t.outputs) {
            o.range_proof.assign(672, 0x5a);
            o.payload.assign(120, 0xa5);
        }
        out.push_back(std::move(t));
    }
    return out;
}

const std::vector<ledger::Transaction>& pool_txs() {
    static const std::vector<ledger::Transaction> txs = make_pool_txs(MEMPOOL_MAX_TXS);
    return txs;
}

const Mempool& full_pool() {
    static const Mempool pool = [] {
        Mempool p;
        for (const auto& t : pool_txs()) p.insert_checked(t, kNow);
        return p;
    }();
    return pool;
}

void BM_Insert10000(benchmark::State& state) {
    const auto& txs = pool_txs();
    Mempool pool;
    std::vector<ledger::Transaction> copies;
    for (auto _ : state) {
        state.PauseTiming();
        copies = txs;
        pool = Mempool{};
        state.ResumeTiming();
        for (auto& t : copies) {
            if (pool.insert_checked(std::move(t), kNow) != InsertOutcome::Inserted) state.SkipWithError("refused");
        }
        benchmark::DoNotOptimize(pool.size());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(txs.size()));
}
BENCHMARK(BM_Insert10000)->Unit(benchmark::kMillisecond)->Iterations(3);

// One insert into a pool that already holds about range(0) transactions.
// The offered ones come in batches of 64 that fill the pool from range(0)
// − 64 to range(0) (10,000 is the cap, so a pool of 10,000 takes no more);
// between batches, untimed, the last batch leaves again.
void BM_InsertAt(benchmark::State& state) {
    constexpr std::size_t kBatch = 64;
    const auto held = static_cast<std::size_t>(state.range(0)) - kBatch;
    Mempool pool;
    for (std::size_t i = 0; i < held; ++i) pool.insert_checked(pool_txs()[i], kNow);
    const std::vector<ledger::Transaction> fresh = make_pool_txs(kBatch, 1'000'000);
    std::vector<std::string> fresh_ids;
    for (const auto& t : fresh) fresh_ids.push_back(pool_id(t));

    std::vector<ledger::Transaction> batch;
    std::size_t next = kBatch;
    for (auto _ : state) {
        if (next == kBatch) {
            state.PauseTiming();
            pool.drop_ids(fresh_ids);
            batch = fresh;
            next = 0;
            state.ResumeTiming();
        }
        if (pool.insert_checked(std::move(batch[next++]), kNow) != InsertOutcome::Inserted) {
            state.SkipWithError("refused");
            break;
        }
    }
}
BENCHMARK(BM_InsertAt)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMicrosecond);

void BM_InsertIntoFullPoolRefused(benchmark::State& state) {
    Mempool pool = full_pool();
    const ledger::Transaction extra = testing::shell({999'999'999}, {999'999'999}, 1);
    for (auto _ : state) {
        // The room test fails, an expiry pass finds nothing, the room test
        // fails again: the cost of turning a transaction away at the cap.
        if (pool.insert_checked(extra, kNow) != InsertOutcome::Full) state.SkipWithError("not full");
    }
}
BENCHMARK(BM_InsertIntoFullPoolRefused)->Unit(benchmark::kMicrosecond);

void BM_SelectForBlockFrom10000(benchmark::State& state) {
    const Mempool& pool = full_pool();
    for (auto _ : state) {
        auto picked = pool.select_for_block();
        if (picked.size() != MAX_POOL_TXS_PER_BLOCK) state.SkipWithError("short selection");
        benchmark::DoNotOptimize(picked.data());
    }
}
BENCHMARK(BM_SelectForBlockFrom10000)->Unit(benchmark::kMillisecond);

void BM_RemoveIncludedFrom10000(benchmark::State& state) {
    const Mempool& full = full_pool();
    // The body of a block that took the selection.
    ledger::BlockBody body;
    for (const auto& t : full.select_for_block()) {
        body.inputs.insert(body.inputs.end(), t.inputs.begin(), t.inputs.end());
        body.outputs.insert(body.outputs.end(), t.outputs.begin(), t.outputs.end());
    }
    Mempool pool;
    for (auto _ : state) {
        state.PauseTiming();
        pool = full;  // the last round's pool is freed here, untimed
        state.ResumeTiming();
        pool.remove_included(body);
        if (pool.size() != MEMPOOL_MAX_TXS - MAX_POOL_TXS_PER_BLOCK) state.SkipWithError("wrong removal");
    }
}
BENCHMARK(BM_RemoveIncludedFrom10000)->Unit(benchmark::kMillisecond);

}  // namespace
