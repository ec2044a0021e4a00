// Bounded load on loopback while the node mines: client processes (this
// program run again in client mode) and threads send pipelined requests
// and check that every answer arrives, in order, whole and with its own id,
// while two miners race mine_one requests against each other.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include "codec/json/read.h"
#include "node/rpc_fixture.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

constexpr int kRoundsPerClient = 150;
constexpr std::string_view kClientVar = "CV_RPC_SOAK_CLIENT";

const char* const kMethods[] = {"status", "banner", "get_headers", "scan_feed", "get_utxo_root", "verify_supply"};

// One client's whole run: rounds of four pipelined requests. Gives the
// number of bad or missing answers.
int client_run(std::uint16_t port, const std::string& tag) {
    rpc_test::LineClient c(port);
    int bad = 0;
    const auto end = std::chrono::steady_clock::now() + 90s;
    for (int round = 0; round < kRoundsPerClient && std::chrono::steady_clock::now() < end; ++round) {
        std::string batch;
        std::vector<std::string> ids;
        for (int k = 0; k < 4; ++k) {
            const std::string id = tag + "-" + std::to_string(round) + "-" + std::to_string(k);
            const char* method = kMethods[static_cast<std::size_t>(round * 4 + k) % std::size(kMethods)];
            batch += R"({"method":")" + std::string(method) + R"(","id":")" + id + "\"}\n";
            ids.push_back(id);
        }
        if (!c.send(batch)) return bad + 4;
        for (const std::string& id : ids) {
            const auto line = c.line(30s);
            if (!line) return bad + 4;
            auto v = codec::json::parse_value(*line);
            const bool good = v && v->find("id") != nullptr && v->find("id")->kind() == codec::json::Kind::string &&
                              v->find("id")->as_string() == id && v->find("error")->is_null() &&
                              v->find("result") != nullptr && !v->find("result")->is_null() &&
                              line->starts_with("{\"result\":");
            if (!good) ++bad;
        }
    }
    return bad;
}

// Client mode: run before the tests when the variable names a port.
const int kClientMode = [] {
    const char* port = std::getenv(kClientVar.data());
    if (port == nullptr) return 0;
    const int bad = client_run(static_cast<std::uint16_t>(std::atoi(port)), "p" + std::to_string(::getpid()));
    std::_Exit(bad == 0 ? 0 : 1);
}();

pid_t spawn_client(std::uint16_t port) {
    const std::string var = std::string(kClientVar) + "=" + std::to_string(port);
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    env.push_back(const_cast<char*>(var.c_str()));
    env.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char* argv[] = {self, nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, self, nullptr, nullptr, argv, env.data()) != 0) return -1;
    return pid;
}

// Waits at most `limit` for the child; its exit code, or -1 (killed) on time-out.
int wait_child(pid_t pid, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
}

TEST(RpcSoak, ClientsAndMinersOnLoopback) {
    ASSERT_EQ(kClientMode, 0);
    rpc_test::ServedNodeSpec spec;
    spec.miner = true;
    rpc_test::ServedNode node(spec);

    std::vector<pid_t> children;
    for (int i = 0; i < 4; ++i) {
        const pid_t pid = spawn_client(node.port());
        ASSERT_GT(pid, 0);
        children.push_back(pid);
    }
    std::atomic<int> thread_bad{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 3; ++i) {
        clients.emplace_back([&, i] { thread_bad += client_run(node.port(), "t" + std::to_string(i)); });
    }

    // Two miners racing: every answer is a new block or the refusal of a
    // second concurrent request; no height is mined twice.
    constexpr int kBlocksWanted = 8;
    std::mutex mu;
    std::set<std::uint64_t> heights;
    std::atomic<int> refusals{0};
    std::atomic<int> other{0};
    std::atomic<bool> clients_done{false};
    std::vector<std::thread> miners;
    for (int m = 0; m < 2; ++m) {
        miners.emplace_back([&] {
            rpc_test::LineClient c(node.port());
            for (int i = 0; i < 5'000; ++i) {
                {
                    std::lock_guard lock(mu);
                    if (clients_done && heights.size() >= kBlocksWanted) return;
                }
                const auto a = c.call(R"({"method":"mine_one","id":1})");
                if (!a) {
                    ++other;
                    return;
                }
                auto v = codec::json::parse_value(*a);
                if (v && v->find("result") != nullptr && !v->find("result")->is_null()) {
                    std::lock_guard lock(mu);
                    if (!heights.insert(v->find("result")->find("height")->as_u64()).second) ++other;
                } else if (a->find("already running") != std::string::npos) {
                    ++refusals;
                    std::this_thread::sleep_for(1ms);
                } else {
                    ++other;  // e.g. the chain moved under a search: counted, never expected here
                }
            }
        });
    }
    for (auto& t : clients) t.join();
    for (pid_t pid : children) EXPECT_EQ(wait_child(pid, 120s), 0);
    clients_done = true;
    for (auto& t : miners) t.join();

    EXPECT_EQ(thread_bad.load(), 0);
    EXPECT_EQ(other.load(), 0);
    ASSERT_GE(heights.size(), static_cast<std::size_t>(kBlocksWanted));
    EXPECT_EQ(*heights.begin(), 5u);
    EXPECT_EQ(*heights.rbegin(), 5u + heights.size() - 1);
    EXPECT_EQ(node.handle().status_snapshot()->tip_height, 4u + heights.size());
}

}  // namespace
