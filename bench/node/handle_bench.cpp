// The node-handle calls of the desktop, each with the longest single hold
// of the node lock it caused (counter "longest_hold_us"): turning pruning
// on for the 10,000-block devnet chain (the prune and the whole chain save
// are made under the lock), adding a peer to a full book, and the peer
// panel's view of it. The node runs without services, so no other thread
// holds the lock for long while they run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "devnet_chain_cache.h"
#include "node/node.h"
#include "node/peer/util.h"

namespace {

std::optional<node::NodeHandle> start(const std::filesystem::path& dir) {
    node_bench::copy_chain(dir);
    node::NodeConfig c;
    c.datadir = dir;
    c.network = types::NetworkId::Devnet;
    c.listen = node::default_listen(c.network);
    c.rpc_listen = node::default_rpc_listen(c.network);
    c.proxy = "off";
    node::StartOptions o;
    o.log = {};
    o.services = node::NodeServices{};
    o.services.parse_proxy = node::default_services().parse_proxy;
    auto h = node::NodeHandle::start(c, std::move(o));
    if (!h) return std::nullopt;
    return std::move(h).value();
}

double hold_us(const node::NodeHandle& h) {
    return static_cast<double>(
        std::chrono::duration_cast<std::chrono::microseconds>(h.inner->mu.longest_hold()).count());
}

// A book as full as it gets: 128 learned addresses and 127 added by hand.
void fill_book(node::NodeHandle& h) {
    std::vector<std::string> gossip;
    gossip.reserve(128);
    for (int i = 0; i < 128; ++i) gossip.push_back("8.8." + std::to_string(i) + ".1:17893");
    {
        node::PoisonLock lock(h.inner->mu);
        node::peer_detail::with_book(h.inner->inner, [&](p2p::PeerBook& b) { return b.learn_gossiped(gossip, false); });
    }
    const p2p::Resolver one = [](std::string_view) -> types::Result<std::size_t, p2p::NetError> { return 1; };
    for (int i = 0; i < 127; ++i) (void)h.add_peer_with("9.9." + std::to_string(i) + ".1:17893", one);
}

std::optional<node::NodeHandle> start_full_book(const std::filesystem::path& dir, benchmark::State& state) {
    auto h = start(dir);
    if (!h) {
        state.SkipWithError("start failed");
        return std::nullopt;
    }
    fill_book(*h);
    return h;
}

void BM_SetPruningOn(benchmark::State& state) {
    double longest = 0;
    for (auto _ : state) {
        state.PauseTiming();
        node_bench::TempDir dir;
        auto h = start(dir.path);
        if (!h) {
            state.SkipWithError("start failed");
            return;
        }
        state.ResumeTiming();
        auto r = h->set_pruning(true);
        state.PauseTiming();
        if (!r) state.SkipWithError(r.error().c_str());
        longest = std::max(longest, hold_us(*h));
        (void)h->shutdown();
        state.ResumeTiming();
    }
    state.counters["longest_hold_us"] = longest;
}
BENCHMARK(BM_SetPruningOn)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_AddPeer(benchmark::State& state) {
    node_bench::TempDir dir;
    auto h = start_full_book(dir.path, state);
    if (!h) return;
    const p2p::Resolver one = [](std::string_view) -> types::Result<std::size_t, p2p::NetError> { return 1; };
    for (auto _ : state) {
        auto r = h->add_peer_with(" 9.9.0.1:17893 ", one);
        benchmark::DoNotOptimize(r);
    }
    state.counters["longest_hold_us"] = hold_us(*h);
    (void)h->shutdown();
}
BENCHMARK(BM_AddPeer)->Unit(benchmark::kMicrosecond);

void BM_PeerView(benchmark::State& state) {
    node_bench::TempDir dir;
    auto h = start_full_book(dir.path, state);
    if (!h) return;
    for (auto _ : state) {
        auto v = h->peer_view();
        benchmark::DoNotOptimize(v);
    }
    state.counters["longest_hold_us"] = hold_us(*h);
    (void)h->shutdown();
}
BENCHMARK(BM_PeerView)->Unit(benchmark::kMicrosecond);

}  // namespace
