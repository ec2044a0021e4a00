// The line RPC over loopback: `status` requests per second from 8 clients
// (each with one request in flight), on a genesis-only chain and on the
// saved 10,000-block chain (whose supply check and UTXO root of 10,000
// outputs status works out once, then keeps until the tip moves); and
// `get_blocks` pages of up
// to 128 blocks from the 10,000-block chain, in bytes of answer per second.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "devnet_chain_cache.h"
#include "node/node.h"
#include "node/rpc/server.h"

namespace {

struct ServedBenchNode {
    node_bench::TempDir dir;
    std::optional<node::NodeHandle> h;
    std::atomic<std::uint16_t> port{0};

    explicit ServedBenchNode(bool big_chain) {
        if (big_chain) node_bench::copy_chain(dir.path);
        node::NodeConfig c;
        c.datadir = dir.path;
        c.network = types::NetworkId::Devnet;
        c.listen = node::default_listen(c.network);
        c.rpc_listen = "127.0.0.1:0";
        node::StartOptions o;
        o.log = {};
        o.services = node::NodeServices{};
        o.services.rpc_server = [this](node::RpcServerStart s) {
            node::rpc::run_rpc(std::move(s), node::rpc::RpcServerOptions{{}, [this](std::uint16_t p) { port = p; }});
        };
        auto started = node::NodeHandle::start(c, std::move(o));
        if (!started) std::abort();
        h = std::move(started).value();
        for (int i = 0; i < 5'000 && port == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (port == 0) std::abort();
    }
    ~ServedBenchNode() { (void)h->shutdown(); }
};

struct Client {
    int fd = -1;
    std::string pending;

    explicit Client(std::uint16_t port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
        int one = 1;
        (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Client() { ::close(fd); }

    // One request, one answer line; the answer's length (0 on failure).
    std::size_t call(std::string_view line) {
        if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return 0;
        char buf[65536];
        for (;;) {
            const std::size_t nl = pending.find('\n');
            if (nl != std::string::npos) {
                pending.erase(0, nl + 1);
                return nl + 1;
            }
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return 0;
            pending.append(buf, static_cast<std::size_t>(n));
        }
    }
};

void BM_RpcStatus8Clients(benchmark::State& state) {
    ServedBenchNode node(state.range(0) != 0);
    constexpr int kClients = 8;
    constexpr int kPerClient = 100;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<Client>(node.port));
    std::atomic<bool> failed{false};
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (int i = 0; i < kClients; ++i) {
            threads.emplace_back([&, i] {
                for (int k = 0; k < kPerClient; ++k) {
                    if (clients[static_cast<std::size_t>(i)]->call("{\"method\":\"status\",\"id\":1}\n") == 0) {
                        failed = true;
                    }
                }
            });
        }
        for (auto& t : threads) t.join();
    }
    if (failed) state.SkipWithError("a status request failed");
    state.SetItemsProcessed(state.iterations() * kClients * kPerClient);
}
BENCHMARK(BM_RpcStatus8Clients)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The router's own share of a status request, without the sockets.
void BM_RpcStatusDispatch(benchmark::State& state) {
    ServedBenchNode node(state.range(0) != 0);
    auto req = node::rpc::read_request("{\"method\":\"status\",\"id\":1}");
    if (!req) std::abort();
    const node::rpc::MethodContext ctx;
    for (auto _ : state) {
        auto res = node::rpc::dispatch(*req, *node.h->inner, ctx);
        std::string text = node::rpc::write_response(*res);
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RpcStatusDispatch)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Reading one request line: a numeric id is found again in the text, to be
// echoed as written; a string id is not looked for.
void BM_RpcReadRequest(benchmark::State& state) {
    const std::string line = state.range(0) != 0
                                 ? R"({"method":"get_blocks","params":{"from":120,"limit":128},"id":1e5})"
                                 : R"({"method":"get_blocks","params":{"from":120,"limit":128},"id":"a"})";
    for (auto _ : state) {
        auto req = node::rpc::read_request(line);
        benchmark::DoNotOptimize(req);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RpcReadRequest)->Arg(0)->Arg(1);

void BM_RpcGetBlocksPages(benchmark::State& state) {
    ServedBenchNode node(true);
    Client c(node.port);
    std::uint64_t from = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string req =
            "{\"method\":\"get_blocks\",\"params\":{\"from\":" + std::to_string(from) + ",\"limit\":128}}\n";
        const std::size_t n = c.call(req);
        if (n == 0) {
            state.SkipWithError("get_blocks failed");
            break;
        }
        bytes += n;
        from = (from + 128) % (node_bench::kChainBlocks - 128);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_RpcGetBlocksPages)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
