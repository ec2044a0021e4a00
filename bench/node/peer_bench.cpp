// The peer plane's hot paths: a block page answered to a peer from the
// 10,000-block devnet chain (candidates copied under the node lock, the fit
// found by trial writes without it), the eviction choice among a full pool,
// and the supervisor's dial list from a long start list.
#include <benchmark/benchmark.h>

#include "devnet_chain_cache.h"
#include "node/node.h"
#include "node/peer/peer.h"
#include "p2p/dial.h"
#include "p2p/handshake.h"
#include "p2p/wire.h"

namespace {

// Node start, connect and greeting happen once, before the clock runs; each iteration is then one
// request and its answer. The rate counts blocks received, not requests times 128, so a shorter
// page is not overstated.
void BM_GetBlocksPage(benchmark::State& state) {
    node_bench::TempDir dir;
    node_bench::copy_chain(dir.path);
    node::NodeConfig c;
    c.datadir = dir.path;
    c.network = types::NetworkId::Devnet;
    c.listen = "127.0.0.1:0";
    c.rpc_listen = node::default_rpc_listen(c.network);
    node::StartOptions o;
    o.log = {};
    o.services = node::NodeServices{};
    node::install_peer_plane(o.services);
    auto h = node::NodeHandle::start(c, std::move(o));
    if (!h) {
        state.SkipWithError("start failed");
        return;
    }
    std::uint16_t port = 0;
    // Port 0 in the config lets the system choose, so the real port is polled for, with about two
    // seconds of sleep at most. The inner scope drops the node lock before each sleep, so waiting
    // does not hold up the node.
    for (int i = 0; i < 2000 && port == 0; ++i) {
        {
            node::PoisonLock lock(h->inner->mu);
            port = h->inner->inner.listen_port;
        }
        if (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto conn = p2p::connect_direct("127.0.0.1:" + std::to_string(port), 5000);
    if (!conn) {
        state.SkipWithError("connect failed");
        (void)h->shutdown();
        return;
    }
    p2p::TcpStream s = std::move(*conn);
    p2p::PeerMsg::Hello hello;
    hello.wire = p2p::kWireVersion;
    hello.network = types::NetworkId::Devnet;
    hello.genesis = h->genesis_hex();
    hello.tip = hello.genesis;
    hello.height = node_bench::kChainBlocks;
    hello.agent = "bench/1";
    (void)p2p::write_msg_mode(s, p2p::PeerMsg{hello}, false);
    p2p::StreamSource src(s);
    // Kept across iterations, since its buffer may already hold the start of a following message,
    // which a new reader would lose.
    p2p::BufReader reader(src, 1 << 16);
    std::uint64_t from = 1;
    std::size_t blocks = 0;
    for (auto _ : state) {
        (void)p2p::write_msg_mode(s, p2p::PeerMsg{p2p::PeerMsg::GetBlocks{from, 128}}, false);
        // Any other message read ahead of the page is dropped.
        for (;;) {
            auto m = p2p::read_msg(reader);
            if (!m) {
                state.SkipWithError("read failed");
                break;
            }
            if (const auto* b = m->get<p2p::PeerMsg::Blocks>()) {
                blocks += b->blocks.size();
                break;
            }
        }
        // Wraps before the tail: with 10,000 blocks, 9,729 is followed by 9,857, whose successor
        // 9,985 is not below 9,872, so the next request starts at 1.
        from = from + 128 >= node_bench::kChainBlocks - 128 ? 1 : from + 128;
    }
    state.counters["blocks/s"] = benchmark::Counter(static_cast<double>(blocks), benchmark::Counter::kIsRate);
    s.shutdown_both();
    (void)h->shutdown();
}
BENCHMARK(BM_GetBlocksPage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PickEvictionVictim(benchmark::State& state) {
    std::vector<node::EvictionCandidate> c;
    // Index 8 gives 998, "in:8" and false; index 21 gives no value, "out:21" and true. The numbers
    // run from 990 to 1009, on both sides of the 1000 passed below.
    for (std::uint64_t i = 0; i < node::kSessionBurst; ++i) {
        c.push_back({i % 7 == 0 ? std::nullopt : std::optional<std::uint64_t>(990 + i % 20),
                     (i % 3 == 0 ? "out:" : "in:") + std::to_string(i), i % 3 == 0});
    }
    for (auto _ : state) benchmark::DoNotOptimize(node::pick_eviction_victim(c, "in:new", 1000));
}
BENCHMARK(BM_PickEvictionVictim);

void BM_OutboundTargets(benchmark::State& state) {
    node::NodeInner n;
    n.network = types::NetworkId::Mainnet;
    for (int i = 0; i < 5000; ++i)
        n.bootstrap_peers.push_back("198.51." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ":1");
    for (int i = 0; i < 128; ++i) n.known_peers.insert("192.0.2." + std::to_string(i) + ":2");
    for (auto _ : state) benchmark::DoNotOptimize(node::outbound_targets(n));
}
BENCHMARK(BM_OutboundTargets);

}  // namespace
