// The shipped corvantisd syncing from a peer, killed (SIGKILL) as it
// reaches one height after another: each page's save is written while the
// next page is applied, so a kill lands with a save in flight. Whatever the
// moment, the files hold a prefix of the peer's chain that the node starts
// from again, and syncs on from there to the peer's tip.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "codec/json/read.h"
#include "devnet/node_fixture.h"
#include "node/peer/peer.h"
#include "node/rpc_fixture.h"
#include "storage/chain_store.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kChain = 3 * node::kPageLimit + 16;  // three pages and a bit

std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

std::uint16_t p2p_port(rpc_test::ServedNode& n) {
    std::uint16_t port = 0;
    node_test::eventually([&] {
        node::PoisonLock lock(n.state().mu);
        port = n.state().inner.listen_port;
        return port != 0;
    });
    return port;
}

// The node's status line over its RPC; none while it does not answer.
std::optional<std::string> status_line(std::uint16_t rpc) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    const timeval wait{5, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(rpc);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::optional<std::string> out;
    const std::string ask = "{\"method\":\"status\",\"id\":1}\n";
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(ask.size())) {
        std::string got;
        char buf[4096];
        while (got.find('\n') == std::string::npos && got.size() < (1u << 20)) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        if (got.find('\n') != std::string::npos) out = got.substr(0, got.find('\n'));
    }
    ::close(fd);
    return out;
}

// The tip height the node's RPC gives once its chain is loaded.
std::optional<std::uint64_t> tip_height(std::uint16_t rpc) {
    const auto line = status_line(rpc);
    if (!line) return std::nullopt;
    auto v = codec::json::parse_value(*line);
    const codec::json::Value* r = v ? v->find("result") : nullptr;
    if (r == nullptr || r->find("tip_height") == nullptr) return std::nullopt;
    if (r->find("loading") != nullptr && r->find("loading")->as_bool()) return std::nullopt;
    return r->find("tip_height")->as_u64();
}

// A `corvantisd run` on `dir` that dials `peer`, killed or stopped by the test.
struct Sink {
    pid_t pid = -1;
    std::uint16_t rpc = 0;

    Sink(const std::filesystem::path& dir, std::uint16_t peer, const std::filesystem::path& log) : rpc(free_port()) {
        const std::vector<std::string> args{CV_CORVANTISD,  "--network",
                                            "devnet",       "run",
                                            "--datadir",    dir.string(),
                                            "--listen",     "127.0.0.1:" + std::to_string(free_port()),
                                            "--rpc-listen", "127.0.0.1:" + std::to_string(rpc),
                                            "--proxy",      "off",
                                            "--connect",    "127.0.0.1:" + std::to_string(peer)};
        pid = test_process::spawn(args, environ, log, log);
    }
    // Waits until the tip reaches `height` (or the time is up); the last seen.
    std::uint64_t wait_for(std::uint64_t height, std::chrono::milliseconds poll) const {
        std::uint64_t seen = 0;
        const auto end = std::chrono::steady_clock::now() + 120s;
        while (std::chrono::steady_clock::now() < end) {
            if (const auto h = tip_height(rpc)) seen = *h;
            if (seen >= height) break;
            std::this_thread::sleep_for(poll);
        }
        return seen;
    }
    void signal(int sig) {
        if (pid <= 0) return;
        ::kill(pid, sig);
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
    }
    ~Sink() { signal(SIGKILL); }
};

// The chain the files in `dir` hold, as the next start reads it.
std::optional<consensus::Chain> stored(const std::filesystem::path& dir) {
    storage::StoreOptions quiet;
    quiet.log = [](storage::LogLevel, std::string_view, std::span<const storage::LogField>) {};
    auto chain = storage::ChainStore::load_or_new(dir, types::NetworkId::Devnet, quiet);
    if (!chain) return std::nullopt;
    return std::move(chain).value();
}

TEST(KilledWhileSyncing, EveryRestartFindsAPrefixOfThePeersChainAndSyncsOn) {
    rpc_test::ServedNodeSpec spec;
    spec.blocks = kChain;
    spec.listen = true;
    spec.services = [](node::NodeServices& s) { node::install_peer_plane(s); };
    rpc_test::ServedNode source(spec);
    const std::uint16_t peer = p2p_port(source);
    ASSERT_NE(peer, 0u);
    const std::vector<consensus::Block>& chain = node_test::devnet_blocks(kChain);
    node_test::TempDir work;
    const std::filesystem::path dir = work.path() / "sink";
    std::uint64_t floor = 0;  // the height the files held at the last restart
    std::size_t inside = 0;   // restarts that found the sync part done
    // Killed once past each page boundary, the sync then picks up from
    // what was saved.
    for (std::uint64_t target = node::kPageLimit; target < kChain; target += node::kPageLimit) {
        SCOPED_TRACE("killed at or past height " + std::to_string(target));
        std::uint64_t seen = 0;
        {
            Sink sink(dir, peer, work.path() / ("sink-" + std::to_string(target) + ".log"));
            ASSERT_GT(sink.pid, 0);
            seen = sink.wait_for(target, 1ms);
            sink.signal(SIGKILL);
            ASSERT_GE(seen, target) << "the sink never got that far";
        }
        const auto saved = stored(dir);
        ASSERT_TRUE(saved) << "the files a kill left do not load";
        ASSERT_GT(saved->block_count(), 0u);
        const std::uint64_t h = saved->block_count() - 1;
        ASSERT_LT(h, kChain);
        EXPECT_EQ(saved->tip_hash(), chain[h].hash()) << "the files hold no prefix of the peer's chain";
        EXPECT_GE(h, floor) << "a restart lost what the one before had saved";
        // At most the page being written and the one being applied are lost:
        // a page's save is handed over only once the one before it landed.
        EXPECT_GE(h + 2 * node::kPageLimit, seen) << "saves fell further behind than one page";
        floor = h;
        if (h + 1 < kChain) ++inside;
    }
    EXPECT_GT(inside, 0u) << "no kill landed before the sync was over";
    // The last start syncs to the peer's tip and stops in order.
    Sink sink(dir, peer, work.path() / "sink-last.log");
    ASSERT_GT(sink.pid, 0);
    EXPECT_EQ(sink.wait_for(kChain - 1, 20ms), kChain - 1);
    sink.signal(SIGTERM);
    const auto saved = stored(dir);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->tip_hash(), chain.back().hash());
}

}  // namespace
