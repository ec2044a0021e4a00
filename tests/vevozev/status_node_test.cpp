// `status` against a real corvantisd: a devnet node on a temporary data
// directory, serving its line RPC on a loopback port, asked by the toolkit
// exactly as an operator would ask it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "loopback_port.h"
#include "toolkit_fixture.h"
#include "vevozev/genesis.h"

extern char** environ;

namespace vevozev {
namespace {

using namespace std::chrono_literals;

#ifdef CORVANTISD_PROGRAM
constexpr const char* kDaemon = CORVANTISD_PROGRAM;
#else
constexpr const char* kDaemon = nullptr;
#endif

bool accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
}

// Runs the daemon to completion; its exit status, or -1.
int run_daemon(const std::vector<std::string>& args, const std::filesystem::path& log) {
    std::string line = std::string("'") + kDaemon + "'";
    for (const std::string& a : args) line += " '" + a + "'";
    std::string output;
    const int status = testing::run_command(line, output);
    testing::write_file(log, output);
    return status;
}

// `corvantisd run` on a devnet directory with `blocks` blocks mined, its
// RPC on a fresh loopback port; stopped with SIGTERM (SIGKILL after 20 s).
class Daemon {
public:
    Daemon(const testing::TempDir& dir, int blocks) : datadir_(dir / "node"), log_(dir / "run.log") {
        const std::vector<std::string> mine = {
            "mine", "--network", "devnet", "--datadir", datadir_.string(), "--blocks", std::to_string(blocks)};
        if (run_daemon(mine, dir / "mine.log") != 0) {
            ADD_FAILURE() << "mining the fixture failed: " << testing::read_file(dir / "mine.log");
            return;
        }
        port_ = test_ports::free_loopback_port();
        const std::string rpc = "127.0.0.1:" + std::to_string(port_);
        std::vector<std::string> args = {kDaemon,           "run",      "--network",   "devnet",       "--datadir",
                                         datadir_.string(), "--listen", "127.0.0.1:0", "--rpc-listen", rpc,
                                         "--proxy",         "off"};
        pid_ = test_process::spawn(args, environ, log_, log_);
        const int spawned = pid_ < 0 ? -1 : 0;
        if (spawned != 0) {
            pid_ = -1;
            ADD_FAILURE() << "cannot start " << kDaemon;
            return;
        }
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (!accepts(port_) && std::chrono::steady_clock::now() < end && alive()) std::this_thread::sleep_for(20ms);
        if (!accepts(port_)) ADD_FAILURE() << "the node never served its RPC: " << testing::read_file(log_);
    }
    ~Daemon() { stop(); }
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    // The daemon's exit status after SIGTERM, or none when it had to be killed.
    std::optional<int> stop() {
        if (pid_ <= 0) return std::nullopt;
        ::kill(pid_, SIGTERM);
        int status = 0;
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                pid_ = -1;
                return std::nullopt;
            }
            std::this_thread::sleep_for(20ms);
        }
        pid_ = -1;
        return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
    }

private:
    bool alive() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

    std::filesystem::path datadir_;
    std::filesystem::path log_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

TEST(StatusNodeTest, AnswersOfARealNode) {
    if (kDaemon == nullptr) GTEST_SKIP() << "corvantisd is not part of this build";
    testing::TempDir dir("status-node");
    Daemon node(dir, 3);
    const std::string a = node.address();

    // A node alone on its chain: tip and peers, and the best peer height it
    // reports, 0, shown as the 0 it is.
    auto run = testing::run_tool({"status", "--network", "devnet", "--rpc", a});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "node at " + a +
                           " · devnet · genesis matches this build\n"
                           "  tip        2\n"
                           "  best peer  0  (0 behind)\n"
                           "  peers      0  — mining alone risks a private fork\n");

    run = testing::run_tool({"--json", "status", "--network", "devnet", "--rpc", a});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              "{\n  \"network\": \"devnet\",\n  \"tip_height\": 2,\n  \"best_peer_height\": 0,\n"
              "  \"peers\": 0,\n  \"loading\": false,\n  \"lag\": 0\n}\n");

    // The same node asked as another network's: its genesis is not ours.
    for (const types::NetworkId other : {types::NetworkId::Mainnet, types::NetworkId::Testnet}) {
        const std::string name = other == types::NetworkId::Mainnet ? "mainnet" : "testnet";
        run = testing::run_tool({"status", "--network", name, "--rpc", a});
        EXPECT_EQ(run.status, 2) << name;
        EXPECT_EQ(run.out, "") << name;
        const std::string theirs = *pinned_genesis(types::NetworkId::Devnet);
        EXPECT_EQ(run.err, "error: the node at " + a + " is on a different chain: genesis " + theirs.substr(0, 12) +
                               "… where this build expects " + pinned_genesis(other)->substr(0, 12) + "…\n")
            << name;
    }

    // Stopped, the same address is a refused connection.
    EXPECT_EQ(node.stop(), 0);
    run = testing::run_tool({"status", "--network", "devnet", "--rpc", a});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "error: no node answering at " + a +
                           ". Is it running, and is --rpc-listen set to this address?: Connection refused (os "
                           "error 111)\n");
}

}  // namespace
}  // namespace vevozev
