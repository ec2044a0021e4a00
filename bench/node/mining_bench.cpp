// The node's mining loop against the bare parallel search it is built on.
//
// BM_MiningLoop and BM_MiningLoopSteep run a devnet node with the mining
// switch on and a given number of CPU threads, finding, applying and saving
// real blocks, and report the hash rate its status shows (one sample per
// second, after a warm-up) as "status_hashes/s". BM_MineParallel runs crypto::pow::
// mine_parallel at the same thread count with a target no hash meets, so it
// never stops for a block. The gap between the two is what the loop costs:
// templates, block validation, saves and the restart of the search after
// every block.
//
// BM_TemplateHold* time how long one template holds the node lock, on the
// saved 10,000-block devnet chain with an empty pool and on a seeded ledger
// with 511 pool payments: WholeBuild is the build run under the
// lock from start to end, as the loop once did; CopyAndCheck is the loop's
// hold now, the copy of what the build reads and the check that the tip did
// not move, with the build itself (reported as "build_ms") between the two
// holds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "../../tests/consensus/pool_fixture.h"
#include "../../tests/devnet/bare_state.h"
#include "consensus/params.h"
#include "crypto/keys.h"
#include "crypto/pow.h"
#include "devnet_chain_cache.h"
#include "node/mining.h"
#include "node/node.h"
#include "node/peer/peer.h"
#include "storage/chain_store.h"
#include "storage/datadir.h"

namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kUnreachable = ~0ULL;

crypto::Address payout() {
    std::array<std::uint8_t, 32> seed{};
    seed[0] = 7;
    return crypto::WalletKeys::from_seed(seed).address();
}

// A devnet chain whose next difficulty is at least `kSteepDifficulty`:
// blocks one second apart, so that the difficulty climbs from the devnet's
// 60 by the most it may per block, until a block takes seconds of hashing
// and the loop's work around each block (template, validation, save) is a
// small part of its time. Built once and kept under the temporary
// directory.
constexpr std::uint64_t kSteepDifficulty = 20'000;
constexpr std::size_t kSteepMaxBlocks = 1'000;

consensus::Chain build_steep_chain() {
    consensus::Chain chain = consensus::Chain::new_fair(types::NetworkId::Devnet).value();
    const consensus::NetworkParams& p = chain.params();
    const std::uint64_t subsidy = chain.subsidy_at(0, 0);
    auto parts = node_bench::coinbases(payout(), kSteepMaxBlocks, subsidy, p);
    const std::uint64_t start = storage::now_unix() - kSteepMaxBlocks - 200;
    ledger::LedgerState shadow = chain.state;
    for (std::size_t i = 0; i < kSteepMaxBlocks && chain.next_difficulty() < kSteepDifficulty; ++i) {
        node_bench::append_coinbase_block(chain, shadow, std::move(parts[i]), subsidy, start + chain.next_height());
    }
    return chain;
}

const std::filesystem::path& steep_chain_dir() {
    static const std::filesystem::path dir = [] {
        const auto path = std::filesystem::temp_directory_path() / "cv-node-bench-devnet-steep-v1";
        const auto done = path / "complete";
        if (std::filesystem::exists(done) && storage::ChainStore::is_own_file_trusted(path)) return path;
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
        if (!storage::ChainStore::save(path, build_steep_chain(), node_bench::quiet_store())) std::abort();
        if (!storage::write_secret_file(done, std::string_view("steep\n"))) std::abort();
        return path;
    }();
    return dir;
}

// Starts a mining devnet node on a copy of `chain` (none: a fresh
// genesis), samples its status hash rate once a second after a warm-up.
void run_loop(benchmark::State& state, const std::filesystem::path* chain) {
    const auto threads = static_cast<std::size_t>(state.range(0));
    node_bench::TempDir dir;
    if (chain != nullptr) {
        std::filesystem::create_directories(dir.path);
        for (const char* name : {"blocks.bin", "chain-meta.json", "install-id"}) {
            std::filesystem::copy_file(*chain / name, dir.path / name,
                                       std::filesystem::copy_options::overwrite_existing);
        }
    }
    node::NodeConfig c;
    c.datadir = dir.path;
    c.network = types::NetworkId::Devnet;
    c.listen = "127.0.0.1:0";
    c.rpc_listen = node::default_rpc_listen(c.network);
    c.mine = true;
    c.miner = payout();
    node::StartOptions o;
    o.log = {};
    o.env = [threads](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "CV_MINING_THREADS") return std::to_string(threads);
        return std::nullopt;
    };
    o.services = node::NodeServices{};
    node::install_peer_plane(o.services);
    auto h = node::NodeHandle::start(c, std::move(o));
    if (!h) {
        state.SkipWithError("start failed");
        return;
    }
    std::this_thread::sleep_for(3s);
    double sum = 0;
    std::uint64_t samples = 0;
    const auto found = [&] {
        node::PoisonLock lock(h->inner->mu);
        return h->inner->inner.blocks_found->load();
    };
    const std::uint64_t blocks_before = found();
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(1s);
        auto s = h->status_snapshot();
        if (!s) {
            state.SkipWithError("status failed");
            break;
        }
        sum += static_cast<double>(s->hashrate);
        ++samples;
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    const std::uint64_t blocks = found() - blocks_before;
    if (!h->shutdown()) state.SkipWithError("shutdown failed");
    state.counters["status_hashes/s"] = samples == 0 ? 0.0 : sum / static_cast<double>(samples);
    state.counters["blocks"] = static_cast<double>(blocks);
}

// From a fresh genesis, where devnet blocks come many times a second.
void BM_MiningLoop(benchmark::State& state) { run_loop(state, nullptr); }

// Blocks a second or more apart.
void BM_MiningLoopSteep(benchmark::State& state) { run_loop(state, &steep_chain_dir()); }
BENCHMARK(BM_MiningLoopSteep)
    ->ArgName("threads")
    ->DenseRange(1, 4)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_MiningLoop)
    ->ArgName("threads")
    ->DenseRange(1, 4)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The node a template is built on: with no pool transactions, the saved
// 10,000-block chain; with 511 pool payments, a devnet ledger seeded with
// a coin for each.
std::shared_ptr<node::NodeState> template_node(consensus::Chain chain, const std::vector<ledger::Transaction>& pool) {
    auto made = peer_test::bare_state(node::system_clocks(), {}, std::move(chain));
    node::PoisonLock lock(made->mu);
    made->inner.miner = payout();
    for (const auto& tx : pool) {
        if (made->inner.mempool.insert_checked(tx, 1) != consensus::InsertOutcome::Inserted) std::abort();
    }
    return made;
}

node::NodeState& template_state(bool payments) {
    static const std::shared_ptr<node::NodeState> bare = [] {
        auto chain = storage::ChainStore::load_or_new(node_bench::cached_chain_dir(), types::NetworkId::Devnet,
                                                      node_bench::quiet_store());
        if (!chain) std::abort();
        return template_node(std::move(chain).value(), {});
    }();
    static const std::shared_ptr<node::NodeState> full = [] {
        const std::vector<std::uint64_t> values(consensus::MAX_POOL_TXS_PER_BLOCK, 1'000'000);
        auto seeded = consensus::testing::seeded_chain(25, values, 511'000'000);
        const auto pool = consensus::testing::spend_each(seeded.coins, consensus::testing::wallet(2).address(), 10'000);
        return template_node(std::move(seeded.chain), pool);
    }();
    return payments ? *full : *bare;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void template_hold(benchmark::State& state, bool whole) {
    node::NodeState& st = template_state(state.range(0) != 0);
    double built_ms = 0;
    for (auto _ : state) {
        double held_ms = 0;
        if (whole) {
            const auto t0 = std::chrono::steady_clock::now();
            node::PoisonLock lock(st.mu);
            node::NodeInner& n = st.inner;
            auto built =
                consensus::build_template_filtering(n.chain, *n.miner, n.mempool.select_for_block(), st.clocks.wall());
            if (!built) std::abort();
            benchmark::DoNotOptimize(built);
            held_ms = ms_since(t0);
        } else {
            std::optional<node::runtime::TemplateDraft> draft;
            auto t0 = std::chrono::steady_clock::now();
            {
                node::PoisonLock lock(st.mu);
                draft = node::runtime::draft_template(st.inner);
            }
            held_ms = ms_since(t0);
            const auto t1 = std::chrono::steady_clock::now();
            auto built = consensus::build_template_filtering(draft->base, draft->payout, std::move(draft->candidates),
                                                             st.clocks.wall());
            built_ms += ms_since(t1);
            t0 = std::chrono::steady_clock::now();
            node::PoisonLock lock(st.mu);
            auto taken = node::runtime::take_template(st.inner, *draft, std::move(built), st.log);
            if (!taken.work) std::abort();
            benchmark::DoNotOptimize(taken);
            held_ms += ms_since(t0);
        }
        state.SetIterationTime(held_ms / 1'000);
    }
    if (!whole) state.counters["build_ms"] = built_ms / static_cast<double>(state.iterations());
}
// Both holds over the same pools, so that one run sets them side by side.
void template_hold_runs(benchmark::internal::Benchmark* b) {
    b->ArgName("pool")->Arg(0)->Arg(511)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
}

void BM_TemplateHoldWholeBuild(benchmark::State& state) { template_hold(state, true); }
BENCHMARK(BM_TemplateHoldWholeBuild)->Apply(template_hold_runs);

void BM_TemplateHoldCopyAndCheck(benchmark::State& state) { template_hold(state, false); }
BENCHMARK(BM_TemplateHoldCopyAndCheck)->Apply(template_hold_runs);

void BM_MineParallel(benchmark::State& state) {
    const auto threads = static_cast<std::size_t>(state.range(0));
    const crypto::pow::PowParams params = consensus::pow_params(types::NetworkId::Devnet);
    const std::array<std::uint8_t, 32> preimage{1, 2, 3};
    std::uint64_t total = 0;
    for (auto _ : state) {
        crypto::pow::HashCounter counter{0};
        const auto t0 = std::chrono::steady_clock::now();
        const crypto::pow::Interrupt stop = [t0] { return std::chrono::steady_clock::now() - t0 >= 1s; };
        benchmark::DoNotOptimize(
            crypto::pow::mine_parallel(preimage, kUnreachable, 0, params, threads, stop, &counter));
        total += counter.load();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    state.counters["hashes/s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MineParallel)
    ->ArgName("threads")
    ->DenseRange(1, 4)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
