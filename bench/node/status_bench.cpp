// The status snapshot of a running node, taken under the node lock, with
// the 10,000-block devnet chain installed (10,000 unspent outputs: the UTXO
// root and the supply check are recomputed for every snapshot).
#include <benchmark/benchmark.h>

#include "devnet_chain_cache.h"
#include "node/node.h"

namespace {

void BM_StatusSnapshot(benchmark::State& state) {
    node_bench::TempDir dir;
    node_bench::copy_chain(dir.path);
    node::NodeConfig c;
    c.datadir = dir.path;
    c.network = types::NetworkId::Devnet;
    c.listen = node::default_listen(c.network);
    c.rpc_listen = node::default_rpc_listen(c.network);
    node::StartOptions o;
    o.log = {};
    o.services = node::NodeServices{};
    auto h = node::NodeHandle::start(c, std::move(o));
    if (!h) {
        state.SkipWithError("start failed");
        return;
    }
    for (auto _ : state) {
        auto s = h->status_snapshot();
        benchmark::DoNotOptimize(s);
    }
    if (!h->shutdown()) state.SkipWithError("shutdown failed");
}
BENCHMARK(BM_StatusSnapshot)->Unit(benchmark::kMicrosecond);

}  // namespace
