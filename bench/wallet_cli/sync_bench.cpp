// The wallet program's sync against a scripted node on loopback, beside the
// library's scan of the very same blocks: what the sync adds to the scan
// (the RPC round trips, reading the reply, decoding the blocks) is the gap
// between the two rates. Every output pays another wallet, so each is
// turned away at the view tag, as most of a chain's outputs are.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "codec/json/read.h"
#include "codec/json/writer.h"
#include "codec/records/body.h"
#include "consensus/block_json.h"
#include "crypto/stealth.h"
#include "wallet/wallet.h"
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

// Answers status and get_blocks from the chain, one request per connection,
// with the replies encoded once beforehand.
class PageNode {
public:
    explicit PageNode(const std::vector<consensus::Block>& chain) {
        status_ = reply_line(R"({"pruned":false,"tip_height":)" + std::to_string(chain.size() - 1) + "}");
        for (std::size_t from = 0; from < chain.size(); from += wallet_cli::kPageBlocks) {
            const auto first = chain.begin() + static_cast<std::ptrdiff_t>(from);
            const std::vector<consensus::Block> page(first, first + static_cast<std::ptrdiff_t>(std::min<std::size_t>(
                                                                        wallet_cli::kPageBlocks, chain.size() - from)));
            pages_.push_back(reply_line(codec::json::to_text(page)));
        }
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            std::abort();
        }
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    PageNode(const PageNode&) = delete;
    PageNode& operator=(const PageNode&) = delete;
    ~PageNode() {
        stop_.store(true);
        thread_.join();
        ::close(listener_);
    }

    std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    const std::string& answer(const std::string& request) const {
        static const std::string empty = reply_line("[]");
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

    void serve() {
        while (!stop_.load()) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::string request;
            char c = 0;
            while (request.size() < 4096 && ::recv(fd, &c, 1, 0) == 1 && c != '\n') request += c;
            const std::string& out = answer(request);
            std::size_t sent = 0;
            while (sent < out.size()) {
                const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            ::shutdown(fd, SHUT_WR);
            ::close(fd);
        }
    }

    std::string status_;
    std::vector<std::string> pages_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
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
