// Saving and loading a devnet chain of a few hundred blocks, and the block
// record codec.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "consensus/chain.h"
#include "consensus/replay.h"
#include "crypto/kernel.h"
#include "crypto/keys.h"
#include "crypto/pow.h"
#include "crypto/stealth.h"
#include "storage/chain_store.h"
#include "storage/codec.h"
#include "storage/datadir.h"

namespace {

// Measures saving, loading and replaying a devnet chain, and encoding and decoding one block
// record. The blocks are mined once per process, on the first call to blocks(), and shared by all
// the benchmarks, so whichever runs first waits for the mining. chain_of() rebuilds a chain from a
// prefix of that list, and ChainStore writes it to a temporary directory owned by the benchmark.
// One block more than kBlocks is mined: the usual chain takes indexes 0 to 299, and index 300 is
// left over as the block to append.
constexpr std::size_t kBlocks = 300;

consensus::Chain fresh() { return consensus::Chain::new_fair(types::NetworkId::Devnet).value(); }

// Coinbase-only devnet blocks, mined; timestamps 10 minutes apart so the
// difficulty falls to its minimum once the chain is old enough to measure.
consensus::Block mine_next(const consensus::Chain& chain, const crypto::Address& to, std::uint64_t start) {
    // The block is built in dependency order: output, kernel, sorted body, resulting ledger state,
    // header, and the proof of work last, because each part is computed from those before it.
    const types::Height h = chain.next_height();
    const std::uint64_t subsidy = chain.subsidy_at(h, chain.state.minted);
    const std::string_view ctx = chain.params().tag;
    auto built = crypto::stealth::create_output_with_features(to, subsidy, "", ctx, crypto::OutputFeature::Coinbase);
    if (!built) std::abort();
    // The kernel is built from the blinding factor of the output just created, so the two belong
    // together and neither can be replaced alone.
    auto kernel = crypto::kernel::build_kernel(crypto::KernelFeature::Coinbase, 0, subsidy, h, built->blind.get());
    // From the binding fork height on, the kernel also carries a stealth part made from the
    // negated ephemeral secret of the same output. Below that height it is left off.
    if (h >= chain.params().binding_fork_height) kernel.attach_stealth(-built->ephemeral_secret.get());
    consensus::Block b;
    b.body.outputs.push_back(std::move(built->output));
    b.body.kernels.push_back(std::move(kernel));
    // Has to come before the body is applied and hashed, so that the header's body root describes
    // the final order.
    b.body.canonicalise();
    // The header commits to the state after this block, so the body is applied to a copy, from
    // which the UTXO root and kernel sum are read. The caller's chain stays as it was.
    ledger::LedgerState after = chain.state;
    if (!after.apply_block(b.body, h, subsidy, ctx)) std::abort();
    b.header.version = consensus::BLOCK_VERSION;
    b.header.height = h;
    b.header.prev_hash = chain.tip_hash();
    b.header.utxo_root = after.utxo_root();
    b.header.kernel_sum = after.kernels.sum;
    b.header.body_root = b.body.hash();
    // Normally start plus 600 seconds per height, so height 300 lies 180,000 seconds, or 50 hours,
    // after start. The second operand keeps the time above the chain's median time past should the
    // schedule fall behind it.
    b.header.timestamp_unix = std::max(start + h * 600, chain.median_time_past() + 1);
    b.header.difficulty = chain.next_difficulty();
    b.header.reward_darks = subsidy;
    // Taken once the other header fields are set: changing one of them after this would leave the
    // nonce found below matching a different header.
    const auto preimage = b.header.pow_preimage();
    const auto found =
        crypto::pow::mine_parallel(preimage.bytes, b.header.difficulty, 0, consensus::pow_params(chain.network),
                                   crypto::pow::default_threads(), {}, nullptr);
    if (!found) std::abort();
    b.header.nonce = found->nonce;
    return b;
}

const std::vector<consensus::Block>& blocks() {
    static const std::vector<consensus::Block> mined = [] {
        std::array<std::uint8_t, 32> seed{};
        // A fixed seed, so each run pays the same address. The blocks still differ between runs
        // because their timestamps follow the clock.
        seed[0] = 7;
        const crypto::Address to = crypto::WalletKeys::from_seed(seed).address();
        // Starts 30 days back; the chain spans only about 50 hours, so its scheduled timestamps
        // all stay in the past.
        const std::uint64_t start = storage::now_unix() - 30ull * 24 * 3600;
        consensus::Chain chain = fresh();
        while (chain.blocks.size() < kBlocks + 1) {
            if (!chain.apply_block_inner(mine_next(chain, to, start), storage::now_unix(), std::nullopt)) std::abort();
        }
        return chain.blocks;
    }();
    return mined;
}

// Applies the first n mined blocks to a new chain, aborting if one is refused. n can be at most
// kBlocks + 1, the length of the list. The shared blocks are passed as const and stay intact for
// later callers.
consensus::Chain chain_of(std::size_t n) {
    consensus::Chain chain = fresh();
    for (std::size_t i = 0; i < n; ++i) {
        if (!consensus::apply_block_from_own_disk(chain, blocks()[i])) std::abort();
    }
    return chain;
}

storage::StoreOptions quiet() {
    storage::StoreOptions o;
    // Drops the store's log entries, so writing them is not part of the timings.
    o.log = [](storage::LogLevel, std::string_view, std::span<const storage::LogField>) {};
    return o;
}

// A temporary directory that lives as long as the object. Declared inside a benchmark, it gives
// that run a store no other benchmark has touched.
struct BenchDir {
    std::filesystem::path path;
    BenchDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "cv-store-bench-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        path = tmpl;
    }
    ~BenchDir() { std::filesystem::remove_all(path); }
};

void BM_SaveUnchanged(benchmark::State& state) {
    BenchDir dir;
    const auto chain = chain_of(kBlocks);
    // The untimed first save fills the directory, so that each timed save finds the chain already
    // stored.
    if (!storage::ChainStore::save(dir.path, chain, quiet())) std::abort();
    for (auto _ : state) {
        if (!storage::ChainStore::save(dir.path, chain, quiet())) state.SkipWithError("save failed");
    }
}
BENCHMARK(BM_SaveUnchanged)->Unit(benchmark::kMillisecond);

void BM_SaveOneAppended(benchmark::State& state) {
    BenchDir dir;
    const auto before = chain_of(kBlocks);
    auto after = before;
    if (!consensus::apply_block_from_own_disk(after, blocks()[kBlocks])) std::abort();
    for (auto _ : state) {
        state.PauseTiming();
        // Saves the 300-block chain again, untimed, before each measurement. Without it only the
        // first iteration would have a block to append, and the later ones would measure an
        // unchanged save.
        if (!storage::ChainStore::save(dir.path, before, quiet())) std::abort();
        state.ResumeTiming();
        if (!storage::ChainStore::save(dir.path, after, quiet())) state.SkipWithError("save failed");
    }
}
BENCHMARK(BM_SaveOneAppended)->Unit(benchmark::kMillisecond);

void BM_SaveFirstTime(benchmark::State& state) {
    const auto chain = chain_of(kBlocks);
    for (auto _ : state) {
        state.PauseTiming();
        // A new directory for each iteration, so the save never finds files from the one before.
        BenchDir dir;
        state.ResumeTiming();
        if (!storage::ChainStore::save(dir.path, chain, quiet())) state.SkipWithError("save failed");
    }
}
BENCHMARK(BM_SaveFirstTime)->Unit(benchmark::kMillisecond);

void BM_LoadTrusted(benchmark::State& state) {
    BenchDir dir;
    if (!storage::ChainStore::save(dir.path, chain_of(kBlocks), quiet())) std::abort();
    for (auto _ : state) {
        auto chain = storage::ChainStore::load_or_new_with_progress(dir.path, types::NetworkId::Devnet, {}, quiet());
        if (!chain) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(chain);
    }
    // The library multiplies this value by the iterations and divides by the time: 300 blocks in
    // half a second per iteration shows as 600 blocks per second.
    state.counters["blocks_per_s"] =
        benchmark::Counter(static_cast<double>(kBlocks), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_LoadTrusted)->Unit(benchmark::kMillisecond);

// The trusted replay of the stored blocks alone, without (body_check:0) and
// with (body_check:1) the check of each body against its header's body root
// that a trusted load makes: the cost of that check without the file work.
void BM_TrustedReplay(benchmark::State& state) {
    const bool body_check = state.range(0) != 0;
    // Declared outside the loop so that the moved-from blocks of one pass are replaced in the next
    // pass's paused section.
    std::vector<consensus::Block> copies;
    for (auto _ : state) {
        state.PauseTiming();
        // Refilled each time because the replay moves the blocks out. Only the first 300 are
        // taken, as in the load benchmarks, so the rates can be set side by side.
        copies.assign(blocks().begin(), blocks().begin() + static_cast<std::ptrdiff_t>(kBlocks));
        consensus::Chain chain = fresh();
        state.ResumeTiming();
        for (auto& b : copies) {
            const auto applied = body_check ? consensus::apply_block_below_checkpoint(chain, std::move(b))
                                            : consensus::apply_block_from_own_disk(chain, std::move(b));
            if (!applied) state.SkipWithError("replay failed");
        }
        benchmark::DoNotOptimize(chain);
        state.PauseTiming();
        chain = fresh();  // the replayed chain is freed untimed
        state.ResumeTiming();
    }
    state.counters["blocks_per_s"] =
        benchmark::Counter(static_cast<double>(kBlocks), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_TrustedReplay)->ArgName("body_check")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Another installation's directory: every block verified again, proof of
// work included.
void BM_LoadFullReplay(benchmark::State& state) {
    BenchDir dir;
    if (!storage::ChainStore::save(dir.path, chain_of(kBlocks), quiet())) std::abort();
    // Written after the save and before the first load: the different id is what turns the trusted
    // load of BM_LoadTrusted into a full verification.
    storage::write_secret_file(dir.path / "install-id", std::string_view("another installation")).value();
    for (auto _ : state) {
        auto chain = storage::ChainStore::load_or_new_with_progress(dir.path, types::NetworkId::Devnet, {}, quiet());
        if (!chain) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(chain);
    }
    state.counters["blocks_per_s"] =
        benchmark::Counter(static_cast<double>(kBlocks), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_LoadFullReplay)->Unit(benchmark::kMillisecond);

void BM_EncodeRecord(benchmark::State& state) {
    const auto& block = blocks()[100];
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto rec = storage::codec::encode_binary_record(block);
        // Keeps the encoded length for the throughput figure, which therefore counts record bytes
        // and not the block's size in memory.
        bytes = rec->size();
        benchmark::DoNotOptimize(rec);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_EncodeRecord);

void BM_DecodeRecord(benchmark::State& state) {
    // Encoded once before the loop, so only the decoding is timed.
    const auto rec = storage::codec::encode_binary_record(blocks()[100]).value();
    for (auto _ : state) {
        auto block = storage::codec::decode_binary_record(rec);
        benchmark::DoNotOptimize(block);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(rec.size()));
}
BENCHMARK(BM_DecodeRecord);

}  // namespace
