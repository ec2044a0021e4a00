// The till's re-verification of a 10,000-block devnet chain, in blocks per
// second: through its RPC client from a node on loopback (pages of 128 as
// JSON, one proof of work at a time, as `till` runs), and the same blocks
// applied in-process without the transport. Beside them the node's own
// full replay of that chain (proof of work prechecked on several threads).
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "codec/json/writer.h"
#include "consensus/block_json.h"
#include "consensus/replay.h"
#include "devnet_chain_cache.h"
#include "fake_node.h"
#include "till/files.h"
#include "till/verify.h"

namespace {

// Verifies one cached devnet chain in three ways and reports each in blocks per second. The chain
// is loaded once per process, and the program aborts if it does not have exactly kChainBlocks
// blocks, since all three rates are computed from that constant. The first way goes through the
// till's RPC client to a fake node that serves prepared text; the second applies and scans the
// same blocks directly, so the gap between them is the cost of transport and JSON. The third hands
// the whole list to the node's replay. Each runs a single iteration, timed by the wall clock.
const std::vector<consensus::Block>& chain_blocks() {
    static const std::vector<consensus::Block> blocks = [] {
        auto loaded = storage::ChainStore::load_or_new(node_bench::cached_chain_dir(), types::NetworkId::Devnet,
                                                       node_bench::quiet_store());
        if (!loaded || loaded->blocks.size() != node_bench::kChainBlocks) std::abort();
        return loaded->blocks;
    }();
    return blocks;
}

// The same fixed key for both till benchmarks, so they scan with equal work.
crypto::ViewKey till_key() {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(7);
    return crypto::ViewKey::from_keys(crypto::WalletKeys::from_seed(seed));
}

// Yields 0 when the parameter is absent or not an unsigned integer. For a block request that means
// starting at index 0, or, for the limit, an empty page.
std::uint64_t param(const codec::json::Value& params, std::string_view key) {
    const auto* v = params.find(key);
    return v != nullptr && v->kind() == codec::json::Kind::u64 ? v->as_u64() : 0;
}

// A node that answers from texts rendered once, so that what is timed is
// the till's side of each call.
struct ServedChain {
    // Indexed by position in the chain, which is what the "from" parameter of a request selects.
    std::vector<std::string> block_texts;
    std::string status_line;

    explicit ServedChain(const std::vector<consensus::Block>& blocks) {
        for (const auto& b : blocks) block_texts.push_back(codec::json::to_text(b));
        consensus::Chain fresh = consensus::Chain::new_fair(types::NetworkId::Devnet).value();
        // Needs a non-empty chain: it reads the last block and reports the count less one as the
        // tip height, 9,999 for 10,000 blocks. The id is always 1 here and in the block replies,
        // not copied from the request.
        status_line = "{\"error\":null,\"id\":1,\"result\":{\"genesis\":\"" + fresh.genesis_hash.fmt() +
                      "\",\"loading\":false,\"network\":\"devnet\",\"pruned\":false,\"tip\":\"" +
                      blocks.back().hash().fmt() + "\",\"tip_height\":" + std::to_string(blocks.size() - 1) + "}}\n";
    }

    // Any method other than "status" is answered as a request for blocks. The object is only read,
    // and the stored texts are joined without being rendered again.
    till_test::Reply answer(const till_test::Request& req) const {
        if (req.method == "status") return {status_line};
        const std::uint64_t from = param(req.params, "from");
        const std::uint64_t limit = std::min<std::uint64_t>(param(req.params, "limit"), 128);
        std::string out = "{\"error\":null,\"id\":1,\"result\":[";
        // Comparing i - from with the limit avoids the sum from + limit, which could wrap around.
        // With from = 9,984 and a limit of 200, cut to 128, it stops at the end of the chain after
        // 16 blocks; a start past the end gives an empty array.
        for (std::uint64_t i = from; i < block_texts.size() && i - from < limit; ++i) {
            if (i != from) out += ',';
            out += block_texts[static_cast<std::size_t>(i)];
        }
        out += "]}\n";
        return {out};
    }
};

void BM_TillRebuildOverRpc(benchmark::State& state) {
    const ServedChain served(chain_blocks());
    // The handler holds a reference to served, which is declared first and so is destroyed after
    // the node.
    till_test::FakeNode node([&](const till_test::Request& req) { return served.answer(req); });
    const crypto::ViewKey key = till_key();
    for (auto _ : state) {
        auto rebuilt = till::rebuild_chain(node.address(), key);
        // The tip is a height counted from 0, so a complete chain has tip + 1 equal to the block
        // count.
        if (!rebuilt || rebuilt->tip + 1 != node_bench::kChainBlocks) {
            state.SkipWithError(rebuilt ? "short chain" : rebuilt.error().message().c_str());
            break;
        }
        benchmark::DoNotOptimize(rebuilt->rows);
    }
    state.counters["blocks_per_s"] = benchmark::Counter(static_cast<double>(node_bench::kChainBlocks),
                                                        benchmark::Counter::kIsIterationInvariantRate);
}
// Wall-clock time is needed because waiting on the socket uses no CPU time in this thread.
BENCHMARK(BM_TillRebuildOverRpc)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_TillApplyAndScanInProcess(benchmark::State& state) {
    const crypto::ViewKey key = till_key();
    for (auto _ : state) {
        state.PauseTiming();
        // Copied while the clock is stopped, because the loop below moves each block into the
        // chain and the shared list must survive.
        std::vector<consensus::Block> blocks = chain_blocks();
        consensus::Chain chain = consensus::Chain::new_fair(types::NetworkId::Devnet).value();
        std::vector<wallet::Incoming> rows;
        state.ResumeTiming();
        for (consensus::Block& b : blocks) {
            if (!chain.apply_block_inner(std::move(b), till::now_unix(), std::nullopt)) {
                state.SkipWithError("a block was refused");
                break;
            }
            // Scans the block where it now lives, at the end of the chain, since b has been moved
            // from. Blocks are therefore scanned only once accepted.
            till::scan_block(chain.blocks.back(), key, rows);
        }
    }
    state.counters["blocks_per_s"] = benchmark::Counter(static_cast<double>(node_bench::kChainBlocks),
                                                        benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_TillApplyAndScanInProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_NodeFullReplay(benchmark::State& state) {
    const std::size_t threads = crypto::pow::default_threads();
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<consensus::Block> blocks = chain_blocks();
        consensus::Chain chain = consensus::Chain::new_fair(types::NetworkId::Devnet).value();
        state.ResumeTiming();
        // Takes all the blocks in one call, so proofs of work can be checked on several threads
        // ahead of the blocks being applied.
        if (!consensus::replay_foreign_blocks(chain, std::move(blocks), till::now_unix(), threads, {},
                                              node_bench::kChainBlocks)) {
            state.SkipWithError("replay refused the chain");
            break;
        }
    }
    state.counters["blocks_per_s"] = benchmark::Counter(static_cast<double>(node_bench::kChainBlocks),
                                                        benchmark::Counter::kIsIterationInvariantRate);
    // Reported beside the rate, which depends on how many threads the machine offers.
    state.counters["pow_threads"] = static_cast<double>(threads);
}
BENCHMARK(BM_NodeFullReplay)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
