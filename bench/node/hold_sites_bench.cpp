// The longest hold of the node lock on four paths a busy network node takes
// all the time, each driven on the cached chain of 1,000 coinbase-only and
// 200 full devnet blocks (full_chain_cache.h):
//
//   BM_HoldSingleBlock   a peer's block at our tip, one after another;
//   BM_HoldSubmitFound   the miner's found block (a full one) submitted;
//   BM_HoldSideBranch    a side branch arriving block by block until it
//                        outweighs our chain, is tried and adopted (args:
//                        our tip and the fork's depth);
//   BM_HoldAnswerPages   get_blocks answered by the session loop for every
//                        page of the chain, the way a serving node answers.
//
// Each reports the node lock's longest single hold in the run and, in the
// label, where it was taken.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/devnet/bare_state.h"
#include "full_chain_cache.h"
#include "node/chain_save.h"
#include "node/mining.h"
#include "node/peer/peer.h"
#include "node/peer/sync.h"
#include "p2p/session.h"
#include "p2p/stream.h"
#include "p2p/wire.h"

namespace {

using node_bench::quiet_store;

const consensus::Chain& full_chain() {
    static const consensus::Chain chain = [] {
        auto loaded = storage::ChainStore::load_or_new(node_bench::cached_full_chain_dir(), types::NetworkId::Devnet,
                                                       quiet_store());
        if (!loaded || loaded->blocks.size() != node_bench::kLightBlocks + node_bench::kFullBlocks) std::abort();
        return std::move(*loaded);
    }();
    return chain;
}

// The cached chain up to `tip`, validated block by block, so that it holds
// its undo window as a running node's chain does.
consensus::Chain chain_up_to(std::uint64_t tip) {
    consensus::Chain c = consensus::Chain::new_fair(types::NetworkId::Devnet).value();
    const auto& all = full_chain().blocks;
    for (std::uint64_t h = 0; h <= tip; ++h) {
        if (!c.apply_block_inner(all[h], storage::now_unix(), std::nullopt)) std::abort();
    }
    return c;
}

// A node state around `chain`, saved in its own directory first so that
// later saves are tail saves, as after a node's start.
struct Node {
    node_bench::TempDir dir;
    std::shared_ptr<node::NodeState> state;

    Node(consensus::Chain chain, bool saved) {
        if (saved && !storage::ChainStore::save(dir.path, chain, quiet_store())) std::abort();
        state = peer_test::bare_state(node::system_clocks(), {}, std::move(chain));
        node::PoisonLock lock(state->mu);
        state->inner.datadir = dir.path;
        state->inner.last_clock = state->clocks.wall();
        if (saved) node::book_loaded(state->inner);
    }
    std::uint64_t tip() const {
        node::PoisonLock lock(state->mu);
        return node::tip_height_of(state->inner.chain);
    }
    double longest_ms() const { return std::chrono::duration<double, std::milli>(state->mu.longest_hold()).count(); }
    std::string site() const { return node::hold_site_text(state->mu.longest_hold_site()); }
    void report(benchmark::State& bs) const {
        bs.counters["longest_hold_ms"] = longest_ms();
        bs.SetLabel("at " + site());
    }
};

constexpr std::uint64_t kBase = node_bench::kLightBlocks + 19;  // 20 full blocks in

void BM_HoldSingleBlock(benchmark::State& bs) {
    Node n(chain_up_to(kBase), true);
    const auto& all = full_chain().blocks;
    node::SessionSync sync;
    sync.peer_height = all.size() - 1;
    std::uint64_t h = kBase + 1;
    for (auto _ : bs) {
        if (h >= all.size() || !node::handle_single_block(*n.state, "peer", all[h], sync) || n.tip() != h) {
            bs.SkipWithError("the block was not accepted");
            break;
        }
        ++h;
    }
    n.report(bs);
}
BENCHMARK(BM_HoldSingleBlock)->Unit(benchmark::kMillisecond)->Iterations(40)->UseRealTime();

void BM_HoldSubmitFound(benchmark::State& bs) {
    Node n(chain_up_to(kBase), true);
    const auto& all = full_chain().blocks;
    node::Shutdown shutdown;
    std::uint64_t h = kBase + 1;
    for (auto _ : bs) {
        if (h >= all.size()) break;
        {
            node::PoisonLock lock(n.state->mu);
            n.state->inner.last_clock = n.state->clocks.wall();
        }
        consensus::BlockTemplate tmpl{all[h], all[h].header.prev_hash};
        tmpl.candidate.header.nonce = 0;
        (void)node::runtime::submit_found(*n.state, shutdown, std::move(tmpl), all[h].header.nonce);
        if (n.tip() != h) {
            bs.SkipWithError("the found block was not accepted");
            break;
        }
        ++h;
    }
    n.report(bs);
}
BENCHMARK(BM_HoldSubmitFound)->Unit(benchmark::kMillisecond)->Iterations(40)->UseRealTime();

// Our blocks from `tip + 1 - depth` on, one more than ours above the fork:
// the first with another nonce, the rest relinked onto it, each given a
// nonce its proof of work passes.
std::vector<consensus::Block> side_branch(std::uint64_t tip, std::uint64_t depth) {
    const auto& all = full_chain().blocks;
    const consensus::PowParams pow = consensus::pow_params(types::NetworkId::Devnet);
    std::vector<consensus::Block> branch;
    for (std::uint64_t h = tip + 1 - depth; h <= tip + 1; ++h) {
        consensus::Block b = all[h];
        if (!branch.empty()) b.header.prev_hash = branch.back().hash();
        for (int i = 0; i < 100'000; ++i) {
            ++b.header.nonce;
            if (b.hash() != all[h].hash() && b.pow_is_valid(pow)) break;
        }
        branch.push_back(std::move(b));
    }
    return branch;
}

void BM_HoldSideBranch(benchmark::State& bs) {
    const auto tip = static_cast<std::uint64_t>(bs.range(0));
    const auto depth = static_cast<std::uint64_t>(bs.range(1));
    const consensus::Chain ours = chain_up_to(tip);
    const std::vector<consensus::Block> branch = side_branch(tip, depth);
    double longest = 0;
    std::string site;
    for (auto _ : bs) {
        bs.PauseTiming();
        auto n = std::make_unique<Node>(ours, true);
        bs.ResumeTiming();
        for (const auto& b : branch) node::consider_branch(*n->state, b, "peer");
        bs.PauseTiming();
        if (n->tip() != tip + 1) {
            bs.SkipWithError("the heavier branch was not adopted");
            break;
        }
        if (const double ms = n->longest_ms(); ms > longest) {
            longest = ms;
            site = n->site();
        }
        n.reset();
        bs.ResumeTiming();
    }
    bs.counters["longest_hold_ms"] = longest;
    bs.SetLabel("at " + site);
}
BENCHMARK(BM_HoldSideBranch)
    ->Args({kBase + 11, 1})
    ->Args({kBase + 11, 8})
    ->Args({900, 64})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

p2p::TcpStream stream_of(int fd) { return p2p::TcpStream(fd); }

void BM_HoldAnswerPages(benchmark::State& bs) {
    Node n(full_chain(), false);
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    const int node_read = ::dup(fds[0]);
    p2p::TcpStream node_stream = stream_of(node_read);
    (void)node_stream.set_read_timeout(std::chrono::milliseconds(500));
    p2p::StreamSource node_source{node_stream};
    p2p::BufReader node_buf{node_source, 8192};
    const p2p::SessionHandle session{"out:peer", stream_of(fds[0]), true, false};
    auto shutdown = std::make_shared<node::Shutdown>(n.state->clocks);
    std::thread loop([&] {
        (void)node::peer_io_loop(node_buf, session, n.state, "peer", full_chain().blocks.size(), shutdown, nullptr);
    });
    p2p::TcpStream peer = stream_of(fds[1]);
    (void)peer.set_read_timeout(std::chrono::seconds(10));
    p2p::StreamSource peer_source{peer};
    p2p::BufReader peer_buf{peer_source, 1 << 16};
    const std::uint64_t held = full_chain().blocks.size();
    std::string line;
    for (auto _ : bs) {
        for (std::uint64_t from = 0; from < held;) {
            const std::string ask =
                "{\"type\":\"get_blocks\",\"from_height\":" + std::to_string(from) + ",\"limit\":128}\n";
            if (!peer.write_all(ask)) break;
            auto m = p2p::read_msg(peer_buf);
            for (int i = 0; i < 4 && m && !m->is<p2p::PeerMsg::Blocks>(); ++i) m = p2p::read_msg(peer_buf);
            const auto* page = m ? m->get<p2p::PeerMsg::Blocks>() : nullptr;
            if (page == nullptr || page->blocks.empty()) {
                bs.SkipWithError("no page");
                from = held;
                break;
            }
            from += page->blocks.size();
        }
    }
    shutdown->request();
    session.disconnect();
    loop.join();
    n.report(bs);
}
BENCHMARK(BM_HoldAnswerPages)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
