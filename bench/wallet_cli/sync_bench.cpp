// The wallet program's sync against a scripted node on loopback, beside the
// library's scan of the very same blocks: what the sync adds to the scan
// (the RPC round trips, reading the reply, decoding the blocks) is the gap
// between the two rates. Every output pays another wallet, so each is
// turned away at the view tag, as most of a chain's outputs are.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "codec/json/read.h"
#include "codec/json/writer.h"
#include "codec/records/body.h"
#include "consensus/block_json.h"
#include "crypto/stealth.h"
#include "wallet/wallet.h"
#include "wallet_cli/cli_fixture.h"
#include "wallet_cli/wallet_cli.h"

namespace {

constexpr std::size_t kBlocks = 2'048;

wallet::Wallet make_wallet(std::uint8_t tag) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(tag);
    wallet::Wallet w;
    w.keys = crypto::WalletKeys::from_seed(seed);
    w.network = types::NetworkId::Devnet;
    return w;
}

// kBlocks blocks from height 0, each paying `per_block` outputs to another
// wallet.
const std::vector<consensus::Block>& foreign_chain(std::size_t per_block) {
    static std::map<std::size_t, std::vector<consensus::Block>> chains;
    auto& chain = chains[per_block];
    if (chain.empty()) {
        const crypto::Address to = make_wallet(2).address();
        std::vector<crypto::Output> outputs;
        for (std::size_t i = 0; i < per_block; ++i) {
            auto built =
                crypto::stealth::create_output(to, 1'000 + i, "bench", types::domain(types::NetworkId::Devnet));
            if (!built) std::abort();
            outputs.push_back(built->output);
        }
        chain.resize(kBlocks);
        for (std::size_t h = 0; h < kBlocks; ++h) {
            chain[h].header.height = h;
            chain[h].body.outputs = outputs;
        }
    }
    return chain;
}

std::string reply_line(const std::string& result) { return R"({"error":null,"id":1,"result":)" + result + "}\n"; }

// Answers status and get_blocks from the chain on the wallet tests'
// scripted node, with the replies encoded once beforehand.
class PageNode {
public:
    explicit PageNode(const std::vector<consensus::Block>& chain)
        : status_(reply_line(R"({"pruned":false,"tip_height":)" + std::to_string(chain.size() - 1) + "}")),
          pages_(pages_of(chain)),
          node_([this](const std::string& request) { return answer(request); }) {}

    std::string addr() const { return node_.addr(); }

private:
    static std::vector<std::string> pages_of(const std::vector<consensus::Block>& chain) {
        std::vector<std::string> pages;
        for (std::size_t from = 0; from < chain.size(); from += wallet_cli::kPageBlocks) {
            const auto first = chain.begin() + static_cast<std::ptrdiff_t>(from);
            const std::vector<consensus::Block> page(first, first + static_cast<std::ptrdiff_t>(std::min<std::size_t>(
                                                                        wallet_cli::kPageBlocks, chain.size() - from)));
            pages.push_back(reply_line(codec::json::to_text(page)));
        }
        return pages;
    }

    std::string answer(const std::string& request) const {
        const std::string empty = reply_line("[]");
        auto parsed = codec::json::parse_value(request);
        if (!parsed || !parsed->is_object()) return empty;
        const codec::json::Value* method = parsed->find("method");
        if (method == nullptr || method->kind() != codec::json::Kind::string) return empty;
        if (method->as_string() == "status") return status_;
        const codec::json::Value* params = parsed->find("params");
        const codec::json::Value* from = params != nullptr ? params->find("from") : nullptr;
        if (from == nullptr || from->kind() != codec::json::Kind::u64) return empty;
        const std::uint64_t page = from->as_u64() / wallet_cli::kPageBlocks;
        return page < pages_.size() ? pages_[page] : empty;
    }

    const std::string status_;
    const std::vector<std::string> pages_;
    wallet_cli_test::FakeNode node_;
};

void set_rate(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kBlocks) * state.range(0));
}

// The reference: the library's scan of the chain, held in memory.
// Argument: outputs per block.
void BM_ScanForeignChain(benchmark::State& state) {
    const auto& chain = foreign_chain(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        wallet::Wallet w = make_wallet(1);
        auto found = w.scan_blocks(chain);
        if (!found || *found != 0) state.SkipWithError("foreign output taken for ours");
        benchmark::DoNotOptimize(found);
    }
    set_rate(state);
}
BENCHMARK(BM_ScanForeignChain)->ArgName("outputs")->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

// `corvantis-wallet sync` of the same chain from the scripted node.
void BM_SyncForeignChain(benchmark::State& state) {
    const PageNode node(foreign_chain(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) {
        wallet::Wallet w = make_wallet(1);
        auto added = wallet_cli::sync(w, node.addr(), 0);
        if (!added || *added != 0)
            state.SkipWithError(added ? "foreign output taken for ours" : added.error().message.c_str());
        benchmark::DoNotOptimize(added);
    }
    set_rate(state);
}
BENCHMARK(BM_SyncForeignChain)->ArgName("outputs")->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

// One page reply of 128 blocks decoded: 0 through its value tree (the way
// the sync read pages before), 1 as read_blocks_reply reads it. Argument
// two: outputs per block.
void BM_ReadBlocksReply(benchmark::State& state) {
    const auto& chain = foreign_chain(static_cast<std::size_t>(state.range(1)));
    const std::vector<consensus::Block> page(chain.begin(),
                                             chain.begin() + static_cast<std::ptrdiff_t>(wallet_cli::kPageBlocks));
    const std::string line = reply_line(codec::json::to_text(page));
    const bool plain = state.range(0) != 0;
    for (auto _ : state) {
        if (plain) {
            auto blocks = wallet_cli::read_blocks_reply(line);
            if (!blocks || blocks->size() != page.size()) state.SkipWithError("page not read");
            benchmark::DoNotOptimize(blocks);
        } else {
            auto result = wallet_cli::interpret_reply(line);
            auto blocks =
                codec::json::from_value<std::vector<consensus::Block>>(result ? *result : codec::json::Value());
            if (!blocks || blocks->size() != page.size()) state.SkipWithError("page not read");
            benchmark::DoNotOptimize(blocks);
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}
BENCHMARK(BM_ReadBlocksReply)
    ->ArgNames({"text", "outputs"})
    ->ArgsProduct({{0, 1}, {1, 16}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
